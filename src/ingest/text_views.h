// Reading the texts of a text array in place, one row at a time.
#pragma once

#include <arrow/array.h>
#include <arrow/util/binary_view_util.h>

#include <cstdint>
#include <memory>
#include <string_view>

namespace tarvo {

// The text of each row of a text array (StringArray, LargeStringArray or StringViewArray),
// viewed in its buffers; the row's validity is not read.
template <class ArrayType>
struct TextsOf {
    const ArrayType& array;

    explicit TextsOf(const ArrayType& texts) : array(texts) {}
    std::string_view operator()(std::int64_t i) const { return array.GetView(i); }
};

// Views are read here rather than through the array, whose reading of a view is not inlined
// and costs a call per row. The column was validated in full before it is read (ColumnValidation).
template <>
struct TextsOf<arrow::StringViewArray> {
    const arrow::BinaryViewType::c_type* views;
    const std::shared_ptr<arrow::Buffer>* data_buffers;

    explicit TextsOf(const arrow::StringViewArray& array)
        : views(array.raw_values()), data_buffers(array.data()->buffers.data() + 2) {}
    std::string_view operator()(std::int64_t i) const { return arrow::util::FromBinaryView(views[i], data_buffers); }
};

}  // namespace tarvo

// Coding a numeric column into narrow category numbers.
#pragma once

#include "coding/code_column.h"

#include <arrow/array.h>

#include <optional>

namespace tarvo {

// Codes an integer or Float64 column: each row's value as a 64-bit integer (floats truncated
// toward zero, saturating at the ends of the range) is a category; a null slot or a NaN is a
// row of no category. Nothing for a column of another type. `ranges` as code_column takes it.
std::optional<CodedColumn> code_numeric_column(const arrow::Array& column, std::size_t ranges = 0);

}  // namespace tarvo

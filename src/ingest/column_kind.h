// What kind of column a type makes for the stages that read columns value by value.
#pragma once

#include <arrow/array.h>
#include <arrow/type.h>

#include <cstdint>
#include <type_traits>

namespace tarvo {

// The kinds the readers of columns tell apart. Every text and dictionary column is validated
// in full before it is read (validate_columns.h); coding takes text, text dictionaries at any depth and numbers;
// group keys take text, text dictionaries of one level and a few numbers; design weights take
// numbers only. Which numbers each takes is the list it passes to `visit_number_type`.
enum class ColumnKind : std::uint8_t {
    text,                    // Utf8, LargeUtf8, Utf8View
    text_dictionary,         // a Dictionary of text
    nested_text_dictionary,  // a Dictionary of a text dictionary, at any depth
    other_dictionary,        // a Dictionary of anything else
    number,                  // an integer or floating-point type
    other,
};

ColumnKind classify_column(const arrow::DataType& type);

// Whether the kind is a dictionary, whatever its values.
inline bool is_dictionary(ColumnKind kind) {
    return kind == ColumnKind::text_dictionary || kind == ColumnKind::nested_text_dictionary ||
           kind == ColumnKind::other_dictionary;
}

// A half float, held as its 16 bits.
struct Float16Bits {
    std::uint16_t bits;
};

// The value types `visit_number_type` may be asked for: a list of C types.
template <class... Types>
struct NumberTypes {};

using AllIntegers = NumberTypes<std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t, std::uint16_t,
                                std::uint32_t, std::uint64_t>;

namespace column_kind_detail {

template <class T>
constexpr arrow::Type::type arrow_type_id() {
    if constexpr (std::is_same_v<T, Float16Bits>) {
        return arrow::Type::HALF_FLOAT;
    } else {
        return arrow::CTypeTraits<T>::ArrowType::type_id;
    }
}

}  // namespace column_kind_detail

// Calls `on_type(std::type_identity<T>{})` for the C type T among `Types` whose Arrow type has
// the id `id`, else `otherwise()`; both must give the same type.
template <class First, class... Rest, class OnType, class Otherwise>
auto visit_number_type(arrow::Type::type id, NumberTypes<First, Rest...>, OnType&& on_type, Otherwise&& otherwise) {
    if (id == column_kind_detail::arrow_type_id<First>()) return on_type(std::type_identity<First>{});
    if constexpr (sizeof...(Rest) == 0) {
        return otherwise();
    } else {
        return visit_number_type(id, NumberTypes<Rest...>{}, on_type, otherwise);
    }
}

// Calls `on_array(array)` with `column` as the array class of its text type (StringArray,
// LargeStringArray or StringViewArray), else `otherwise()`.
template <class OnArray, class Otherwise>
auto visit_text_array(const arrow::Array& column, OnArray&& on_array, Otherwise&& otherwise) {
    switch (column.type_id()) {
        case arrow::Type::STRING: return on_array(static_cast<const arrow::StringArray&>(column));
        case arrow::Type::LARGE_STRING: return on_array(static_cast<const arrow::LargeStringArray&>(column));
        case arrow::Type::STRING_VIEW: return on_array(static_cast<const arrow::StringViewArray&>(column));
        default: return otherwise();
    }
}

}  // namespace tarvo

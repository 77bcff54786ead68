// Group keys: one text per row of a group column, and the rows of each key.
#include "adapter/group_keys.h"

#include "adapter/column_lookup.h"
#include "adapter/type_name.h"

#include <arrow/array.h>
#include <arrow/type.h>

#include <charconv>
#include <cmath>
#include <format>
#include <string_view>

namespace tarvo {

namespace {

template <class ArrayType>
void text_keys(const arrow::Array& column, std::vector<std::string>& keys) {
    const auto& array = static_cast<const ArrayType&>(column);
    for (std::int64_t i = 0; i < array.length(); ++i)
        keys.emplace_back(array.IsNull(i) ? kNullGroupKey : array.GetView(i));
}

// A key outside the dictionary comes only from a producer that skipped validation; it is
// refused rather than read as a null, as the target columns' coding refuses it.
template <class ArrayType>
Expected<void> dictionary_keys(const arrow::DictionaryArray& array, std::string_view name,
                               std::vector<std::string>& keys) {
    const auto& values = static_cast<const ArrayType&>(*array.dictionary());
    for (std::int64_t i = 0; i < array.length(); ++i) {
        if (array.IsNull(i)) {
            keys.emplace_back(kNullGroupKey);
            continue;
        }
        const std::int64_t key = array.GetValueIndex(i);
        if (key < 0 || key >= values.length()) {
            return Error(std::format("Group column '{}' has dictionary key {} outside its dictionary of {} entries",
                                     name, key, values.length()));
        }
        keys.emplace_back(values.IsNull(key) ? kNullGroupKey : values.GetView(key));
    }
    return {};
}

template <class ArrayType, class Render>
void rendered_keys(const arrow::Array& column, std::vector<std::string>& keys, Render render) {
    const auto& array = static_cast<const ArrayType&>(column);
    for (std::int64_t i = 0; i < array.length(); ++i)
        keys.push_back(array.IsNull(i) ? std::string(kNullGroupKey) : render(array.Value(i)));
}

}  // namespace

// The shortest decimal that reads back as `v`, always in positional notation.
std::string float_key_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // The scientific form without a precision holds the fewest significant digits that read
    // back as `v`; they are then written out with zeros. Fixed notation would write a large
    // value's exact binary expansion instead (1e23 as 99999999999999991611392).
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
    std::string_view text(buffer, result.ptr);
    std::string out;
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    const std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c != '.') digits += c;
    }
    std::string_view exponent_text = text.substr(e + 1);
    const bool negative_exponent = exponent_text.front() == '-';
    exponent_text.remove_prefix(1);  // the sign, always written
    int exponent = 0;
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    if (negative_exponent) exponent = -exponent;

    // Digits before the decimal point: exponent + 1 (none or fewer than none below 1).
    const int point = exponent + 1;
    const auto count = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= count) {
        out += digits;
        out.append(static_cast<std::size_t>(point - count), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

Expected<std::vector<std::string>> group_key_texts(const arrow::RecordBatch& batch, std::string_view name) {
    const int index = first_field_index(*batch.schema(), name);
    if (index < 0) return Error(std::format("Group column '{}' not found", name));
    const arrow::Array& column = *batch.column(index);
    std::vector<std::string> keys;
    keys.reserve(static_cast<std::size_t>(column.length()));
    auto decimal = [](auto v) { return std::to_string(v); };
    switch (column.type_id()) {
        case arrow::Type::STRING: text_keys<arrow::StringArray>(column, keys); return keys;
        case arrow::Type::LARGE_STRING: text_keys<arrow::LargeStringArray>(column, keys); return keys;
        case arrow::Type::STRING_VIEW: text_keys<arrow::StringViewArray>(column, keys); return keys;
        case arrow::Type::INT32: rendered_keys<arrow::Int32Array>(column, keys, decimal); return keys;
        case arrow::Type::INT64: rendered_keys<arrow::Int64Array>(column, keys, decimal); return keys;
        case arrow::Type::DOUBLE: rendered_keys<arrow::DoubleArray>(column, keys, float_key_text); return keys;
        case arrow::Type::DICTIONARY: {
            const auto& dict = static_cast<const arrow::DictionaryArray&>(column);
            const arrow::Type::type value_type = dict.dictionary()->type_id();
            Expected<void> read;
            if (value_type == arrow::Type::STRING) {
                read = dictionary_keys<arrow::StringArray>(dict, name, keys);
            } else if (value_type == arrow::Type::LARGE_STRING) {
                read = dictionary_keys<arrow::LargeStringArray>(dict, name, keys);
            } else if (value_type == arrow::Type::STRING_VIEW) {
                read = dictionary_keys<arrow::StringViewArray>(dict, name, keys);
            } else {
                break;
            }
            if (!read) return Error(std::move(read.error()));
            return keys;
        }
        default: break;
    }
    return Error(std::format("Unsupported group column type: {}", render_type(*column.type())));
}

Groups group_rows(std::span<const std::string> keys) {
    Groups groups;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        std::vector<std::uint64_t>* rows = groups.find(std::string_view(keys[i]));
        if (!rows) rows = groups.try_emplace(keys[i]).first;
        rows->push_back(i);
    }
    return groups;
}

}  // namespace tarvo

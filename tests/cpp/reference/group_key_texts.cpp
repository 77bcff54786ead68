// The plain grouping that number_groups must match, one key text per row.
#include "reference/group_key_texts.h"

#include "ingest/column_lookup.h"
#include "ingest/type_name.h"

#include <arrow/array.h>
#include <arrow/type.h>
#include <arrow/util/utf8.h>

#include <format>
#include <string>

namespace tarvo::reference {

namespace {

bool is_utf8(std::string_view text) {
    static const bool ready = (arrow::util::InitializeUTF8(), true);
    (void)ready;
    return arrow::util::ValidateUTF8(text);
}

Error not_utf8(std::string_view name) {
    return Error(std::format("Group column '{}' holds text that is not valid UTF-8", name));
}

template <class ArrayType>
Expected<void> text_keys(const arrow::Array& column, std::string_view name, std::vector<std::string>& keys) {
    const auto& array = static_cast<const ArrayType&>(column);
    for (std::int64_t i = 0; i < array.length(); ++i) {
        if (array.IsNull(i)) {
            keys.emplace_back(kNullGroupKey);
            continue;
        }
        const std::string_view text = array.GetView(i);
        if (!is_utf8(text)) return not_utf8(name);
        keys.emplace_back(text);
    }
    return {};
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
        if (values.IsNull(key)) {
            keys.emplace_back(kNullGroupKey);
            continue;
        }
        const std::string_view text = values.GetView(key);
        if (!is_utf8(text)) return not_utf8(name);
        keys.emplace_back(text);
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

Expected<std::vector<std::string>> group_key_texts(const arrow::RecordBatch& batch, std::string_view name) {
    const int index = first_field_index(*batch.schema(), name);
    if (index < 0) return Error(std::format("Group column '{}' not found", name));
    const arrow::Array& column = *batch.column(index);
    std::vector<std::string> keys;
    keys.reserve(static_cast<std::size_t>(column.length()));
    auto decimal = [](auto v) { return std::to_string(v); };
    Expected<void> read;
    switch (column.type_id()) {
        case arrow::Type::STRING: read = text_keys<arrow::StringArray>(column, name, keys); break;
        case arrow::Type::LARGE_STRING: read = text_keys<arrow::LargeStringArray>(column, name, keys); break;
        case arrow::Type::STRING_VIEW: read = text_keys<arrow::StringViewArray>(column, name, keys); break;
        case arrow::Type::INT32: rendered_keys<arrow::Int32Array>(column, keys, decimal); return keys;
        case arrow::Type::INT64: rendered_keys<arrow::Int64Array>(column, keys, decimal); return keys;
        case arrow::Type::DOUBLE: rendered_keys<arrow::DoubleArray>(column, keys, float_key_text); return keys;
        case arrow::Type::DICTIONARY: {
            const auto& dict = static_cast<const arrow::DictionaryArray&>(column);
            const arrow::Type::type value_type = dict.dictionary()->type_id();
            if (value_type == arrow::Type::STRING) {
                read = dictionary_keys<arrow::StringArray>(dict, name, keys);
            } else if (value_type == arrow::Type::LARGE_STRING) {
                read = dictionary_keys<arrow::LargeStringArray>(dict, name, keys);
            } else if (value_type == arrow::Type::STRING_VIEW) {
                read = dictionary_keys<arrow::StringViewArray>(dict, name, keys);
            } else {
                return Error(std::format("Unsupported group column type: {}", render_type(*column.type())));
            }
            break;
        }
        default: return Error(std::format("Unsupported group column type: {}", render_type(*column.type())));
    }
    if (!read) return Error(std::move(read.error()));
    return keys;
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

Groups list_group_rows(const GroupNumbers& numbers) {
    Groups groups;
    std::vector<std::vector<std::uint64_t>*> lists;
    for (const std::string& key : numbers.keys) lists.push_back(groups.try_emplace(key).first);
    for (std::size_t row = 0; row < numbers.group_of_row.size(); ++row)
        lists[numbers.group_of_row[row]]->push_back(row);
    return groups;
}

}  // namespace tarvo::reference

// What kind of column a type makes for the stages that read columns value by value.
#include "ingest/column_kind.h"

namespace tarvo {

ColumnKind classify_column(const arrow::DataType& type) {
    switch (type.id()) {
        case arrow::Type::STRING:
        case arrow::Type::LARGE_STRING:
        case arrow::Type::STRING_VIEW: return ColumnKind::text;
        case arrow::Type::DICTIONARY: {
            switch (classify_column(*static_cast<const arrow::DictionaryType&>(type).value_type())) {
                case ColumnKind::text: return ColumnKind::text_dictionary;
                case ColumnKind::text_dictionary:
                case ColumnKind::nested_text_dictionary: return ColumnKind::nested_text_dictionary;
                default: return ColumnKind::other_dictionary;
            }
        }
        default: break;
    }
    return arrow::is_integer(type.id()) || arrow::is_floating(type.id()) ? ColumnKind::number : ColumnKind::other;
}

}  // namespace tarvo

// Arrow's full validation of the columns a call reads value by value, each once a call.
#include "ingest/validate_columns.h"

#include "ingest/check_views.h"
#include "ingest/column_kind.h"
#include "ingest/column_lookup.h"

#include <arrow/array.h>
#include <arrow/type.h>

#include <format>

namespace tarvo {

namespace {

// The type with its text replaced by the binary type of the same layout, also inside
// dictionaries: validating that checks every offset and view but not the UTF-8.
std::shared_ptr<arrow::DataType> binary_twin(const std::shared_ptr<arrow::DataType>& type) {
    switch (type->id()) {
        case arrow::Type::STRING: return arrow::binary();
        case arrow::Type::LARGE_STRING: return arrow::large_binary();
        case arrow::Type::STRING_VIEW: return arrow::binary_view();
        case arrow::Type::DICTIONARY: {
            const auto& dict = static_cast<const arrow::DictionaryType&>(*type);
            return std::make_shared<arrow::DictionaryType>(dict.index_type(), binary_twin(dict.value_type()),
                                                           dict.ordered());
        }
        default: return type;
    }
}

std::shared_ptr<arrow::ArrayData> with_binary_twin(const arrow::ArrayData& data) {
    auto twin = data.Copy();
    twin->type = binary_twin(data.type);
    if (twin->dictionary) twin->dictionary = with_binary_twin(*twin->dictionary);
    return twin;
}

}  // namespace

bool needs_full_validation(const arrow::DataType& type) {
    const ColumnKind kind = classify_column(type);
    return kind == ColumnKind::text || is_dictionary(kind);
}

arrow::Status validate_in_full(const arrow::ArrayData& column) {
    if (column.type->id() == arrow::Type::STRING_VIEW && views_pass_full_validation(column)) return arrow::Status::OK();
    return arrow::MakeArray(with_binary_twin(column))->ValidateFull();
}

ColumnValidation::ColumnValidation(const arrow::RecordBatch& batch, bool validated_in_full)
    : batch_(batch),
      validated_in_full_(validated_in_full),
      outcomes_(validated_in_full ? nullptr
                                  : std::make_unique<Outcome[]>(static_cast<std::size_t>(batch.num_columns()))) {}

Expected<void> ColumnValidation::validate(int index) {
    if (validated_in_full_) return {};
    Outcome& outcome = outcomes_[static_cast<std::size_t>(index)];
    std::call_once(outcome.once, [&] {
        const arrow::ArrayData& column = *batch_.column_data(index);
        if (!needs_full_validation(*column.type)) return;
        if (auto status = validate_in_full(column); !status.ok())
            outcome.error = std::format("Arrow batch error: {}", status.ToString());
    });
    if (outcome.error) return Error(*outcome.error);
    return {};
}

Expected<const arrow::Array*> find_validated_column(const arrow::RecordBatch& batch, std::string_view name,
                                                    ColumnValidation& validation) {
    const int index = first_field_index(*batch.schema(), name);
    if (index < 0) return nullptr;
    TARVO_RETURN_IF_ERROR(validation.validate(index));
    return batch.column(index).get();
}

}  // namespace tarvo

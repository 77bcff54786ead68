// Arrow's full validation of the columns a call reads value by value, each once a call.
#pragma once

#include "common/expected.h"

#include <arrow/array/data.h>
#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <arrow/type_fwd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// Whether a column of this type is read value by value through offsets, views or dictionary
// keys (text and dictionary columns), which Arrow's cheap validation does not check.
// Fixed-width columns need nothing past the cheap checks.
bool needs_full_validation(const arrow::DataType& type);

// Arrow's full validation of one column, as the binary type of the same layout (its offsets,
// views and dictionary keys are checked, linear in its rows; the text bytes are not scanned).
// A view column goes first through our quick check of views (check_views.h); only a column it
// doubts goes through Arrow's validation, which gives the message.
arrow::Status validate_in_full(const arrow::ArrayData& column);

// The full validation of a batch's columns, each column validated at most once however many
// readers ask for it (a target column that is also a group column), from any thread. A
// producer's arrays are not to be trusted: a reader asks for its column before it reads any
// value of it, so that a call validates exactly the columns it reads.
class ColumnValidation {
public:
    // For the columns of `batch`, which must outlive this. `validated_in_full`: every column
    // was validated in full already (the batches were joined), and nothing is validated again.
    explicit ColumnValidation(const arrow::RecordBatch& batch, bool validated_in_full = false);

    // Validates column `index` in full the first time it is asked for when its type needs it;
    // later asks give the same outcome. Error: "Arrow batch error: {}" with Arrow's text.
    Expected<void> validate(int index);

private:
    struct Outcome {
        std::once_flag once;
        std::optional<std::string> error;
    };

    const arrow::RecordBatch& batch_;
    bool validated_in_full_;
    std::unique_ptr<Outcome[]> outcomes_;
};

// The first column of `batch` named `name`, validated in full through `validation` (over the
// same batch) before the caller reads any value of it; null when there is no such column.
// Error: the validation's.
Expected<const arrow::Array*> find_validated_column(const arrow::RecordBatch& batch, std::string_view name,
                                                    ColumnValidation& validation);

}  // namespace tarvo

// The output table: the input batch with the weight column appended last.
#pragma once

#include "common/expected.h"

#include <arrow/record_batch.h>

#include <memory>
#include <string_view>
#include <vector>

namespace tarvo {

// Appends a non-nullable Float64 column named `name` whose buffer is `weights` itself
// (taken over, not copied). The input's columns are shared; schema metadata is dropped,
// field metadata kept. Error: "Failed to append weight column: {}".
Expected<std::shared_ptr<arrow::RecordBatch>> append_weight_column(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                   std::vector<double> weights, std::string_view name);

}  // namespace tarvo

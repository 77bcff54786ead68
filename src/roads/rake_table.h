// The whole-table road of rim_rake after the arguments: coding, matching, selecting the
// valid rows, raking, spreading the weights over the table, scaling to `total`, appending them.
#pragma once

#include "coding/coded_table.h"
#include "roads/rake_config.h"
#include "common/expected.h"
#include "common/targets.h"
#include "engine/rake_weights.h"
#include "roads/margins.h"

#include <arrow/record_batch.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tarvo {

struct TableRake {
    std::shared_ptr<arrow::RecordBatch> batch;  // the input with the weight column last
    RakeResult result;                          // diagnostics; `weights` left empty
    Margins margins;                            // on the scale of the weight column
};

// Gives the weighted table from its target columns coded in `coded` (every name of
// `target_columns`), or the first error text of reading the design weights (when
// `config.base_weight_column` names them), matching, selecting the valid rows, raking or
// appending. Rows that are not raked keep their design weight, or 1.0. `table` is only read.
Expected<TableRake> rake_coded_table(const std::shared_ptr<arrow::RecordBatch>& table, const CodedTable& coded,
                                     std::span<const std::string> target_columns, const TargetSet& targets,
                                     const RakeConfig& config, std::string_view weight_column);

}  // namespace tarvo

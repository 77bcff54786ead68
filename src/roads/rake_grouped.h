// Grouped raking of a whole table: every group of rows raked on its own to the same targets.
#pragma once

#include "roads/rake_config.h"
#include "common/expected.h"
#include "common/targets.h"
#include "engine/rake_weights.h"
#include "ingest/validate_columns.h"
#include "roads/margins.h"

#include <arrow/record_batch.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// One group's key text, diagnostics (`weights` left empty, `n_valid` set) and margins.
struct GroupResult {
    std::string key;
    RakeResult result;
    Margins margins;
};

struct GroupedRake {
    std::shared_ptr<arrow::RecordBatch> batch;  // the input with the weight column last
    std::vector<GroupResult> groups;            // in order of the keys' first occurrence
};

// Groups the rows by their texts in `group_columns` (joined with "||"; the empty key for
// no column), rakes every group's valid rows to `targets` on the thread pool, joins the
// weights into one column (where a row was not raked, its design weight when
// `config.base_weight_column` names them, else 1.0), scales all of it to `config.total`
// and appends it. `table` is only read; each column read is validated in full through
// `validation` first. Errors: the first error text of group keys,
// coding, reading the design weights, matching, masking, the groups' rakes (the first
// stored, when several fail) or appending.
Expected<GroupedRake> rake_grouped(const std::shared_ptr<arrow::RecordBatch>& table,
                                   std::span<const std::string> target_columns, const TargetSet& targets,
                                   std::span<const std::string> group_columns, const RakeConfig& config,
                                   std::string_view weight_column, ColumnValidation& validation);

}  // namespace tarvo

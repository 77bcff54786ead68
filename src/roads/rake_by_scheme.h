// Raking by scheme: every group of one group column raked to targets of its own, then
// brought to given shares of the table.
#pragma once

#include "roads/rake_config.h"
#include "common/expected.h"
#include "common/ordered_map.h"
#include "common/targets.h"
#include "roads/rake_grouped.h"

#include <arrow/record_batch.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// Rakes every group of `group_column` to its scheme, or to the default, or leaves it
// unraked (every row valid, keeping its design weight or 1.0); then scales the groups
// named in `group_totals` to their shares of the row count, scales the whole column to
// `config.total` and appends it. A scheme column the table lacks is passed over when
// coding; a group with valid rows raked under a scheme naming it fails. Errors: the first
// error text of group keys, coding, reading the design weights, matching (every scheme,
// then the default), masking, the groups' rakes (the first stored) or appending. Each
// column read is validated in full through `validation` first.
Expected<GroupedRake> rake_by_scheme(const std::shared_ptr<arrow::RecordBatch>& table, std::string_view group_column,
                                     const SchemeSet& schemes, const RakeConfig& config,
                                     std::string_view weight_column, ColumnValidation& validation);

}  // namespace tarvo

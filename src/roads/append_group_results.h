// Appending the joined weight column of a grouped rake, with every group's diagnostics.
#pragma once

#include "common/expected.h"
#include "roads/rake_grouped.h"
#include "roads/rake_groups.h"

#include <arrow/record_batch.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// Appends `weights` to the table and pairs every group's key (`keys`, one per outcome) with
// its diagnostics and margins (moved out of `outcomes`).
Expected<GroupedRake> append_weights_and_results(const std::shared_ptr<arrow::RecordBatch>& table,
                                                  std::span<const std::string> keys, std::vector<GroupOutcome>& outcomes,
                                                  std::vector<double> weights, std::string_view weight_column);

}  // namespace tarvo

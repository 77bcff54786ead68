// Grouped raking of a whole table to one set of targets.
#include "roads/rake_grouped.h"

#include "coding/coded_table.h"
#include "grouping/group_keys.h"
#include "coding/match_target_keys.h"
#include "coding/row_selection.h"
#include "roads/append_group_results.h"
#include "coding/code_columns.h"
#include "roads/rake_groups.h"
#include "roads/measure_margins.h"

#include <string>
#include <utility>

namespace tarvo {

Expected<GroupedRake> rake_grouped(const std::shared_ptr<arrow::RecordBatch>& table,
                                   std::span<const std::string> target_columns, const TargetSet& targets,
                                   std::span<const std::string> group_columns, const RakeConfig& config,
                                   std::string_view weight_column) {
    const arrow::RecordBatch& batch = *table;
    const auto n = static_cast<std::size_t>(batch.num_rows());

    // Every row's design weight is read and checked before anything is matched or raked.
    Expected<GroupedColumns> read = group_and_code_columns(batch, group_columns, target_columns,
                                                           config.base_weight_column);
    if (!read) return Error(std::move(read.error()));
    const Groups& groups = read->groups;
    const CodedTable& coded = read->coded;
    const std::span<const double> base = read->base_weights.values;

    Expected<TargetList> target_list = match_target_keys(targets, coded.categories());
    if (!target_list) return Error(std::move(target_list.error()));
    GroupPlan plan = plan_groups(*target_list, coded, target_columns, config.drop_nulls);
    plan.margin_columns = margin_columns(targets, *target_list);

    // Rows no group rakes keep their start weight.
    std::vector<double> weights = start_weights(n, base);
    std::vector<GroupJob> jobs;
    jobs.reserve(groups.size());
    for (const auto& [key, rows] : groups) jobs.push_back(GroupJob{rows, &plan, weights, base});

    Expected<std::vector<GroupOutcome>> outcomes = rake_groups(jobs, config.engine_options());
    if (!outcomes) return Error(std::move(outcomes.error()));
    const double factor = scale_to_total(weights, RowSelection::every_row(n), config.total);
    CategoryNamer namer(coded);
    for (GroupOutcome& outcome : *outcomes) {
        namer.name_left_out(outcome.margins);
        scale_margins(outcome.margins, factor);
    }
    return append_weights_and_results(table, groups, *outcomes, std::move(weights), weight_column);
}

}  // namespace tarvo

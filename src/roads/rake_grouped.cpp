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
#include "roads/order_rows_by_group.h"

#include <string>
#include <utility>

namespace tarvo {

Expected<GroupedRake> rake_grouped(const std::shared_ptr<arrow::RecordBatch>& table,
                                   std::span<const std::string> target_columns, const TargetSet& targets,
                                   std::span<const std::string> group_columns, const RakeConfig& config,
                                   std::string_view weight_column, ColumnValidation& validation) {
    const arrow::RecordBatch& batch = *table;
    const auto n = static_cast<std::size_t>(batch.num_rows());

    // Every row's design weight is read and checked before anything is matched or raked.
    Expected<GroupedColumns> read = group_and_code_columns(batch, group_columns, target_columns,
                                                           config.base_weight_column, validation);
    if (!read) return Error(std::move(read.error()));
    const Groups& groups = read->groups;
    const std::span<const double> design = read->base_weights.values;

    Expected<TargetList> target_list = match_target_keys(targets, read->coded.categories());
    if (!target_list) return Error(std::move(target_list.error()));

    // The rows are laid out group after group, so that each job reads and writes one slice;
    // the columns in table order are given back once laid out.
    const GroupOrder order = order_rows_by_group(groups, n);
    // From here on only the groups' keys are read.
    for (const auto& [key, rows] : groups) std::vector<std::uint64_t>().swap(*read->groups.find(key));
    CodedTable coded = order_coded_by_group(read->coded, order);
    read->coded = CodedTable();
    GroupPlan plan = plan_groups(*target_list, coded, target_columns, config.drop_nulls);
    plan.margin_columns = margin_columns(targets, *target_list);

    // Each slice starts at its rows' start weight, which rows no group rakes keep.
    std::vector<double> grouped_weights = start_weights_by_group(design, order);
    const std::span<const double> base = design.empty() ? std::span<const double>() : grouped_weights;
    read->base_weights = BaseWeights();
    std::vector<GroupJob> jobs;
    jobs.reserve(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const RowPositions slice(order.starts[g], order.starts[g + 1] - order.starts[g]);
        jobs.push_back(GroupJob{slice, &plan, grouped_weights, base});
    }

    Expected<std::vector<GroupOutcome>> outcomes = rake_groups(jobs, config.engine_options());
    if (!outcomes) return Error(std::move(outcomes.error()));
    {
        CategoryNamer namer(coded);
        for (GroupOutcome& outcome : *outcomes) namer.name_left_out(outcome.margins);
    }
    // The coded columns are given back before the weights go back to table order.
    plan = GroupPlan();
    coded = CodedTable();
    std::vector<double> weights = restore_table_order(grouped_weights, order);
    grouped_weights = {};
    const double factor = scale_to_total(weights, RowSelection::every_row(n), config.total);
    for (GroupOutcome& outcome : *outcomes) scale_margins(outcome.margins, factor);
    return append_weights_and_results(table, groups, *outcomes, std::move(weights), weight_column);
}

}  // namespace tarvo

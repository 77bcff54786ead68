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

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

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
    TARVO_RETURN_IF_ERROR(read);
    const std::vector<std::string>& keys = read->groups.keys;
    const std::span<const double> design = read->base_weights.values;

    Expected<TargetList> target_list = match_target_keys(targets, read->coded.categories());
    TARVO_RETURN_IF_ERROR(target_list);

    // Each job reads its group's rows of the table through their list (32-bit positions where
    // the table allows), ascending, and writes their weights straight into their place of the
    // weight column: no copy of the table laid out by group, and no pass to bring it back.
    std::vector<RowSelection> group_rows = RowSelection::of_groups(read->groups.group_of_row, keys.size());
    std::vector<std::size_t>().swap(read->groups.group_of_row);
    const CodedTable& coded = read->coded;
    GroupPlan plan = plan_groups(*target_list, coded, target_columns, config.drop_nulls);
    plan.margin_columns = margin_columns(targets, *target_list);

    // Every row starts at its start weight, which rows no group rakes keep; a job reads its
    // rows' start weights before it writes theirs.
    std::vector<double> weights = start_weights(n, design);
    const std::span<const double> base = design.empty() ? std::span<const double>() : weights;
    read->base_weights = BaseWeights();
    std::vector<GroupJob> jobs;
    jobs.reserve(keys.size());
    for (const RowSelection& rows : group_rows) jobs.push_back(GroupJob{RowPositions(rows), &plan, weights, base});

    Expected<std::vector<GroupOutcome>> outcomes = rake_groups(jobs, config.engine);
    TARVO_RETURN_IF_ERROR(outcomes);
    {
        CategoryNamer namer(coded);
        for (GroupOutcome& outcome : *outcomes) namer.name_left_out(outcome.margins);
    }
    // The row lists, the plan and the coded columns are given back before the weights are
    // scaled and appended.
    jobs = {};
    group_rows = {};
    plan = GroupPlan();
    read->coded = CodedTable();
    const double factor = scale_to_total(weights, RowSelection::every_row(n), config.total);
    for (GroupOutcome& outcome : *outcomes) scale_margins(outcome.margins, factor);
    return append_weights_and_results(table, keys, *outcomes, std::move(weights), weight_column);
}

}  // namespace tarvo

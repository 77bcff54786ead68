// Raking by scheme: each group of one column raked to its own targets, then given its share.
#include "roads/rake_by_scheme.h"

#include "coding/coded_table.h"
#include "ingest/column_lookup.h"
#include "grouping/group_keys.h"
#include "coding/match_target_keys.h"
#include "coding/row_selection.h"
#include "engine/share_divisor.h"
#include "roads/append_group_results.h"
#include "coding/code_columns.h"
#include "roads/rake_groups.h"
#include "roads/measure_margins.h"
#include "roads/order_rows_by_group.h"

#include <algorithm>
#include <cstddef>
#include <ranges>
#include <utility>
#include <vector>

namespace tarvo {
namespace {

// The entries of the dense position tables of all schemes together; past it a scheme's
// column keeps the positions of its keys only (a table is as long as its column's categories).
constexpr std::size_t kDensePositionBudget = std::size_t{1} << 23;
constexpr std::size_t kDensePositionFloor = 1024;

// The plan of one scheme: its target list matched against the coded columns, and a row left
// out (with `drop_nulls`) when it misses a value in one of the scheme's columns the table holds.
Expected<GroupPlan> plan_scheme(const TargetSet& scheme, const CodedTable& coded, const CodedCategories& categories,
                                bool drop_nulls, std::size_t dense_position_limit) {
    Expected<TargetList> targets = match_target_keys(scheme, categories);
    TARVO_RETURN_IF_ERROR(targets);
    std::vector<std::string> names;
    names.reserve(targets->size());
    for (const auto& [name, column_targets] : *targets) names.push_back(name);
    GroupPlan plan = plan_groups(*targets, coded, names, drop_nulls, dense_position_limit);
    plan.margin_columns = margin_columns(scheme, *targets);
    return plan;
}

// Brings each group named in `shares` to its share of the table's row count, `weights` in
// group order (see order_rows_by_group.h). Gives each group's factor, 1.0 for a group left
// as it was.
std::vector<double> apply_group_shares(std::span<const std::string> keys, const GroupOrder& order,
                                       const OrderedMap<std::string, double>& shares, std::span<double> weights) {
    std::vector<double> factors(keys.size(), 1.0);
    if (shares.empty()) return factors;
    const double divisor = share_divisor(shares | std::views::values);
    const auto n = static_cast<double>(weights.size());
    for (std::size_t g = 0; g < keys.size(); ++g) {
        const double* value = shares.find(keys[g]);
        if (value == nullptr) continue;
        // The group's slice holds its rows in ascending order: the sum adds them in row order.
        const std::span<double> slice = weights.subspan(order.starts[g], order.starts[g + 1] - order.starts[g]);
        double group_sum = 0.0;
        for (double w : slice) group_sum += w;
        if (!(group_sum > 0.0)) continue;
        const double factor = (n * (*value / divisor)) / group_sum;
        for (double& w : slice) w *= factor;
        factors[g] = factor;
    }
    return factors;
}

// The rows of each group that has no job (`job_of_group[g]` SIZE_MAX), ascending, found in one
// pass over the table; none for the other groups.
std::vector<std::vector<std::uint64_t>> list_rows_of_unraked(const GroupOrder& order,
                                                             std::span<const std::size_t> job_of_group) {
    std::vector<std::vector<std::uint64_t>> rows(job_of_group.size());
    if (std::ranges::find(job_of_group, SIZE_MAX) == job_of_group.end()) return rows;
    std::visit(
        [&](const auto& group_of_row) {
            for (std::size_t row = 0; row < group_of_row.size(); ++row) {
                const std::size_t g = group_of_row[row];
                if (job_of_group[g] == SIZE_MAX) rows[g].push_back(row);
            }
        },
        order.group_of_row);
    return rows;
}

}  // namespace

Expected<GroupedRake> rake_by_scheme(const std::shared_ptr<arrow::RecordBatch>& table, std::string_view group_column,
                                     const SchemeSet& schemes, const RakeConfig& config,
                                     std::string_view weight_column, ColumnValidation& validation) {
    const arrow::RecordBatch& batch = *table;
    const auto n = static_cast<std::size_t>(batch.num_rows());

    // Every scheme column is coded once over the whole table, the columns on the pool; one
    // the table lacks is left to the groups' jobs to report.
    std::vector<std::string> held;
    auto list_held = [&](const TargetSet& scheme) {
        for (const auto& [name, category_targets] : scheme) {
            if (first_field_index(*batch.schema(), name) >= 0) held.push_back(name);
        }
    };
    for (const auto& [key, scheme] : schemes.schemes) list_held(scheme);
    if (schemes.default_scheme) list_held(*schemes.default_scheme);
    const std::string group_column_name(group_column);
    // Every row's design weight is read and checked before anything is matched or raked.
    Expected<GroupedColumns> read = group_and_code_columns(batch, std::span(&group_column_name, 1), held,
                                                           config.base_weight_column, validation);
    TARVO_RETURN_IF_ERROR(read);
    std::vector<std::string> keys = std::move(read->groups.keys);
    const std::span<const double> design = read->base_weights.values;
    // The rows are laid out group after group, so that each job reads and writes one slice;
    // the columns in table order are given back once laid out.
    const GroupOrder order = order_rows_by_group(read->groups.group_of_row, keys.size());
    std::vector<std::size_t>().swap(read->groups.group_of_row);
    CodedTable coded = order_coded_by_group(read->coded, order);
    read->coded = CodedTable();
    const CodedCategories categories = coded.categories();

    // Every scheme is matched (in order, then the default) before any group is raked. A group's
    // job reads its rows' missing values itself, so no scheme needs a mask over the table.
    std::vector<GroupPlan> plans;
    plans.reserve(schemes.schemes.size() + 1);
    const std::size_t dense_position_limit =
        std::max(kDensePositionFloor, kDensePositionBudget / (schemes.schemes.size() + 1));
    for (const auto& [key, scheme] : schemes.schemes) {
        Expected<GroupPlan> plan = plan_scheme(scheme, coded, categories, config.drop_nulls, dense_position_limit);
        TARVO_RETURN_IF_ERROR(plan);
        plans.push_back(std::move(*plan));
    }
    const GroupPlan* default_plan = nullptr;
    if (schemes.default_scheme) {
        Expected<GroupPlan> plan = plan_scheme(*schemes.default_scheme, coded, categories, config.drop_nulls,
                                                   dense_position_limit);
        TARVO_RETURN_IF_ERROR(plan);
        plans.push_back(std::move(*plan));
        default_plan = &plans.back();
    }

    // Groups without a scheme get no job, and their rows keep their start weight;
    // `job_of_group` marks them with SIZE_MAX.
    // Each slice starts at its rows' start weight, which the rows of a group without a scheme keep.
    std::vector<double> grouped_weights = start_weights_by_group(design, order);
    const std::span<const double> base = design.empty() ? std::span<const double>() : grouped_weights;
    read->base_weights = BaseWeights();
    std::vector<GroupJob> jobs;
    std::vector<std::size_t> job_of_group;
    jobs.reserve(keys.size());
    job_of_group.reserve(keys.size());
    for (std::size_t g = 0; g < keys.size(); ++g) {
        const std::ptrdiff_t position = schemes.schemes.position(keys[g]);
        const GroupPlan* plan = position >= 0 ? &plans[static_cast<std::size_t>(position)] : default_plan;
        if (plan == nullptr) {
            job_of_group.push_back(SIZE_MAX);
            continue;
        }
        job_of_group.push_back(jobs.size());
        const RowPositions slice(order.starts[g], order.starts[g + 1] - order.starts[g]);
        jobs.push_back(GroupJob{slice, plan, grouped_weights, base});
    }

    Expected<std::vector<GroupOutcome>> raked = rake_groups(jobs, config.engine);
    TARVO_RETURN_IF_ERROR(raked);

    // A group without a scheme reports its rows as valid.
    const std::vector<std::vector<std::uint64_t>> rows_of_unraked = list_rows_of_unraked(order, job_of_group);
    std::vector<GroupOutcome> outcomes;
    outcomes.reserve(keys.size());
    for (std::size_t g = 0; g < keys.size(); ++g) {
        if (job_of_group[g] == SIZE_MAX) {
            outcomes.push_back(unraked_outcome(rows_of_unraked[g]));
        } else {
            outcomes.push_back(std::move((*raked)[job_of_group[g]]));
        }
    }

    const std::vector<double> group_factors =
        apply_group_shares(keys, order, schemes.group_totals, grouped_weights);
    {
        CategoryNamer namer(coded);
        for (GroupOutcome& outcome : outcomes) namer.name_left_out(outcome.margins);
    }
    // The plans and the coded columns are given back before the weights go back to table order.
    plans.clear();
    coded = CodedTable();
    std::vector<double> weights = restore_table_order(grouped_weights, order);
    grouped_weights = {};
    const double factor = scale_to_total(weights, RowSelection::every_row(n), config.total);
    for (std::size_t g = 0; g < outcomes.size(); ++g) {
        scale_margins(outcomes[g].margins, group_factors[g]);
        scale_margins(outcomes[g].margins, factor);
    }
    return append_weights_and_results(table, keys, outcomes, std::move(weights), weight_column);
}

}  // namespace tarvo

// The one road of the three calls after their arguments.
#include "roads/rake_request.h"

#include "coding/code_columns.h"
#include "coding/code_crossed_columns.h"
#include "coding/match_target_keys.h"
#include "coding/row_set.h"
#include "ingest/column_lookup.h"
#include "roads/append_weight_column.h"
#include "roads/check_strict.h"
#include "roads/group_and_code_columns.h"
#include "roads/group_plan.h"
#include "roads/measure_margins.h"
#include "roads/plan_schemes.h"
#include "roads/rake_group.h"

#include "common/allocate_pages.h"
#include "common/hash_map.h"
#include "common/render_float.h"
#include "pool/run_in_parallel.h"

#include <algorithm>
#include <cstddef>
#include <format>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tarvo {
namespace {

bool is_crossed(const RakeRequest& request, const std::string& name) {
    return std::ranges::find(request.crossed_columns, name, &CrossedColumn::name) != request.crossed_columns.end();
}

// The targets of a crossed column are matched against its coding, which only a column the
// call codes has. Error: "Targets name crossed column '{}', which target_columns does not list".
Expected<void> check_crossed_targets_listed(const RakeRequest& request) {
    if (request.grouping == RakeGrouping::by_scheme) return {};
    for (const auto& [name, category_targets] : request.targets) {
        if (is_crossed(request, name) &&
            std::ranges::find(request.target_columns, name) == request.target_columns.end())
            return Error(std::format("Targets name crossed column '{}', which target_columns does not list", name));
    }
    return {};
}

// The columns a call codes: its target columns, or every scheme's columns the table holds or
// that are crossed (one the table lacks is left to the jobs of the groups raked to that scheme
// to report).
std::vector<std::string> columns_to_code(const arrow::RecordBatch& batch, const RakeRequest& request) {
    if (request.grouping != RakeGrouping::by_scheme) return request.target_columns;
    std::vector<std::string> present;
    auto list_present = [&](const TargetSet& scheme) {
        for (const auto& [name, category_targets] : scheme) {
            if (first_field_index(*batch.schema(), name) >= 0 || is_crossed(request, name)) present.push_back(name);
        }
    };
    for (const auto& [key, scheme] : request.schemes.schemes) list_present(scheme);
    if (request.schemes.default_scheme) list_present(*request.schemes.default_scheme);
    return present;
}

// The plans of a call: one per scheme and the default's, or the one of its targets.
Expected<std::vector<GroupPlan>> plan_call(const RakeRequest& request, const CodedTable& coded,
                                           std::size_t table_rows) {
    const bool drop_nulls = request.config.drop_nulls;
    if (request.grouping == RakeGrouping::by_scheme)
        return plan_schemes(request.schemes, coded, table_rows, drop_nulls, request.config.engine.target_scale);
    TARVO_ASSIGN_OR_RETURN(TargetList matched, match_target_keys(request.targets, coded.categories()));
    std::vector<GroupPlan> plans;
    const TargetScale scale = request.config.engine.target_scale;
    std::optional<double> count_total;
    if (scale == TargetScale::counts) {
        TARVO_ASSIGN_OR_RETURN(count_total, find_count_total(matched));
    }
    plans.push_back(plan_groups(matched, coded, table_rows, request.target_columns, drop_nulls, scale));
    plans.back().margin_columns = margin_columns(request.targets, matched, scale);
    plans.back().count_total = count_total;
    return plans;
}

// The plan each group is raked to: its scheme's, else the default's, else none (the group
// keeps its start weights); the call's one plan for the other calls.
std::vector<const GroupPlan*> plan_of_each_group(const RakeRequest& request, std::span<const std::string> keys,
                                                 std::span<const GroupPlan> plans) {
    std::vector<const GroupPlan*> plan_of(keys.size(), plans.empty() ? nullptr : &plans.front());
    if (request.grouping != RakeGrouping::by_scheme) return plan_of;
    const GroupPlan* default_plan = request.schemes.default_scheme ? &plans.back() : nullptr;
    for (std::size_t g = 0; g < keys.size(); ++g) {
        const std::ptrdiff_t position = request.schemes.schemes.position(keys[g]);
        plan_of[g] = position >= 0 ? &plans[static_cast<std::size_t>(position)] : default_plan;
    }
    return plan_of;
}

// Counts set the total of the groups raked to them: a default scheme of counts may serve one
// group only. Error: "The default scheme holds counts, which would bring each of the {} groups
// it serves to the same total of {}: give each group a scheme of its own".
Expected<void> check_default_counts(const RakeRequest& request, std::span<const GroupPlan> plans,
                                    std::span<const GroupPlan* const> plan_of) {
    if (request.grouping != RakeGrouping::by_scheme || !request.schemes.default_scheme) return {};
    const GroupPlan& default_plan = plans.back();
    if (!default_plan.count_total) return {};
    const auto served = static_cast<std::size_t>(std::ranges::count(plan_of, &default_plan));
    if (served <= 1) return {};
    return Error(
        std::format("The default scheme holds counts, which would bring each of the {} groups it serves to "
                    "the same total of {}: give each group a scheme of its own",
                    served, render_float(*default_plan.count_total)));
}

// The rows of `rows` whose weight is not 0.
std::size_t count_nonzero(const RowSet& rows, std::span<const double> weights) {
    return rows.visit([&](const auto& positions) {
        std::size_t count = 0;
        for (std::size_t k = 0; k < positions.size(); ++k) count += weights[positions[k]] != 0.0;
        return count;
    });
}

// The name of replicate `r`'s column in the output.
std::string replicate_output_name(const RakeRequest& request, std::size_t r) {
    return request.weight_column + "_" + request.replicate_columns[r];
}

// Every replicate's column must have a name of its own in the output: none of the input's or
// another replicate's (the weight column's name is always shorter).
Expected<void> check_replicate_names(const arrow::RecordBatch& batch, const RakeRequest& request) {
    if (request.replicate_columns.empty()) return {};
    HashMap<std::string, bool> taken;
    for (const auto& field : batch.schema()->fields()) taken.try_emplace(field->name(), true);
    for (std::size_t r = 0; r < request.replicate_columns.size(); ++r) {
        std::string name = replicate_output_name(request, r);
        if (!taken.try_emplace(name, true).second) {
            return Error(std::format("Replicate column '{}' would be returned as '{}', a name the output already has",
                                     request.replicate_columns[r], name));
        }
    }
    return {};
}

// One set of weights a call rakes: the weight column's, or a replicate's. `column` is the
// column it is raked into, the output column itself, which starts at the weights its rows start
// from (the whole table's weight column is written by its job from nothing instead);
// `group_totals_total` is what group totals are shares of, found before anything is raked.
struct WeightSet {
    bool has_zeros = false;
    PageVector<double> column;
    std::span<const double> start;  // what its jobs read their rows' start weights from
    std::optional<double> group_totals_total;
    std::vector<GroupOutcome> outcomes;  // one per group
};

// What group totals are shares of, when a by-scheme call gives any: the table's rows, or the
// sum of `design` over all its rows, in row order.
std::optional<double> group_totals_total(const RakeRequest& request, std::size_t n, std::span<const double> design) {
    if (request.grouping != RakeGrouping::by_scheme || request.schemes.group_totals.empty()) return std::nullopt;
    if (design.empty()) return static_cast<double>(n);
    double total = 0.0;
    for (const double d : design) total += d;
    return total;
}

// Brings a set's column to the group totals (by scheme, when given) and its `scaled_rows` to
// `total` (none: already brought), and its margins with it.
Expected<void> bring_to_totals(const RakeRequest& request, std::span<const std::string> keys,
                               std::span<const RowSet> group_rows, const RowSet* scaled_rows, WeightSet& set) {
    std::vector<double> group_factors;
    if (set.group_totals_total) {
        TARVO_ASSIGN_OR_RETURN(
            group_factors, apply_group_shares(keys, group_rows, request.schemes.group_totals,
                                              request.config.engine.target_scale, *set.group_totals_total, set.column));
    }
    double factor = 1.0;
    if (scaled_rows != nullptr) {
        TARVO_ASSIGN_OR_RETURN(factor, scale_to_total(set.column, *scaled_rows, request.config.total));
    }
    for (std::size_t g = 0; g < set.outcomes.size(); ++g) {
        if (!group_factors.empty()) scale_margins(set.outcomes[g].margins, group_factors[g]);
        scale_margins(set.outcomes[g].margins, factor);
    }
    return {};
}

// Every replicate's weights, read and checked in the order given.
Expected<std::vector<BaseWeights>> read_replicates(const arrow::RecordBatch& batch, const RakeRequest& request) {
    std::vector<BaseWeights> replicates;
    replicates.reserve(request.replicate_columns.size());
    for (const std::string& name : request.replicate_columns) {
        TARVO_ASSIGN_OR_RETURN(BaseWeights weights, read_base_weights(batch, std::string_view(name)));
        replicates.push_back(std::move(weights));
    }
    return replicates;
}

// The strict checks of the weight column's rows, then of every replicate's as a call from its
// weights would check them, its text naming the replicate.
Expected<void> check_strict_sets(const RakeRequest& request, const CodedTable& coded, std::span<const std::string> keys,
                                 std::span<const RowSet> group_rows, std::span<const double> design,
                                 std::span<const BaseWeights> replicates) {
    TARVO_RETURN_IF_ERROR(check_strict(request, coded, keys, group_rows, design));
    for (std::size_t r = 0; r < replicates.size(); ++r) {
        if (auto checked = check_strict(request, coded, keys, group_rows, replicates[r].values); !checked) {
            return Error(std::format("{} (replicate weight column '{}')", checked.error().message,
                                     request.replicate_columns[r]));
        }
    }
    return {};
}

// The column of `rows` start weights: `design` (one per row), or 1.0 each when it is empty.
PageVector<double> start_column(std::size_t rows, std::span<const double> design) {
    PageVector<double> column(rows);
    fill_start_weights(column, design);
    return column;
}

// The weight sets: the weight column's, from `design` (or 1.0), then every replicate's, each
// with the column it is raked into and the start weights its jobs read. The grouped calls'
// jobs, and every replicate's, write their rows' weights straight into the column, which starts
// at every row's start weight (kept by rows no group rakes): a job reads its rows' start
// weights before it writes theirs. The whole table's job fills its column, left unwritten
// until then, and reads its start weights from `design`. A replicate's
// weights are read from its column from then on, and any copy made in reading them is given
// back; the replicates' columns are made on the pool, one task each.
Expected<std::vector<WeightSet>> make_weight_sets(const RakeRequest& request, std::size_t n, BaseWeights& design,
                                                  std::span<BaseWeights> replicates) {
    std::vector<WeightSet> sets(1 + replicates.size());
    WeightSet& main = sets.front();
    main.has_zeros = design.any_zero;
    main.group_totals_total = group_totals_total(request, n, design.values);
    main.start = design.values;
    if (request.grouping != RakeGrouping::whole_table) {
        main.column = start_column(n, design.values);
        if (!design.values.empty()) main.start = main.column;
        design = BaseWeights();
    } else {
        main.column.resize(n);
    }
    TARVO_RETURN_IF_ERROR(run_in_parallel<bool>(
        replicates.size(),
        [&](std::size_t r) -> Expected<bool> {
            WeightSet& set = sets[r + 1];
            set.has_zeros = replicates[r].any_zero;
            set.group_totals_total = group_totals_total(request, n, replicates[r].values);
            set.column = start_column(n, replicates[r].values);
            set.start = set.column;
            replicates[r] = BaseWeights();
            return true;
        },
        request.config.engine.stop));
    return sets;
}

// One job per group with a plan and weight set, the sets in order. A replicate's job of the
// whole table brings its rows to `total` before it writes them; the weight column's job of the
// whole table fills that column.
std::vector<GroupJob> make_jobs(const RakeRequest& request, std::vector<WeightSet>& sets,
                                std::span<const RowSet> group_rows, std::span<const GroupPlan* const> plan_of) {
    const bool whole_table = request.grouping == RakeGrouping::whole_table;
    std::vector<GroupJob> jobs;
    jobs.reserve(group_rows.size() * sets.size());
    for (std::size_t s = 0; s < sets.size(); ++s) {
        WeightSet& set = sets[s];
        const std::optional<double> valid_total = s > 0 && whole_table ? request.config.total : std::nullopt;
        for (std::size_t g = 0; g < group_rows.size(); ++g) {
            if (plan_of[g] != nullptr) {
                jobs.push_back(GroupJob{&group_rows[g], plan_of[g], set.column, set.start, set.has_zeros, valid_total,
                                        whole_table && s == 0});
            }
        }
    }
    return jobs;
}

// Each set's outcomes in group order from the jobs' (in make_jobs' order); a group without a
// plan reports its rows as valid but those of design weight 0, which are out of the sample,
// raked or not.
void collect_outcomes(std::vector<GroupOutcome> raked, std::span<const RowSet> group_rows,
                      std::span<const GroupPlan* const> plan_of, std::vector<WeightSet>& sets) {
    for (std::size_t s = 0, job = 0; s < sets.size(); ++s) {
        WeightSet& set = sets[s];
        set.outcomes.reserve(group_rows.size());
        for (std::size_t g = 0; g < group_rows.size(); ++g) {
            if (plan_of[g] != nullptr) {
                set.outcomes.push_back(std::move(raked[job++]));
                continue;
            }
            std::size_t in_sample = group_rows[g].size();
            if (set.has_zeros) in_sample = count_nonzero(group_rows[g], set.column);
            set.outcomes.push_back(unraked_outcome(in_sample));
        }
    }
}

// Group totals, then `total`: the whole table scales its raked rows only (a replicate's job
// has), the grouped calls scale the whole column. The replicates' columns are brought to
// them on the pool, one task each.
Expected<void> bring_sets_to_totals(const RakeRequest& request, std::span<const std::string> keys,
                                    std::span<const RowSet> group_rows, std::vector<WeightSet>& sets) {
    const bool whole_table = request.grouping == RakeGrouping::whole_table;
    const RowSet every_row = RowSet::every_row(sets.front().column.size());
    const RowSet* main_rows = whole_table ? &sets.front().outcomes.front().valid_rows : &every_row;
    TARVO_RETURN_IF_ERROR(bring_to_totals(request, keys, group_rows, main_rows, sets.front()));
    if (sets.size() == 1) return {};
    TARVO_RETURN_IF_ERROR(run_in_parallel<bool>(
        sets.size() - 1,
        [&](std::size_t r) -> Expected<bool> {
            TARVO_RETURN_IF_ERROR(
                bring_to_totals(request, keys, group_rows, whole_table ? nullptr : &every_row, sets[r + 1]));
            return true;
        },
        request.config.engine.stop));
    return {};
}

// The table with every set's column appended, and each group's results with its replicates'.
Expected<RakedTable> make_raked_table(const std::shared_ptr<arrow::RecordBatch>& table, const RakeRequest& request,
                                      std::vector<std::string> keys, std::vector<WeightSet>& sets) {
    std::vector<NamedColumn> columns;
    columns.reserve(sets.size());
    columns.push_back(NamedColumn{request.weight_column, std::move(sets.front().column)});
    for (std::size_t r = 0; r < request.replicate_columns.size(); ++r)
        columns.push_back(NamedColumn{replicate_output_name(request, r), std::move(sets[r + 1].column)});
    TARVO_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> appended,
                           append_weight_columns(table, std::move(columns)));
    RakedTable out{std::move(appended), {}};
    out.groups.reserve(keys.size());
    for (std::size_t g = 0; g < keys.size(); ++g) {
        GroupOutcome& main = sets.front().outcomes[g];
        GroupResult& group = out.groups.emplace_back(
            GroupResult{std::move(keys[g]), std::move(main.result), std::move(main.margins), {}});
        group.replicates.reserve(request.replicate_columns.size());
        for (std::size_t r = 0; r < request.replicate_columns.size(); ++r) {
            GroupOutcome& outcome = sets[r + 1].outcomes[g];
            group.replicates.push_back(
                GroupResult{request.replicate_columns[r], std::move(outcome.result), std::move(outcome.margins), {}});
        }
    }
    return out;
}

}  // namespace

Expected<RakedTable> rake_request(const std::shared_ptr<arrow::RecordBatch>& table, const RakeRequest& request,
                                  ColumnValidation& validation) {
    const arrow::RecordBatch& batch = *table;
    const auto n = static_cast<std::size_t>(batch.num_rows());
    const RakeConfig& config = request.config;
    TARVO_RETURN_IF_ERROR(check_replicate_names(batch, request));
    TARVO_RETURN_IF_ERROR(check_crossed_columns(*batch.schema(), request.crossed_columns));
    TARVO_RETURN_IF_ERROR(check_crossed_targets_listed(request));

    // The groups and the coded columns, then every row's design weight and every replicate's,
    // read and checked before anything is matched or raked.
    TARVO_ASSIGN_OR_RETURN(GroupedColumns read,
                           group_and_code_columns(batch, request.group_columns, columns_to_code(batch, request),
                                                  request.crossed_columns, config.base_weight_column, validation));
    std::vector<std::string> keys = std::move(read.groups.keys);
    // The whole table is one group, even of no rows.
    if (request.grouping == RakeGrouping::whole_table && keys.empty()) keys.emplace_back();
    TARVO_ASSIGN_OR_RETURN(std::vector<BaseWeights> replicates, read_replicates(batch, request));

    std::vector<RowSet> group_rows = RowSet::of_groups(read.groups.group_of_row, keys.size(), n);
    std::vector<std::size_t>().swap(read.groups.group_of_row);
    // A strict call's checks come before the matching, so that their texts are the ones read.
    if (config.strict) {
        TARVO_RETURN_IF_ERROR(
            check_strict_sets(request, read.coded, keys, group_rows, read.base_weights.values, replicates));
    }

    // Every target list is matched (every scheme in order, then the default) before any group is raked.
    TARVO_ASSIGN_OR_RETURN(std::vector<GroupPlan> plans, plan_call(request, read.coded, n));
    const std::vector<const GroupPlan*> plan_of = plan_of_each_group(request, keys, plans);
    TARVO_RETURN_IF_ERROR(check_default_counts(request, plans, plan_of));

    TARVO_ASSIGN_OR_RETURN(std::vector<WeightSet> sets, make_weight_sets(request, n, read.base_weights, replicates));
    std::vector<BaseWeights>().swap(replicates);
    std::vector<GroupJob> jobs = make_jobs(request, sets, group_rows, plan_of);
    TARVO_ASSIGN_OR_RETURN(std::vector<GroupOutcome> raked, rake_groups(jobs, config.engine));
    jobs = {};
    collect_outcomes(std::move(raked), group_rows, plan_of, sets);

    TARVO_RETURN_IF_ERROR(bring_sets_to_totals(request, keys, group_rows, sets));
    {
        CategoryNamer namer(read.coded);
        for (WeightSet& set : sets) {
            for (GroupOutcome& outcome : set.outcomes) namer.name_left_out(outcome.margins);
        }
    }
    // The row lists, the plans and the coded columns are given back before the columns are
    // appended.
    group_rows = {};
    plans = {};
    read = GroupedColumns();
    return make_raked_table(table, request, std::move(keys), sets);
}

}  // namespace tarvo

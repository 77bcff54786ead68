// The group job and the group runner.
#include "roads/rake_group.h"

#include "coding/narrow_numbers.h"
#include "coding/select_valid_rows.h"
#include "pool/pool_job_runner.h"
#include "pool/run_in_parallel.h"
#include "roads/measure_margins.h"

#include "common/render_float.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <format>
#include <limits>
#include <optional>
#include <utility>

namespace tarvo {
namespace {

// The targets' positions of the rows' numbers in the narrowest width that holds `targets`.
NarrowNumbers gather_positions(const PlanColumn& planned, const RowSet& rows) {
    NarrowNumbers out = narrow_numbers_for(planned.targets, rows.size());
    const std::uint32_t* position_of = planned.position_of.data();
    const bool dense = !planned.position_of.empty();
    const std::size_t n = rows.size();
    std::visit(
        [&](auto& positions) {
            using T = typename std::decay_t<decltype(positions)>::value_type;
            T* to = positions.data();
            std::visit(
                [&](const auto& numbers) {
                    const auto* from = numbers.data();
                    rows.visit([&](const auto& row) {
                        if (dense) {
                            for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<T>(position_of[from[row[i]]]);
                            return;
                        }
                        for (std::size_t i = 0; i < n; ++i)
                            to[i] = static_cast<T>(planned.position(static_cast<std::uint32_t>(from[row[i]])));
                    });
                },
                planned.column->numbers);
        },
        out);
    return out;
}

// The positions of every column in one walk over the rows, when every column is held in
// bytes and has fewer than 255 targets (the usual case): the columns' reads of a row do not
// wait on one another.
std::optional<std::vector<NarrowNumbers>> gather_byte_positions(std::span<const PlanColumn> columns,
                                                                const RowSet& rows) {
    struct Source {
        const std::uint8_t* numbers;
        const std::uint32_t* position_of;
        std::uint8_t* positions;
    };
    const std::size_t n = rows.size();
    std::vector<NarrowNumbers> out;
    std::vector<Source> sources;
    out.reserve(columns.size());
    for (const PlanColumn& planned : columns) {
        const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&planned.column->numbers);
        if (bytes == nullptr || planned.position_of.empty() ||
            planned.targets >= std::numeric_limits<std::uint8_t>::max())
            return std::nullopt;
        auto& positions = std::get<std::vector<std::uint8_t>>(out.emplace_back(std::vector<std::uint8_t>(n)));
        sources.push_back(Source{bytes->data(), planned.position_of.data(), positions.data()});
    }
    rows.visit([&](const auto& row) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t at = row[i];
            for (const Source& source : sources)
                source.positions[i] = static_cast<std::uint8_t>(source.position_of[source.numbers[at]]);
        }
    });
    return out;
}

// The targets that a group's rows hold in one column, from their target positions
// (`targets` for a row of no target), and the rows numbered by them: k for the k-th held
// target in target order, the count of held targets for a row of no target.
std::pair<std::vector<std::uint32_t>, NarrowNumbers> number_held_targets(const NarrowNumbers& positions,
                                                                         std::uint32_t targets) {
    std::vector<std::uint32_t> held;
    std::visit([&](const auto& numbers) { held.assign(numbers.begin(), numbers.end()); }, positions);
    std::ranges::sort(held);
    held.erase(std::unique(held.begin(), held.end()), held.end());
    if (!held.empty() && held.back() == targets) held.pop_back();
    const auto category_count = static_cast<std::uint32_t>(held.size());
    NarrowNumbers numbers =
        std::visit([&](const auto& from) { return narrow_numbers_for(category_count, from.size()); }, positions);
    std::visit(
        [&](const auto& from, auto& to) {
            using T = typename std::decay_t<decltype(to)>::value_type;
            for (std::size_t i = 0; i < from.size(); ++i) {
                const std::uint32_t position = from[i];
                to[i] = static_cast<T>(position == targets ? category_count
                                                           : std::ranges::lower_bound(held, position) - held.begin());
            }
        },
        positions, numbers);
    return {std::move(held), std::move(numbers)};
}

// The targets of a group whose columns of `held` targets are numbered by them: each held
// target with its share, in target order, and every target of the other columns with its
// share. Their values are the shares themselves, which the engine is told to read as shares.
TargetList held_target_list(const GroupPlan& plan, std::span<const HeldTargets> held) {
    TargetList out;
    out.reserve(plan.targets.size());
    for (std::size_t j = 0; j < plan.targets.size(); ++j) {
        if (!held[j]) {
            ColumnTargets targets = plan.targets[j].second;
            for (std::size_t p = 0; p < targets.size(); ++p) targets[p].value = plan.columns[j].shares[p];
            out.insert_or_assign(plan.targets[j].first, std::move(targets));
            continue;
        }
        ColumnTargets targets;
        targets.reserve(held[j]->size());
        for (std::size_t k = 0; k < held[j]->size(); ++k)
            targets.push_back({static_cast<std::uint32_t>(k), plan.columns[j].shares[(*held[j])[k]]});
        out.insert_or_assign(plan.targets[j].first, std::move(targets));
    }
    return out;
}

// The engine's input of a group: its rows' numbers and the targets they are raked to, over
// storage the group owns or the coded columns themselves.
struct GroupCodes {
    ColumnCodes codes;
    const TargetList* targets = nullptr;
    std::vector<NarrowNumbers> storage;
    std::vector<HeldTargets> held;
    TargetList held_targets;
    MarginNumbering numbering = MarginNumbering::by_position;
};

// The rows of every row of the table, all valid, read where the coded columns hold them, by
// the columns' own numbers.
void read_in_place(const GroupPlan& plan, GroupCodes& out) {
    out.codes.reserve(plan.columns.size());
    for (std::size_t j = 0; j < plan.columns.size(); ++j) {
        const CodedColumn& column = *plan.columns[j].column;
        out.codes.emplace(plan.targets[j].first,
                          CategoryCodes{view_numbers(column.numbers), column.category_count, true});
    }
    out.targets = &plan.table_targets;
    out.numbering = MarginNumbering::by_table_number;
}

// The valid rows' target positions gathered, a column whose targets outnumber the rows
// numbered by the targets its rows hold.
void gather_group(const GroupPlan& plan, const RowSet& valid_rows, GroupCodes& out) {
    const std::size_t n_valid = valid_rows.size();
    if (auto bytes = gather_byte_positions(plan.columns, valid_rows)) {
        out.storage = std::move(*bytes);
    } else {
        out.storage.reserve(plan.columns.size());
        for (const PlanColumn& planned : plan.columns) out.storage.push_back(gather_positions(planned, valid_rows));
    }
    out.held.resize(plan.columns.size());
    bool any_held = false;
    out.codes.reserve(plan.columns.size());
    for (std::size_t j = 0; j < plan.columns.size(); ++j) {
        std::uint32_t category_count = plan.columns[j].targets;
        if (category_count > n_valid) {
            auto [positions, numbers] = number_held_targets(out.storage[j], category_count);
            category_count = static_cast<std::uint32_t>(positions.size());
            out.held[j] = std::move(positions);
            out.storage[j] = std::move(numbers);
            any_held = true;
        }
        out.codes.emplace(plan.targets[j].first,
                          CategoryCodes{view_numbers(out.storage[j]), category_count, out.held[j].has_value()});
    }
    if (any_held) out.held_targets = held_target_list(plan, out.held);
    out.targets = any_held ? &out.held_targets : &plan.targets;
}

// "Design weights from {} to {} span too wide a range to be raked together", the smallest
// positive and the largest of `design`.
std::string span_too_wide_text(std::span<const double> design) {
    double smallest = std::numeric_limits<double>::infinity();
    double largest = 0.0;
    for (const double d : design) {
        if (d > 0.0) smallest = std::min(smallest, d);
        largest = std::max(largest, d);
    }
    return std::format("Design weights from {} to {} span too wide a range to be raked together",
                       render_float(smallest), render_float(largest));
}

// Whether every figure of a rake is a finite number, and so every weight (their sum would not be).
bool figures_are_finite(const RakeResult& result) {
    return std::isfinite(result.weight_sum) && std::isfinite(result.efficiency) &&
           std::isfinite(result.max_target_gap) && std::isfinite(result.weight_min) && std::isfinite(result.weight_max);
}

// Multiplies a group's `weights` (its rake's) and margins so that the weights sum to
// `count_total`, as the counts its targets were given in ask; weights that sum to 0 or less
// are left alone. The diagnostics stay those of the rake.
Expected<void> bring_to_count_total(GroupOutcome& outcome, std::span<double> weights, double count_total) {
    RakeResult& result = outcome.result;
    if (!(result.weight_sum > 0.0)) return {};
    const double factor = count_total / result.weight_sum;
    if (!std::isfinite(factor) || !std::isfinite(result.weight_max * factor))
        return Error(
            std::format("Weights brought to the count total {} are not finite numbers", render_float(count_total)));
    for (double& w : weights) w *= factor;
    scale_margins(outcome.margins, factor);
    return {};
}

}  // namespace

GroupOutcome unraked_outcome(std::size_t rows) {
    GroupOutcome outcome;
    outcome.result = empty_rake_result();
    outcome.result.n_valid = rows;
    return outcome;
}

Expected<GroupOutcome> rake_group(const GroupJob& job, const RakeOptions& options) {
    const GroupPlan& plan = *job.plan;
    GroupOutcome outcome;
    // Every row of the group is valid when neither a column nor a design weight of 0 can leave
    // one out: its rows are read as they are, with no copy.
    const bool selects = !plan.required.empty() || job.base_has_zeros;
    RowSet selected;
    if (selects) {
        selected = select_valid_rows(*job.rows, plan.required,
                                     job.base_has_zeros ? job.base_weights : std::span<const double>());
    }
    const RowSet& valid_rows = selects ? selected : *job.rows;
    const std::size_t n_valid = valid_rows.size();
    if (n_valid == 0) {
        if (job.fills_weights) fill_start_weights(job.weights, job.base_weights);
        outcome.result = empty_rake_result();
        outcome.margins = measure_margins(plan, valid_rows, outcome.result, {}, {});
        return outcome;
    }

    // A group that has rows must report a target column the table lacks.
    for (std::size_t j = 0; j < plan.columns.size(); ++j) {
        if (plan.columns[j].column == nullptr)
            return Error(std::format("Target column '{}' not found in data", plan.targets[j].first));
    }
    GroupCodes group;
    if (valid_rows.is_every_row(plan.table_rows)) {
        read_in_place(plan, group);
    } else {
        gather_group(plan, valid_rows, group);
    }

    // Without a target column the engine still counts the rows when the call named a column
    // the table holds: one column of no category carries them.
    std::vector<std::uint8_t> no_category;
    if (group.codes.empty() && plan.names_present_column) {
        no_category.assign(n_valid, 0);
        group.codes.emplace(std::string(), CategoryCodes{std::span<const std::uint8_t>(no_category), 0});
    }

    // The valid rows' design weights, in their order.
    std::vector<double> gathered_base;
    const std::span<const double> group_base = gather_values(job.base_weights, valid_rows, gathered_base);

    RakeOptions group_options = options;
    if (group.targets == &group.held_targets) group_options.target_scale = TargetScale::shares;
    // Every row valid, the engine writes the weights into the caller's output itself.
    const bool in_place = job.fills_weights && !group.codes.empty() && valid_rows.is_every_row(job.weights.size());
    if (in_place) group_options.weights_into = job.weights;
    TARVO_ASSIGN_OR_RETURN(outcome.result, rake_weights(group.codes, *group.targets, group_options, group_base));
    const std::span<double> raked_weights = in_place ? job.weights : std::span<double>(outcome.result.weights);
    if (!figures_are_finite(outcome.result)) {
        return Error(std::string(
            "Raking gave weights that are not finite numbers: the design weights or targets are out of range"));
    }
    // A raked weight is never 0 but where a design weight is too small to be a number beside
    // the others, on their mean-1 scale.
    if (!group_base.empty() && outcome.result.weight_min == 0.0) return Error(span_too_wide_text(group_base));
    outcome.result.n_valid = n_valid;
    outcome.margins =
        measure_margins(plan, valid_rows, outcome.result, raked_weights, {group.numbering, group.held}, group_base);
    if (plan.count_total) TARVO_RETURN_IF_ERROR(bring_to_count_total(outcome, raked_weights, *plan.count_total));
    if (job.valid_total) {
        // Rows that keep their start weight are scaled as well.
        if (outcome.result.weights.empty()) {
            outcome.result.weights = group_base.empty() ? std::vector<double>(n_valid, 1.0)
                                                        : std::vector<double>(group_base.begin(), group_base.end());
        }
        TARVO_ASSIGN_OR_RETURN(const double factor,
                               scale_to_total(outcome.result.weights, RowSet::every_row(n_valid), job.valid_total));
        scale_margins(outcome.margins, factor);
    }
    if (!job.weights.empty() && !in_place) {
        if (job.fills_weights) fill_start_weights(job.weights, job.base_weights);
        const std::vector<double>& group_weights = outcome.result.weights;
        valid_rows.visit([&](const auto& row) {
            for (std::size_t i = 0; i < group_weights.size(); ++i) job.weights[row[i]] = group_weights[i];
        });
        std::vector<double>().swap(outcome.result.weights);  // its storage given back, not kept
    }
    if (job.weights.empty() || job.fills_weights) outcome.valid_rows = selects ? std::move(selected) : *job.rows;
    return outcome;
}

Expected<std::vector<GroupOutcome>> rake_groups(std::span<const GroupJob> jobs, const RakeOptions& options) {
    if (jobs.size() == 1) {
        // The one job has the pool to itself: its engine shares out its final spread.
        const PoolJobRunner pool;
        RakeOptions shared = options;
        shared.jobs = &pool;
        return run_in_parallel<GroupOutcome>(1, [&](std::size_t) { return rake_group(jobs[0], shared); }, options.stop);
    }
    return run_in_parallel<GroupOutcome>(
        jobs.size(), [&](std::size_t i) { return rake_group(jobs[i], options); }, options.stop);
}

}  // namespace tarvo

// The group plan, the group job and the group runner.
#include "roads/rake_groups.h"

#include "coding/select_valid_rows.h"
#include "engine/raked_categories.h"
#include "pool/run_in_parallel.h"
#include "roads/measure_margins.h"

#include <algorithm>
#include <cstddef>
#include <format>
#include <limits>
#include <optional>
#include <utility>

namespace tarvo {

GroupOutcome unraked_outcome(std::span<const std::uint64_t> rows) {
    GroupOutcome outcome;
    outcome.valid_rows.assign(rows.begin(), rows.end());
    outcome.result = empty_rake_result();
    outcome.result.n_valid = outcome.valid_rows.size();
    return outcome;
}

GroupPlan plan_groups(const TargetList& matched, const CodedTable& coded, std::span<const std::string> named_columns,
                      bool drop_nulls, std::size_t dense_position_limit) {
    GroupPlan plan;
    plan.targets.reserve(matched.size());
    plan.columns.reserve(matched.size());
    for (const auto& [name, column_targets] : matched) {
        PlanColumn& planned = plan.columns.emplace_back();
        planned.column = coded.find(name);
        planned.targets = static_cast<std::uint32_t>(column_targets.size());
        ColumnTargets by_position;
        by_position.reserve(column_targets.size());
        for (std::uint32_t p = 0; p < planned.targets; ++p) by_position.push_back({p, column_targets[p].value});
        planned.shares = target_shares(by_position);
        plan.targets.insert_or_assign(name, std::move(by_position));
        if (planned.column == nullptr) continue;
        const std::size_t table_size = static_cast<std::size_t>(planned.column->category_count) + 1;
        const bool dense = table_size <= dense_position_limit;
        if (dense) planned.position_of.assign(table_size, planned.targets);
        for (std::uint32_t p = 0; p < planned.targets; ++p) {
            const std::uint32_t number = column_targets[p].category;
            if (number >= planned.column->category_count) continue;
            if (dense) {
                planned.position_of[number] = p;
            } else {
                planned.sparse_position_of.insert_or_assign(number, p);
            }
        }
    }
    for (const std::string& name : named_columns) {
        const CodedColumn* column = coded.find(name);
        if (column == nullptr) continue;
        plan.names_held_column = true;
        if (!drop_nulls || !column->any_missing) continue;
        if (std::ranges::find(plan.required, column) == plan.required.end()) plan.required.push_back(column);
    }
    return plan;
}

namespace {

// Calls `f` with the positions of `rows` as a function of the index, a run's without a
// branch per row.
template <class F>
decltype(auto) with_positions(const RowPositions& rows, F&& f) {
    if (!rows.listed.empty()) return f([listed = rows.listed.data()](std::size_t i) { return listed[i]; });
    if (!rows.listed_32.empty())
        return f([listed = rows.listed_32.data()](std::size_t i) { return std::uint64_t{listed[i]}; });
    return f([first = rows.first](std::size_t i) { return first + i; });
}

// The targets' positions of the rows' numbers in the narrowest width that holds `targets`.
NarrowNumbers gather_positions(const PlanColumn& planned, const RowPositions& rows) {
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
                    with_positions(rows, [&](auto row) {
                        if (dense) {
                            for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<T>(position_of[from[row(i)]]);
                            return;
                        }
                        for (std::size_t i = 0; i < n; ++i)
                            to[i] = static_cast<T>(planned.position(static_cast<std::uint32_t>(from[row(i)])));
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
                                                               const RowPositions& rows) {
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
        if (bytes == nullptr || planned.position_of.empty() || planned.targets >= std::numeric_limits<std::uint8_t>::max())
            return std::nullopt;
        auto& positions = std::get<std::vector<std::uint8_t>>(out.emplace_back(std::vector<std::uint8_t>(n)));
        sources.push_back(Source{bytes->data(), planned.position_of.data(), positions.data()});
    }
    with_positions(rows, [&](auto row) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t at = row(i);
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
    NarrowNumbers numbers = std::visit(
        [&](const auto& from) { return narrow_numbers_for(category_count, from.size()); }, positions);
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
// target with its share, in target order. Their values are the shares themselves, so a
// target of no category whose value is not a number closes each such list: it makes the
// sum of the values one too, which the engine never reads as percentages, and is never raked.
TargetList held_target_list(const GroupPlan& plan, std::span<const HeldTargets> held) {
    TargetList out;
    out.reserve(plan.targets.size());
    for (std::size_t j = 0; j < plan.targets.size(); ++j) {
        if (!held[j]) {
            out.insert_or_assign(plan.targets[j].first, plan.targets[j].second);
            continue;
        }
        ColumnTargets targets;
        targets.reserve(held[j]->size() + 1);
        for (std::size_t k = 0; k < held[j]->size(); ++k)
            targets.push_back({static_cast<std::uint32_t>(k), plan.columns[j].shares[(*held[j])[k]]});
        targets.push_back({kAbsentCategory, std::numeric_limits<double>::quiet_NaN()});
        out.insert_or_assign(plan.targets[j].first, std::move(targets));
    }
    return out;
}

}  // namespace

Expected<GroupOutcome> rake_group(const GroupJob& job, const RakeOptions& options) {
    const GroupPlan& plan = *job.plan;
    GroupOutcome outcome;
    // With no column to leave a row out every row is valid, and the job reads the group's
    // rows as they are.
    const bool every_row_valid = plan.required.empty();
    std::vector<std::uint64_t> listed_valid;
    if (!every_row_valid) listed_valid = select_valid_rows(job.rows, plan.required);
    const RowPositions valid_rows = every_row_valid ? job.rows : RowPositions(listed_valid);
    const std::size_t n_valid = valid_rows.size();
    // A job that keeps its weights hands its valid rows back beside them.
    auto keep_valid_rows = [&] {
        if (!job.weights.empty()) return;
        outcome.valid_rows.resize(n_valid);
        for (std::size_t i = 0; i < n_valid; ++i) outcome.valid_rows[i] = valid_rows[i];
    };
    if (n_valid == 0) {
        outcome.result = empty_rake_result();
        outcome.margins = measure_group_margins(plan, {}, outcome.result);
        return outcome;
    }

    // A group that has rows must report a target column the table lacks.
    for (std::size_t j = 0; j < plan.columns.size(); ++j) {
        if (plan.columns[j].column == nullptr)
            return Error(std::format("Target column '{}' not found in data", plan.targets[j].first));
    }

    std::vector<NarrowNumbers> storage;
    if (auto bytes = gather_byte_positions(plan.columns, valid_rows)) {
        storage = std::move(*bytes);
    } else {
        storage.reserve(plan.columns.size());
        for (const PlanColumn& planned : plan.columns) storage.push_back(gather_positions(planned, valid_rows));
    }
    // A column whose targets outnumber the rows is numbered by the targets its rows hold.
    std::vector<HeldTargets> held(plan.columns.size());
    bool any_held = false;
    ColumnCodes group_codes;
    group_codes.reserve(plan.columns.size());
    for (std::size_t j = 0; j < plan.columns.size(); ++j) {
        std::uint32_t category_count = plan.columns[j].targets;
        if (category_count > n_valid) {
            auto [positions, numbers] = number_held_targets(storage[j], category_count);
            category_count = static_cast<std::uint32_t>(positions.size());
            held[j] = std::move(positions);
            storage[j] = std::move(numbers);
            any_held = true;
        }
        group_codes.emplace(plan.targets[j].first,
                            CategoryCodes{view_numbers(storage[j]), category_count, held[j].has_value()});
    }
    const TargetList held_targets = any_held ? held_target_list(plan, held) : TargetList();
    const TargetList& group_targets = any_held ? held_targets : plan.targets;

    // Without a target column the engine still counts the rows when the call named a column
    // the table holds: one column of no category carries them.
    std::vector<std::uint8_t> no_category;
    if (group_codes.empty() && plan.names_held_column) {
        no_category.assign(n_valid, 0);
        group_codes.emplace(std::string(), CategoryCodes{std::span<const std::uint8_t>(no_category), 0});
    }

    // The valid rows' design weights, in their order.
    std::vector<double> group_base;
    if (!job.base_weights.empty()) {
        group_base.resize(n_valid);
        for (std::size_t i = 0; i < n_valid; ++i) group_base[i] = job.base_weights[valid_rows[i]];
    }

    Expected<RakeResult> raked = rake_weights(group_codes, group_targets, options, group_base);
    TARVO_RETURN_IF_ERROR(raked);
    outcome.result = std::move(*raked);
    outcome.result.n_valid = n_valid;
    outcome.margins = measure_group_margins(plan, valid_rows, outcome.result, held);
    keep_valid_rows();
    if (!job.weights.empty()) {
        const std::vector<double>& group_weights = outcome.result.weights;
        with_positions(valid_rows, [&](auto row) {
            for (std::size_t i = 0; i < group_weights.size(); ++i) job.weights[row(i)] = group_weights[i];
        });
        outcome.result.weights = {};
    }
    return outcome;
}

Expected<std::vector<GroupOutcome>> rake_groups(std::span<const GroupJob> jobs, const RakeOptions& options) {
    return run_in_parallel<GroupOutcome>(jobs.size(), [&](std::size_t i) { return rake_group(jobs[i], options); },
                                         options.stop);
}

}  // namespace tarvo

// The group plan, the group job and the group runner.
#include "roads/rake_groups.h"

#include "coding/select_valid_rows.h"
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
        plan.targets.insert_or_assign(name, std::move(by_position));
        if (planned.column == nullptr) continue;
        const std::size_t table_size = static_cast<std::size_t>(planned.column->none) + 1;
        const bool dense = table_size <= dense_position_limit;
        if (dense) planned.position_of.assign(table_size, planned.targets);
        for (std::uint32_t p = 0; p < planned.targets; ++p) {
            const std::uint32_t number = column_targets[p].category;
            if (number >= planned.column->none) continue;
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

// The targets' positions of the rows' numbers in the narrowest width that holds `targets`.
NarrowNumbers gather_positions(const PlanColumn& planned, std::span<const std::uint64_t> rows) {
    NarrowNumbers out = narrow_numbers_for(planned.targets, rows.size());
    const std::uint32_t* position_of = planned.position_of.data();
    const bool dense = !planned.position_of.empty();
    std::visit(
        [&](auto& positions) {
            using T = typename std::decay_t<decltype(positions)>::value_type;
            T* to = positions.data();
            std::visit(
                [&](const auto& numbers) {
                    const auto* from = numbers.data();
                    if (dense) {
                        for (std::size_t i = 0; i < rows.size(); ++i) to[i] = static_cast<T>(position_of[from[rows[i]]]);
                        return;
                    }
                    for (std::size_t i = 0; i < rows.size(); ++i)
                        to[i] = static_cast<T>(planned.position(static_cast<std::uint32_t>(from[rows[i]])));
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
                                                               std::span<const std::uint64_t> rows) {
    struct Source {
        const std::uint8_t* numbers;
        const std::uint32_t* position_of;
        std::uint8_t* positions;
    };
    std::vector<NarrowNumbers> out;
    std::vector<Source> sources;
    out.reserve(columns.size());
    for (const PlanColumn& planned : columns) {
        const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&planned.column->numbers);
        if (bytes == nullptr || planned.position_of.empty() || planned.targets >= std::numeric_limits<std::uint8_t>::max())
            return std::nullopt;
        auto& positions = std::get<std::vector<std::uint8_t>>(out.emplace_back(std::vector<std::uint8_t>(rows.size())));
        sources.push_back(Source{bytes->data(), planned.position_of.data(), positions.data()});
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::uint64_t row = rows[i];
        for (const Source& source : sources)
            source.positions[i] = static_cast<std::uint8_t>(source.position_of[source.numbers[row]]);
    }
    return out;
}

}  // namespace

Expected<GroupOutcome> rake_group(const GroupJob& job, const RakeOptions& options) {
    const GroupPlan& plan = *job.plan;
    GroupOutcome outcome;
    // With no column to leave a row out every row is valid, and a job that writes its
    // weights reads the group's rows as they are.
    const bool every_row_valid = plan.required.empty();
    if (every_row_valid) {
        if (job.weights.empty()) outcome.valid_rows.assign(job.rows.begin(), job.rows.end());
    } else {
        outcome.valid_rows = select_valid_rows(job.rows, plan.required);
    }
    const std::span<const std::uint64_t> valid_rows = every_row_valid ? job.rows : std::span(outcome.valid_rows);
    const std::size_t n_valid = valid_rows.size();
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
    ColumnCodes group_codes;
    group_codes.reserve(plan.columns.size());
    for (std::size_t j = 0; j < plan.columns.size(); ++j)
        group_codes.emplace(plan.targets[j].first, CategoryCodes{view_numbers(storage[j]), plan.columns[j].targets});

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

    Expected<RakeResult> raked = rake_weights(group_codes, plan.targets, options, group_base);
    if (!raked) return Error(std::move(raked.error()));
    outcome.result = std::move(*raked);
    outcome.result.n_valid = n_valid;
    outcome.margins = measure_group_margins(plan, valid_rows, outcome.result);
    if (!job.weights.empty()) {
        const std::vector<double>& group_weights = outcome.result.weights;
        for (std::size_t i = 0; i < group_weights.size(); ++i) job.weights[valid_rows[i]] = group_weights[i];
        outcome.valid_rows = {};
        outcome.result.weights = {};
    }
    return outcome;
}

Expected<std::vector<GroupOutcome>> rake_groups(std::span<const GroupJob> jobs, const RakeOptions& options) {
    return run_in_parallel<GroupOutcome>(jobs.size(), [&](std::size_t i) { return rake_group(jobs[i], options); },
                                         options.stop);
}

}  // namespace tarvo

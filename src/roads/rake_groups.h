// The group plan, the group job and the group runner: each group's valid rows raked on their
// own, in parallel.
#pragma once

#include "coding/coded_table.h"
#include "coding/row_selection.h"
#include "common/expected.h"
#include "common/hash_map.h"
#include "engine/rake_weights.h"
#include "roads/margins.h"

#include <cstddef>
#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace tarvo {

// One target column as the groups raked to one target list read it.
struct PlanColumn {
    const CodedColumn* column = nullptr;       // null when the table lacks the column
    std::vector<std::uint32_t> position_of;    // a table number -> its target's position, or
                                               // `targets` for a number without a target;
                                               // empty when the positions are kept sparse
    HashMap<std::uint32_t, std::uint32_t> sparse_position_of;  // the numbers with a target only

    // The target position of a table number, or `targets` for a number without a target.
    std::uint32_t position(std::uint32_t number) const {
        if (!position_of.empty()) return position_of[number];
        const auto found = sparse_position_of.find(number);
        return found == sparse_position_of.end() ? targets : found->second;
    }
    std::uint32_t targets = 0;                 // the column's count of targets
    std::vector<double> shares;                // the targets' shares, by position (see target_shares)
};

// What every group raked to one target list shares, read-only: the targets with each category
// named by its position in its column's targets, so that a group's rows are gathered straight
// into numbers as narrow as its targets allow, and the columns whose missing value leaves a
// row out.
struct GroupPlan {
    TargetList targets;
    std::vector<PlanColumn> columns;             // in the order of `targets`
    std::vector<const CodedColumn*> required;    // with `drop_nulls`; none without it
    // Whether the call named a column the table holds: a group's rows are then raked, to no
    // targets when the list has none, and not given the outcome of a rake over no rows.
    bool names_held_column = false;
    // The names, keys and shares the groups' margins report (see measure_margins.h).
    std::shared_ptr<const MarginColumns> margin_columns;
};

// The plan of `matched` (a target list matched against `coded`) for a call naming
// `named_columns`: `required` are the coded ones among them when `drop_nulls` is set. A
// column whose table of positions would pass `dense_position_limit` entries keeps only the
// positions of its targets, so that many plans over columns of many categories cost memory
// by the keys they name, not by the categories.
GroupPlan plan_groups(const TargetList& matched, const CodedTable& coded, std::span<const std::string> named_columns,
                      bool drop_nulls, std::size_t dense_position_limit = SIZE_MAX);

// A group's rows as positions in its plan's columns: the run `first`, `first` + 1, ... of
// `count` positions, or the ascending positions listed in `listed` (64 bits) or `listed_32`
// (32 bits), when one is not empty. A run costs no list: the rows of a table laid out by
// group (see order_rows_by_group.h); a group's `RowSelection` of a table gives a list in 32
// bits whenever the table's rows fit them.
struct RowPositions {
    std::size_t first = 0;
    std::size_t count = 0;
    std::span<const std::uint64_t> listed = {};
    std::span<const std::uint32_t> listed_32 = {};

    RowPositions() = default;
    RowPositions(std::size_t first_position, std::size_t position_count) : first(first_position), count(position_count) {}
    template <class Rows>
        requires std::convertible_to<const Rows&, std::span<const std::uint64_t>>
    RowPositions(const Rows& rows) : listed(rows) {}
    explicit RowPositions(const RowSelection& rows) {
        rows.visit([&](const auto& positions) {
            using View = std::decay_t<decltype(positions)>;
            if constexpr (std::is_same_v<View, std::span<const std::uint32_t>>) {
                listed_32 = positions;
            } else if constexpr (std::is_same_v<View, std::span<const std::uint64_t>>) {
                listed = positions;
            } else {
                count = positions.size();
            }
        });
    }

    std::size_t size() const noexcept {
        return !listed.empty() ? listed.size() : !listed_32.empty() ? listed_32.size() : count;
    }
    std::uint64_t operator[](std::size_t i) const noexcept {
        return !listed.empty() ? listed[i] : !listed_32.empty() ? listed_32[i] : first + i;
    }
};

// What one group's job reads, borrowed from the caller and shared with the other jobs, and
// where it writes its weights: onto its valid rows' positions of `weights`, when given. The
// groups' rows never overlap, so the jobs write there at the same time. `weights` and
// `base_weights` may be one array: a job reads its start weights before it writes.
struct GroupJob {
    RowPositions rows;  // the group's rows, ascending positions in the plan's columns
    const GroupPlan* plan = nullptr;
    std::span<double> weights = {};
    std::span<const double> base_weights = {};  // the design weights the rows start from, one per
                                                // position; empty: every row starts at 1.0
};

// The targets of one column that a group's rows hold, when the group's numbers name them
// instead of all of the column's targets: entry k is the target position of number k,
// ascending. Without it the group's numbers are the positions themselves.
using HeldTargets = std::optional<std::vector<std::uint32_t>>;

// The result of one group: its valid rows (positions in the plan's columns) and the engine's
// outcome over them, with `n_valid` set, and its margins on the engine's scale.
// `result.weights[i]` belongs to `valid_rows[i]`; the weights may be fewer than the rows (none when no column was raked),
// and the rows past them keep their start weight. Both are left empty once the job has
// written the weights into its `weights`.
struct GroupOutcome {
    std::vector<std::uint64_t> valid_rows;
    RakeResult result;
    Margins margins;
};

// The outcome of a group that is not raked at all: every row valid, no weights, the
// diagnostics of an empty rake.
GroupOutcome unraked_outcome(std::span<const std::uint64_t> rows);

// Rakes one group's valid rows (those missing no value in the plan's required columns),
// gathered into numbers of their own, and writes their weights into the job's `weights`.
// A column with more targets than the group has valid rows is numbered by the targets its
// rows hold (see HeldTargets), so that the group's rake costs by its rows, not by targets
// that no row of it holds: those are never raked, and their shares are kept as the whole
// list gives them. A group without a valid row gets the empty outcome
// without reaching the engine. Error: "Target column '{}' not found in data" for the first
// target column, in target order, that the table lacks, when the group has valid rows.
Expected<GroupOutcome> rake_group(const GroupJob& job, const RakeOptions& options);

// Runs `rake_group` for every job on the thread pool (see run_in_parallel.h) and gives the
// outcomes in job order, or the first error text stored; `options.stop` stops the jobs
// between iterations and the runner between jobs and while it waits.
Expected<std::vector<GroupOutcome>> rake_groups(std::span<const GroupJob> jobs, const RakeOptions& options);

}  // namespace tarvo

// The group job and the group runner: each group's valid rows raked on their own, in parallel.
// The whole table of a call is one group of every row.
#pragma once

#include "coding/row_set.h"
#include "common/expected.h"
#include "engine/rake_weights.h"
#include "roads/group_plan.h"
#include "roads/margins.h"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace tarvo {

// What one group's job reads, borrowed from the caller and shared with the other jobs, and
// where it writes its weights: onto its valid rows' places in `weights` (one per table row),
// when given. The groups' rows never overlap, so the jobs write there at the same time.
// `weights` and `base_weights` may be one array: a job reads its start weights before it writes.
// A job that `fills_weights` (its rows every row of the table, `weights` not aliasing
// `base_weights`) writes every row of `weights`, whose values it never reads: the rows it does
// not rake get their start weight, and the engine writes the raked weights there itself when
// every row is valid.
struct GroupJob {
    const RowSet* rows = nullptr;  // the group's rows of the table, ascending
    const GroupPlan* plan = nullptr;
    std::span<double> weights = {};
    std::span<const double> base_weights = {};  // the design weights the rows start from, one per
                                                // table row; empty: every row starts at 1.0
    bool base_has_zeros = false;                // whether a design weight is 0: that row is never raked
    // The total the valid rows' weights are brought to before they are written, as
    // scale_to_total brings them (a replicate of the whole table); none: left as raked.
    std::optional<double> valid_total = std::nullopt;
    bool fills_weights = false;  // never with `valid_total`
};

// The result of one group: the engine's outcome over its valid rows, with `n_valid` set, and
// its margins on the engine's scale. A job without `weights` to write into keeps its weights
// in `result.weights` (one per valid row, or none when every row keeps its start weight) and
// its valid rows beside them; a job that wrote them keeps neither, except that one which
// `fills_weights` keeps its valid rows.
struct GroupOutcome {
    RakeResult result;
    Margins margins;
    RowSet valid_rows;
};

// The outcome of a group that is not raked at all: all its `rows` valid, no weights, the
// diagnostics of an empty rake, no margins.
GroupOutcome unraked_outcome(std::size_t rows);

// Rakes one group's valid rows (those missing no value in the plan's required columns, and of
// a design weight other than 0), and brings them to the plan's count total when it has one. The
// valid rows of a group of every row of the table are read where the coded columns hold them;
// any other group's are gathered into numbers of their own, its targets' positions. A column
// with more targets than the group has valid rows is then numbered by the targets its rows
// hold (see HeldTargets), so that the group's rake costs by its rows, not by targets that no
// row of it holds: those are never raked, and their shares are kept as the whole list gives
// them. A group without a valid row gets the empty outcome without reaching the engine.
// Error: "Target column '{}' not found in data" for the first target column, in target
// order, that the table lacks, when the group has valid rows; a stop the options ask for.
Expected<GroupOutcome> rake_group(const GroupJob& job, const RakeOptions& options);

// Runs `rake_group` for every job on the thread pool (see run_in_parallel.h) and gives the
// outcomes in job order, or the first failure stored; a single job has the pool share out its
// engine's final spread and sums (see RakeOptions::jobs); `options.stop` stops the jobs between
// iterations and the runner between jobs and while it waits.
Expected<std::vector<GroupOutcome>> rake_groups(std::span<const GroupJob> jobs, const RakeOptions& options);

}  // namespace tarvo

// The group job and the group runner: each group's valid rows raked on their own, in parallel.
#pragma once

#include "adapter/valid_row_mask.h"
#include "common/expected.h"
#include "engine/rake_weights.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvo {

// What one group's job reads. Everything is borrowed from the caller and shared, read-only,
// with the other jobs of the run.
struct GroupJob {
    std::span<const std::uint64_t> rows;  // the group's rows, ascending positions in the table
    std::span<const std::string> names;   // the columns handed to the engine
    const TargetList* targets = nullptr;
    const RowMask* mask = nullptr;        // one flag per table row
};

// The result of one group: its valid rows and the engine's outcome over them, with `n_valid`
// set. `result.weights[i]` belongs to `valid_rows[i]`; the weights may be fewer than the
// rows (none when no column was raked), and the rows past them keep weight 1.0.
struct GroupOutcome {
    std::vector<std::uint64_t> valid_rows;
    RakeResult result;
};

// The outcome of a group that is not raked at all: every row valid, no weights, the
// diagnostics of an empty rake.
GroupOutcome unraked_outcome(std::span<const std::uint64_t> rows);

// Rakes one group's valid rows, gathered from the table-wide `codes`. A group without a
// valid row gets the empty outcome without reaching the engine. Error: the engine's
// "Target column '{}' not found in data", also when the group has rows but none of
// its columns is in `codes` (the first target column `codes` lacks, in target order).
Expected<GroupOutcome> rake_group(const GroupJob& job, const ColumnCodes& codes, const RakeOptions& options);

// Runs `rake_group` for every job on the thread pool (see run_in_parallel.h) and gives the
// outcomes in job order, or the first error text stored.
Expected<std::vector<GroupOutcome>> rake_groups(std::span<const GroupJob> jobs, const ColumnCodes& codes,
                                                const RakeOptions& options);

// Writes each outcome's weights onto its valid rows of `weights` (one per table row).
void join_group_weights(std::span<const GroupOutcome> outcomes, std::span<double> weights);

// Multiplies every weight by total / (their sum in row order) when `total` is given and
// positive and that sum is positive; otherwise leaves them as they are.
void scale_to_total(std::span<double> weights, std::optional<double> total);

}  // namespace tarvo

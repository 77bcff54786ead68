// The rows of a rake grouped by their combination of category numbers across the raked
// columns. A rake from equal start weights scales every row of one combination by the same
// factors in the same order, so all of them hold one weight throughout: the engine can keep
// one weight per combination and still add every category's sum row by row, in row order.
#pragma once

#include "common/allocate_pages.h"
#include "common/share_out_jobs.h"
#include "engine/category_codes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvo {

// Combination numbers are 16-bit, so at most this many combinations are indexed.
inline constexpr std::size_t kMostCombinations = std::size_t{1} << 16;

// One raked column's view of the combinations.
struct CombinationColumn {
    std::vector<std::uint32_t> number_of_combination;  // each combination's category number
    // The combinations of the rows of each raked category, in row order, one category's
    // list after another; list r runs from `starts[r]` to `starts[r + 1]`, in the order of
    // the column's raked categories.
    PageVector<std::uint16_t> combinations_by_category;
    std::vector<std::size_t> starts;
};

struct CombinationIndex {
    PageVector<std::uint16_t> combination_of_row;  // numbered by first appearance
    std::size_t count = 0;
    std::vector<CombinationColumn> columns;    // in the order given
    std::vector<double> start_of_combination;  // when indexed by start weight too
};

// Indexes the rows of `columns` (all of one length), each with the numbers of its raked
// categories (`raked_numbers`, one list per column), when there are few combinations: at
// most `most` and at most kMostCombinations; otherwise gives nothing. With `start_weights`
// (one per row), a combination is one of categories and start weight, two start weights
// being alike when their bits are (so 0.0 and -0.0 are not), and each combination's start
// weight is kept. Gives nothing also when the radix of the numbers (the product of the
// columns' `category_count + 1`) passes `most_radix`, which bounds the memory of the look-up table of
// combinations without start weights.
//
// The rows are indexed in `ranges` consecutive ranges, shared out through `jobs` (on the
// calling thread, in turn, without); 0 chooses one range per thread `jobs` may use, each of
// enough rows to be worth its own look-up table. The index is the same whatever the ranges.
std::optional<CombinationIndex> index_combinations(std::span<const CategoryCodes* const> columns,
                                                   std::span<const std::span<const std::uint32_t>> raked_numbers,
                                                   std::size_t most, std::size_t most_radix,
                                                   std::span<const double> start_weights = {},
                                                   const JobRunner* jobs = nullptr, std::size_t ranges = 0);

// Sets `sums[numbers[r]]` to the running sum, in list order, of `weights` over list r of
// `column` (the category's rows in row order), for every raked category r. The lists are
// summed several at a time so that their additions overlap; each is still one running sum.
void sum_categories(const CombinationColumn& column, std::span<const std::uint32_t> numbers, const double* weights,
                    double* sums);

}  // namespace tarvo

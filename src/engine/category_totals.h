// The final weighted count and row count of every category of a raked column: what the
// rake's callers report as the run's margins.
#pragma once

#include "engine/category_codes.h"
#include "engine/combination_index.h"
#include "engine/rake_column.h"
#include "engine/rake_result.h"

#include <cstdint>
#include <span>
#include <vector>

namespace tarvo {

// Sets `counts` to category_count + 1 entries: how many rows carry each category number from 0 to
// `rows.category_count` (the last for the rows of no category).
void count_category_rows(const CategoryCodes& rows, std::vector<std::uint64_t>& counts);

// Sets `totals.weights[c]` to the sum of the weights of the rows of category number c,
// added in ascending row order, and `totals.rows[c]` to their count, for every c from 0
// to `rows.category_count`. Both vectors get category_count + 1 entries.
void total_categories(std::span<const double> weights, const CategoryCodes& rows, CategoryTotals& totals);

// Sets `totals`, one per column of `columns`, at the end of a rake by combination. A column
// whose raked categories hold every row keeps its final sums (0.0 for its other numbers) and
// counts its rows from the lengths of its categories' lists in `index`, at no cost per row;
// any other column, with or without raked categories, is totalled in a pass of its own
// over `weights`, the final weight of each row.
void total_categories_by_combination(std::span<RakeColumn> columns, const CombinationIndex& index,
                                     std::span<const double> weights, std::vector<CategoryTotals>& totals);

}  // namespace tarvo

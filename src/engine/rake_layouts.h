// The engine's two layouts of the weights: one weight per row, or one per combination of the
// raked columns' categories and start weight. Both run `run_iterations` and give the same bits.
#pragma once

#include "engine/combination_index.h"
#include "engine/rake_column.h"
#include "engine/rake_weights.h"

#include <cstddef>
#include <optional>
#include <span>

namespace tarvo {

// Rakes `columns` (as rake_weights prepares them, over `n` rows) holding one weight per row,
// from 1.0 (`base_weights` empty) or from design weights (`base_weights`, one per row, summing
// to `base_total` in row order; `base_total` is N from unit weights).
Expected<RakeResult> rake_by_row(std::span<RakeColumn> columns, std::size_t n, const RakeOptions& options,
                                 std::span<const double> base_weights, double base_total);

// The combinations of categories of the raked columns of `columns`, and of start weight with
// `base_weights`, when a rake by combination pays for its index: at most one combination per
// 16 rows, and a look-up table of combinations of at most 2^22 slots. Gives nothing otherwise,
// and when no column has a category to rake.
std::optional<CombinationIndex> index_rake_combinations(std::span<RakeColumn> columns,
                                                        std::span<const double> base_weights);

// Rakes `columns` as rake_by_row does, bit for bit, holding one weight per combination of
// `index` (from `index_rake_combinations` over the same columns and design weights, if any).
// Each category's sum is still added row by row in row order, reading its rows' weights from
// their combinations.
Expected<RakeResult> rake_by_combination(std::span<RakeColumn> columns, const CombinationIndex& index,
                                         const RakeOptions& options, double base_total);

}  // namespace tarvo

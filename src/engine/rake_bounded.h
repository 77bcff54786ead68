// Bounded raking: each row's adjustment g of its start weight kept within bounds (low, high)
// exactly, the categories still meeting their targets where the bounds allow it.
#pragma once

#include "common/expected.h"
#include "engine/design_scale.h"
#include "engine/rake_column.h"
#include "engine/rake_result.h"
#include "engine/rake_weights.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvo {

// Rows of one category as its multiplier's solve reads them, rows that share their other
// columns' categories taken together: the sum d of their start weights and the product p of
// their other columns' multipliers (both positive).
struct BoundedRow {
    double d = 0.0;
    double p = 0.0;
};

// A breakpoint of f in solve_bounded_multiplier: where row `row` leaves the lower bound
// (m = low / p) or reaches the upper one (m = high / p, `upper`).
struct BoundedBreakpoint {
    double m = 0.0;
    std::size_t row = 0;
    bool upper = false;
};

// The multiplier m at which f(m) = sum of d x clamp(m x p, low, high) over `rows` meets
// `target`: f is continuous, non-decreasing and linear between the breakpoints low / p and
// high / p, so the breakpoints are sorted, the piece on which f reaches `target` is found,
// and m is solved on that piece exactly, its two sums (of the clamped rows' d x bound and of
// the others' d x p) each added in the order of `rows`. A target at or below f's least value
// gives the least breakpoint, min(low / p); one at or above its largest value the largest,
// max(high / p). `rows` is not empty; `scratch` is working memory.
double solve_bounded_multiplier(std::span<const BoundedRow> rows, double target, const RakeBounds& bounds,
                                std::vector<BoundedBreakpoint>& scratch);

// Rakes `columns` (as rake_weights prepares them, over `n` rows) with `options.bounds`, from
// 1.0 (`base_weights` empty) or from design weights (one per row, on their mean-1 scale by
// `scale`), giving the weights on that scale as rake_by_row does (one per row; the solves run
// over the rows' combinations of categories, whose rows share their g). Every category of a raked
// column keeps a multiplier m (from 1.0); a row's adjustment g is clamp(product of its
// categories' multipliers, low, high), in the order of the raked columns, and its weight is
// its start weight times g. Each iteration takes the raked columns in turn: measures the
// column's gaps on the weights as they are (as the unbounded rake does, with its stop rule),
// then solves each of its categories' multipliers so that the category meets its target given
// its rows' clamped adjustments (solve_bounded_multiplier). The final adjustments are brought
// to a d-weighted mean of 1.0 within the bounds, the weights' sum kept, so that every row's
// w / (d x T / D) (T and D the sums of the weights and of d) is within the bounds; where the
// targets were met this changes the weights by rounding only. Targets that the bounds cannot
// meet leave the rake not converged. Fails only with `Failure::stopped()`.
Expected<RakeResult> rake_bounded(std::span<RakeColumn> columns, std::size_t n, const RakeOptions& options,
                                  std::span<const double> base_weights, const DesignScale& scale);

}  // namespace tarvo

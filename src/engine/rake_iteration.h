// The iteration of the rake engine, written once over the layout of the weights.
#pragma once

#include "engine/apply_caps.h"
#include "engine/rake_column.h"
#include "engine/rake_stop.h"
#include "engine/rake_weights.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvo {

// Runs the iterations of a rake of `raked` (the columns that have a category to rake, in
// order) over the weights that `layout` holds, then has it settle them. A layout holds the
// weights from their start weights on and provides:
//   sum(k, column)    sets `column.sums` (column `k` of `raked`) to each raked category's sum
//                     of the weights, one running sum over its rows in ascending row order;
//   scale(k, column)  multiplies every row's weight by `column.factors` of its category, at
//                     once or held back until the next sum or caps, the rows' products alike;
//   cap(bounds)       applies the caps (see apply_caps) to every row's weight;
//   finish(result)    sets the final weights and their diagnostics in `result`.
// Each iteration sums, measures and scales every column in turn, caps the weights, then asks
// the stop rule and `options.stop`. Fails only with `Failure::stopped()`.
template <class Layout>
Expected<RakeResult> run_iterations(Layout& layout, std::span<RakeColumn* const> raked, const RakeOptions& options) {
    const CapBounds bounds = cap_bounds(options);
    RakeResult result;
    result.converged = false;
    RakeStopRule stop;
    for (std::uint64_t k = 1; options.max_iterations != 0; ++k) {
        double gap = 0.0;
        for (std::size_t j = 0; j < raked.size(); ++j) {
            layout.sum(j, *raked[j]);
            const double column_gap = column_factors(*raked[j]);
            layout.scale(j, *raked[j]);
            if (column_gap > gap) gap = column_gap;
        }
        if (bounds.any()) layout.cap(bounds);
        if (!stop.goes_on_after(gap, k, options, result)) break;
        if (options.stop != nullptr && options.stop->should_stop()) return Error(Failure::stopped());
    }
    layout.finish(result);
    return result;
}

}  // namespace tarvo

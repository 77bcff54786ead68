// The iteration of the rake engine: when it stops (convergence, stall and iteration limit,
// tested after each iteration), its loop written once over the layout of the weights, and its
// two layouts: one weight per row, or one per combination of categories and start weight.
#pragma once

#include "engine/apply_caps.h"
#include "engine/combination_index.h"
#include "engine/rake_column.h"
#include "engine/rake_weights.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace tarvo {

// How an iteration leaves a rake: going on, or ended by one of the stop rule's tests.
enum class RakeEnd { running, converged, stalled, limit };

// The stop rule's memory between iterations. Starts with no previous gap (+infinity).
struct RakeStopRule {
    // An iteration whose gap is not below the previous one times this brings no improvement.
    static constexpr double improvement_factor = 0.9999999999;
    // The run stalls on the third iteration in a row without improvement.
    static constexpr std::uint64_t stall_limit = 2;

    double previous_gap = std::numeric_limits<double>::infinity();
    std::uint64_t stall_count = 0;

    // Judges iteration `k` (counted from 1) whose largest category gap was `gap`; the
    // tests run in this order: convergence, stall, limit.
    RakeEnd after_iteration(double gap, std::uint64_t k, double convergence_threshold,
                            std::uint64_t max_iterations) noexcept {
        if (gap < convergence_threshold) return RakeEnd::converged;
        if (gap >= previous_gap * improvement_factor) {
            if (stall_count == stall_limit) return RakeEnd::stalled;
            ++stall_count;
        } else {
            stall_count = 0;
        }
        if (k == max_iterations) return RakeEnd::limit;
        previous_gap = gap;
        return RakeEnd::running;
    }

    // Judges iteration `k` of a rake with `options` and, when it ends the rake, records how in
    // `result`. Gives whether the rake goes on.
    bool goes_on_after(double gap, std::uint64_t k, const RakeOptions& options, RakeResult& result) noexcept {
        const RakeEnd end = after_iteration(gap, k, options.convergence_threshold, options.max_iterations);
        if (end == RakeEnd::running) return true;
        result.iterations = k;
        result.converged = end == RakeEnd::converged;
        result.stalled = end == RakeEnd::stalled;
        return false;
    }
};

// Runs the iterations of a rake of `columns` over the weights that `layout` holds, then has it
// settle them. A layout holds the weights from their start weights on and provides, for the
// columns that have a category to rake (`raked`, in order):
//   sum(k, column)    sets `column.sums` (of `raked[k]`) to each raked category's sum of the
//                     weights, one running sum over its rows in ascending row order;
//   scale(k, column)  multiplies every row's weight by `column.factors` of its category, at
//                     once or held back until the next sum or caps, every row's product alike;
//   cap(bounds)       applies the caps (see apply_caps) to every row's weight;
//   finish(result, columns, raked)  sets the final weights and their diagnostics.
// Each iteration sums, measures and scales every raked column in turn, caps the weights, then
// asks the stop rule and `options.stop`. Fails only with `Failure::stopped()`.
template <class Layout>
Expected<RakeResult> run_iterations(Layout& layout, std::span<RakeColumn> columns, const RakeOptions& options) {
    const std::vector<RakeColumn*> raked = raked_columns(columns);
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
    layout.finish(result, columns, raked);
    return result;
}

// Rakes `columns` (as rake_weights prepares them, over `n` rows) holding one weight per row,
// from 1.0 (`base_weights` empty) or from design weights (`base_weights`, one per row, on their
// mean-1 scale by `scale`), giving the weights on that scale; `total` is N, or D, the sum of the
// design weights on that scale.
Expected<RakeResult> rake_by_row(std::span<RakeColumn> columns, std::size_t n, const RakeOptions& options,
                                 std::span<const double> base_weights, const DesignScale& scale, double total);

// The combinations of categories of the raked columns of `columns`, and of start weight with
// `base_weights`, when a rake by combination pays for its index: at most one combination per
// 16 rows, and a look-up table of combinations of at most 2^22 slots. Gives nothing otherwise,
// and when no column has a category to rake. The index is made through `jobs` (see index_combinations).
std::optional<CombinationIndex> index_rake_combinations(std::span<RakeColumn> columns,
                                                        std::span<const double> base_weights,
                                                        const JobRunner* jobs = nullptr);

// Rakes `columns` as rake_by_row does, bit for bit, holding one weight per combination of
// `index` (from `index_rake_combinations` over the same columns and design weights). Each
// category's sum is still added row by row in row order, reading its rows' weights from their
// combinations.
Expected<RakeResult> rake_by_combination(std::span<RakeColumn> columns, const CombinationIndex& index,
                                         const RakeOptions& options, const DesignScale& scale, double total);

}  // namespace tarvo

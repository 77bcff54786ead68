// The weight caps of a rake: clamping passes with mean rescaling.
#pragma once

#include "engine/rake_column.h"
#include "engine/rake_weights.h"

#include <cstdint>
#include <optional>
#include <span>

namespace tarvo {

// The absolute bounds on the engine's scale; both absent when no cap is given.
struct CapBounds {
    std::optional<double> lower;
    std::optional<double> upper;

    bool any() const noexcept { return lower.has_value() || upper.has_value(); }
};

// The bounds of `options`: the caps, each widened by 1e-4 when `cap_correction` is set.
CapBounds cap_bounds(const RakeOptions& options);

// Where the mean of a caps pass sums the rows' weights, in row order: as the pass writes them,
// each weight being one row's; or after the pass, over `combination_of_row`, each row's
// entry of the weights, which are held one per combination of categories.
struct SumAsWritten {};
struct SumOverRows {
    std::span<const std::uint16_t> combination_of_row;
};

// Up to 100 passes over the adjustments g = w / d, d being each weight's start weight
// (`start`): clamp every g into the bounds; stop when none changed, else divide every g by the
// mean adjustment (when it is positive), the sum of the rows' weights d x g in row order over
// `total` (N, or D from design weights), and clamp again. A weight whose g neither the clamp
// nor the rescaling touches is left as it was; the last pass may leave adjustments outside
// the bounds. From unit start weights g is w, and the passes clamp and rescale the weights.
template <class Start = UnitStart, class RowSum = SumAsWritten>
void apply_caps(std::span<double> weights, const CapBounds& bounds, double total, Start start = {},
                RowSum row_sum = {});

}  // namespace tarvo

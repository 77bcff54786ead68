// The weight caps of a rake: clamping passes with mean rescaling.
#pragma once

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

// Up to 100 passes: clamp every weight into the bounds; stop when none changed, else
// divide every weight by the mean weight (when it is positive) and clamp again. The
// last pass may leave weights outside the bounds. `row_count` is N as a float.
void apply_caps(std::span<double> weights, const CapBounds& bounds, double row_count);

// The passes of `apply_caps` (`base_weights` empty, `total` N) or of `apply_caps_from_base`
// (`base_weights` the start weight of each combination, `total` D) over weights held one per
// combination of categories: each row's weight is `weights[combination_of_row[i]]`, clamped
// and divided as the row's own would be, and the mean is still the running sum over the rows
// in row order.
void apply_caps_by_combination(std::span<double> weights, std::span<const double> base_weights,
                               std::span<const std::uint16_t> combination_of_row, const CapBounds& bounds,
                               double total);

// The same for rows that start from design weights d (`base_weights`, one per weight): the
// bounds clamp each adjustment g = w / d, and the rescaling divides every g by the d-weighted
// mean adjustment, the sum of d x g in row order over `base_total` (D). An adjustment that
// neither the clamp nor the rescaling touches leaves its weight as it was. With every d 1.0
// this gives the bits of `apply_caps`.
void apply_caps_from_base(std::span<double> weights, std::span<const double> base_weights, const CapBounds& bounds,
                          double base_total);

}  // namespace tarvo

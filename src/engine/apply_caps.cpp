// Clamping passes with mean rescaling for the caps of a rake.
#include "engine/apply_caps.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>

namespace tarvo {

namespace {

constexpr double cap_tolerance = 1e-4;
constexpr int cap_pass_limit = 100;

struct BothBounds {
    double lower, upper;
    // When lower exceeds upper, every weight that changes becomes lower.
    bool clamp(double& w) const {
        const double capped = std::min(upper, w);
        if (!(w > upper) && !(capped < lower)) return false;
        w = std::max(lower, capped);
        return true;
    }
};

struct UpperBound {
    double upper;
    bool clamp(double& w) const {
        if (!(w > upper)) return false;
        w = upper;
        return true;
    }
};

struct LowerBound {
    double lower;
    bool clamp(double& w) const {
        if (!(w < lower)) return false;
        w = lower;
        return true;
    }
};

// Each pass clamps in order; the division by the mean that follows a changing pass is carried
// into the next pass's loop, which divides each adjustment before clamping it.
template <class Start, class RowSum, class Bounds>
void run_caps(std::span<double> weights, Start start, RowSum row_sum, const Bounds& bounds, double total) {
    double* const held = weights.data();
    const std::size_t count = weights.size();
    bool divide = false;
    double mean = 1.0;
    for (int pass = 0; pass < cap_pass_limit; ++pass) {
        bool changed = false;
        double sum = 0.0;
        for (std::size_t x = 0; x < count; ++x) {
            const double d = start[x];
            double g = held[x] / d;
            if (divide) g /= mean;
            const bool clamped = bounds.clamp(g);
            changed |= clamped;
            const double w = divide || clamped ? d * g : held[x];
            held[x] = w;
            if constexpr (std::is_same_v<RowSum, SumAsWritten>) sum += w;
        }
        if (!changed) return;
        if constexpr (std::is_same_v<RowSum, SumOverRows>) {
            for (const std::uint16_t combination : row_sum.combination_of_row) sum += held[combination];
        }
        mean = sum / total;
        divide = mean > 0.0;
    }
    if (divide)
        for (std::size_t x = 0; x < count; ++x) held[x] = start[x] * (held[x] / start[x] / mean);
}

}  // namespace

CapBounds cap_bounds(const RakeOptions& options) {
    CapBounds bounds;
    // Without correction the caps are taken as they are (not plus 0.0, which would turn
    // a cap of -0.0 into +0.0).
    if (options.max_cap) bounds.upper = options.cap_correction ? *options.max_cap + cap_tolerance : *options.max_cap;
    if (options.min_cap) bounds.lower = options.cap_correction ? *options.min_cap - cap_tolerance : *options.min_cap;
    return bounds;
}

template <class Start, class RowSum>
void apply_caps(std::span<double> weights, const CapBounds& bounds, double total, Start start, RowSum row_sum) {
    if (bounds.lower && bounds.upper) {
        run_caps(weights, start, row_sum, BothBounds{*bounds.lower, *bounds.upper}, total);
    } else if (bounds.upper) {
        run_caps(weights, start, row_sum, UpperBound{*bounds.upper}, total);
    } else if (bounds.lower) {
        run_caps(weights, start, row_sum, LowerBound{*bounds.lower}, total);
    }
}

template void apply_caps(std::span<double>, const CapBounds&, double, UnitStart, SumAsWritten);
template void apply_caps(std::span<double>, const CapBounds&, double, DesignStart, SumAsWritten);
template void apply_caps(std::span<double>, const CapBounds&, double, UnitStart, SumOverRows);
template void apply_caps(std::span<double>, const CapBounds&, double, DesignStart, SumOverRows);

}  // namespace tarvo

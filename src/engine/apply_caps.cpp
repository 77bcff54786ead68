// Clamping passes with mean rescaling for the caps of a rake.
#include "engine/apply_caps.h"

#include <algorithm>
#include <cstddef>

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

// Each pass clamps in row order and keeps the running sum of the clamped weights; the
// division by the mean that follows a changing pass is carried into the next pass's
// loop, which divides each weight before clamping it.
template <class Bounds>
void run_caps(std::span<double> weights, const Bounds& bounds, double row_count) {
    bool divide = false;
    double mean = 1.0;
    for (int pass = 0; pass < cap_pass_limit; ++pass) {
        bool changed = false;
        double sum = 0.0;
        for (double& weight : weights) {
            double w = divide ? weight / mean : weight;
            changed |= bounds.clamp(w);
            sum += w;
            weight = w;
        }
        if (!changed) return;
        mean = sum / row_count;
        divide = mean > 0.0;
    }
    if (divide)
        for (double& weight : weights) weight /= mean;
}

// As run_caps, or run_caps_from_base when `base` holds each combination's start weight,
// over one weight per combination: every combination is clamped, then the rows' weights are
// summed in row order, which adds the very values the rows would hold.
template <class Bounds>
void run_caps_by_combination(std::span<double> weights, const double* base,
                             std::span<const std::uint16_t> combination_of_row, const Bounds& bounds, double total) {
    bool divide = false;
    double mean = 1.0;
    for (int pass = 0; pass < cap_pass_limit; ++pass) {
        bool changed = false;
        for (std::size_t x = 0; x < weights.size(); ++x) {
            if (base == nullptr) {
                double w = divide ? weights[x] / mean : weights[x];
                changed |= bounds.clamp(w);
                weights[x] = w;
                continue;
            }
            const double d = base[x];
            double g = weights[x] / d;
            if (divide) g /= mean;
            const bool clamped = bounds.clamp(g);
            changed |= clamped;
            if (divide || clamped) weights[x] = d * g;
        }
        if (!changed) return;
        double sum = 0.0;
        for (const std::uint16_t combination : combination_of_row) sum += weights[combination];
        mean = sum / total;
        divide = mean > 0.0;
    }
    if (!divide) return;
    for (std::size_t x = 0; x < weights.size(); ++x) {
        if (base == nullptr) {
            weights[x] /= mean;
        } else {
            weights[x] = base[x] * (weights[x] / base[x] / mean);
        }
    }
}

// `run_caps` on the adjustments g = w / d: the arithmetic on g is that of `run_caps` on w,
// and d x g goes back into the weight (exact when d is 1.0).
template <class Bounds>
void run_caps_from_base(std::span<double> weights, std::span<const double> base, const Bounds& bounds,
                        double base_total) {
    bool divide = false;
    double mean = 1.0;
    for (int pass = 0; pass < cap_pass_limit; ++pass) {
        bool changed = false;
        double sum = 0.0;
        for (std::size_t i = 0; i < weights.size(); ++i) {
            const double d = base[i];
            double g = weights[i] / d;
            if (divide) g /= mean;
            const bool clamped = bounds.clamp(g);
            changed |= clamped;
            const double w = divide || clamped ? d * g : weights[i];
            sum += w;
            weights[i] = w;
        }
        if (!changed) return;
        mean = sum / base_total;
        divide = mean > 0.0;
    }
    if (divide)
        for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = base[i] * (weights[i] / base[i] / mean);
}

template <class Run>
void with_bounds(const CapBounds& bounds, Run run) {
    if (bounds.lower && bounds.upper) {
        run(BothBounds{*bounds.lower, *bounds.upper});
    } else if (bounds.upper) {
        run(UpperBound{*bounds.upper});
    } else if (bounds.lower) {
        run(LowerBound{*bounds.lower});
    }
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

void apply_caps(std::span<double> weights, const CapBounds& bounds, double row_count) {
    with_bounds(bounds, [&](const auto& both) { run_caps(weights, both, row_count); });
}

void apply_caps_by_combination(std::span<double> weights, std::span<const double> base_weights,
                               std::span<const std::uint16_t> combination_of_row, const CapBounds& bounds,
                               double total) {
    const double* base = base_weights.empty() ? nullptr : base_weights.data();
    with_bounds(bounds,
                [&](const auto& both) { run_caps_by_combination(weights, base, combination_of_row, both, total); });
}

void apply_caps_from_base(std::span<double> weights, std::span<const double> base_weights, const CapBounds& bounds,
                          double base_total) {
    with_bounds(bounds, [&](const auto& both) { run_caps_from_base(weights, base_weights, both, base_total); });
}

}  // namespace tarvo

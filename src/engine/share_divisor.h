// Whether values given as targets or group totals are percentages or shares.
#pragma once

#include <ranges>

namespace tarvo {

// What each of `values` is divided by to give a share: 100 when the values, added in the
// given order (so that the choice never depends on hashing), sum to more than 1.5, since they
// are then percentages; else 1. A NaN sum fails the test and means shares.
template <std::ranges::input_range Values>
double share_divisor(Values&& values) {
    double sum = 0.0;
    for (const double value : values) sum += value;
    return sum > 1.5 ? 100.0 : 1.0;
}

}  // namespace tarvo

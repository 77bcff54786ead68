// Consecutive ranges of rows, as work split by rows takes them.
#pragma once

#include <algorithm>
#include <cstddef>

namespace tarvo {

// The first row of range `r` of `ranges` over `rows` rows, each of `rows / ranges` rows or one
// more, the longer ones first; range `ranges` begins at `rows`.
inline std::size_t range_begin(std::size_t rows, std::size_t ranges, std::size_t r) {
    return r * (rows / ranges) + std::min(r, rows % ranges);
}

}  // namespace tarvo

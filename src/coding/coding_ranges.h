// The ranges of rows a column is coded in, side by side on the thread pool.
#pragma once

#include "common/expected.h"
#include "common/row_ranges.h"
#include "pool/run_in_parallel.h"

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstddef>

namespace tarvo {

// The rows of a column coded by ranges, at the least (unless the caller chooses the ranges).
constexpr std::size_t kCodingRangeRows = std::size_t{1} << 16;

// The ranges a column of `rows` rows is coded in: `asked`, or (0) one per thread the pool may
// use, each of at least kCodingRangeRows rows; at least one, at most one per row.
inline std::size_t coding_ranges(std::size_t rows, std::size_t asked) {
    if (asked == 0) {
        const auto threads = static_cast<std::size_t>(std::max(tbb::this_task_arena::max_concurrency(), 1));
        asked = std::min(threads, rows / kCodingRangeRows);
    }
    return std::clamp<std::size_t>(asked, 1, std::max<std::size_t>(rows, 1));
}

// Runs `job(r, begin, end)` for every range of rows on the pool; the jobs cannot fail.
template <class Job>
void for_each_range(std::size_t rows, std::size_t ranges, const Job& job) {
    (void)run_in_parallel<bool>(ranges, [&](std::size_t r) -> Expected<bool> {
        job(r, range_begin(rows, ranges, r), range_begin(rows, ranges, r + 1));
        return true;
    });
}

}  // namespace tarvo

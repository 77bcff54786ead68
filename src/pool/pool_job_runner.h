// The thread pool as a job runner, for code that takes one without linking the pool (the
// engine's combination index and final spread).
#pragma once

#include "common/share_out_jobs.h"
#include "pool/run_in_parallel.h"

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstddef>

namespace tarvo {

// Runs the jobs on the pool (see run_in_parallel.h), every one of them: a job never fails, and
// nothing is asked to stop the run.
class PoolJobRunner final : public JobRunner {
public:
    void run(std::size_t count, void (*job)(void*, std::size_t), void* context) const override {
        (void)run_in_parallel<bool>(count, [&](std::size_t i) -> Expected<bool> {
            job(context, i);
            return true;
        });
    }
    // The threads of the calling thread's arena.
    std::size_t threads() const override {
        return static_cast<std::size_t>(std::max(tbb::this_task_arena::max_concurrency(), 1));
    }
};

}  // namespace tarvo

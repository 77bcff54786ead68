// Jobs shared out among threads by a runner the caller supplies, so that code which links no
// thread pool (the engine) can still split its work.
#pragma once

#include <cstddef>

namespace tarvo {

// Runs independent jobs, on whatever threads it has.
class JobRunner {
public:
    // Runs `job(context, i)` for every i in [0, count), on any threads at the same time, and
    // returns once every one has run. A job never fails and never throws: it writes its
    // results into slots of its own, by index.
    virtual void run(std::size_t count, void (*job)(void* context, std::size_t i), void* context) const = 0;
    // How many threads may run its jobs at the same time (at least 1).
    virtual std::size_t threads() const = 0;

protected:
    ~JobRunner() = default;
};

// How many threads `runner` may run jobs on at the same time: 1 when there is none.
inline std::size_t threads_of(const JobRunner* runner) {
    return runner == nullptr ? 1 : runner->threads();
}

// Runs `job(i)` for every i in [0, count) through `runner`, or in turn on the calling thread
// when there is none.
template <class Job>
void share_out_jobs(const JobRunner* runner, std::size_t count, Job& job) {
    if (runner == nullptr) {
        for (std::size_t i = 0; i < count; ++i) job(i);
        return;
    }
    runner->run(count, [](void* context, std::size_t i) { (*static_cast<Job*>(context))(i); }, &job);
}

}  // namespace tarvo

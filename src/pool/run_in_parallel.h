// The parallel runner: independent jobs on the process-wide thread pool, results in job order,
// the first error stored stops the run, and so does a stop request.
#pragma once

#include "common/expected.h"
#include "common/stop_request.h"

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarvo {

// Runs `job(i)` for every i in [0, count) and gives the results in index order, or one error
// text. `job` is called concurrently from several threads and must only read what it shares;
// it returns Expected<T> and reports failure that way. T must be default-constructible (the
// results are written into pre-sized slots by index).
//
// The calling thread takes jobs itself, and helpers handed to the arena of the calling thread
// take jobs beside it, in shares of consecutive jobs, until none is left; the arena is the process-wide
// default arena (created by the pool on first use, with its default number of workers, and
// kept) unless the caller runs this inside a task_arena of its own. A single job runs on the
// calling thread alone. Once the calling thread finds no job left it waits for the helpers
// still on a job, without taking on other work meanwhile.
//
// After a failure the run stops early: a thread looks at the stop flag before it takes a
// job, so jobs not yet started are skipped, while running ones finish and their results are
// dropped. The error returned is the one stored first in time, not necessarily the lowest
// index. A `stop` request is asked before each job as well and, when it is watched, at least
// once per watch interval while the calling thread waits; once it says stop the run gives up
// with the first error stored or else `Failure::stopped()` (jobs that are to stop sooner ask it
// themselves).
template <class T, class Job>
Expected<std::vector<T>> run_in_parallel(std::size_t count, const Job& job, StopRequest* stop = nullptr) {
    static_assert(std::is_default_constructible_v<T>);
    std::vector<T> results(count);
    auto stopped = [&] { return stop != nullptr && stop->stop_requested(); };
    if (count == 0) return results;
    if (count == 1) {
        Expected<T> only = job(std::size_t{0});
        TARVO_RETURN_IF_ERROR(only);
        if (stopped()) return Error(Failure::stopped());
        results[0] = std::move(*only);
        return results;
    }

    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    // The error slot's lock: taken once, without waiting, by the first failing job that
    // gets to it, and never released. A strong compare-exchange cannot fail spuriously (a
    // mutex's try_lock may), so a failure can never leave the slot empty.
    std::atomic<bool> error_taken{false};
    std::optional<Failure> error;
    // The helpers on a job: the calling thread waits for them to finish. A helper that
    // starts after every job was taken finds none and leaves at once.
    std::mutex busy_mutex;
    std::condition_variable all_idle;
    std::size_t busy = 0;

    // The threads taking jobs: the calling thread and its helpers.
    const auto takers = static_cast<std::size_t>(std::max(tbb::this_task_arena::max_concurrency(), 1));
    // Takes the next share of the jobs left, or nothing when none is left. A share is a run
    // of consecutive jobs, the larger the more are left (the jobs left over eight times the
    // takers), so that each thread mostly works on neighbouring jobs, and their rows, while
    // no share holds much of the work and the last shares are single jobs that even out the
    // threads' ends. Acquire and release: a thread that finds no job left sees every helper
    // that took a share before as busy.
    auto take_share = [&](std::size_t& first, std::size_t& end) {
        std::size_t taken = next.load(std::memory_order_acquire);
        do {
            if (taken >= count) return false;
            end = taken + std::max<std::size_t>((count - taken) / (8 * takers), 1);
        } while (!next.compare_exchange_weak(taken, end, std::memory_order_acq_rel, std::memory_order_acquire));
        first = taken;
        return true;
    };
    auto take_jobs = [&] {
        std::size_t first = 0;
        std::size_t end = 0;
        while (take_share(first, end)) {
            for (std::size_t i = first; i < end; ++i) {
                if (failed.load(std::memory_order_relaxed)) return;
                if (stop != nullptr && stop->should_stop()) return;
                Expected<T> outcome = job(i);
                if (outcome) {
                    results[i] = std::move(*outcome);
                    continue;
                }
                // A failing job never waits for the slot: if another one took it, that one's
                // text is the one reported and this text is dropped.
                bool free = false;
                if (error_taken.compare_exchange_strong(free, true, std::memory_order_acq_rel))
                    error = std::move(outcome.error());
                failed.store(true, std::memory_order_relaxed);
                return;
            }
        }
    };
    auto help = [&] {
        {
            std::lock_guard lock(busy_mutex);
            ++busy;
        }
        // Leaves the busy count even when a job throws, so that the calling thread never
        // waits for a helper that is gone; the task group passes the exception on.
        struct Leave {
            std::mutex& mutex;
            std::condition_variable& idle;
            std::size_t& busy;
            ~Leave() {
                std::lock_guard lock(mutex);
                if (--busy == 0) idle.notify_all();
            }
        } leave{busy_mutex, all_idle, busy};
        take_jobs();
    };

    tbb::task_group helpers;
    // Isolated, so that the calling thread, when it waits for the helpers, takes on no task of
    // another run that would keep it from watching its stop request.
    tbb::this_task_arena::isolate([&] {
        for (std::size_t h = 0; h < std::min(takers - 1, count - 1); ++h) helpers.run(help);
        take_jobs();
        {
            std::unique_lock lock(busy_mutex);
            const auto interval = stop != nullptr ? stop->watch_interval() : StopRequest::Clock::duration{};
            while (busy != 0) {
                if (interval == StopRequest::Clock::duration{}) {
                    all_idle.wait(lock);
                    continue;
                }
                all_idle.wait_for(lock, interval);
                if (busy == 0) break;
                // Watched without the lock, which the helpers need to leave.
                lock.unlock();
                stop->should_stop();
                lock.lock();
            }
        }
        helpers.wait();
    });

    if (error) return Error(std::move(*error));
    if (stopped()) return Error(Failure::stopped());
    return results;
}

}  // namespace tarvo

// StopRequest: asks a run to stop early, from outside it, between its steps.
#pragma once

#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>

namespace tarvo {

// Shared by every thread of one run. The run asks `should_stop()` between its steps (the
// engine between iterations, the group runner before each job and while it waits for
// other threads); once the answer is yes, the run gives up with `Failure::stopped()`, freeing
// what it made. Any thread may `request_stop()`.
//
// A request may also be watched: made with a `watch` function, it calls `watch(context)`
// from `should_stop()` on the thread that made it (the watcher), at most once per
// `interval` and first `interval` after it was made, and a true answer requests the
// stop. Other threads only read the flag, so asking costs a relaxed load and, on the
// watcher, a clock read. The Python layer watches for signals this way.
class StopRequest {
public:
    using Clock = std::chrono::steady_clock;
    // Called on the watcher thread only; says whether the run is to stop.
    using Watch = bool (*)(void* context) noexcept;

    StopRequest() noexcept = default;
    StopRequest(Watch watch, void* context, Clock::duration interval) noexcept
        : watch_(watch),
          context_(context),
          watcher_(std::this_thread::get_id()),
          interval_(interval),
          next_watch_(Clock::now() + interval) {}
    StopRequest(const StopRequest&) = delete;
    StopRequest& operator=(const StopRequest&) = delete;

    void request_stop() noexcept { stopped_.store(true, std::memory_order_relaxed); }
    bool stop_requested() const noexcept { return stopped_.load(std::memory_order_relaxed); }

    // Whether the run is to stop; on the watcher, watches first when the interval is up.
    bool should_stop() noexcept {
        if (stop_requested()) return true;
        if (watch_ == nullptr || std::this_thread::get_id() != watcher_) return false;
        if (Clock::now() < next_watch_) return false;
        const bool stop = watch_(context_);
        // Counted from the watch's end: a watch that had to wait does not make the next one due at once.
        next_watch_ = Clock::now() + interval_;
        if (stop) request_stop();
        return stop;
    }

    // How long the watcher may go between two watches; zero when nothing watches.
    Clock::duration watch_interval() const noexcept { return watch_ == nullptr ? Clock::duration{} : interval_; }

private:
    std::atomic<bool> stopped_{false};
    Watch watch_ = nullptr;
    void* context_ = nullptr;
    std::thread::id watcher_{};
    Clock::duration interval_{};
    Clock::time_point next_watch_{};  // read and written by the watcher only
};

}  // namespace tarvo

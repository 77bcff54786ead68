// Running the middle of a call without the interpreter lock, watched for signals.
#pragma once

#include "common/expected.h"
#include "common/stop_request.h"
#include "python/errors.h"

#include <Python.h>

#include <chrono>
#include <optional>
#include <utility>

namespace tarvo::python {

// How long the thread that runs a call may go without letting signal handlers run.
inline constexpr std::chrono::milliseconds signal_watch_interval{20};

// Lets go of the interpreter lock when made (on a thread that holds it) and takes it back
// when destroyed or told to. Meanwhile its stop request, asked on this thread, takes the lock
// back for a moment once per `signal_watch_interval` and runs the handlers of the signals
// that arrived (PyErr_CheckSignals): a handler that raises makes the request stop the run,
// and its exception is kept for the call to raise. A handler that does not raise lets the
// run go on. Handlers only run on the main thread; elsewhere the check finds nothing.
class SignalWatch {
public:
    SignalWatch() noexcept;
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    StopRequest& stop_request() noexcept { return request_; }

    // Takes the lock back. Returns true, with the exception set, when a signal handler raised
    // while the lock was let go.
    bool relock_and_raise_caught() noexcept;

private:
    static bool check_signals(void* self) noexcept;

    PyThreadState* thread_;
    bool unlocked_ = true;
    PyObject* caught_ = nullptr;  // owned; touched only with the lock held
    StopRequest request_;
};

// Runs `work(stop)`, which gives an Expected<T>, without the interpreter lock, and moves its
// value into `out`. Returns false with a Python exception set when a signal handler raised
// meanwhile (that exception is the outcome, and the work's result is dropped with the lock
// held) or when the work failed (raised by its kind, see raise_failure). `work` touches no
// Python object; it asks `stop` between its steps.
template <class T, class Work>
bool run_unlocked(Work&& work, T& out) {
    std::optional<Expected<T>> result;
    SignalWatch watch;
    result.emplace(work(watch.stop_request()));
    if (watch.relock_and_raise_caught()) return false;
    if (!*result) {
        raise_failure(result->error());
        return false;
    }
    out = std::move(**result);
    return true;
}

}  // namespace tarvo::python

// ProcessObject: a Python object made on first need and kept until the process ends.
#pragma once

#include <Python.h>

#include <atomic>

namespace tarvo::python {

// Holds one strong reference that is never dropped: freeing it from a static destructor
// would run after the interpreter is gone. The first caller makes the object under a
// PyMutex, which detaches the thread state while it waits, so a thread that holds the
// GIL never blocks a maker that needs the GIL back (std::call_once could deadlock there),
// and free-threaded builds, where the module declares it needs no GIL, cannot race.
class ProcessObject {
public:
    // Returns the object (borrowed), making it with `make` (a new reference, or null with
    // a Python exception set) when it does not exist yet. A failed make is retried later.
    template <class Make>
    PyObject* get(Make&& make) noexcept {
        if (PyObject* obj = object_.load(std::memory_order_acquire)) return obj;
        PyMutex_Lock(&mutex_);
        PyObject* obj = object_.load(std::memory_order_relaxed);
        if (!obj) {
            obj = make();
            if (obj) object_.store(obj, std::memory_order_release);
        }
        PyMutex_Unlock(&mutex_);
        return obj;
    }

private:
    PyMutex mutex_{};
    std::atomic<PyObject*> object_{nullptr};
};

}  // namespace tarvo::python

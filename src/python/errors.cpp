// Error texts as ValueError, and the internal error for broken invariants.
#include "python/errors.h"

#include "python/process_object.h"

#include <Python.h>

#include <exception>
#include <new>
#include <string>

namespace tarvo::python {
namespace {

// Derived from BaseException so that `except Exception` in user code does not swallow a
// broken invariant. Not listed in __all__: callers are not meant to catch it.
ProcessObject internal_error_class;

PyObject* internal_error() noexcept {
    return internal_error_class.get([] {
        return PyErr_NewExceptionWithDoc("_tarvo_engine.InternalError", "A broken internal invariant of _tarvo_engine.",
                                         PyExc_BaseException, nullptr);
    });
}

}  // namespace

std::nullptr_t raise_error_text(std::string_view text) noexcept {
    PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!message) return nullptr;
    PyErr_SetObject(PyExc_ValueError, message);
    Py_DECREF(message);
    return nullptr;
}

std::nullptr_t raise_failure(const Failure& failure) noexcept {
    switch (failure.kind) {
        case FailureKind::message: return raise_error_text(failure.message);
        case FailureKind::out_of_memory: PyErr_SetString(PyExc_MemoryError, failure.message.c_str()); return nullptr;
        case FailureKind::stopped: break;
    }
    // A run stops only when a signal handler raised, and that exception is the call's outcome.
    return raise_internal_error("internal error: the run stopped with no exception to raise");
}

std::nullptr_t raise_internal_error(std::string_view message) noexcept {
    PyObject* cls = internal_error();
    if (!cls) return nullptr;
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (!text) return nullptr;
    PyErr_SetObject(cls, text);
    Py_DECREF(text);
    return nullptr;
}

std::nullptr_t raise_internal_error() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        // Everything the failed call built has been unwound by now; the interpreter keeps
        // a MemoryError ready for this, so raising it needs no memory.
        PyErr_NoMemory();
        return nullptr;
    } catch (const std::exception& error) {
        return raise_internal_error(std::string("internal error: ") + error.what());
    } catch (...) {
        return raise_internal_error("internal error: unknown C++ exception");
    }
}

}  // namespace tarvo::python

// Reading the `data` argument: its Arrow C stream, taken out of the exported capsule.
#include "python/import_table.h"

#include "python/convert_argument.h"
#include "python/errors.h"
#include "python/interpreter_unlocked.h"
#include "python/py_ref.h"

#include <arrow/c/abi.h>

#include <functional>

namespace tarvo::python {

namespace {

// Calls into the producer. Its get_schema and get_next run without the interpreter lock: a
// producer may wait for its own threads, and those may need the lock (a dataset read through
// a Python filesystem does). Producers written in Python take the lock themselves.
//
// A producer that runs Python code on this thread may pass an exception of that code on to
// its caller: it fails and leaves the exception set on this thread. The first such exception
// is kept, and raised in place of what the stream says.
class ProducerCalls {
public:
    int operator()(const std::function<int()>& call) {
        int code = 0;
        {
            InterpreterUnlocked unlocked;
            code = call();
        }
        if (PyErr_Occurred()) {
            PyRef raised = PyRef::steal(PyErr_GetRaisedException());
            if (!passed_on_) passed_on_ = std::move(raised);
        }
        return code;
    }

    // Sets the exception a producer passed on, if one did. Returns whether it did.
    bool raise_passed_on() {
        if (!passed_on_) return false;
        PyErr_SetRaisedException(passed_on_.release());
        return true;
    }

private:
    PyRef passed_on_;
};

}  // namespace

bool import_table(PyObject* data, ReadTable& out) noexcept {
    try {
        PyRef method = PyRef::steal(PyUnicode_InternFromString("__arrow_c_stream__"));
        if (!method) return false;
        // One positional None: the producer exports in its own schema.
        // The leading slot lets the call put a bound method's self there without copying.
        PyObject* call_args[] = {nullptr, data, Py_None};
        PyRef capsule = PyRef::steal(
            PyObject_VectorcallMethod(method.get(), call_args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (!capsule) return false;
        if (!PyCapsule_CheckExact(capsule.get())) return raise_not_instance(capsule.get(), "PyCapsule");
        auto* exported = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), "arrow_array_stream"));
        if (!exported) return false;
        // Move the stream out at once: from here on it is ours, and the capsule's
        // destructor finds a null release and leaves it alone.
        ArrowArrayStream stream = *exported;
        exported->release = nullptr;
        capsule = PyRef();

        ProducerCalls producer_calls;
        auto batch = read_stream(&stream, std::ref(producer_calls));
        // An exception a producer passed on is the outcome, whatever the stream said.
        if (producer_calls.raise_passed_on()) return false;
        if (!batch) {
            raise_failure(batch.error());
            return false;
        }
        out = std::move(*batch);
        return true;
    } catch (...) {
        raise_internal_error();
        return false;
    }
}

}  // namespace tarvo::python

// A producer for the Python tests that passes Python exceptions on through the C stream:
// another object's Arrow stream, with a Python callable run before each batch under the
// interpreter lock taken on the reading thread. When the callable raises, get_next fails
// and leaves the exception set on that thread for its caller.
//
//   pass_on_producer.stream(data, before_batch) -> PyCapsule "arrow_array_stream"
#include <Python.h>

#include <arrow/c/abi.h>

#include <cerrno>

namespace {

struct Wrapped {
    ArrowArrayStream inner;
    PyObject* before_batch;  // owned
    bool raised = false;
};

Wrapped* wrapped(ArrowArrayStream* stream) {
    return static_cast<Wrapped*>(stream->private_data);
}

int get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    Wrapped* w = wrapped(stream);
    return w->inner.get_schema(&w->inner, out);
}

int get_next(ArrowArrayStream* stream, ArrowArray* out) {
    Wrapped* w = wrapped(stream);
    const PyGILState_STATE gil = PyGILState_Ensure();
    PyObject* answer = PyObject_CallNoArgs(w->before_batch);
    Py_XDECREF(answer);
    PyGILState_Release(gil);
    if (answer == nullptr) {
        w->raised = true;
        return EIO;
    }
    return w->inner.get_next(&w->inner, out);
}

const char* get_last_error(ArrowArrayStream* stream) {
    Wrapped* w = wrapped(stream);
    return w->raised ? "before_batch raised" : w->inner.get_last_error(&w->inner);
}

void release(ArrowArrayStream* stream) {
    Wrapped* w = wrapped(stream);
    w->inner.release(&w->inner);
    const PyGILState_STATE gil = PyGILState_Ensure();
    Py_DECREF(w->before_batch);
    PyGILState_Release(gil);
    delete w;
    stream->release = nullptr;
}

void destroy_capsule(PyObject* capsule) {
    auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
    if (stream->release != nullptr) stream->release(stream);
    delete stream;
}

PyObject* make_stream(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "stream(data, before_batch) takes two arguments");
        return nullptr;
    }
    PyObject* inner_capsule = PyObject_CallMethod(args[0], "__arrow_c_stream__", nullptr);
    if (inner_capsule == nullptr) return nullptr;
    auto* inner = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(inner_capsule, "arrow_array_stream"));
    if (inner == nullptr) {
        Py_DECREF(inner_capsule);
        return nullptr;
    }
    auto* w = new Wrapped{*inner, Py_NewRef(args[1])};
    inner->release = nullptr;
    Py_DECREF(inner_capsule);
    auto* stream = new ArrowArrayStream{get_schema, get_next, get_last_error, release, w};
    PyObject* capsule = PyCapsule_New(stream, "arrow_array_stream", destroy_capsule);
    if (capsule == nullptr) {
        release(stream);
        delete stream;
    }
    return capsule;
}

PyMethodDef methods[] = {
    {"stream", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(make_stream)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "pass_on_producer", nullptr, 0, methods, slots, nullptr, nullptr, nullptr};

}  // namespace

extern "C" PyMODINIT_FUNC PyInit_pass_on_producer() {
    return PyModuleDef_Init(&module_def);
}

// The _tarvo_engine module: multi-phase initialisation and the attributes it adds.
#include "python/py_ref.h"

#include <Python.h>

namespace tarvo::python {
namespace {

// Adds `value` (a new reference, or null with an exception set) under `name` and appends
// the name to __all__.
int add_exported(PyObject* module, const char* name, PyRef value) {
    if (!value) return -1;
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = PyRef::steal(PyList_New(0));
        if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return -1;
    }
    PyRef key = PyRef::steal(PyUnicode_FromString(name));
    if (!key || PyList_Append(all.get(), key.get()) < 0) return -1;
    return PyModule_AddObjectRef(module, name, value.get());
}

int module_exec(PyObject* module) noexcept {
    // The execution slot starts __all__ empty; the classes and functions follow.
    PyRef all = PyRef::steal(PyList_New(0));
    if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return -1;
    (void)add_exported;
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tarvo_engine",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tarvo::python

extern "C" PyMODINIT_FUNC PyInit__tarvo_engine() {
    return PyModuleDef_Init(&tarvo::python::module_def);
}

// Unprefixed readers of Python values.
#include "python/read_objects.h"

#include "python/convert_argument.h"
#include "python/errors.h"

namespace tarvo::python {

bool read_text(PyObject* obj, std::string& out) {
    if (!PyUnicode_Check(obj)) return raise_not_instance(obj, "str");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!data) return false;
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

bool read_float(PyObject* obj, double& out) {
    if (PyFloat_CheckExact(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) return false;
    out = value;
    return true;
}

PyRef snapshot_items(PyObject* dict) {
    return PyRef::steal(PyDict_Items(dict));
}

bool check_unchanged(PyObject* dict, PyObject* items) {
    const Py_ssize_t n = PyList_GET_SIZE(items);
    bool same = true;
    Py_BEGIN_CRITICAL_SECTION(dict);
    same = PyDict_Size(dict) == n;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (Py_ssize_t i = 0; same && PyDict_Next(dict, &position, &key, &value); ++i) {
        PyObject* item = PyList_GET_ITEM(items, i);
        same = key == PyTuple_GET_ITEM(item, 0) && value == PyTuple_GET_ITEM(item, 1);
    }
    Py_END_CRITICAL_SECTION();
    if (same) return true;
    raise_internal_error("dict changed while it was read");
    return false;
}

}  // namespace tarvo::python

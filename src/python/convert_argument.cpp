// Converters of single arguments and the "argument '{}': {}" wrapping of their TypeErrors.
#include "python/convert_argument.h"

#include "python/process_object.h"
#include "python/py_ref.h"
#include "python/read_objects.h"

#include <algorithm>
#include <string_view>

namespace tarvo::python {
namespace {

ProcessObject sequence_class;

// collections.abc.Sequence, imported once per process; it only names the expected type.
PyObject* sequence_abc() noexcept {
    return sequence_class.get([]() -> PyObject* {
        PyRef abc = PyRef::steal(PyImport_ImportModule("collections.abc"));
        if (!abc) return nullptr;
        return PyObject_GetAttrString(abc.get(), "Sequence");
    });
}

bool raise_not_instance_of_type(PyObject* obj, PyTypeObject* expected) {
    PyRef name = PyRef::steal(PyType_GetName(expected));
    if (!name) return false;
    const char* text = PyUnicode_AsUTF8(name.get());
    if (!text) return false;
    return raise_not_instance(obj, text);
}

// NumPy's boolean scalar, recognised by name so that NumPy need not be imported.
bool is_numpy_bool(PyTypeObject* type) {
    PyRef module = PyRef::steal(PyType_GetModuleName(type));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return false;
    PyRef name = PyRef::steal(PyType_GetName(type));
    if (!name) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
           PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

}  // namespace

bool raise_not_instance(PyObject* obj, const char* expected) {
    if (obj == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
        return false;
    }
    PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(obj)));
    if (!name) return false;
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), expected);
    return false;
}

bool wrap_argument_error(const char* param) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyRef error = PyRef::steal(PyErr_GetRaisedException());
    PyRef cause = PyRef::steal(PyException_GetCause(error.get()));
    PyRef wrapped = PyRef::steal(PyUnicode_FromFormat("argument '%s': %S", param, error.get()));
    if (!wrapped) return false;
    PyRef replacement = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, wrapped.get()));
    if (!replacement) return false;
    // The cause of the converter's error carries over; the converter's error itself is
    // an implementation detail and is not chained.
    PyException_SetCause(replacement.get(), cause.release());
    PyErr_SetRaisedException(replacement.release());
    return false;
}

bool convert_text_list(PyObject* obj, const char* param, std::vector<std::string>& out) {
    out.clear();
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        return wrap_argument_error(param);
    }
    if (!PySequence_Check(obj)) {
        PyObject* sequence = sequence_abc();
        if (!sequence) return false;
        if (PyType_Check(sequence)) {
            raise_not_instance_of_type(obj, reinterpret_cast<PyTypeObject*>(sequence));
        } else {
            raise_not_instance(obj, "Sequence");
        }
        return wrap_argument_error(param);
    }
    // The length is only a capacity hint: a sequence without one is still iterated, and
    // one whose __len__ claims more than any list of column names holds must not make
    // the reservation itself fail.
    constexpr Py_ssize_t hint_limit = 1024;
    const Py_ssize_t hint = PySequence_Size(obj);
    if (hint < 0) {
        PyErr_Clear();
    } else {
        out.reserve(static_cast<std::size_t>(std::min(hint, hint_limit)));
    }
    PyRef iterator = PyRef::steal(PyObject_GetIter(obj));
    if (!iterator) return wrap_argument_error(param);
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        std::string name;
        if (!read_text(item.get(), name)) return wrap_argument_error(param);
        out.push_back(std::move(name));
    }
    if (PyErr_Occurred()) return wrap_argument_error(param);
    return true;
}

bool convert_text(PyObject* obj, const char* param, std::string& out) {
    if (!read_text(obj, out)) return wrap_argument_error(param);
    return true;
}

bool convert_optional_text(PyObject* obj, const char* param, std::optional<std::string>& out) {
    if (obj == Py_None) {
        out.reset();
        return true;
    }
    std::string text;
    if (!convert_text(obj, param, text)) return false;
    out = std::move(text);
    return true;
}

bool convert_unsigned(PyObject* obj, const char* param, std::uint64_t& out) {
    PyRef integer;
    if (PyLong_Check(obj)) {
        integer = PyRef::borrow(obj);
    } else {
        integer = PyRef::steal(PyNumber_Index(obj));
        if (!integer) return wrap_argument_error(param);
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(integer.get());
    // The OverflowError of a negative or too large int is the interpreter's, unprefixed.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return wrap_argument_error(param);
    out = value;
    return true;
}

bool convert_float(PyObject* obj, const char* param, double& out) {
    if (!read_float(obj, out)) return wrap_argument_error(param);
    return true;
}

bool convert_optional_float(PyObject* obj, const char* param, std::optional<double>& out) {
    if (obj == Py_None) {
        out.reset();
        return true;
    }
    double value = 0.0;
    if (!read_float(obj, value)) return wrap_argument_error(param);
    out = value;
    return true;
}

bool convert_bool(PyObject* obj, const char* param, bool& out) {
    if (PyBool_Check(obj)) {
        out = obj == Py_True;
        return true;
    }
    PyTypeObject* type = Py_TYPE(obj);
    if (is_numpy_bool(type)) {
        auto nb_bool = reinterpret_cast<inquiry>(PyType_GetSlot(type, Py_nb_bool));
        if (!nb_bool) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "object of type '%S' does not define a '__bool__' conversion",
                         reinterpret_cast<PyObject*>(type));
            return wrap_argument_error(param);
        }
        const int truth = nb_bool(obj);
        if (truth < 0) return wrap_argument_error(param);
        out = truth != 0;
        return true;
    }
    raise_not_instance(obj, "bool");
    return wrap_argument_error(param);
}

bool convert_dict(PyObject* obj, const char* param, PyObject*& out) {
    if (!PyDict_Check(obj)) {
        raise_not_instance(obj, "dict");
        return wrap_argument_error(param);
    }
    out = obj;
    return true;
}

bool convert_optional_dict(PyObject* obj, const char* param, PyObject*& out) {
    out = nullptr;
    if (obj == Py_None) return true;
    return convert_dict(obj, param, out);
}

bool check_optional_capsule(PyObject* obj, const char* param) {
    if (obj == Py_None || PyCapsule_CheckExact(obj)) return true;
    raise_not_instance(obj, "PyCapsule");
    return wrap_argument_error(param);
}

}  // namespace tarvo::python

// Converters of single arguments. Each returns false with a Python exception set; a
// TypeError is re-raised as "argument '{param}': {message}" keeping its cause, any other
// exception passes unchanged. Allocation failures of the outputs end the process.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::python {

bool convert_text_list(PyObject* obj, const char* param, std::vector<std::string>& out);
bool convert_text(PyObject* obj, const char* param, std::string& out);
// None is the same as not given.
bool convert_optional_text(PyObject* obj, const char* param, std::optional<std::string>& out);
bool convert_unsigned(PyObject* obj, const char* param, std::uint64_t& out);
bool convert_float(PyObject* obj, const char* param, double& out);
bool convert_optional_float(PyObject* obj, const char* param, std::optional<double>& out);
bool convert_bool(PyObject* obj, const char* param, bool& out);
// Checks that `obj` is a dict (or subclass) and keeps it, borrowed, in `out`: the dict itself
// is read later.
bool convert_dict(PyObject* obj, const char* param, PyObject*& out);
// As convert_dict; None is the same as not given and leaves `out` null.
bool convert_optional_dict(PyObject* obj, const char* param, PyObject*& out);
// Checks that `obj` is None or a PyCapsule (whose name and content are not looked at).
bool check_optional_capsule(PyObject* obj, const char* param);

// Raises TypeError "'{type}' object is not an instance of '{expected}'" (the 'None' form for
// None), unprefixed. Always returns false.
bool raise_not_instance(PyObject* obj, const char* expected);

// Applies the wrapping rule to the exception in flight for parameter `param`. Returns false.
bool wrap_argument_error(const char* param);

}  // namespace tarvo::python

// The one body of the three rake functions, after their wrappers have converted the arguments.
#pragma once

#include "python/py_ref.h"
#include "roads/rake_request.h"

#include <Python.h>

namespace tarvo::python {

// A rake call's arguments as its wrapper converted them: the request, and the objects that
// are read only once the table has been (borrowed from the call; null where not given, and
// for the optional dicts where None was).
struct RakeArguments {
    PyObject* data = nullptr;
    RakeRequest request;
    PyObject* targets = nullptr;         // whole table and by_columns
    PyObject* schemes = nullptr;         // by_scheme
    PyObject* default_scheme = nullptr;  // by_scheme
    PyObject* group_totals = nullptr;    // by_scheme
};

// Reads the table, then the dicts into the request (the targets; or the default scheme, the
// schemes and the group totals), rakes it as the request asks on the pool's workers and this
// thread without the interpreter lock, watched for signals, and makes the result pair (see
// make_rake_results). Null with a Python exception set on failure.
PyRef rake_impl(RakeArguments& arguments);

}  // namespace tarvo::python

// Reading the `data` argument through the Arrow PyCapsule Interface.
#pragma once

#include <Python.h>

#include "ingest/read_stream.h"

#include <memory>

namespace tarvo::python {

// Calls data.__arrow_c_stream__(None), takes the stream out of the capsule and reads it
// into one record batch (see read_stream). Returns a null batch with a Python exception set
// on failure.
ReadTable import_table(PyObject* data) noexcept;

}  // namespace tarvo::python

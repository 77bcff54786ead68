// Reading the `data` argument through the Arrow PyCapsule Interface.
#pragma once

#include <Python.h>

#include "ingest/read_stream.h"

namespace tarvo::python {

// Calls data.__arrow_c_stream__(None), takes the stream out of the capsule and reads it
// into `out`, one record batch (see read_stream). Returns false with a Python exception set
// on failure.
bool import_table(PyObject* data, ReadTable& out) noexcept;

}  // namespace tarvo::python

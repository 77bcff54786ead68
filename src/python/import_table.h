// Reading the `data` argument through the Arrow PyCapsule Interface.
#pragma once

#include <Python.h>

#include <arrow/record_batch.h>

#include <memory>

namespace tarvo::python {

// Calls data.__arrow_c_stream__(None), takes the stream out of the capsule and reads it
// into one record batch. Returns null with a Python exception set on failure.
std::shared_ptr<arrow::RecordBatch> import_table(PyObject* data) noexcept;

}  // namespace tarvo::python

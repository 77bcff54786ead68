// The _ArrowData class: one record batch, exported through __arrow_c_stream__.
#pragma once

#include "python/py_ref.h"

#include <arrow/record_batch.h>

#include <memory>

namespace tarvo::python {

// The type object, created once per process (null with an exception set on failure).
PyTypeObject* arrow_data_type() noexcept;

// A new _ArrowData holding `batch`.
PyRef make_arrow_data(std::shared_ptr<arrow::RecordBatch> batch) noexcept;

}  // namespace tarvo::python

// The RakeResult class: a read-only snapshot of one rake's diagnostics.
#pragma once

#include "engine/rake_weights.h"
#include "python/py_ref.h"

namespace tarvo::python {

// The type object, created once per process (null with an exception set on failure).
PyTypeObject* rake_result_type() noexcept;

// A new RakeResult from the eight diagnostics of `result` (its weights are not kept).
PyRef make_rake_result(const RakeResult& result) noexcept;

}  // namespace tarvo::python

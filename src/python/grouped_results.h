// The result pair of the grouped functions: the weighted table and one RakeResult per group.
#pragma once

#include "roads/rake_request.h"

#include <Python.h>

namespace tarvo::python {

// A new tuple (_ArrowData, {key: RakeResult}) with the keys in group order, or null with a
// Python exception set. Takes the batch out of `raked`.
PyObject* make_grouped_results(RakedTable& raked) noexcept;

}  // namespace tarvo::python

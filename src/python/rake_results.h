// The result pair of the rake functions: the weighted table and its diagnostics.
#pragma once

#include "python/py_ref.h"
#include "roads/rake_request.h"

namespace tarvo::python {

// A new tuple (_ArrowData, RakeResult) of the one group for the whole table, or
// (_ArrowData, {key: RakeResult}) with the keys in group order for the grouped calls; null
// with a Python exception set on failure. Takes the batch and the margins out of `raked`.
PyRef make_rake_results(RakeGrouping grouping, RakedTable& raked) noexcept;

}  // namespace tarvo::python

// The targets parser: a dict of dicts into a TargetSet.
#pragma once

#include "common/targets.h"

#include <Python.h>

namespace tarvo::python {

// Converts one inner key: index protocol, then float truncation (saturating, NaN -> 0),
// then str. Returns false with a TypeError set otherwise.
bool convert_category_key(PyObject* key, CategoryKey& out);

// Parses {column: {key: value}}. Returns false with a Python exception set (unprefixed).
bool parse_targets(PyObject* targets, TargetSet& out);

}  // namespace tarvo::python

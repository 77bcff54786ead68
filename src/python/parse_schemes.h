// The schemes parser of rim_rake_by_scheme: its default scheme, schemes and group totals.
#pragma once

#include "common/targets.h"

#include <Python.h>

#include <span>

namespace tarvo::python {

// Parses `default_scheme` (null: none), then `schemes` ({group key: targets}, each targets
// dict as parse_targets reads it), then `group_totals` (null: none; {group key: share}, each
// share a finite number of 0 or more), into `out`. A group key is read as the text of its
// group's values: a str as it is, an integer that fits 64 bits in decimal, else a float's
// shortest text. Every dict is checked unchanged once all are read: converting a later key or
// value may run user code that changes any dict read before. The targets of the columns of
// `crossed` take tuple keys (see parse_targets). Returns false with a Python exception set
// (unprefixed).
bool parse_scheme_set(PyObject* default_scheme, PyObject* schemes, PyObject* group_totals,
                      std::span<const CrossedColumn> crossed, SchemeSet& out);

}  // namespace tarvo::python

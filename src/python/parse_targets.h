// The targets parser: a dict of dicts into a TargetSet.
#pragma once

#include "common/targets.h"

#include <Python.h>

#include <span>
#include <vector>

namespace tarvo::python {

// Converts one inner key: index protocol, then float truncation (saturating, NaN -> 0),
// then str. Returns false with a TypeError set otherwise.
bool convert_category_key(PyObject* key, CategoryKey& out);

// Parses {column: {key: value}}. The keys of a column of `crossed` are read as tuples, each
// element converted as a key is (a key that is not a tuple as a key of a plain column, for the
// matching to refuse); the keys of any other column as convert_category_key reads them.
// Returns false with a Python exception set (unprefixed).
bool parse_targets(PyObject* targets, TargetSet& out, std::span<const CrossedColumn> crossed = {});

// Converts the argument `param` of crossed columns: None (none), or a dict from each crossed
// column's name (a str) to its members (a sequence of str, as convert_text_list reads it), in
// the dict's order. Returns false with a Python exception set, a TypeError prefixed as
// convert_argument.h says.
bool convert_crossed_columns(PyObject* obj, const char* param, std::vector<CrossedColumn>& out);

}  // namespace tarvo::python

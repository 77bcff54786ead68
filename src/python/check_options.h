// Range checks of the options that no value of their type may take: each raises ValueError
// (without the argument prefix) and returns false.
#pragma once

#include "engine/rake_weights.h"
#include "engine/target_list.h"

#include <Python.h>

#include <optional>
#include <string>

namespace tarvo::python {

// A lower cap must be a finite number of 0 or more: NaN would switch the cap off for some
// weights and not others, and an infinite or negative one makes every weight meaningless.
// "min_cap is {}, not a finite number of 0 or more"
bool check_min_cap(const std::optional<double>& min_cap);

// An upper cap must be a finite number above 0. "max_cap is {}, not a finite number above 0"
bool check_max_cap(const std::optional<double>& max_cap);

// An infinite total would make every weight infinite; a NaN total means no scaling, as 0
// and negative totals do. "total is {}, not a finite number"
bool check_total(const std::optional<double>& total);

// Bounds on the adjustments: None (kept as not given), or a tuple or list (or subclass) of two
// numbers, each read as a float is, with 0 < low < 1 < high, both finite, and neither cap
// given (`options` holds the caps, converted before). Refused with, in this order:
// TypeError "argument 'bounds': '{}' object is not a tuple or list"; ValueError "bounds has {}
// items, not 2 (low, high)"; the interpreter's TypeError of an item that is not a number,
// prefixed "argument 'bounds': "; ValueError "bounds are ({}, {}), not finite numbers with
// 0 < low < 1 < high"; ValueError "bounds cannot be given with min_cap" (or max_cap).
bool convert_bounds(PyObject* obj, const char* param, RakeOptions& options);

// How target values are read, named by `text`: "auto", "shares", "percent" or "counts".
// "target_scale is '{}', not 'auto', 'shares', 'percent' or 'counts'"
bool read_target_scale(const std::string& text, TargetScale& out);

// Counts would rake every group to the whole population, which is rarely meant: the grouped
// call refuses them. "rim_rake_grouped does not take target_scale='counts', which would
// bring every group to the whole population: give each group its own counts, or shares and
// group_totals, with rim_rake_by_scheme"
bool check_grouped_scale(TargetScale scale);

}  // namespace tarvo::python

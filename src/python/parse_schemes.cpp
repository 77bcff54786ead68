// The schemes parser: the default scheme, {group key: targets} and {group key: share}.
#include "python/parse_schemes.h"

#include "common/render_float.h"
#include "grouping/group_keys.h"
#include "python/convert_argument.h"
#include "python/errors.h"
#include "python/parse_targets.h"
#include "python/py_ref.h"
#include "python/read_objects.h"

#include <cmath>
#include <format>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::python {
namespace {

// A key of `schemes` or `group_totals` as the text its group's values are written with;
// anything but a str, an integer or a float fails with the interpreter's error of the float
// reading.
bool convert_key_text(PyObject* key, std::string& out) {
    if (PyUnicode_Check(key)) return read_text(key, out);
    if (PyRef integer = PyRef::steal(PyNumber_Index(key))) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(integer.get(), &overflow);
        if (overflow == 0 && !(value == -1 && PyErr_Occurred())) {
            out = std::to_string(value);
            return true;
        }
    }
    PyErr_Clear();
    const double value = PyFloat_AsDouble(key);
    if (value == -1.0 && PyErr_Occurred()) return false;
    out = float_key_text(value);
    return true;
}

// A dict that was read, with the snapshot of its items taken when its reading ended.
struct ReadDict {
    PyObject* dict;  // kept alive by the snapshot that holds it as a value, or by the caller
    PyRef items;
};

// Snapshots a parsed scheme and its inner dicts. No user code has run since the targets
// parser checked them, so these are the entries it read.
bool remember_scheme(PyObject* scheme, std::vector<ReadDict>& read) {
    PyRef items = snapshot_items(scheme);
    if (!items) return false;
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* inner = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
        PyRef inner_items = snapshot_items(inner);
        if (!inner_items) return false;
        read.push_back(ReadDict{inner, std::move(inner_items)});
    }
    read.push_back(ReadDict{scheme, std::move(items)});
    return true;
}

// Reads every item of `dict` through a snapshot of its items, which holds them alive while
// user code runs during the conversions, and is added to `read`: each key converted to its
// group key text, then `read_entry(key, value)`.
template <class ReadEntry>
bool read_keyed_items(PyObject* dict, std::vector<ReadDict>& read, ReadEntry&& read_entry) {
    PyRef items = snapshot_items(dict);
    if (!items) return false;
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        std::string key;
        if (!convert_key_text(PyTuple_GET_ITEM(item, 0), key)) return false;
        if (!read_entry(std::move(key), PyTuple_GET_ITEM(item, 1))) return false;
    }
    read.push_back(ReadDict{dict, std::move(items)});
    return true;
}

// Parses `schemes`, adding it and every dict it holds to `read`.
bool parse_schemes(PyObject* schemes, std::span<const CrossedColumn> crossed, OrderedMap<std::string, TargetSet>& out,
                   std::vector<ReadDict>& read) {
    return read_keyed_items(schemes, read, [&](std::string key, PyObject* value) {
        if (!PyDict_Check(value)) return raise_not_instance(value, "dict");
        TargetSet scheme;
        if (!parse_targets(value, scheme, crossed)) return false;
        if (!remember_scheme(value, read)) return false;
        out.insert_or_assign(std::move(key), std::move(scheme));
        return true;
    });
}

// Parses `group_totals`, adding it to `read`. A share that is not finite, or below 0, is refused.
bool parse_group_totals(PyObject* group_totals, OrderedMap<std::string, double>& out, std::vector<ReadDict>& read) {
    return read_keyed_items(group_totals, read, [&](std::string key, PyObject* entry) {
        double value = 0.0;
        if (!read_float(entry, value)) return false;
        if (!std::isfinite(value)) {
            raise_error_text(std::format("Group total for '{}' is {}, not a finite number", key, render_float(value)));
            return false;
        }
        if (value < 0.0) {
            raise_error_text(std::format("Group total for '{}' is {}, below 0", key, render_float(value)));
            return false;
        }
        out.insert_or_assign(std::move(key), value);
        return true;
    });
}

}  // namespace

bool parse_scheme_set(PyObject* default_scheme, PyObject* schemes, PyObject* group_totals,
                      std::span<const CrossedColumn> crossed, SchemeSet& out) {
    std::vector<ReadDict> read;
    if (default_scheme != nullptr) {
        out.default_scheme.emplace();
        if (!parse_targets(default_scheme, *out.default_scheme, crossed)) return false;
        if (!remember_scheme(default_scheme, read)) return false;
    }
    if (!parse_schemes(schemes, crossed, out.schemes, read)) return false;
    if (group_totals != nullptr && !parse_group_totals(group_totals, out.group_totals, read)) return false;
    for (const ReadDict& dict : read) {
        if (!check_unchanged(dict.dict, dict.items.get())) return false;
    }
    return true;
}

}  // namespace tarvo::python

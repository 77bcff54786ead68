// The targets parser: {column: {key: value}} into a TargetSet.
#include "python/parse_targets.h"

#include "coding/match_target_keys.h"
#include "common/render_float.h"
#include "python/convert_argument.h"
#include "python/errors.h"
#include "python/py_ref.h"
#include "python/read_objects.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <format>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::python {
namespace {

// Truncation toward zero that saturates at the int64 range; NaN gives 0.
std::int64_t truncate_to_int64(double value) noexcept {
    constexpr double two_63 = 9223372036854775808.0;
    if (std::isnan(value)) return 0;
    if (value >= two_63) return std::numeric_limits<std::int64_t>::max();
    if (value < -two_63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

bool try_index_key(PyObject* key, std::int64_t& out) {
    PyRef integer = PyRef::steal(PyNumber_Index(key));
    if (!integer) return false;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(integer.get(), &overflow);
    if (overflow != 0 || (value == -1 && PyErr_Occurred())) return false;
    out = value;
    return true;
}

bool try_float_key(PyObject* key, std::int64_t& out) {
    const double value = PyFloat_AsDouble(key);
    if (value == -1.0 && PyErr_Occurred()) return false;
    out = truncate_to_int64(value);
    return true;
}

// A crossed column's key: a tuple of keys, each converted as a key is.
bool convert_crossed_key(PyObject* key, CategoryKey& out) {
    if (!PyTuple_Check(key)) return convert_category_key(key, out);
    const Py_ssize_t n = PyTuple_GET_SIZE(key);
    KeyTuple elements;
    elements.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        CategoryKey element;
        if (!convert_category_key(PyTuple_GET_ITEM(key, k), element)) return false;
        elements.push_back(scalar_key(std::move(element)));
    }
    out = std::move(elements);
    return true;
}

// Reads one inner dict of the column `name` (whose keys are tuples when it is `crossed`);
// `items` keeps its snapshot for the final check.
bool parse_column(PyObject* inner, std::string_view name, bool crossed, CategoryTargets& out, PyRef& items) {
    items = snapshot_items(inner);
    if (!items) return false;
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        PyObject* key_obj = PyTuple_GET_ITEM(item, 0);
        PyObject* value_obj = PyTuple_GET_ITEM(item, 1);
        CategoryKey key;
        if (!(crossed ? convert_crossed_key(key_obj, key) : convert_category_key(key_obj, key))) return false;
        double value = 0.0;
        if (!read_float(value_obj, value)) return false;
        // A target that is not a number, or infinite, would turn weights into NaN while the
        // rake still reported convergence.
        if (!std::isfinite(value)) {
            raise_error_text(std::format("Target for category {} of column '{}' is {}, not a finite number",
                                         render_key(key), name, render_float(value)));
            return false;
        }
        // A negative target would count in its column's sum and push the other categories
        // past their own targets.
        if (value < 0.0) {
            raise_error_text(std::format("Target for category {} of column '{}' is {}, below 0", render_key(key), name,
                                         render_float(value)));
            return false;
        }
        out.insert_or_assign(std::move(key), value);
    }
    return true;
}

}  // namespace

bool convert_category_key(PyObject* key, CategoryKey& out) {
    std::int64_t integer = 0;
    if (try_index_key(key, integer)) {
        out = integer;
        return true;
    }
    PyErr_Clear();
    if (try_float_key(key, integer)) {
        out = integer;
        return true;
    }
    PyErr_Clear();
    if (PyUnicode_Check(key)) {
        std::string text;
        if (!read_text(key, text)) return false;
        out = std::move(text);
        return true;
    }
    return raise_not_instance(key, "str");
}

bool parse_targets(PyObject* targets, TargetSet& out, std::span<const CrossedColumn> crossed) {
    PyRef items = snapshot_items(targets);
    if (!items) return false;
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    out.reserve(static_cast<std::size_t>(n));
    // Every dict is checked once all are read: user code converting a later key may still
    // change a dict that was read before (the snapshots keep the inner dicts alive).
    std::vector<PyRef> inner_items(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        PyObject* name_obj = PyTuple_GET_ITEM(item, 0);
        PyObject* inner = PyTuple_GET_ITEM(item, 1);
        if (!PyUnicode_Check(name_obj)) return raise_not_instance(name_obj, "str");
        std::string name;
        if (!read_text(name_obj, name)) return false;
        if (!PyDict_Check(inner)) return raise_not_instance(inner, "dict");
        CategoryTargets column;
        const bool is_crossed = std::ranges::find(crossed, name, &CrossedColumn::name) != crossed.end();
        if (!parse_column(inner, name, is_crossed, column, inner_items[static_cast<std::size_t>(i)])) return false;
        out.insert_or_assign(std::move(name), std::move(column));
    }
    if (!check_unchanged(targets, items.get())) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* inner = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
        if (!check_unchanged(inner, inner_items[static_cast<std::size_t>(i)].get())) return false;
    }
    return true;
}

bool convert_crossed_columns(PyObject* obj, const char* param, std::vector<CrossedColumn>& out) {
    out.clear();
    if (obj == Py_None) return true;
    if (!PyDict_Check(obj)) {
        raise_not_instance(obj, "dict");
        return wrap_argument_error(param);
    }
    // The members' sequences may run user code as they are read, which may change the dict.
    PyRef items = snapshot_items(obj);
    if (!items) return false;
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        CrossedColumn& column = out.emplace_back();
        if (!convert_text(PyTuple_GET_ITEM(item, 0), param, column.name)) return false;
        if (!convert_text_list(PyTuple_GET_ITEM(item, 1), param, column.members)) return false;
    }
    return check_unchanged(obj, items.get());
}

}  // namespace tarvo::python

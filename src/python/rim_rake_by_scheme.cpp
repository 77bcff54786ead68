// The rim_rake_by_scheme entry: binds and converts its arguments, reads the schemes and
// group shares, then rakes every group to its own scheme.
#include "grouping/group_keys.h"
#include "roads/rake_config.h"
#include "roads/rake_request.h"
#include "python/bind_arguments.h"
#include "python/run_entry_point.h"
#include "python/convert_argument.h"
#include "python/entry_points.h"
#include "ingest/render_float.h"
#include "python/errors.h"
#include "python/grouped_results.h"
#include "python/import_table.h"
#include "python/parse_targets.h"
#include "python/py_ref.h"
#include "python/read_objects.h"
#include "python/run_unlocked.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <format>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::python {
namespace {

constexpr std::array<Parameter, 14> rim_rake_by_scheme_parameters{{
    {"data", true},
    {"group_column", true},
    {"schemes", true},
    {"default_scheme", false},
    {"weight_column", false},
    {"max_iterations", false},
    {"convergence_threshold", false},
    {"min_cap", false},
    {"max_cap", false},
    {"drop_nulls", false},
    {"group_totals", false},
    {"total", false},
    {"cap_correction", false},
    {"base_weight_column", false, true},
}};
constexpr Signature rim_rake_by_scheme_signature{"rim_rake_by_scheme()", rim_rake_by_scheme_parameters};

// A key of `schemes` or `group_totals` as the text its group's values are written with:
// a str as it is, an integer that fits 64 bits in decimal, else a float's shortest text;
// anything else fails with the interpreter's error of the float reading.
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

// Parses `schemes`, adding it and every dict it holds to `read`.
bool parse_schemes(PyObject* schemes, OrderedMap<std::string, TargetSet>& out, std::vector<ReadDict>& read) {
    // A snapshot of the items holds them alive while user code runs during the conversions.
    PyRef items = snapshot_items(schemes);
    if (!items) return false;
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        std::string key;
        if (!convert_key_text(PyTuple_GET_ITEM(item, 0), key)) return false;
        PyObject* value = PyTuple_GET_ITEM(item, 1);
        if (!PyDict_Check(value)) return raise_not_instance(value, "dict");
        TargetSet scheme;
        if (!parse_targets(value, scheme)) return false;
        if (!remember_scheme(value, read)) return false;
        out.insert_or_assign(std::move(key), std::move(scheme));
    }
    read.push_back(ReadDict{schemes, std::move(items)});
    return true;
}

// Parses `group_totals`, adding it to `read`. A share that is not finite, or below 0, is refused.
bool parse_group_totals(PyObject* group_totals, OrderedMap<std::string, double>& out, std::vector<ReadDict>& read) {
    PyRef items = snapshot_items(group_totals);
    if (!items) return false;
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        std::string key;
        if (!convert_key_text(PyTuple_GET_ITEM(item, 0), key)) return false;
        double value = 0.0;
        if (!read_float(PyTuple_GET_ITEM(item, 1), value)) return false;
        if (!std::isfinite(value)) {
            raise_error_text(std::format("Group total for '{}' is {}, not a finite number", key, render_float(value)));
            return false;
        }
        if (value < 0.0) {
            raise_error_text(std::format("Group total for '{}' is {}, below 0", key, render_float(value)));
            return false;
        }
        out.insert_or_assign(std::move(key), value);
    }
    read.push_back(ReadDict{group_totals, std::move(items)});
    return true;
}

// `None` and a missing argument both mean absent; anything else must be a dict.
bool convert_optional_dict(PyObject* obj, const char* param, PyObject*& out) {
    out = nullptr;
    if (obj == nullptr || obj == Py_None) return true;
    if (!check_dict(obj, param)) return false;
    out = obj;
    return true;
}

// The dicts are read only once the table has been read. The groups are raked on the
// pool's workers and this thread, without the interpreter lock: nothing there touches a
// Python object, and everything Python is read before and made after.
PyObject* rim_rake_by_scheme_impl(PyObject* data, const std::string& group_column, PyObject* schemes,
                                  PyObject* default_scheme, PyObject* group_totals, const std::string& weight_column,
                                  const RakeConfig& config) {
    ReadTable imported = import_table(data);
    std::shared_ptr<arrow::RecordBatch> table = std::move(imported.batch);
    if (!table) return nullptr;
    // Every dict is checked once all are read: converting a later key or value may run user
    // code that changes any dict read before, the default scheme's included.
    SchemeSet scheme_set;
    std::vector<ReadDict> read;
    if (default_scheme != nullptr) {
        scheme_set.default_scheme.emplace();
        if (!parse_targets(default_scheme, *scheme_set.default_scheme)) return nullptr;
        if (!remember_scheme(default_scheme, read)) return nullptr;
    }
    if (!parse_schemes(schemes, scheme_set.schemes, read)) return nullptr;
    if (group_totals != nullptr && !parse_group_totals(group_totals, scheme_set.group_totals, read)) return nullptr;
    for (const ReadDict& dict : read) {
        if (!check_unchanged(dict.dict, dict.items.get())) return nullptr;
    }

    RakeRequest request{RakeGrouping::by_scheme, {}, {}, {group_column}, std::move(scheme_set), config,
                        weight_column};
    std::optional<Expected<RakedTable>> raked = run_unlocked([&](StopRequest& stop) {
        request.config.engine.stop = &stop;
        ColumnValidation validation(*table, imported.validated_in_full);
        return rake_request(table, request, validation);
    });
    table.reset();
    if (!raked) return nullptr;
    if (!*raked) return raise_failure(raked->error());
    return make_grouped_results(**raked);
}

PyObject* rim_rake_by_scheme(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) noexcept {
    return run_entry_point<rim_rake_by_scheme_parameters.size()>(
        rim_rake_by_scheme_signature, args, nargs, kwnames, [&](const auto& slots) -> PyObject* {
        auto [data, group_column_obj, schemes, default_scheme_obj, weight_column_obj, max_iterations,
              convergence_threshold, min_cap, max_cap, drop_nulls, group_totals_obj, total, cap_correction,
              base_weight_column] = slots;

        std::string group_column;
        if (!convert_text(group_column_obj, "group_column", group_column)) return nullptr;
        if (!check_dict(schemes, "schemes")) return nullptr;
        PyObject* default_scheme = nullptr;
        if (!convert_optional_dict(default_scheme_obj, "default_scheme", default_scheme)) return nullptr;
        std::string weight_column = "weight";
        if (weight_column_obj && !convert_text(weight_column_obj, "weight_column", weight_column)) return nullptr;
        RakeConfig config;
        PyObject* group_totals = nullptr;
        if (!convert_rake_config(
                {max_iterations, convergence_threshold, min_cap, max_cap, drop_nulls, total, cap_correction,
                 base_weight_column},
                config,
                [&] { return convert_optional_dict(group_totals_obj, "group_totals", group_totals); })) {
            return nullptr;
        }

        return rim_rake_by_scheme_impl(data, group_column, schemes, default_scheme, group_totals, weight_column,
                                       config);
    });
}

}  // namespace

PyMethodDef rim_rake_by_scheme_def = {
    "rim_rake_by_scheme",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rim_rake_by_scheme)),
    METH_FASTCALL | METH_KEYWORDS,
    "rim_rake_by_scheme(data, group_column, schemes, default_scheme=None, weight_column=\"weight\", "
    "max_iterations=1000, convergence_threshold=0.01, min_cap=None, max_cap=None, drop_nulls=True, "
    "group_totals=None, total=None, cap_correction=True, *, base_weight_column=None)\n--\n\n",
};

}  // namespace tarvo::python

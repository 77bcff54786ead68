// Range checks of the caps, the bounds and the total.
#include "python/check_options.h"

#include "common/render_float.h"
#include "python/convert_argument.h"
#include "python/errors.h"
#include "python/py_ref.h"
#include "python/read_objects.h"

#include <array>
#include <cmath>
#include <format>
#include <string_view>
#include <utility>

namespace tarvo::python {

bool check_min_cap(const std::optional<double>& min_cap) {
    if (!min_cap || (std::isfinite(*min_cap) && *min_cap >= 0.0)) return true;
    raise_error_text(std::format("min_cap is {}, not a finite number of 0 or more", render_float(*min_cap)));
    return false;
}

bool check_max_cap(const std::optional<double>& max_cap) {
    if (!max_cap || (std::isfinite(*max_cap) && *max_cap > 0.0)) return true;
    raise_error_text(std::format("max_cap is {}, not a finite number above 0", render_float(*max_cap)));
    return false;
}

bool check_total(const std::optional<double>& total) {
    if (!total || !std::isinf(*total)) return true;
    raise_error_text(std::format("total is {}, not a finite number", render_float(*total)));
    return false;
}

bool convert_bounds(PyObject* obj, const char* param, RakeOptions& options) {
    options.bounds.reset();
    if (obj == Py_None) return true;
    if (!PyTuple_Check(obj) && !PyList_Check(obj)) {
        PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(obj)));
        if (!name) return false;
        PyErr_Format(PyExc_TypeError, "'%U' object is not a tuple or list", name.get());
        return wrap_argument_error(param);
    }
    // A list is read through a copy, so that a number's own conversion cannot change it.
    PyRef items = PyRef::steal(PySequence_Tuple(obj));
    if (!items) return false;
    const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
    if (count != 2) {
        raise_error_text(std::format("bounds has {} items, not 2 (low, high)", count));
        return false;
    }
    double low = 0.0;
    double high = 0.0;
    if (!read_float(PyTuple_GET_ITEM(items.get(), 0), low) || !read_float(PyTuple_GET_ITEM(items.get(), 1), high))
        return wrap_argument_error(param);
    // Written so that NaN fails it.
    if (!(std::isfinite(low) && std::isfinite(high) && low > 0.0 && low < 1.0 && high > 1.0)) {
        raise_error_text(std::format("bounds are ({}, {}), not finite numbers with 0 < low < 1 < high",
                                     render_float(low), render_float(high)));
        return false;
    }
    if (options.min_cap || options.max_cap) {
        raise_error_text(std::format("bounds cannot be given with {}", options.min_cap ? "min_cap" : "max_cap"));
        return false;
    }
    options.bounds = RakeBounds{low, high};
    return true;
}

bool check_grouped_scale(TargetScale scale) {
    if (scale != TargetScale::counts) return true;
    raise_error_text(
        "rim_rake_grouped does not take target_scale='counts', which would bring every group to the whole "
        "population: give each group its own counts, or shares and group_totals, with rim_rake_by_scheme");
    return false;
}

bool read_target_scale(const std::string& text, TargetScale& out) {
    static constexpr std::array<std::pair<std::string_view, TargetScale>, 4> scales{{
        {"auto", TargetScale::automatic},
        {"shares", TargetScale::shares},
        {"percent", TargetScale::percent},
        {"counts", TargetScale::counts},
    }};
    for (const auto& [name, scale] : scales) {
        if (text == name) {
            out = scale;
            return true;
        }
    }
    raise_error_text(std::format("target_scale is '{}', not 'auto', 'shares', 'percent' or 'counts'", text));
    return false;
}

}  // namespace tarvo::python

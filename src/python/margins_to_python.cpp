// Converting margins to a list of dicts.
#include "python/margins_to_python.h"

#include "python/errors.h"
#include "python/py_ref.h"
#include "roads/measure_margins.h"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvo::python {
namespace {

constexpr std::array<const char*, 9> margin_keys{
    "column", "category", "target", "start_share", "start_count", "weighted_count", "weighted_share", "rows", "status"};

std::string_view status_text(MarginStatus status) {
    switch (status) {
        case MarginStatus::target_below_smallest: return "target below 1e-10";
        case MarginStatus::no_rows: return "no rows";
        case MarginStatus::raked: return "raked";
        case MarginStatus::no_target: return "no target";
        case MarginStatus::no_category: return "no category";
    }
    throw std::logic_error("a margin status without a text");
}

PyRef text_object(std::string_view text) {
    // Category texts come from the data, which need not be valid UTF-8.
    return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// A crossed column's key is a tuple of its members' keys.
PyRef key_object(const CategoryKey& key) {
    if (const auto* integer = std::get_if<std::int64_t>(&key)) return PyRef::steal(PyLong_FromLongLong(*integer));
    if (const auto* text = std::get_if<std::string>(&key)) return text_object(*text);
    const KeyTuple& elements = std::get<KeyTuple>(key);
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(elements.size())));
    if (!tuple) return {};
    for (std::size_t k = 0; k < elements.size(); ++k) {
        PyRef element = std::visit([](const auto& held) { return key_object(CategoryKey(held)); }, elements[k]);
        if (!element) return {};
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(k), element.release());
    }
    return tuple;
}

// The category of a margin: its target's key, a left-out category's key, or None for the
// rows of no category.
PyRef category_object(const Margins& margins, const Margin& margin) {
    switch (margin.status) {
        case MarginStatus::no_target: return key_object(margins.left_out[margin.label]);
        case MarginStatus::no_category: return PyRef::borrow(Py_None);
        default: return key_object(margins.columns->keys[margin.column][margin.label]);
    }
}

// The target share of a margin, or None for a category the targets leave out.
PyRef target_object(const Margins& margins, const Margin& margin) {
    if (margin.status == MarginStatus::no_target || margin.status == MarginStatus::no_category)
        return PyRef::borrow(Py_None);
    return PyRef::steal(PyFloat_FromDouble(margins.columns->shares[margin.column][margin.label]));
}

}  // namespace

PyRef margins_to_list(const Margins& margins) noexcept {
    try {
        std::array<PyRef, margin_keys.size()> keys;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            keys[k] = PyRef::steal(PyUnicode_InternFromString(margin_keys[k]));
            if (!keys[k]) return {};
        }
        const std::vector<Margin> entries = every_margin(margins);
        PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
        if (!list) return {};
        // The texts of the columns and statuses, each made once.
        std::vector<PyRef> names;
        if (margins.columns) {
            for (const std::string& name : margins.columns->names) {
                names.push_back(text_object(name));
                if (!names.back()) return {};
            }
        }
        std::array<PyRef, 5> statuses;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Margin& margin = entries[i];
            PyRef& status = statuses[static_cast<std::size_t>(margin.status)];
            if (!status) {
                status = text_object(status_text(margin.status));
                if (!status) return {};
            }
            PyRef category = category_object(margins, margin);
            if (!category) return {};
            PyRef target = target_object(margins, margin);
            if (!target) return {};
            PyRef start_share = PyRef::steal(PyFloat_FromDouble(margin.start_share));
            if (!start_share) return {};
            PyRef start_count = PyRef::steal(PyFloat_FromDouble(margin.start_count));
            if (!start_count) return {};
            PyRef weighted_count = PyRef::steal(PyFloat_FromDouble(margin.weighted_count));
            if (!weighted_count) return {};
            PyRef weighted_share = PyRef::steal(PyFloat_FromDouble(margin.weighted_share));
            if (!weighted_share) return {};
            PyRef rows = PyRef::steal(PyLong_FromUnsignedLongLong(margin.rows));
            if (!rows) return {};
            const std::array<PyObject*, margin_keys.size()> values{
                names[margin.column].get(), category.get(),       target.get(), start_share.get(), start_count.get(),
                weighted_count.get(),       weighted_share.get(), rows.get(),   status.get()};
            PyRef dict = PyRef::steal(PyDict_New());
            if (!dict) return {};
            for (std::size_t k = 0; k < keys.size(); ++k) {
                if (PyDict_SetItem(dict.get(), keys[k].get(), values[k]) < 0) return {};
            }
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict.release());
        }
        return list;
    } catch (...) {
        raise_internal_error();
        return {};
    }
}

}  // namespace tarvo::python

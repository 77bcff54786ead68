// Binding of vectorcall arguments to a fixed parameter list, with the interpreter's wording.
#include "python/bind_arguments.h"

#include "python/py_ref.h"

#include <string>
#include <string_view>
#include <vector>

namespace tarvo::python {
namespace {

Py_ssize_t count_required(std::span<const Parameter> parameters) noexcept {
    Py_ssize_t n = 0;
    for (const Parameter& p : parameters) n += p.required() ? 1 : 0;
    return n;
}

// Position of the parameter called `name`, or -1.
Py_ssize_t find_parameter(std::span<const Parameter> parameters, PyObject* name) noexcept {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (!text) {
        // A name that is not valid UTF-8 (a lone surrogate) matches nothing.
        PyErr_Clear();
        return -1;
    }
    const std::string_view wanted(text, static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (wanted == parameters[i].name) return static_cast<Py_ssize_t>(i);
    }
    return -1;
}

// The parameters that may be given by position: all but the keyword-only ones at the end.
Py_ssize_t count_positional(std::span<const Parameter> parameters) noexcept {
    Py_ssize_t n = 0;
    for (const Parameter& p : parameters) n += p.keyword_only ? 0 : 1;
    return n;
}

// As the interpreter words it, which also counts the keyword-only parameters that were given:
// "... but 12 positional arguments (and 1 keyword-only argument) were given".
void raise_too_many_positional(const Signature& signature, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    const Py_ssize_t total = count_positional(signature.parameters);
    const Py_ssize_t required = count_required(signature.parameters);
    Py_ssize_t keyword_only_given = 0;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        const Py_ssize_t index = find_parameter(signature.parameters, PyTuple_GET_ITEM(kwnames, k));
        if (index >= 0 && signature.parameters[static_cast<std::size_t>(index)].keyword_only) ++keyword_only_given;
    }
    const char* verb = nargs == 1 && keyword_only_given == 0 ? "was" : "were";
    PyRef given = PyRef::steal(keyword_only_given == 0
                                   ? PyUnicode_FromFormat("%zd", nargs)
                                   : PyUnicode_FromFormat("%zd positional argument%s (and %zd keyword-only argument%s)",
                                                          nargs, nargs != 1 ? "s" : "", keyword_only_given,
                                                          keyword_only_given != 1 ? "s" : ""));
    if (!given) return;
    if (required < total) {
        PyErr_Format(PyExc_TypeError, "%s() takes from %zd to %zd positional arguments but %U %s given", signature.name,
                     required, total, given.get(), verb);
    } else {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %U %s given", signature.name, total,
                     given.get(), verb);
    }
}

// The names as the interpreter joins them: 'a' / 'a' and 'b' / 'a', 'b', and 'c'.
std::string join_missing(std::span<const char* const> names) {
    std::string out;
    const std::size_t n = names.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) {
            if (n > 2) out += ',';
            out += i + 1 == n ? " and " : " ";
        }
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

void raise_missing(const Signature& signature, std::span<PyObject*> slots) {
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
        if (signature.parameters[i].required() && !slots[i]) missing.push_back(signature.parameters[i].name);
    }
    const std::string names = join_missing(missing);
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional %s: %s", signature.name,
                 static_cast<Py_ssize_t>(missing.size()), missing.size() == 1 ? "argument" : "arguments",
                 names.c_str());
}

}  // namespace

bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> slots) {
    if (nargs > count_positional(signature.parameters)) {
        raise_too_many_positional(signature, nargs, kwnames);
        return false;
    }
    for (auto& slot : slots) slot = nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<std::size_t>(i)] = args[i];

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        const Py_ssize_t index = find_parameter(signature.parameters, name);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", signature.name, name);
            return false;
        }
        PyObject*& slot = slots[static_cast<std::size_t>(index)];
        if (slot) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", signature.name, name);
            return false;
        }
        slot = args[nargs + k];
    }

    for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
        if (signature.parameters[i].required() && !slots[i]) {
            // Only allocation can throw here; the entry point raises that as MemoryError.
            raise_missing(signature, slots);
            return false;
        }
    }
    return true;
}

}  // namespace tarvo::python

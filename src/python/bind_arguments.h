// Binding of vectorcall arguments to a fixed parameter list, with the interpreter's wording.
#pragma once

#include <Python.h>

#include <span>

namespace tarvo::python {

// A parameter without a default is required. Keyword-only parameters come last and have
// defaults (text_signature.h refuses any other list when it writes the docstring).
struct Parameter {
    const char* name;
    // The default as the text signature writes it (a Python expression); null when required.
    const char* default_text = nullptr;
    bool keyword_only = false;

    constexpr bool required() const noexcept { return default_text == nullptr; }
};

// A function's parameter list. `name` is how messages name it, followed by "()": "rim_rake",
// or for a method its type's name and its own, "_ArrowData.__arrow_c_stream__".
struct Signature {
    const char* name;
    std::span<const Parameter> parameters;
};

// Fills `slots` (one per parameter, borrowed references, null when not given) from the
// positional arguments and keyword names of a METH_FASTCALL | METH_KEYWORDS call.
// Returns false with a TypeError set on a binding failure. Building a message may throw
// std::bad_alloc, which the entry point's catch-all turns into MemoryError.
bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> slots);

}  // namespace tarvo::python

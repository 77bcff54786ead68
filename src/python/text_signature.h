// A function's docstring in text-signature form, written at compile time from its parameter list.
#pragma once

#include "python/bind_arguments.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo::python {

// "name(a, b=1, *, c=None)\n--\n\n": the signature line that __text_signature__ and
// inspect.signature read, and nothing after it. A method (a name qualified by its type's) is
// named without its type and takes "$self" first. A list the binder cannot bind (a required
// parameter after one with a default, a required keyword-only one, a positional one after a
// keyword-only one) is no constant expression, so its docstring does not compile.
constexpr std::string write_text_signature(const Signature& signature) {
    const std::string_view qualified = signature.name;
    const std::size_t dot = qualified.rfind('.');
    const bool method = dot != std::string_view::npos;
    std::string text(method ? qualified.substr(dot + 1) : qualified);
    text += method ? "($self" : "(";
    bool first = !method;
    bool after_default = false;
    bool keyword_only = false;
    for (const Parameter& parameter : signature.parameters) {
        if (parameter.required() && after_default) throw "a required parameter after one with a default";
        if (parameter.required() && parameter.keyword_only) throw "a required keyword-only parameter";
        if (!parameter.keyword_only && keyword_only) throw "a positional parameter after a keyword-only one";
        if (!first) text += ", ";
        first = false;
        if (parameter.keyword_only && !keyword_only) text += "*, ";
        keyword_only = parameter.keyword_only;
        text += parameter.name;
        if (!parameter.required()) {
            text += '=';
            text += parameter.default_text;
            after_default = true;
        }
    }
    text += ")\n--\n\n";
    return text;
}

// The docstring of `signature`, null-terminated, for a PyMethodDef's ml_doc.
template <const Signature& signature>
inline constexpr auto text_signature_doc = [] {
    constexpr std::size_t size = write_text_signature(signature).size();
    std::array<char, size + 1> doc{};
    const std::string text = write_text_signature(signature);
    std::ranges::copy(text, doc.begin());
    return doc;
}();

}  // namespace tarvo::python

// The Python boundary's error helpers.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarvo::python {

// Raises an error text of the engine or the adapter as ValueError. Returns null.
std::nullptr_t raise_error_text(std::string_view text) noexcept;

// Called inside a catch block: turns the exception in flight into the module's
// BaseException-derived internal error (a broken invariant), or into MemoryError when an
// allocation failed. Returns null.
std::nullptr_t raise_internal_error() noexcept;

// Raises the internal error with `message`, for a broken invariant found without a C++
// exception. Returns null.
std::nullptr_t raise_internal_error(std::string_view message) noexcept;

}  // namespace tarvo::python

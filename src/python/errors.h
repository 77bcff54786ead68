// The Python boundary's error helpers, and its one error channel: a function of this layer
// that fails leaves a Python exception set and says so by what it returns, false when it fills
// an out-parameter, a null reference when it makes an object. A failure that a layer below
// gives back (an Expected) is raised where it arrives, by raise_failure.
#pragma once

#include "common/expected.h"

#include <cstddef>
#include <string_view>

namespace tarvo::python {

// Raises an error text of the engine or the adapter as ValueError. Returns null.
std::nullptr_t raise_error_text(std::string_view text) noexcept;

// Raises `failure` by its kind: a message as ValueError, memory that ran short as
// MemoryError; a stop (whose cause, a signal handler's exception, is raised by the caller)
// is a broken invariant here. Returns null.
std::nullptr_t raise_failure(const Failure& failure) noexcept;

// Called inside a catch block: turns the exception in flight into the module's
// BaseException-derived internal error (a broken invariant), or into MemoryError when an
// allocation failed. Returns null.
std::nullptr_t raise_internal_error() noexcept;

// Raises the internal error with `message`, for a broken invariant found without a C++
// exception. Returns null.
std::nullptr_t raise_internal_error(std::string_view message) noexcept;

}  // namespace tarvo::python

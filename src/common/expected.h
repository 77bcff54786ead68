// The value-or-error type of every operation that gives a result or a message text.
#pragma once

#include <expected>
#include <string>

namespace tarvo {

template <class T>
using Expected = std::expected<T, std::string>;

using Error = std::unexpected<std::string>;

}  // namespace tarvo

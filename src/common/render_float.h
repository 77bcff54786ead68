// A 64-bit float written as Python's repr() writes it, for error texts that quote a value.
#pragma once

#include <string>

namespace tarvo {

// The shortest decimal that reads back as `v`, laid out as repr(float) does: positional
// with at least one digit after the point (0.0, -2.0, 0.0001, 1234567890123456.0), in
// exponent form when the exponent is below -4 or above 15 (1e-05, 1.5e+16, 5e-324), and
// nan, inf, -inf.
std::string render_float(double v);

// The fewest significant digits that read back as a finite `v` (its sign apart), the first
// standing at 10^exponent.
struct ShortestDigits {
    bool negative = false;
    std::string digits;
    int exponent = 0;
};
ShortestDigits shortest_digits(double v);

// The digits in positional notation, never in exponent form ("0.000123", "1500", "12.5");
// with `point_for_whole` a whole number gets ".0" ("1500.0").
std::string positional_text(const ShortestDigits& number, bool point_for_whole);

}  // namespace tarvo

// A 64-bit float written as Python's repr() writes it.
#include "common/render_float.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <format>
#include <string_view>

namespace tarvo {

ShortestDigits shortest_digits(double v) {
    // The scientific form without a precision holds the fewest significant digits that read
    // back as `v`, as Python's repr picks them. Fixed notation would write a large value's
    // exact binary expansion instead (1e23 as 99999999999999991611392).
    char buffer[32];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
    std::string_view text(buffer, written.ptr);
    ShortestDigits number;
    if (text.front() == '-') {
        number.negative = true;
        text.remove_prefix(1);
    }
    const std::size_t e = text.find('e');
    for (const char c : text.substr(0, e)) {
        if (c != '.') number.digits += c;
    }
    number.exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    return number;
}

std::string positional_text(const ShortestDigits& number, bool point_for_whole) {
    const std::string& digits = number.digits;
    std::string out = number.negative ? "-" : "";
    // Digits before the decimal point: exponent + 1 (none below 1).
    const int point = number.exponent + 1;
    const auto count = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= count) {
        out += digits;
        out.append(static_cast<std::size_t>(point - count), '0');
        if (point_for_whole) out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

std::string render_float(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    const ShortestDigits number = shortest_digits(v);
    const int exponent = number.exponent;
    if (exponent < -4 || exponent > 15) {
        std::string out = number.negative ? "-" : "";
        out += number.digits.front();
        if (number.digits.size() > 1) {
            out += '.';
            out.append(number.digits, 1);
        }
        out += std::format("e{}{:02}", exponent < 0 ? '-' : '+', std::abs(exponent));
        return out;
    }
    return positional_text(number, true);
}

}  // namespace tarvo

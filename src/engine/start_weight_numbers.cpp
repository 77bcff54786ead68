// Numbering the distinct start weights of a rake by their bits.
#include "engine/start_weight_numbers.h"

#include "common/hash_map.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

namespace tarvo {

namespace {

// Numbers rows from `first` on into `out` until a new value would pass `most` numbers; gives
// the row it stopped at (the count of rows when all are numbered).
template <class Number>
std::size_t number_rows(std::span<const double> weights, std::size_t first, std::size_t most,
                        HashMap<std::uint64_t, std::uint32_t>& number_of, std::vector<double>& values,
                        Number* out) {
    // Runs of one weight (a table of equal design weights, or sorted by them) skip the look-up.
    std::uint64_t last_bits = 0;
    Number last = 0;
    bool any = false;
    for (std::size_t i = first; i < weights.size(); ++i) {
        const auto bits = std::bit_cast<std::uint64_t>(weights[i]);
        if (!(any && bits == last_bits)) {
            const auto [it, added] = number_of.try_emplace(bits, static_cast<std::uint32_t>(values.size()));
            if (added) {
                if (values.size() == most) {
                    number_of.erase(it);
                    return i;
                }
                values.push_back(weights[i]);
            }
            last_bits = bits;
            last = static_cast<Number>(it->second);
            any = true;
        }
        out[i] = last;
    }
    return weights.size();
}

}  // namespace

CategoryCodes StartWeightNumbers::codes() const {
    const auto none = static_cast<std::uint32_t>(values.size());
    return std::visit(
        [&](const auto& numbers) {
            return CategoryCodes{std::span(std::as_const(numbers)), none, true};
        },
        of_row);
}

std::optional<StartWeightNumbers> number_start_weights(std::span<const double> weights, std::size_t most) {
    // Bytes hold numbers below 255 (255 itself is `none`), 16-bit words those below 65535.
    constexpr std::size_t byte_numbers = std::numeric_limits<std::uint8_t>::max();
    constexpr std::size_t word_numbers = std::numeric_limits<std::uint16_t>::max();
    most = std::min(most, word_numbers);
    StartWeightNumbers numbers;
    HashMap<std::uint64_t, std::uint32_t> number_of;
    std::vector<std::uint8_t> bytes(weights.size());
    const std::size_t stopped =
        number_rows(weights, 0, std::min(most, byte_numbers), number_of, numbers.values, bytes.data());
    if (stopped == weights.size()) {
        numbers.of_row = std::move(bytes);
        return numbers;
    }
    if (most <= byte_numbers) return std::nullopt;
    // Too many for bytes: the rows so far are widened and the rest numbered in words.
    std::vector<std::uint16_t> words(weights.size());
    std::copy_n(bytes.begin(), stopped, words.begin());
    bytes = {};
    if (number_rows(weights, stopped, most, number_of, numbers.values, words.data()) != weights.size())
        return std::nullopt;
    numbers.of_row = std::move(words);
    return numbers;
}

}  // namespace tarvo

// Numbering the distinct start weights of a rake by their bits.
#include "engine/start_weight_numbers.h"

#include "common/hash_map.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

namespace tarvo {

namespace {

constexpr std::uint32_t kUnseen = std::numeric_limits<std::uint32_t>::max();

// An open-addressing table from a weight's bits to its number, at most half full, hashed with
// the thread's seed (so that no chosen set of weights makes its probes long).
class NumberOfBits {
public:
    NumberOfBits() { resize(64); }

    // The number of `bits`, having given it `next` if it had none.
    std::uint32_t find_or_add(std::uint64_t bits, std::uint32_t next) {
        std::size_t slot = slot_of(bits);
        while (numbers_[slot] != kUnseen) {
            if (bits_[slot] == bits) return numbers_[slot];
            slot = (slot + 1) & mask_;
        }
        bits_[slot] = bits;
        numbers_[slot] = next;
        if (2 * (static_cast<std::size_t>(next) + 1) > numbers_.size()) grow();
        return next;
    }

private:
    std::size_t slot_of(std::uint64_t bits) const {
        return static_cast<std::size_t>(detail::mix(bits ^ seed_, 0x9e3779b97f4a7c15ULL)) & mask_;
    }
    void resize(std::size_t slots) {
        bits_.assign(slots, 0);
        numbers_.assign(slots, kUnseen);
        mask_ = slots - 1;
    }
    void grow() {
        std::vector<std::uint64_t> bits = std::move(bits_);
        std::vector<std::uint32_t> numbers = std::move(numbers_);
        resize(2 * numbers.size());
        for (std::size_t s = 0; s < numbers.size(); ++s) {
            if (numbers[s] == kUnseen) continue;
            std::size_t slot = slot_of(bits[s]);
            while (numbers_[slot] != kUnseen) slot = (slot + 1) & mask_;
            bits_[slot] = bits[s];
            numbers_[slot] = numbers[s];
        }
    }

    std::uint64_t seed_ = thread_hash_seed();
    std::vector<std::uint64_t> bits_;
    std::vector<std::uint32_t> numbers_;
    std::size_t mask_ = 0;
};

// Numbers rows from `first` on into `out` until a new value would pass `most` numbers; gives
// the row it stopped at (the count of rows when all are numbered).
template <class Number>
std::size_t number_rows(std::span<const double> weights, std::size_t first, std::size_t most, NumberOfBits& number_of,
                        std::vector<double>& values, Number* out) {
    for (std::size_t i = first; i < weights.size(); ++i) {
        const auto next = static_cast<std::uint32_t>(values.size());
        const std::uint32_t number = number_of.find_or_add(std::bit_cast<std::uint64_t>(weights[i]), next);
        // A new value (or the one a stop left in the table without a value).
        if (number == next) [[unlikely]] {
            if (values.size() == most) return i;
            values.push_back(weights[i]);
        }
        out[i] = static_cast<Number>(number);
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
    NumberOfBits number_of;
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

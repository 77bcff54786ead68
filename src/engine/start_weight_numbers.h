// The distinct start weights of a rake from design weights, numbered. Rows of one combination
// of categories and one start weight (the same bits) take the very same steps throughout a
// rake, so the engine can keep one weight for all of them, as it does from unit weights.
#pragma once

#include "engine/rake_weights.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace tarvo {

// Each row's start weight number, dense from 0 by first appearance, and each number's start
// weight. Two weights share a number exactly when their bits are equal (so 0.0 and -0.0, or
// NaNs of different bits, are told apart).
struct StartWeightNumbers {
    std::variant<std::vector<std::uint8_t>, std::vector<std::uint16_t>> of_row;
    std::vector<double> values;

    // The rows' numbers as one more column of categories: `none` is the count of numbers,
    // which no row carries, and every number below it is used.
    CategoryCodes codes() const;
};

// Numbers `weights` when they hold at most `most` distinct values (and at most 65535);
// otherwise gives nothing, having stopped at the first value past the limit.
std::optional<StartWeightNumbers> number_start_weights(std::span<const double> weights, std::size_t most);

}  // namespace tarvo

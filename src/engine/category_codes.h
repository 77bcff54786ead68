// The rows of the target columns as the engine reads them: one category number per row.
#pragma once

#include "common/hash_map.h"

#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace tarvo {

// One column's rows as the engine reads them (a borrowed view): each row's category number,
// dense from 0 below `category_count`, or `no_category()` for a row of no category (a missing
// value, or a value no target names), in the narrowest unsigned width that holds it. Every
// number is at most `no_category()`.
struct CategoryCodes {
    std::variant<std::span<const std::uint8_t>, std::span<const std::uint16_t>, std::span<const std::uint32_t>> rows;
    std::uint32_t category_count = 0;
    // Set when every number below `category_count` is known to be carried by some row (as a column
    // coded over all its rows is), so that the engine need not look.
    bool every_number_used = false;

    // The number of a row of no category.
    std::uint32_t no_category() const noexcept { return category_count; }

    std::size_t size() const noexcept {
        return std::visit([](const auto& numbers) { return numbers.size(); }, rows);
    }
};

// Target column name -> its rows (all columns of one length).
using ColumnCodes = HashMap<std::string, CategoryCodes>;

}  // namespace tarvo

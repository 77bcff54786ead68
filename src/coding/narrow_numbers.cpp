// Row category numbers in the narrowest unsigned width that holds them.
#include "coding/narrow_numbers.h"

#include <algorithm>

namespace tarvo {

NarrowNumbers narrow_numbers_for(std::uint32_t category_count, std::size_t rows) {
    if (category_count <= std::numeric_limits<std::uint8_t>::max()) return std::vector<std::uint8_t>(rows);
    if (category_count <= std::numeric_limits<std::uint16_t>::max()) return std::vector<std::uint16_t>(rows);
    return std::vector<std::uint32_t>(rows);
}

std::variant<std::span<const std::uint8_t>, std::span<const std::uint16_t>, std::span<const std::uint32_t>>
view_numbers(const NarrowNumbers& numbers) {
    return std::visit(
        [](const auto& held) -> std::variant<std::span<const std::uint8_t>, std::span<const std::uint16_t>,
                                             std::span<const std::uint32_t>> { return std::span(held); },
        numbers);
}

void mark_no_category(NarrowNumbers& numbers, std::uint32_t category_count) {
    std::visit(
        [category_count](auto& held) {
            using T = typename std::decay_t<decltype(held)>::value_type;
            constexpr T top = std::numeric_limits<T>::max();
            if (category_count == top) return;
            std::ranges::replace(held, top, static_cast<T>(category_count));
        },
        numbers);
}

}  // namespace tarvo

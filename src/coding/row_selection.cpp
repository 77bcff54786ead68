// The rows of a table a rake reads, and what is done through them.
#include "coding/row_selection.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

namespace tarvo {

namespace {

// Whether every position of a table of `rows` rows fits in 32 bits.
bool positions_fit_32_bits(std::size_t rows) {
    return rows <= std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1;
}

template <class T>
std::vector<T> flagged_positions(std::span<const std::uint8_t> flags, std::size_t count) {
    std::vector<T> positions;
    positions.reserve(count);
    for (std::size_t i = 0; i < flags.size(); ++i)
        if (flags[i]) positions.push_back(static_cast<T>(i));
    return positions;
}

}  // namespace

RowSelection RowSelection::every_row(std::size_t rows) noexcept {
    RowSelection selection;
    selection.table_rows_ = rows;
    selection.positions_ = EveryRow{rows};
    return selection;
}

RowSelection RowSelection::of_flags(std::span<const std::uint8_t> flags) {
    const auto count =
        static_cast<std::size_t>(std::ranges::count_if(flags, [](std::uint8_t flag) { return flag != 0; }));
    RowSelection selection = every_row(flags.size());
    if (count == flags.size()) return selection;
    if (positions_fit_32_bits(flags.size())) {
        selection.positions_ = flagged_positions<std::uint32_t>(flags, count);
    } else {
        selection.positions_ = flagged_positions<std::uint64_t>(flags, count);
    }
    return selection;
}

RowSelection RowSelection::of_positions(std::size_t rows, std::span<const std::uint64_t> positions) {
    RowSelection selection = every_row(rows);
    if (positions_fit_32_bits(rows)) {
        selection.positions_ = std::vector<std::uint32_t>(positions.begin(), positions.end());
    } else {
        selection.positions_ = std::vector<std::uint64_t>(positions.begin(), positions.end());
    }
    return selection;
}

std::vector<RowSelection> RowSelection::of_groups(std::span<const std::size_t> group_of_row, std::size_t groups) {
    const std::size_t rows = group_of_row.size();
    std::vector<std::size_t> counts(groups, 0);
    for (const std::size_t g : group_of_row) ++counts[g];
    std::vector<RowSelection> selections(groups, every_row(rows));
    // The rows of group g pushed onto list g in ascending order; a group of every row keeps none.
    auto list_positions = [&]<class T>(std::type_identity<T>) {
        std::vector<std::vector<T>*> lists(groups, nullptr);
        for (std::size_t g = 0; g < groups; ++g) {
            if (counts[g] == rows) continue;
            lists[g] = &selections[g].positions_.template emplace<std::vector<T>>();
            lists[g]->reserve(counts[g]);
        }
        for (std::size_t row = 0; row < rows; ++row) {
            std::vector<T>* list = lists[group_of_row[row]];
            if (list != nullptr) list->push_back(static_cast<T>(row));
        }
    };
    if (positions_fit_32_bits(rows)) {
        list_positions(std::type_identity<std::uint32_t>{});
    } else {
        list_positions(std::type_identity<std::uint64_t>{});
    }
    return selections;
}

std::size_t RowSelection::size() const noexcept {
    return visit([](const auto& positions) { return positions.size(); });
}

ColumnCodes gather_codes(const CodedTable& coded, const RowSelection& rows, std::vector<NarrowNumbers>& held) {
    if (rows.selects_every_row()) return coded.codes();
    ColumnCodes codes;
    held.reserve(held.size() + coded.columns().size());
    for (const auto& [name, column] : coded.columns()) {
        const NarrowNumbers& picked = held.emplace_back(rows.visit([&](const auto& positions) {
            return std::visit(
                [&](const auto& numbers) -> NarrowNumbers {
                    using T = typename std::decay_t<decltype(numbers)>::value_type;
                    std::vector<T> out(positions.size());
                    for (std::size_t k = 0; k < positions.size(); ++k) out[k] = numbers[positions[k]];
                    return out;
                },
                column.numbers);
        }));
        // Not every category need keep a row, so the engine looks for itself.
        codes.emplace(name, CategoryCodes{view_numbers(picked), column.category_count});
    }
    return codes;
}

std::span<const double> gather_values(std::span<const double> values, const RowSelection& rows,
                                      std::vector<double>& held) {
    if (values.empty() || rows.selects_every_row()) return values;
    rows.visit([&](const auto& positions) {
        held.resize(positions.size());
        for (std::size_t k = 0; k < positions.size(); ++k) held[k] = values[positions[k]];
    });
    return held;
}

std::vector<double> start_weights(std::size_t rows, std::span<const double> design) {
    if (design.empty()) return std::vector<double>(rows, 1.0);
    return std::vector<double>(design.begin(), design.end());
}

std::vector<double> spread_weights(const RowSelection& rows, std::vector<double> raked,
                                   std::span<const double> design) {
    if (rows.selects_every_row()) return raked;
    std::vector<double> weights = start_weights(rows.table_rows(), design);
    rows.visit([&](const auto& positions) {
        for (std::size_t k = 0; k < positions.size(); ++k) weights[positions[k]] = raked[k];
    });
    return weights;
}

double scale_to_total(std::span<double> weights, const RowSelection& rows, std::optional<double> total) {
    // A NaN total fails the comparison and leaves the weights alone, as 0 and negatives do.
    if (!total || !(*total > 0.0)) return 1.0;
    return rows.visit([&](const auto& positions) {
        double sum = 0.0;
        for (std::size_t k = 0; k < positions.size(); ++k) sum += weights[positions[k]];
        if (!(sum > 0.0)) return 1.0;
        const double factor = *total / sum;
        for (std::size_t k = 0; k < positions.size(); ++k) weights[positions[k]] *= factor;
        return factor;
    });
}

}  // namespace tarvo

// RowSet and what is done through it.
#include "coding/row_set.h"

#include "common/render_float.h"

#include <cmath>
#include <format>
#include <limits>
#include <utility>

namespace tarvo {

namespace {

// Whether every position of a table of `rows` rows fits in 32 bits.
bool positions_fit_32_bits(std::size_t rows) noexcept {
    return rows <= std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1;
}

}  // namespace

RowSet RowSet::run(std::size_t first, std::size_t count) noexcept {
    RowSet set;
    set.positions_ = RowRun{first, count};
    return set;
}

RowSet RowSet::of_positions(std::size_t table_rows, std::span<const std::uint64_t> positions) {
    RowListWriter writer(table_rows, positions.size());
    for (const std::uint64_t row : positions) writer.add(row);
    return std::move(writer).finish();
}

std::vector<RowSet> RowSet::of_groups(std::span<const std::size_t> group_of_row, std::size_t groups,
                                      std::size_t table_rows) {
    std::vector<RowSet> sets(groups);
    if (group_of_row.empty()) {
        if (groups > 0) sets[0] = every_row(table_rows);
        return sets;
    }
    std::vector<std::size_t> counts(groups, 0);
    for (const std::size_t g : group_of_row) ++counts[g];
    // The rows of group g pushed onto list g in ascending order; a group of every row keeps none.
    auto list_rows = [&]<class T>(std::type_identity<T>) {
        std::vector<std::vector<T>*> lists(groups, nullptr);
        for (std::size_t g = 0; g < groups; ++g) {
            if (counts[g] == table_rows) {
                sets[g] = every_row(table_rows);
                continue;
            }
            lists[g] = &sets[g].positions_.template emplace<std::vector<T>>();
            lists[g]->reserve(counts[g]);
        }
        for (std::size_t row = 0; row < table_rows; ++row) {
            std::vector<T>* list = lists[group_of_row[row]];
            if (list != nullptr) list->push_back(static_cast<T>(row));
        }
    };
    if (positions_fit_32_bits(table_rows)) {
        list_rows(std::type_identity<std::uint32_t>{});
    } else {
        list_rows(std::type_identity<std::uint64_t>{});
    }
    return sets;
}

std::size_t RowSet::size() const noexcept {
    return visit([](const auto& positions) { return positions.size(); });
}

bool RowSet::is_every_row(std::size_t table_rows) const noexcept {
    const RowRun* run = std::get_if<RowRun>(&positions_);
    return run != nullptr && run->first == 0 && run->count == table_rows;
}

RowListWriter::RowListWriter(std::size_t table_rows, std::size_t capacity) {
    if (positions_fit_32_bits(table_rows)) {
        narrow_ = &set_.positions_.emplace<std::vector<std::uint32_t>>();
        narrow_->reserve(capacity);
    } else {
        wide_ = &set_.positions_.emplace<std::vector<std::uint64_t>>();
        wide_->reserve(capacity);
    }
}

std::span<const double> gather_values(std::span<const double> values, const RowSet& rows, std::vector<double>& held) {
    if (values.empty() || rows.is_every_row(values.size())) return values;
    rows.visit([&](const auto& positions) {
        held.resize(positions.size());
        for (std::size_t k = 0; k < positions.size(); ++k) held[k] = values[positions[k]];
    });
    return held;
}

void fill_start_weights(std::span<double> weights, std::span<const double> design) {
    if (design.empty()) {
        std::ranges::fill(weights, 1.0);
        return;
    }
    std::ranges::copy(design, weights.begin());
}

Expected<double> scale_to_total(std::span<double> weights, const RowSet& rows, std::optional<double> total) {
    // A NaN total fails the comparison and leaves the weights alone, as 0 and negatives do.
    if (!total || !(*total > 0.0)) return 1.0;
    return rows.visit([&](const auto& positions) -> Expected<double> {
        double sum = 0.0;
        for (std::size_t k = 0; k < positions.size(); ++k) sum += weights[positions[k]];
        if (!std::isfinite(sum)) {
            return Error(std::format("Weights sum to {}, not a finite number, and cannot be scaled to total {}",
                                     render_float(sum), render_float(*total)));
        }
        if (!(sum > 0.0)) return 1.0;
        const double factor = *total / sum;
        if (!std::isfinite(factor)) {
            return Error(std::format("Weights sum to {}, too little to be scaled to total {}", render_float(sum),
                                     render_float(*total)));
        }
        for (std::size_t k = 0; k < positions.size(); ++k) weights[positions[k]] *= factor;
        return factor;
    });
}

}  // namespace tarvo

// The rows of a table a rake reads, and what is done through them: gathering the selected rows'
// numbers and design weights, spreading the raked weights back over the table, scaling to a total.
#pragma once

#include "coding/coded_table.h"
#include "coding/narrow_numbers.h"
#include "engine/rake_weights.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

namespace tarvo {

// Every row of a table as a list of positions that is never made: position k is row k.
struct EveryRow {
    std::size_t rows = 0;

    std::size_t size() const noexcept { return rows; }
    std::size_t operator[](std::size_t k) const noexcept { return k; }
};

// Every row of a table, or an ascending list of positions in it. The list is held in 32 bits
// when the table's row count allows, else in 64; with every row selected no list is made (it
// would be the identity, 4 or 8 bytes a row for nothing).
class RowSelection {
public:
    // Every row of a table of `rows` rows.
    static RowSelection every_row(std::size_t rows) noexcept;
    // The rows whose flag is not 0 (one flag per table row): every row when all are set.
    static RowSelection of_flags(std::span<const std::uint8_t> flags);
    // The listed `positions` of a table of `rows` rows; they must be ascending and below `rows`.
    static RowSelection of_positions(std::size_t rows, std::span<const std::uint64_t> positions);
    // Each group's rows of a table, one selection per group: those of the rows whose
    // `group_of_row` is g (below `groups`), ascending, for group g; every row for a group
    // that holds them all.
    static std::vector<RowSelection> of_groups(std::span<const std::size_t> group_of_row, std::size_t groups);

    // The table's count of rows and the count of rows selected.
    std::size_t table_rows() const noexcept { return table_rows_; }
    std::size_t size() const noexcept;
    bool selects_every_row() const noexcept { return std::holds_alternative<EveryRow>(positions_); }

    // Calls `f` with the positions as one view that `size()` and `[k]` read: an `EveryRow`, or
    // a span of 32-bit or 64-bit positions, so that a loop over the rows is written once and
    // branches on the kind of selection only once.
    template <class F>
    decltype(auto) visit(F&& f) const {
        return std::visit(
            [&](const auto& held) -> decltype(auto) {
                if constexpr (std::is_same_v<std::decay_t<decltype(held)>, EveryRow>) {
                    return f(held);
                } else {
                    return f(std::span(held));
                }
            },
            positions_);
    }

private:
    std::size_t table_rows_ = 0;
    std::variant<EveryRow, std::vector<std::uint32_t>, std::vector<std::uint64_t>> positions_;
};

// The selected rows' numbers of every column of `coded`, as the engine reads them. With every
// row selected: views of the columns themselves (`CodedColumn::codes`). Otherwise: views of
// the selected rows' numbers gathered in the same width into `held`. Valid while `coded` and
// `held` are.
ColumnCodes gather_codes(const CodedTable& coded, const RowSelection& rows, std::vector<NarrowNumbers>& held);

// The selected rows' values of `values` (one per table row, or none), in row order: `values`
// itself when every row is selected or there are none, else a view of `held`, which it fills.
std::span<const double> gather_values(std::span<const double> values, const RowSelection& rows,
                                      std::vector<double>& held);

// The weights rows start from: `design` (one per row), or 1.0 for each of `rows` rows when it
// is empty.
std::vector<double> start_weights(std::size_t rows, std::span<const double> design);

// One weight per table row: `raked[k]` on the k-th selected row, and every other row its start
// weight (`start_weights` of `design`). `raked` holds one weight per selected row.
std::vector<double> spread_weights(const RowSelection& rows, std::vector<double> raked,
                                   std::span<const double> design);

// Multiplies the selected rows' weights by total / (their sum in ascending row order) when
// `total` is given and positive and that sum is positive; otherwise leaves them as they are.
// Gives the factor applied, 1.0 for none. `weights` holds one weight per table row.
double scale_to_total(std::span<double> weights, const RowSelection& rows, std::optional<double> total);

}  // namespace tarvo

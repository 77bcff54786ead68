// RowSet: which rows of a table a step reads, and what is done through it: gathering values,
// spreading weights back, scaling to a total.
#pragma once

#include "common/expected.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

namespace tarvo {

// A run of consecutive rows as positions: position k is row `first` + k. No list is made.
struct RowRun {
    std::size_t first = 0;
    std::size_t count = 0;

    std::size_t size() const noexcept { return count; }
    std::size_t operator[](std::size_t k) const noexcept { return first + k; }
};

// A set of a table's rows in ascending order: a run, or a list of positions held in 32 bits
// while the table's rows fit them (64 bits past 2^32 rows).
//
// Example: in a table of 6 rows whose group numbers are [0, 1, 0, 0, 1, 0],
// `of_groups` gives group 0 the list [0, 2, 3, 5] and group 1 the list [1, 4]; in a table
// whose rows all belong to group 0, group 0 is the run of rows 0 to 5.
class RowSet {
public:
    RowSet() = default;
    // The run of `count` rows from `first`.
    static RowSet run(std::size_t first, std::size_t count) noexcept;
    // Every row of a table of `rows` rows.
    static RowSet every_row(std::size_t rows) noexcept { return run(0, rows); }
    // The rows listed in `positions` (ascending, below `table_rows`), in the width the table allows.
    static RowSet of_positions(std::size_t table_rows, std::span<const std::uint64_t> positions);
    // Each group's rows of a table of `table_rows` rows from each row's group number
    // (`group_of_row`, below `groups`; empty when every row is in group 0): one set per
    // group, the run of every row for a group that holds them all. One walk over the rows.
    static std::vector<RowSet> of_groups(std::span<const std::size_t> group_of_row, std::size_t groups,
                                         std::size_t table_rows);

    std::size_t size() const noexcept;
    bool is_run() const noexcept { return std::holds_alternative<RowRun>(positions_); }
    // Whether this is the run of every row of a table of `table_rows` rows.
    bool is_every_row(std::size_t table_rows) const noexcept;

    // Calls `f` with the positions as one view that `size()` and `[k]` read: a `RowRun`, or a
    // span of 32-bit or 64-bit positions, so that a loop over the rows is written once and
    // branches on the kind of set only once.
    template <class F>
    decltype(auto) visit(F&& f) const {
        return std::visit(
            [&](const auto& held) -> decltype(auto) {
                if constexpr (std::is_same_v<std::decay_t<decltype(held)>, RowRun>) {
                    return f(held);
                } else {
                    return f(std::span(held));
                }
            },
            positions_);
    }

private:
    friend class RowListWriter;
    std::variant<RowRun, std::vector<std::uint32_t>, std::vector<std::uint64_t>> positions_;
};

// Builds a RowSet of a table's rows, the rows added in ascending order.
class RowListWriter {
public:
    // A writer for at most `capacity` rows of a table of `table_rows` rows.
    RowListWriter(std::size_t table_rows, std::size_t capacity);
    void add(std::size_t row) {
        if (narrow_) {
            narrow_->push_back(static_cast<std::uint32_t>(row));
        } else {
            wide_->push_back(row);
        }
    }
    RowSet finish() && { return std::move(set_); }

private:
    RowSet set_;
    std::vector<std::uint32_t>* narrow_ = nullptr;
    std::vector<std::uint64_t>* wide_ = nullptr;
};

// The values of `values` (one per table row, or none) at the rows of `rows`, in their order:
// `values` itself when `rows` is every row of it or there are none, else a view of `held`,
// which it fills.
std::span<const double> gather_values(std::span<const double> values, const RowSet& rows, std::vector<double>& held);

// Sets every one of `weights` to the weight its row starts from: its `design` weight (one per
// row), or 1.0 when `design` is empty.
void fill_start_weights(std::span<double> weights, std::span<const double> design);

// Multiplies the weights of `rows` by total / (their sum in ascending row order) when `total`
// is given and positive and that sum is positive; otherwise leaves them as they are. Gives
// the factor applied, 1.0 for none. `weights` holds one weight per table row. Errors, the
// weights left as they are: "Weights sum to {}, not a finite number, and cannot be scaled to
// total {}", and "Weights sum to {}, too little to be scaled to total {}" when the factor
// would not be a finite number.
Expected<double> scale_to_total(std::span<double> weights, const RowSet& rows, std::optional<double> total);

}  // namespace tarvo

// Laying a table's rows out group after group and back: each group's rows in one run,
// ascending within it, so that a group's job reads and writes one slice, and a row reaches
// its group's slice and comes back in one pass over the table.
#pragma once

#include "coding/coded_table.h"
#include "coding/narrow_numbers.h"

#include <cstddef>
#include <span>
#include <vector>

namespace tarvo {

// Where the rows of a table go when laid out by group: the rows of group g (numbered in the
// order of the groups) take the positions starts[g] to starts[g + 1] - 1, in ascending row
// order, so every sum over a group's slice adds its rows in the same order as over the table.
struct GroupOrder {
    NarrowNumbers group_of_row;       // each table row's group, in the narrowest width
    std::vector<std::size_t> starts;  // one per group, and the row count last
};

// The order of the groups numbered by `group_of_row` (each row's group, below `group_count`,
// as `number_groups` gives them).
GroupOrder order_rows_by_group(std::span<const std::size_t> group_of_row, std::size_t group_count);

// The table's coded columns with their rows in group order; the categories are the same.
CodedTable order_coded_by_group(const CodedTable& coded, const GroupOrder& order);

// The rows' start weights in group order: their design weights `base` (one per table row),
// or 1.0 for every row when `base` is empty.
std::vector<double> start_weights_by_group(std::span<const double> base, const GroupOrder& order);

// `grouped`, values in group order, back in table order.
std::vector<double> restore_table_order(std::span<const double> grouped, const GroupOrder& order);

}  // namespace tarvo

// Laying a table's rows out group after group and back.
#include "roads/order_rows_by_group.h"

#include <cstdint>
#include <utility>
#include <variant>

namespace tarvo {

namespace {

// Moves each row's value to the next free place of its group's run, rows in ascending order,
// so that each run keeps its rows' order (a counting sort by group).
template <class Value>
void move_to_groups(const NarrowNumbers& group_of_row, const std::vector<std::size_t>& starts, const Value* from,
                    Value* to) {
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    std::visit(
        [&](const auto& groups) {
            for (std::size_t row = 0; row < groups.size(); ++row) to[next[groups[row]]++] = from[row];
        },
        group_of_row);
}

// The reverse: each row takes the next value of its group's run.
template <class Value>
void move_from_groups(const NarrowNumbers& group_of_row, const std::vector<std::size_t>& starts, const Value* from,
                      Value* to) {
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    std::visit(
        [&](const auto& groups) {
            for (std::size_t row = 0; row < groups.size(); ++row) to[row] = from[next[groups[row]]++];
        },
        group_of_row);
}

}  // namespace

GroupOrder order_rows_by_group(const Groups& groups, std::size_t rows) {
    GroupOrder order;
    order.group_of_row = narrow_numbers_for(static_cast<std::uint32_t>(groups.size()), rows);
    order.starts.reserve(groups.size() + 1);
    std::size_t start = 0;
    std::visit(
        [&](auto& group_of_row) {
            using T = typename std::decay_t<decltype(group_of_row)>::value_type;
            for (std::size_t g = 0; g < groups.size(); ++g) {
                order.starts.push_back(start);
                const std::vector<std::uint64_t>& group_rows = groups[g].second;
                for (const std::uint64_t row : group_rows) group_of_row[row] = static_cast<T>(g);
                start += group_rows.size();
            }
        },
        order.group_of_row);
    order.starts.push_back(start);
    return order;
}

CodedTable order_coded_by_group(const CodedTable& coded, const GroupOrder& order) {
    CodedTable out;
    for (const auto& [name, column] : coded.columns()) {
        NarrowNumbers numbers = std::visit(
            [&](const auto& held) -> NarrowNumbers {
                using T = typename std::decay_t<decltype(held)>::value_type;
                std::vector<T> grouped(held.size());
                move_to_groups(order.group_of_row, order.starts, held.data(), grouped.data());
                return grouped;
            },
            column.numbers);
        out.insert(name, CodedColumn{std::move(numbers), column.none, column.any_missing, column.categories});
    }
    return out;
}

std::vector<double> start_weights_by_group(std::span<const double> base, const GroupOrder& order) {
    if (base.empty()) return std::vector<double>(order.starts.back(), 1.0);
    std::vector<double> grouped(base.size());
    move_to_groups(order.group_of_row, order.starts, base.data(), grouped.data());
    return grouped;
}

std::vector<double> restore_table_order(std::span<const double> grouped, const GroupOrder& order) {
    std::vector<double> values(grouped.size());
    move_from_groups(order.group_of_row, order.starts, grouped.data(), values.data());
    return values;
}

}  // namespace tarvo

// Laying rows out by group: every group's slice holds its rows' numbers in ascending row
// order, in every width, and values come back to their rows.
#include "coding/code_columns.h"
#include "grouping/group_keys.h"
#include "roads/order_rows_by_group.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tarvo {
namespace {

std::shared_ptr<arrow::Array> int64_array(const std::vector<std::int64_t>& values) {
    arrow::Int64Builder builder;
    EXPECT_TRUE(builder.AppendValues(values).ok());
    return *builder.Finish();
}

// The numbers of a coded column as 32-bit values, whatever their width.
std::vector<std::uint32_t> numbers_of(const CodedColumn& column) {
    return std::visit([](const auto& held) { return std::vector<std::uint32_t>(held.begin(), held.end()); },
                      column.numbers);
}

class OrderRowsByGroup : public testing::TestWithParam<std::size_t> {};

TEST_P(OrderRowsByGroup, SlicesHoldEachGroupsRowsAscendingAndValuesComeBack) {
    const std::size_t groups = GetParam();
    std::mt19937_64 random(groups);
    const std::size_t n = 200000;
    // Columns of 5, 300 and 70,000 categories: numbers in bytes, 16-bit and 32-bit words.
    std::vector<std::int64_t> group_of(n), small(n), middle(n), large(n);
    std::vector<double> values(n);
    for (std::size_t row = 0; row < n; ++row) {
        // Every other row in a group at random, the rest mostly in the low groups: uneven groups.
        const std::uint64_t pick = random() % groups;
        group_of[row] = static_cast<std::int64_t>(row % 2 == 0 ? pick : pick * (random() % groups) / groups);
        small[row] = static_cast<std::int64_t>(random() % 5);
        middle[row] = static_cast<std::int64_t>(random() % 300);
        large[row] = static_cast<std::int64_t>(random() % 70000);
        values[row] = static_cast<double>(random() % 1000) / 7.0;
    }
    const auto batch = arrow::RecordBatch::Make(
        arrow::schema({arrow::field("g", arrow::int64()), arrow::field("small", arrow::int64()),
                       arrow::field("middle", arrow::int64()), arrow::field("large", arrow::int64())}),
        static_cast<std::int64_t>(n), {int64_array(group_of), int64_array(small), int64_array(middle), int64_array(large)});
    const std::vector<std::string> names{"small", "middle", "large"};
    const CodedTable coded = code_columns(*batch, names).value();
    ColumnValidation validation(*batch);
    const GroupNumbers numbers = number_groups(*batch, std::vector<std::string>{"g"}, validation).value();
    const Groups found = list_group_rows(numbers);

    const GroupOrder order = order_rows_by_group(numbers.group_of_row, numbers.keys.size());
    EXPECT_EQ(order.group_of_row.index(), found.size() <= 0xff ? 0u : found.size() <= 0xffff ? 1u : 2u);
    if (groups == 100000) {
        EXPECT_GT(found.size(), 0xffffu);
    }
    const CodedTable laid_out = order_coded_by_group(coded, order);
    ASSERT_EQ(order.starts.size(), found.size() + 1);
    EXPECT_EQ(order.starts.back(), n);
    for (const std::string& name : names) {
        const CodedColumn& column = *coded.find(name);
        const CodedColumn& moved = *laid_out.find(name);
        EXPECT_EQ(moved.numbers.index(), column.numbers.index()) << name;
        EXPECT_EQ(moved.category_count, column.category_count);
        const std::vector<std::uint32_t> table = numbers_of(column), grouped = numbers_of(moved);
        for (std::size_t g = 0; g < found.size(); ++g) {
            const std::vector<std::uint64_t>& rows = found[g].second;
            ASSERT_EQ(order.starts[g + 1] - order.starts[g], rows.size()) << g;
            for (std::size_t i = 0; i < rows.size(); ++i)
                ASSERT_EQ(grouped[order.starts[g] + i], table[rows[i]]) << name << " group " << g << " row " << i;
        }
    }

    const std::vector<double> grouped = start_weights_by_group(values, order);
    for (std::size_t g = 0; g < found.size(); ++g) {
        const std::vector<std::uint64_t>& rows = found[g].second;
        for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(grouped[order.starts[g] + i], values[rows[i]]);
    }
    EXPECT_EQ(restore_table_order(grouped, order), values);
    EXPECT_EQ(start_weights_by_group({}, order), std::vector<double>(n, 1.0));
}

// One group, groups numbered in bytes, in 16-bit words, and past them.
INSTANTIATE_TEST_SUITE_P(GroupCounts, OrderRowsByGroup, testing::Values(1, 200, 3000, 100000));

TEST(OrderRowsByGroup, NoRows) {
    const GroupOrder order = order_rows_by_group({}, 0);
    EXPECT_EQ(order.starts, std::vector<std::size_t>{0});
    EXPECT_TRUE(restore_table_order({}, order).empty());
    EXPECT_TRUE(start_weights_by_group({}, order).empty());
}

}  // namespace
}  // namespace tarvo

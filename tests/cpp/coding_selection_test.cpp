// The row selection: its positions, gathering through it, spreading back and scaling to a total.
#include "coding/code_columns.h"
#include "coding/row_selection.h"
#include "arrow_fixtures.h"

#include <cstdint>
#include <type_traits>
#include <vector>

namespace tarvo {
namespace {

using namespace tarvo::fixtures;
using Rows = std::vector<std::uint64_t>;
using Weights = std::vector<double>;

Rows positions_of(const RowSelection& rows) {
    return rows.visit([](const auto& positions) {
        Rows out;
        for (std::size_t k = 0; k < positions.size(); ++k) out.push_back(positions[k]);
        return out;
    });
}

// The width a selection holds its positions in: 0 for none held.
std::size_t position_bytes(const RowSelection& rows) {
    return rows.visit([](const auto& positions) -> std::size_t {
        using View = std::decay_t<decltype(positions)>;
        if constexpr (std::is_same_v<View, EveryRow>) {
            return 0;
        } else {
            return sizeof(typename View::value_type);
        }
    });
}

TEST(RowSelection, HoldsPositionsInTheNarrowestWidthTheTableAllows) {
    const RowSelection every = RowSelection::every_row(4);
    EXPECT_TRUE(every.selects_every_row());
    EXPECT_EQ(position_bytes(every), 0u);
    EXPECT_EQ(positions_of(every), (Rows{0, 1, 2, 3}));

    const std::vector<std::uint8_t> flags{0, 1, 1, 0, 1};
    const RowSelection flagged = RowSelection::of_flags(flags);
    EXPECT_EQ(position_bytes(flagged), 4u);
    EXPECT_EQ(flagged.table_rows(), 5u);
    EXPECT_EQ(positions_of(flagged), (Rows{1, 2, 4}));
    EXPECT_TRUE(RowSelection::of_flags(std::vector<std::uint8_t>{1, 1, 1}).selects_every_row());
    EXPECT_EQ(RowSelection::of_flags(std::vector<std::uint8_t>{0, 0}).size(), 0u);

    // The last table whose positions fit 32 bits, and the first that needs 64.
    const std::uint64_t top = std::uint64_t{1} << 32;
    EXPECT_EQ(position_bytes(RowSelection::of_positions(top, Rows{0, top - 1})), 4u);
    const RowSelection wide = RowSelection::of_positions(top + 1, Rows{3, top});
    EXPECT_EQ(position_bytes(wide), 8u);
    EXPECT_EQ(positions_of(wide), (Rows{3, top}));
}

// Each group's rows, ascending and in 32 bits, as number_groups numbers them; a group holding every
// row is every row, with no list.
TEST(RowSelection, ListsEachGroupsRowsAscendingOrEveryRowForAGroupOfThemAll) {
    const std::vector<std::size_t> group_of_row{2, 0, 0, 1, 2, 0, 1};
    const std::vector<RowSelection> groups = RowSelection::of_groups(group_of_row, 3);
    ASSERT_EQ(groups.size(), 3u);
    const Rows expected[3] = {{1, 2, 5}, {3, 6}, {0, 4}};
    for (std::size_t g = 0; g < 3; ++g) {
        EXPECT_EQ(positions_of(groups[g]), expected[g]) << g;
        EXPECT_EQ(groups[g].table_rows(), group_of_row.size());
        EXPECT_EQ(position_bytes(groups[g]), 4u);
    }
    const std::vector<RowSelection> one = RowSelection::of_groups(std::vector<std::size_t>(4, 0), 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(one[0].selects_every_row());
    EXPECT_EQ(one[0].size(), 4u);
    EXPECT_TRUE(RowSelection::of_groups(std::vector<std::size_t>(), 0).empty());
}

TEST(RowSelection, GathersTheSelectedRowsOrViewsTheColumnsWhenEveryRowIsSelected) {
    auto batch = table({{"a", json(arrow::utf8(), R"(["x", "y", "x", "z", "y"])")}});
    const CodedTable coded = code_columns(*batch, Texts{"a"}).value();
    const auto& numbers = std::get<std::vector<std::uint8_t>>(coded.find("a")->numbers);

    std::vector<NarrowNumbers> held;
    const ColumnCodes every = gather_codes(coded, RowSelection::every_row(5), held);
    const CategoryCodes& all_rows = every.at(std::string("a"));
    EXPECT_TRUE(held.empty());
    EXPECT_TRUE(all_rows.every_number_used);
    EXPECT_EQ(std::get<std::span<const std::uint8_t>>(all_rows.rows).data(), numbers.data());

    const RowSelection some = RowSelection::of_flags(std::vector<std::uint8_t>{1, 0, 1, 1, 0});
    const ColumnCodes gathered = gather_codes(coded, some, held);
    const CategoryCodes& some_rows = gathered.at(std::string("a"));
    ASSERT_EQ(held.size(), 1u);
    const auto rows = std::get<std::span<const std::uint8_t>>(some_rows.rows);
    EXPECT_EQ(std::vector<std::uint8_t>(rows.begin(), rows.end()),
              (std::vector<std::uint8_t>{numbers[0], numbers[2], numbers[3]}));
    // "y" keeps no row among them: the engine must look which numbers are in use.
    EXPECT_FALSE(some_rows.every_number_used);
    EXPECT_EQ(some_rows.category_count, coded.find("a")->category_count);

    const Weights values{0.5, 1.5, 2.5, 3.5, 4.5};
    Weights held_values;
    EXPECT_EQ(gather_values(values, RowSelection::every_row(5), held_values).data(), values.data());
    const std::span<const double> picked = gather_values(values, some, held_values);
    EXPECT_EQ(Weights(picked.begin(), picked.end()), (Weights{0.5, 2.5, 3.5}));
    // No design weights stay none.
    EXPECT_TRUE(gather_values({}, some, held_values).empty());
}

TEST(RowSelection, SpreadsRakedWeightsAndLeavesOtherRowsAtTheirStartWeight) {
    const RowSelection some = RowSelection::of_flags(std::vector<std::uint8_t>{0, 1, 0, 1, 0});
    EXPECT_EQ(spread_weights(some, {7.0, 8.0}, {}), (Weights{1.0, 7.0, 1.0, 8.0, 1.0}));
    const Weights design{0.5, 0.25, 2.0, 3.0, 4.0};
    EXPECT_EQ(spread_weights(some, {7.0, 8.0}, design), (Weights{0.5, 7.0, 2.0, 8.0, 4.0}));
    const Weights two{3.0, 4.0};
    EXPECT_EQ(spread_weights(RowSelection::of_flags(std::vector<std::uint8_t>{0, 0}), {}, two), two);
    // Every row raked: the engine's weights are the column, not copied.
    Weights raked{2.0, 3.0};
    const double* storage = raked.data();
    const Weights start{5.0, 6.0};
    const Weights spread = spread_weights(RowSelection::every_row(2), std::move(raked), start);
    EXPECT_EQ(spread.data(), storage);
    EXPECT_EQ(start_weights(3, {}), (Weights{1.0, 1.0, 1.0}));
}

TEST(RowSelection, ScalesOnlyTheSelectedRowsByTheirSumInAscendingOrder) {
    const RowSelection some = RowSelection::of_flags(std::vector<std::uint8_t>{1, 0, 1, 1, 0});
    Weights weights{1e16, 5.0, 1.0, 1.0, 7.0};
    // Added in ascending row order the two 1.0 vanish against 1e16; in any other order
    // they would count, and the factor would not be exactly 1.
    EXPECT_EQ(scale_to_total(weights, some, 1e16), 1.0);
    EXPECT_EQ(weights, (Weights{1e16, 5.0, 1.0, 1.0, 7.0}));
    Weights small{2.0, 5.0, 1.0, 1.0, 7.0};
    EXPECT_EQ(scale_to_total(small, some, 8.0), 2.0);
    EXPECT_EQ(small, (Weights{4.0, 5.0, 2.0, 2.0, 7.0}));
    for (std::optional<double> ignored : {std::optional<double>{}, std::optional(0.0), std::optional(-1.0),
                                          std::optional(std::nan(""))}) {
        Weights same = small;
        EXPECT_EQ(scale_to_total(same, some, ignored), 1.0);
        EXPECT_EQ(same, small);
    }
    // A selected sum that is not positive leaves the weights alone.
    Weights zero{0.0, 5.0, 0.0, 0.0, 7.0};
    EXPECT_EQ(scale_to_total(zero, some, 8.0), 1.0);
    EXPECT_EQ(zero, (Weights{0.0, 5.0, 0.0, 0.0, 7.0}));
}

}  // namespace
}  // namespace tarvo

// The row set: its positions, gathering through it, spreading back and scaling to a total.
#include "coding/row_set.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace tarvo {
namespace {

using Rows = std::vector<std::uint64_t>;
using Weights = std::vector<double>;

Rows positions_of(const RowSet& rows) {
    return rows.visit([](const auto& positions) {
        Rows out;
        for (std::size_t k = 0; k < positions.size(); ++k) out.push_back(positions[k]);
        return out;
    });
}

// The width a selection holds its positions in: 0 for none held.
std::size_t position_bytes(const RowSet& rows) {
    return rows.visit([](const auto& positions) -> std::size_t {
        using View = std::decay_t<decltype(positions)>;
        if constexpr (std::is_same_v<View, RowRun>) {
            return 0;
        } else {
            return sizeof(typename View::value_type);
        }
    });
}

TEST(RowSet, HoldsPositionsInTheNarrowestWidthTheTableAllows) {
    const RowSet every = RowSet::every_row(4);
    EXPECT_TRUE(every.is_every_row(4));
    EXPECT_EQ(position_bytes(every), 0u);
    EXPECT_EQ(positions_of(every), (Rows{0, 1, 2, 3}));

    const RowSet listed = RowSet::of_positions(5, Rows{1, 2, 4});
    EXPECT_EQ(position_bytes(listed), 4u);
    EXPECT_FALSE(listed.is_run());
    EXPECT_EQ(positions_of(listed), (Rows{1, 2, 4}));
    const RowSet run = RowSet::run(3, 2);
    EXPECT_EQ(positions_of(run), (Rows{3, 4}));
    EXPECT_TRUE(run.is_run());
    EXPECT_FALSE(run.is_every_row(5));
    EXPECT_TRUE(RowSet::every_row(0).is_every_row(0));

    // The last table whose positions fit 32 bits, and the first that needs 64.
    const std::uint64_t top = std::uint64_t{1} << 32;
    EXPECT_EQ(position_bytes(RowSet::of_positions(top, Rows{0, top - 1})), 4u);
    const RowSet wide = RowSet::of_positions(top + 1, Rows{3, top});
    EXPECT_EQ(position_bytes(wide), 8u);
    EXPECT_EQ(positions_of(wide), (Rows{3, top}));
}

// Each group's rows, ascending and in 32 bits, as number_groups numbers them; a group holding every
// row is every row, with no list.
TEST(RowSet, ListsEachGroupsRowsAscendingOrEveryRowForAGroupOfThemAll) {
    const std::vector<std::size_t> group_of_row{2, 0, 0, 1, 2, 0, 1};
    const std::vector<RowSet> groups = RowSet::of_groups(group_of_row, 3, group_of_row.size());
    ASSERT_EQ(groups.size(), 3u);
    const Rows expected[3] = {{1, 2, 5}, {3, 6}, {0, 4}};
    for (std::size_t g = 0; g < 3; ++g) {
        EXPECT_EQ(positions_of(groups[g]), expected[g]) << g;
        EXPECT_EQ(position_bytes(groups[g]), 4u);
    }
    const std::vector<RowSet> one = RowSet::of_groups(std::vector<std::size_t>(4, 0), 1, 4);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(one[0].is_every_row(4));
    EXPECT_EQ(one[0].size(), 4u);
    // No group numbers: every row is in group 0.
    const std::vector<RowSet> unnumbered = RowSet::of_groups({}, 1, 3);
    ASSERT_EQ(unnumbered.size(), 1u);
    EXPECT_TRUE(unnumbered[0].is_every_row(3));
    EXPECT_TRUE(RowSet::of_groups(std::vector<std::size_t>(), 0, 0).empty());
}

TEST(RowSet, GathersTheValuesOfItsRowsOrViewsThemWhenItIsEveryRow) {
    const RowSet some = RowSet::of_positions(5, Rows{0, 2, 3});
    const Weights values{0.5, 1.5, 2.5, 3.5, 4.5};
    Weights held_values;
    EXPECT_EQ(gather_values(values, RowSet::every_row(5), held_values).data(), values.data());
    const std::span<const double> picked = gather_values(values, some, held_values);
    EXPECT_EQ(Weights(picked.begin(), picked.end()), (Weights{0.5, 2.5, 3.5}));
    // No design weights stay none.
    EXPECT_TRUE(gather_values({}, some, held_values).empty());
}

TEST(RowSet, FillsEveryRowWithItsStartWeight) {
    Weights weights(5, 9.0);
    fill_start_weights(weights, {});
    EXPECT_EQ(weights, (Weights{1.0, 1.0, 1.0, 1.0, 1.0}));
    const Weights design{0.5, 0.25, 2.0, 3.0, 4.0};
    fill_start_weights(weights, design);
    EXPECT_EQ(weights, design);
}

TEST(RowSet, ScalesOnlyTheSelectedRowsByTheirSumInAscendingOrder) {
    const RowSet some = RowSet::of_positions(5, Rows{0, 2, 3});
    Weights weights{1e16, 5.0, 1.0, 1.0, 7.0};
    // Added in ascending row order the two 1.0 vanish against 1e16; in any other order
    // they would count, and the factor would not be exactly 1.
    EXPECT_EQ(scale_to_total(weights, some, 1e16).value(), 1.0);
    EXPECT_EQ(weights, (Weights{1e16, 5.0, 1.0, 1.0, 7.0}));
    Weights small{2.0, 5.0, 1.0, 1.0, 7.0};
    EXPECT_EQ(scale_to_total(small, some, 8.0).value(), 2.0);
    EXPECT_EQ(small, (Weights{4.0, 5.0, 2.0, 2.0, 7.0}));
    for (std::optional<double> ignored :
         {std::optional<double>{}, std::optional(0.0), std::optional(-1.0), std::optional(std::nan(""))}) {
        Weights same = small;
        EXPECT_EQ(scale_to_total(same, some, ignored).value(), 1.0);
        EXPECT_EQ(same, small);
    }
    // A selected sum that is not positive leaves the weights alone.
    Weights zero{0.0, 5.0, 0.0, 0.0, 7.0};
    EXPECT_EQ(scale_to_total(zero, some, 8.0).value(), 1.0);
    EXPECT_EQ(zero, (Weights{0.0, 5.0, 0.0, 0.0, 7.0}));
}

}  // namespace
}  // namespace tarvo

// The combination index numbers at most the count of combinations it is given, and never more
// than its 16-bit numbers hold: past either, it gives nothing, in every layout it reads.
#include "engine/combination_index.h"
#include "engine/rake_weights.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace tarvo {
namespace {

constexpr std::size_t kNoCap = std::numeric_limits<std::size_t>::max();

// Columns of category numbers, held in bytes or in 16-bit words, every category raked.
class Columns {
public:
    Columns(const std::vector<std::vector<std::uint32_t>>& numbers, std::uint32_t category_count, bool in_bytes) {
        for (const std::vector<std::uint32_t>& column : numbers) {
            if (in_bytes) {
                bytes_.emplace_back(column.begin(), column.end());
            } else {
                halves_.emplace_back(column.begin(), column.end());
            }
        }
        raked_.resize(numbers.size());
        for (std::size_t k = 0; k < numbers.size(); ++k) {
            for (std::uint32_t c = 0; c < category_count; ++c) raked_[k].push_back(c);
            codes_.push_back(in_bytes ? CategoryCodes{std::span<const std::uint8_t>(bytes_[k]), category_count}
                                      : CategoryCodes{std::span<const std::uint16_t>(halves_[k]), category_count});
        }
        for (const CategoryCodes& codes : codes_) columns_.push_back(&codes);
        for (const std::vector<std::uint32_t>& raked : raked_) raked_numbers_.emplace_back(raked);
    }

    // The views below point into the columns held here.
    Columns(const Columns&) = delete;
    Columns& operator=(const Columns&) = delete;

    std::optional<CombinationIndex> index(std::size_t most, std::span<const double> start_weights = {}) const {
        return index_combinations(columns_, raked_numbers_, most, std::size_t{1} << 22, start_weights);
    }

private:
    std::vector<std::vector<std::uint8_t>> bytes_;
    std::vector<std::vector<std::uint16_t>> halves_;
    std::vector<std::vector<std::uint32_t>> raked_;
    std::vector<CategoryCodes> codes_;
    std::vector<const CategoryCodes*> columns_;
    std::vector<std::span<const std::uint32_t>> raked_numbers_;
};

struct CapCase {
    std::string name;
    bool in_bytes = true;
    bool by_start_weight = false;
};

class CombinationCapTest : public ::testing::TestWithParam<CapCase> {};

// Six rows of four combinations (of categories, and of start weights too where those count).
TEST_P(CombinationCapTest, IndexesAsManyCombinationsAsAllowedAndGivesNothingPastThem) {
    const Columns columns({{0, 1, 0, 0, 1, 1}, {0, 0, 0, 1, 1, 0}}, 2, GetParam().in_bytes);
    const std::vector<double> starts = {1.0, 2.0, 1.0, 1.0, 2.0, 2.0};
    const std::span<const double> start_weights =
        GetParam().by_start_weight ? std::span(starts) : std::span<const double>();

    const std::optional<CombinationIndex> four = columns.index(4, start_weights);
    ASSERT_TRUE(four.has_value());
    EXPECT_EQ(four->count, 4u);
    EXPECT_EQ(std::vector<std::uint16_t>(four->combination_of_row.begin(), four->combination_of_row.end()),
              (std::vector<std::uint16_t>{0, 1, 0, 2, 3, 1}));
    if (GetParam().by_start_weight) {
        EXPECT_EQ(four->start_of_combination, (std::vector<double>{1.0, 2.0, 1.0, 2.0}));
    }

    EXPECT_FALSE(columns.index(3, start_weights).has_value());
    EXPECT_FALSE(columns.index(1, start_weights).has_value());
}

INSTANTIATE_TEST_SUITE_P(Layouts, CombinationCapTest,
                         ::testing::Values(CapCase{"bytes", true, false}, CapCase{"halves", false, false},
                                           CapCase{"bytes_by_start_weight", true, true},
                                           CapCase{"halves_by_start_weight", false, true}),
                         [](const auto& info) { return info.param.name; });

// Row i carries the pair (i % 300, i / 300): every row a combination of its own.
Columns distinct_rows(std::size_t rows) {
    std::vector<std::vector<std::uint32_t>> numbers(2);
    for (std::size_t i = 0; i < rows; ++i) {
        numbers[0].push_back(static_cast<std::uint32_t>(i % 300));
        numbers[1].push_back(static_cast<std::uint32_t>(i / 300));
    }
    return Columns(numbers, 300, false);
}

TEST(CombinationIndex, NumbersAsManyCombinationsAsSixteenBitsHoldAndGivesNothingPastThem) {
    const std::optional<CombinationIndex> full = distinct_rows(kMostCombinations).index(kNoCap);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->count, kMostCombinations);
    EXPECT_EQ(full->combination_of_row.back(), kMostCombinations - 1);

    EXPECT_FALSE(distinct_rows(kMostCombinations + 1).index(kNoCap).has_value());
}

// Indexed in ranges of rows, the index is the one a single range gives: each range's
// combinations renumbered into first appearance over all rows, each list in row order. The
// columns hold rows of no category and categories left unraked, the later ranges combinations
// the first never meets, and with start weights combinations that differ by start weight only.
struct RangesCase {
    std::string name;
    bool by_start_weight = false;
    std::size_t most = kNoCap;  // the count of combinations allowed
};

class CombinationRangesTest : public ::testing::TestWithParam<RangesCase> {};

TEST_P(CombinationRangesTest, GivesTheIndexOfOneRangeWhateverTheRanges) {
    constexpr std::size_t rows = 50'000;
    const std::vector<std::uint32_t> category_counts = {7, 3, 300};
    std::mt19937_64 draw(12);
    std::vector<std::vector<std::uint8_t>> bytes(2, std::vector<std::uint8_t>(rows));
    std::vector<std::uint16_t> halves(rows);
    std::vector<double> starts(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        // Column 0 meets its category 6 from row 30,000 on only; column 1 has rows of no category.
        bytes[0][i] = static_cast<std::uint8_t>(draw() % (i < 30'000 ? 6 : 7));
        bytes[1][i] = static_cast<std::uint8_t>(draw() % 4);
        halves[i] = static_cast<std::uint16_t>(draw() % 10 == 0 ? draw() % 300 : draw() % 5);
        starts[i] = draw() % 3 == 0 ? 2.5 : 1.0;
    }
    const std::vector<CategoryCodes> codes = {
        CategoryCodes{std::span<const std::uint8_t>(bytes[0]), category_counts[0]},
        CategoryCodes{std::span<const std::uint8_t>(bytes[1]), category_counts[1]},
        CategoryCodes{std::span<const std::uint16_t>(halves), category_counts[2]}};
    std::vector<const CategoryCodes*> columns;
    for (const CategoryCodes& column : codes) columns.push_back(&column);
    // Column 0 leaves category 2 unraked and lists the others out of order.
    std::vector<std::vector<std::uint32_t>> raked = {{6, 0, 1, 3, 4, 5}, {0, 1, 2}, {}};
    for (std::uint32_t c = 0; c < category_counts[2]; ++c) raked[2].push_back(c);
    const std::vector<std::span<const std::uint32_t>> raked_numbers(raked.begin(), raked.end());
    const std::span<const double> start_weights =
        GetParam().by_start_weight ? std::span<const double>(starts) : std::span<const double>();

    auto index = [&](std::size_t ranges) {
        return index_combinations(columns, raked_numbers, GetParam().most, std::size_t{1} << 22, start_weights, nullptr,
                                  ranges);
    };
    const std::optional<CombinationIndex> one = index(1);
    for (const std::size_t ranges : {2, 3, 7, 64, 1000}) {
        SCOPED_TRACE(ranges);
        const std::optional<CombinationIndex> split = index(ranges);
        ASSERT_EQ(split.has_value(), one.has_value());
        if (!one) continue;
        EXPECT_EQ(split->count, one->count);
        EXPECT_EQ(split->combination_of_row, one->combination_of_row);
        EXPECT_EQ(split->start_of_combination, one->start_of_combination);
        ASSERT_EQ(split->columns.size(), one->columns.size());
        for (std::size_t k = 0; k < one->columns.size(); ++k) {
            EXPECT_EQ(split->columns[k].number_of_combination, one->columns[k].number_of_combination);
            EXPECT_EQ(split->columns[k].combinations_by_category, one->columns[k].combinations_by_category);
            EXPECT_EQ(split->columns[k].starts, one->columns[k].starts);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, CombinationRangesTest,
                         ::testing::Values(RangesCase{"categories"}, RangesCase{"categories_and_start_weights", true},
                                           // The first range alone holds fewer than the cap allows.
                                           RangesCase{"past_the_cap", false, 500}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarvo

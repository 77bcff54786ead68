// Tests of bounded raking: the one-dimensional solve of a category's multiplier against a
// bisection of its piecewise-linear sum, its ends and ties, and a bounded rake's weights.
#include "engine/rake_bounded.h"
#include "engine/rake_weights.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace tarvo {
namespace {

// f(m) = sum of d x clamp(m x p, low, high), the sum the solve meets.
double clamped_sum(std::span<const BoundedRow> rows, double m, const RakeBounds& bounds) {
    double sum = 0.0;
    for (const BoundedRow& row : rows) sum += row.d * std::clamp(m * row.p, bounds.low, bounds.high);
    return sum;
}

double solve(std::span<const BoundedRow> rows, double target, const RakeBounds& bounds) {
    std::vector<BoundedBreakpoint> scratch;
    return solve_bounded_multiplier(rows, target, bounds, scratch);
}

TEST(SolveBoundedMultiplier, MeetsEveryReachableTargetExactly) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> start(0.1, 3.0);
    std::uniform_real_distribution<double> product(0.5, 2.0);
    const RakeBounds bounds{0.8, 1.3};
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<BoundedRow> rows(1 + trial % 40);
        for (BoundedRow& row : rows) row = {start(random), product(random)};
        double least = 0.0;
        double most = 0.0;
        for (const BoundedRow& row : rows) {
            least += row.d * bounds.low;
            most += row.d * bounds.high;
        }
        // Targets across the reachable range, near its ends too.
        for (const double at : {1e-9, 0.01, 0.3, 0.5, 0.77, 0.999, 1.0 - 1e-9}) {
            const double target = least + at * (most - least);
            const double m = solve(rows, target, bounds);
            EXPECT_NEAR(clamped_sum(rows, m, bounds) / target, 1.0, 1e-14) << trial << " " << at;
        }
    }
}

TEST(SolveBoundedMultiplier, TargetsOutOfReachTakeTheNearestBreakpoint) {
    const std::vector<BoundedRow> rows{{1.0, 2.0}, {2.0, 0.5}, {1.0, 1.0}};
    const RakeBounds bounds{0.9, 1.2};
    // Below 0.9 x 4: the least m at which every row is at the lower bound, min(0.9 / p).
    EXPECT_EQ(solve(rows, 3.0, bounds), 0.9 / 2.0);
    EXPECT_EQ(solve(rows, 0.9 * 4.0, bounds), 0.9 / 2.0);
    // Above 1.2 x 4: the largest, max(1.2 / p).
    EXPECT_EQ(solve(rows, 5.0, bounds), 1.2 / 0.5);
}

TEST(SolveBoundedMultiplier, RowsOfOneProductSolveAsOne) {
    // Every breakpoint tied: f is linear between 0.9 / p and 1.2 / p.
    const std::vector<BoundedRow> rows(5, BoundedRow{2.0, 0.8});
    const RakeBounds bounds{0.9, 1.2};
    EXPECT_DOUBLE_EQ(solve(rows, 10.5, bounds), 10.5 / (10.0 * 0.8));
    // A single row, whose target needs no clamping.
    const std::vector<BoundedRow> one{{3.0, 1.0}};
    EXPECT_DOUBLE_EQ(solve(one, 3.3, bounds), 1.1);
}

// Two columns of bytes over eight rows, raked from design weights within bounds.
TEST(RakeBounded, KeepsEveryAdjustmentWithinTheBoundsAndMeetsReachableTargets) {
    const std::vector<std::uint8_t> sex{0, 0, 1, 1, 0, 1, 0, 1};
    const std::vector<std::uint8_t> age{0, 1, 0, 1, 2, 2, 0, 1};
    ColumnCodes codes;
    codes.insert_or_assign(std::string("sex"), CategoryCodes{std::span<const std::uint8_t>(sex), 2, true});
    codes.insert_or_assign(std::string("age"), CategoryCodes{std::span<const std::uint8_t>(age), 3, true});
    TargetList targets;
    targets.insert_or_assign(std::string("sex"), ColumnTargets{{0, 0.45}, {1, 0.55}});
    targets.insert_or_assign(std::string("age"), ColumnTargets{{0, 0.4}, {1, 0.35}, {2, 0.25}});
    const std::vector<double> design{2.0, 1.0, 1.5, 2.5, 1.0, 3.0, 2.0, 1.0};
    RakeOptions options;
    options.convergence_threshold = 1e-13;
    options.bounds = RakeBounds{0.85, 1.12};
    const Expected<RakeResult> raked = rake_weights(codes, targets, options, design);
    ASSERT_TRUE(raked.has_value());
    EXPECT_TRUE(raked->converged);
    double weight_sum = 0.0;
    double design_sum = 0.0;
    for (std::size_t i = 0; i < design.size(); ++i) {
        weight_sum += raked->weights[i];
        design_sum += design[i];
    }
    double lowest = 2.0;
    double highest = 0.0;
    for (std::size_t i = 0; i < design.size(); ++i) {
        const double g = raked->weights[i] / (design[i] * weight_sum / design_sum);
        lowest = std::min(lowest, g);
        highest = std::max(highest, g);
    }
    EXPECT_GE(lowest, 0.85 * (1 - 1e-12));
    EXPECT_LE(highest, 1.12 * (1 + 1e-12));
    // The unbounded rake's adjustments run from 0.853 to 1.176: both bounds bind.
    EXPECT_NEAR(lowest, 0.85, 1e-12);
    EXPECT_NEAR(highest, 1.12, 1e-12);
    const std::vector<double> sex_totals = raked->category_totals[0].weights;
    EXPECT_NEAR(sex_totals[0] / weight_sum, 0.45, 1e-12);
    EXPECT_NEAR(raked->category_totals[1].weights[2] / weight_sum, 0.25, 1e-12);
}

}  // namespace
}  // namespace tarvo

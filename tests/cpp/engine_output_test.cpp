// The engine's final weights written into the caller's output, and its final spread and sums
// shared out among jobs: the same bits as a rake that returns its weights on one thread.
#include "common/share_out_jobs.h"
#include "engine/rake_weights.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tarvo {
namespace {

// Runs the jobs from the last to the first, so that a job that reads another's result before
// it is written reads nothing.
class BackwardsRunner final : public JobRunner {
public:
    void run(std::size_t count, void (*job)(void*, std::size_t), void* context) const override {
        for (std::size_t i = count; i-- > 0;) job(context, i);
    }
    std::size_t threads() const override { return 4; }
};

// Runs every job on a thread of its own.
class ThreadRunner final : public JobRunner {
public:
    void run(std::size_t count, void (*job)(void*, std::size_t), void* context) const override {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < count; ++i) threads.emplace_back([=] { job(context, i); });
        for (std::thread& thread : threads) thread.join();
    }
    std::size_t threads() const override { return 4; }
};

// Three columns of skewed categories over `rows` rows (few combinations, so the rake holds
// one weight per combination), one of them with rows of no category, and design weights of a
// few values.
struct SkewedTable {
    std::vector<std::uint8_t> a, b, c;
    std::vector<double> design;
    ColumnCodes codes;
    TargetList targets;

    explicit SkewedTable(std::size_t rows) {
        std::mt19937_64 random(7);
        for (std::size_t i = 0; i < rows; ++i) {
            a.push_back(static_cast<std::uint8_t>(std::min<std::uint64_t>(random() % 16, random() % 16) % 6));
            b.push_back(static_cast<std::uint8_t>(random() % 3 == 0 ? 0 : 1 + random() % 3));
            c.push_back(static_cast<std::uint8_t>(random() % 11 == 0 ? 2 : random() % 2));  // 2: no category
            design.push_back(0.5 + 0.25 * static_cast<double>(random() % 4));
        }
        codes.emplace("a", CategoryCodes{std::span<const std::uint8_t>(a), 6, true});
        codes.emplace("b", CategoryCodes{std::span<const std::uint8_t>(b), 4, true});
        codes.emplace("c", CategoryCodes{std::span<const std::uint8_t>(c), 2, true});
        targets.insert_or_assign("a", ColumnTargets{{0, 0.2}, {1, 0.2}, {2, 0.2}, {3, 0.15}, {4, 0.15}, {5, 0.1}});
        targets.insert_or_assign("b", ColumnTargets{{0, 0.25}, {1, 0.25}, {2, 0.25}, {3, 0.25}});
        targets.insert_or_assign("c", ColumnTargets{{0, 0.5}, {1, 0.5}});
    }
};

void expect_same_bits(double a, double b, const std::string& what) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a), std::bit_cast<std::uint64_t>(b)) << what;
}

// `written` wrote `into`; `returned` returned its weights: the same weights and figures.
void expect_same_rake(const RakeResult& returned, const RakeResult& written, std::span<const double> into) {
    EXPECT_TRUE(written.weights.empty());
    ASSERT_EQ(returned.weights.size(), into.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < into.size(); ++i)
        differing += std::bit_cast<std::uint64_t>(returned.weights[i]) != std::bit_cast<std::uint64_t>(into[i]);
    EXPECT_EQ(differing, 0u);
    EXPECT_EQ(returned.iterations, written.iterations);
    expect_same_bits(returned.weight_sum, written.weight_sum, "weight_sum");
    expect_same_bits(returned.efficiency, written.efficiency, "efficiency");
    expect_same_bits(returned.max_target_gap, written.max_target_gap, "max_target_gap");
    expect_same_bits(returned.weight_min, written.weight_min, "weight_min");
    expect_same_bits(returned.weight_max, written.weight_max, "weight_max");
    ASSERT_EQ(returned.category_totals.size(), written.category_totals.size());
    for (std::size_t j = 0; j < returned.category_totals.size(); ++j) {
        const CategoryTotals& r = returned.category_totals[j];
        const CategoryTotals& w = written.category_totals[j];
        EXPECT_EQ(r.rows, w.rows) << j;
        ASSERT_EQ(r.weights.size(), w.weights.size()) << j;
        for (std::size_t k = 0; k < r.weights.size(); ++k)
            expect_same_bits(r.weights[k], w.weights[k], "column " + std::to_string(j) + " total " + std::to_string(k));
    }
}

struct OutputCase {
    const char* name;
    std::size_t rows;  // from 2^17 the spread is shared out
    bool design;
    bool by_row;
    const JobRunner* runner;
};

class RakeIntoOutput : public testing::TestWithParam<OutputCase> {};

const BackwardsRunner backwards;
const ThreadRunner threads;

TEST_P(RakeIntoOutput, WritesTheBitsItWouldReturn) {
    const OutputCase& c = GetParam();
    const SkewedTable table(c.rows);
    const std::span<const double> design = c.design ? std::span<const double>(table.design) : std::span<const double>();
    auto rake = c.by_row ? rake_weights_by_row : rake_weights;
    RakeOptions options{.max_iterations = 30, .convergence_threshold = 1e-12};
    Expected<RakeResult> returned = rake(table.codes, table.targets, options, design);
    ASSERT_TRUE(returned.has_value());
    std::vector<double> into(c.rows, std::numeric_limits<double>::quiet_NaN());
    options.weights_into = into;
    options.jobs = c.runner;
    Expected<RakeResult> written = rake(table.codes, table.targets, options, design);
    ASSERT_TRUE(written.has_value());
    expect_same_rake(*returned, *written, into);
}

INSTANTIATE_TEST_SUITE_P(Cases, RakeIntoOutput,
                         testing::Values(OutputCase{"few_rows_alone", 1000, false, false, nullptr},
                                         OutputCase{"few_rows_jobs", 1000, true, false, &backwards},
                                         OutputCase{"shared_backwards", 300'000, false, false, &backwards},
                                         OutputCase{"shared_backwards_design", 300'000, true, false, &backwards},
                                         OutputCase{"shared_threads_design", 300'001, true, false, &threads},
                                         OutputCase{"by_row", 200'000, true, true, &threads}),
                         [](const testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo

// Benchmark of the rake engine against the row-order floor: one running sum over all rows per
// iteration; then the same table raked from design weights, in both of the engine's layouts.
//
//   engine_bench [rows] [repeats]
//
// Seeded synthetic data (survey_data.h): 4 correlated target columns with 12, 6, 2 and 5
// categories, skewed away from nearly even targets.
#include "engine/rake_weights.h"
#include "survey_data.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <format>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::size_t, 4> category_counts{12, 6, 2, 5};

struct Data {
    std::vector<std::vector<std::uint8_t>> narrow;  // category numbers 0..k-1, as the engine reads them
    tarvo::ColumnCodes column_codes;
    tarvo::TargetList targets;
};

Data make_data(std::size_t rows) {
    Data data;
    data.narrow = bench::skewed_picks(rows, category_counts);
    for (std::size_t j = 0; j < category_counts.size(); ++j) {
        const std::string name = std::format("col{}", j);
        const auto count = static_cast<std::uint32_t>(category_counts[j]);
        data.column_codes.emplace(name, tarvo::CategoryCodes{std::span<const std::uint8_t>(data.narrow[j]), count});
        tarvo::ColumnTargets targets;
        const std::vector<double> shares = bench::nearly_even_shares(category_counts[j]);
        for (std::size_t c = 0; c < shares.size(); ++c)
            targets.push_back({static_cast<std::uint32_t>(c), 100.0 * shares[c]});
        data.targets.insert_or_assign(name, std::move(targets));
    }
    return data;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The row-order floor of one iteration, measured: one running sum over every row's weight in
// row order, a chain of dependent additions as long as the table. Each category's sum must be
// such a chain over its rows, and every row is in some category of each column, so no
// iteration that keeps its sums in row order can be shorter than the longest chain the
// hardware can overlap with the others; one chain over all rows is that bound when the
// columns' chains overlap perfectly.
double floor_iterations(std::size_t iterations, const std::vector<double>& weights) {
    double sink = 0.0;
    const auto start = Clock::now();
    for (std::size_t k = 0; k < iterations; ++k) {
        double s = 0.0;
        for (double w : weights) s += w;
        sink += s;
        asm volatile("" : "+x"(sink));
    }
    const double took = seconds_since(start);
    if (sink == -1.0) std::puts("");
    return took;
}

// Design weights as a sample drawn at unequal rates carries: higher in the later categories of
// the first column and in the first ones of the second, times a household factor drawn at
// random (as bench/compare/data.py draws them).
std::vector<double> design_weights(const Data& data) {
    static constexpr std::array<double, 6> by_second{1.6, 1.4, 1.0, 0.9, 0.8, 0.7};
    static constexpr std::array<double, 4> household{1.0, 1.0, 1.5, 2.0};
    std::mt19937_64 rng(7);
    const std::vector<std::uint8_t>& first = data.narrow[0];
    const std::vector<std::uint8_t>& second = data.narrow[1];
    std::vector<double> base(first.size());
    for (std::size_t i = 0; i < base.size(); ++i)
        base[i] = (0.6 + 0.1 * first[i]) * by_second[second[i]] * household[rng() % household.size()];
    return base;
}

// The best of `repeats` runs: the whole run, and the run without iterations (index and
// diagnostics), whose difference is the time of the iterations.
struct Timing {
    double full = 1e300;
    double setup = 1e300;
    tarvo::RakeResult result;

    double per_iteration() const { return (full - setup) / static_cast<double>(result.iterations); }
};

// `rake` is tarvo::rake_weights or tarvo::rake_weights_by_row.
template <class Rake>
Timing time_rake(Rake rake, const Data& data, const tarvo::RakeOptions& options, std::span<const double> base,
                 int repeats) {
    tarvo::RakeOptions no_iterations = options;
    no_iterations.max_iterations = 0;
    Timing timing;
    for (int r = 0; r < repeats; ++r) {
        auto start = Clock::now();
        timing.result = rake(data.column_codes, data.targets, options, base).value();
        timing.full = std::min(timing.full, seconds_since(start));
        start = Clock::now();
        (void)rake(data.column_codes, data.targets, no_iterations, base).value();
        timing.setup = std::min(timing.setup, seconds_since(start));
    }
    return timing;
}

void print_timing(const char* label, const Timing& timing) {
    std::printf("%s: whole run %.2f ms, set-up and diagnostics %.2f ms, %.3f ms per iteration (%llu iterations)\n",
                label, timing.full * 1e3, timing.setup * 1e3, timing.per_iteration() * 1e3,
                static_cast<unsigned long long>(timing.result.iterations));
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 7;
    const Data data = make_data(rows);
    const double columns = static_cast<double>(category_counts.size());

    tarvo::RakeOptions options;
    options.convergence_threshold = 0.01;
    const Timing unit = time_rake(tarvo::rake_weights, data, options, {}, repeats);
    const tarvo::RakeResult& result = unit.result;
    const auto iterations = static_cast<double>(result.iterations);
    const double per_iteration = unit.per_iteration();

    const std::vector<double>& weights = result.weights;
    double floor = 1e300;
    for (int r = 0; r < repeats; ++r) floor = std::min(floor, floor_iterations(result.iterations, weights));
    const double floor_per_iteration = floor / iterations;

    const double ns_per_row_column = per_iteration * 1e9 / (static_cast<double>(rows) * columns);
    const double floor_ns = floor_per_iteration * 1e9 / (static_cast<double>(rows) * columns);
    std::printf("rows %zu, columns 12/6/2/5, iterations %llu (converged %d, max gap %.3g)\n", rows,
                static_cast<unsigned long long>(result.iterations), result.converged, result.max_target_gap);
    std::printf("engine: whole run %.2f ms, set-up and diagnostics %.2f ms\n", unit.full * 1e3, unit.setup * 1e3);
    std::printf("engine: %.3f ms per iteration, %.3f ns per row per column\n", per_iteration * 1e3, ns_per_row_column);
    std::printf("row-order floor: %.3f ms per iteration, %.3f ns per row per column\n", floor_per_iteration * 1e3,
                floor_ns);
    std::printf("ratio engine / floor: %.2fx\n", per_iteration / floor_per_iteration);

    // From design weights, held one per combination of categories and start weight, and one
    // per row.
    const std::vector<double> base = design_weights(data);
    const Timing design = time_rake(tarvo::rake_weights, data, options, base, repeats);
    const Timing design_by_row = time_rake(tarvo::rake_weights_by_row, data, options, base, repeats);
    print_timing("from design weights", design);
    print_timing("from design weights, one weight per row", design_by_row);
    std::printf("whole run from design weights / from 1.0: %.2fx (one weight per row: %.2fx)\n",
                design.full / unit.full, design_by_row.full / unit.full);
    return 0;
}

// The rake engine over one weight per combination of categories.
#include "engine/rake_by_combination.h"

#include "engine/apply_caps.h"
#include "engine/category_totals.h"
#include "engine/combination_index.h"
#include "engine/rake_stop.h"

#include <vector>

namespace tarvo {

namespace {

// A table is raked by combination when its rows form at most one combination per this many
// rows: then the index costs less than the passes over the rows it saves.
constexpr std::size_t rows_per_combination = 16;
// The look-up table of combinations has one slot per possible tuple of numbers.
constexpr std::size_t most_radix = std::size_t{1} << 22;

}  // namespace

std::optional<Expected<RakeResult>> rake_by_combination(std::span<RakeColumn> columns, const RakeOptions& options,
                                                        std::size_t n, double row_count,
                                                        std::span<const double> base_weights, double base_total) {
    std::vector<RakeColumn*> raked;
    std::vector<const CategoryCodes*> codes;
    std::vector<std::span<const std::uint32_t>> raked_numbers;
    for (RakeColumn& column : columns) {
        if (column.raked.size() == 0) continue;
        raked.push_back(&column);
        codes.push_back(&column.rows);
        raked_numbers.emplace_back(column.raked.numbers);
    }
    if (raked.empty()) return std::nullopt;
    // From design weights, a combination is one of categories and start weight.
    std::optional<CombinationIndex> index =
        index_combinations(codes, raked_numbers, n / rows_per_combination, most_radix, base_weights);
    if (!index) return std::nullopt;

    // Each combination's start weight (none from unit weights, which start at 1.0).
    const std::vector<double>& start_of_combination = index->start_of_combination;
    const bool from_base = !base_weights.empty();
    std::vector<double> weights = from_base ? start_of_combination : std::vector<double>(index->count, 1.0);
    const CapBounds bounds = cap_bounds(options);
    // Each combination is scaled as soon as its column's factors are known: every row is
    // scaled by the same factors in the same order as when the scaling is held back.
    auto scale = [&](std::size_t k) {
        const std::vector<std::uint32_t>& number_of = index->columns[k].number_of_combination;
        const double* factors = raked[k]->factors.data();
        for (std::size_t x = 0; x < weights.size(); ++x) weights[x] = factors[number_of[x]] * weights[x];
    };
    auto sum = [&](std::size_t k) {
        sum_categories(index->columns[k], raked[k]->raked.numbers, weights.data(), raked[k]->sums.data());
    };

    RakeResult result;
    result.converged = false;
    RakeStopRule stop;
    for (std::uint64_t k = 1; options.max_iterations != 0; ++k) {
        double gap = 0.0;
        for (std::size_t j = 0; j < raked.size(); ++j) {
            sum(j);
            const double column_gap = column_factors(*raked[j]);
            scale(j);
            if (column_gap > gap) gap = column_gap;
        }
        if (bounds.any())
            apply_caps_by_combination(weights, start_of_combination, index->combination_of_row, bounds, base_total);
        if (!stop.goes_on_after(gap, k, options, result)) break;
        if (options.stop != nullptr && options.stop->should_stop()) return Error(Failure::stopped());
    }

    for (std::size_t x = 0; x < weights.size(); ++x) {
        if (weights[x] == 0.0) weights[x] = from_base ? start_of_combination[x] : 1.0;
    }
    // Every combination has rows, so the range of the combinations' weights is the rows'.
    WeightSummary summary;
    for (const double w : weights) summary.widen_range(w);
    result.weights.reserve(n);
    for (const std::uint16_t combination : index->combination_of_row) {
        const double w = weights[combination];
        result.weights.push_back(w);
        summary.add_to_sums(w);
    }
    for (std::size_t j = 0; j < raked.size(); ++j) sum(j);
    record_final_figures(result, summary, columns, row_count);
    total_categories_by_combination(columns, *index, result.weights, result.category_totals);
    return result;
}

}  // namespace tarvo

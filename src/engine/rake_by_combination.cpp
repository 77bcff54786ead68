// The rake engine over one weight per combination of categories and start weight.
#include "engine/category_totals.h"
#include "engine/combination_index.h"
#include "engine/rake_iteration.h"

#include <algorithm>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarvo {

namespace {

// A table is raked by combination when its rows form at most one combination per this many
// rows: then the index costs less than the passes over the rows it saves.
constexpr std::size_t rows_per_combination = 16;
// The look-up table of combinations has one slot per possible tuple of numbers.
constexpr std::size_t most_radix = std::size_t{1} << 22;
// The final spread is shared out among threads from this many rows on, in ranges of this many.
constexpr std::size_t shared_finish_rows = std::size_t{1} << 17;
constexpr std::size_t spread_range_rows = std::size_t{1} << 16;

// The weights, one per combination: rows of one combination start alike and are scaled by the
// same factors in the same order, so they hold one weight throughout. Each combination is
// scaled as soon as its column's factors are known, which scales every row by the same
// factors in the same order as when the scaling is held back.
template <class Start>
struct CombinationLayout {
    const CombinationIndex& index;
    std::vector<double> weights;
    Start start;
    double total;
    std::span<double> into;  // the caller's output for the final weights, or none
    const JobRunner* jobs;

    void sum(std::size_t k, RakeColumn& column) {
        sum_categories(index.columns[k], column.raked.numbers, weights.data(), column.sums.data());
    }
    void scale(std::size_t k, RakeColumn& column) {
        const std::uint32_t* number_of = index.columns[k].number_of_combination.data();
        const double* factors = column.factors.data();
        double* held = weights.data();
        for (std::size_t x = 0; x < weights.size(); ++x) held[x] = factors[number_of[x]] * held[x];
    }
    void cap(const CapBounds& bounds) {
        apply_caps(weights, bounds, total, start, SumOverRows{index.combination_of_row});
    }

    void finish(RakeResult& result, std::span<RakeColumn> columns, std::span<RakeColumn* const> raked) {
        for (std::size_t x = 0; x < weights.size(); ++x) {
            if (weights[x] == 0.0) weights[x] = start[x];
        }
        // Every combination has rows, so the range of the combinations' weights is the rows'.
        WeightSummary summary;
        for (const double w : weights) summary.widen_range(w);
        const std::size_t n = index.combination_of_row.size();
        const double back = start.back();
        if (jobs != nullptr && !into.empty() && n >= shared_finish_rows) {
            share_out_finish(summary, raked);
            record_final_figures(result, summary, columns, static_cast<double>(n), back);
            total_categories_by_combination(columns, index, into, result.category_totals);
            return;
        }
        // Each row's returned weight goes to `put`, in row order, as the sums add it.
        auto spread = [&](auto put) {
            const std::uint16_t* combination_of_row = index.combination_of_row.data();
            for (std::size_t i = 0; i < n; ++i) {
                const double w = weights[combination_of_row[i]];
                put(i, w * back);
                summary.add_to_sums(w);
                if constexpr (std::is_same_v<Start, DesignStart>) summary.returned_sum += w * back;
            }
        };
        if (into.empty()) {
            result.weights.reserve(n);
            spread([&](std::size_t, double w) { result.weights.push_back(w); });
        } else {
            spread([&](std::size_t i, double w) { into[i] = w; });
        }
        const std::span<const double> out = into.empty() ? std::span<const double>(result.weights) : into;
        // The final sums add the returned weights, as one weight per row does.
        for (double& w : weights) w = w * back;
        for (std::size_t k = 0; k < raked.size(); ++k) sum(k, *raked[k]);
        record_final_figures(result, summary, columns, static_cast<double>(n), back);
        total_categories_by_combination(columns, index, out, result.category_totals);
    }

    // The spread of the returned weights into the caller's output, their sums and the final
    // sums of the raked columns, as jobs at the same time: the sums in one job (their running
    // sums over every row, in row order), each raked column's final sums in one of their own,
    // and the spread in ranges of rows.
    void share_out_finish(WeightSummary& summary, std::span<RakeColumn* const> raked) {
        const double back = start.back();
        std::vector<double> returned(weights.size());
        for (std::size_t x = 0; x < weights.size(); ++x) returned[x] = weights[x] * back;
        const std::uint16_t* combination_of_row = index.combination_of_row.data();
        const std::size_t n = index.combination_of_row.size();
        const std::size_t ranges = (n + spread_range_rows - 1) / spread_range_rows;
        auto job = [&](std::size_t j) {
            if (j == 0) {
                for (std::size_t i = 0; i < n; ++i) {
                    const double w = weights[combination_of_row[i]];
                    summary.add_to_sums(w);
                    if constexpr (std::is_same_v<Start, DesignStart>) summary.returned_sum += w * back;
                }
                return;
            }
            if (j <= raked.size()) {
                RakeColumn& column = *raked[j - 1];
                sum_categories(index.columns[j - 1], column.raked.numbers, returned.data(), column.sums.data());
                return;
            }
            const std::size_t first = (j - 1 - raked.size()) * spread_range_rows;
            const std::size_t end = std::min(first + spread_range_rows, n);
            double* out = into.data();
            for (std::size_t i = first; i < end; ++i) out[i] = returned[combination_of_row[i]];
        };
        share_out_jobs(jobs, 1 + raked.size() + ranges, job);
    }
};

}  // namespace

std::optional<CombinationIndex> index_rake_combinations(std::span<RakeColumn> columns,
                                                        std::span<const double> base_weights, const JobRunner* jobs) {
    std::vector<const CategoryCodes*> codes;
    std::vector<std::span<const std::uint32_t>> raked_numbers;
    for (const RakeColumn* column : raked_columns(columns)) {
        codes.push_back(&column->rows);
        raked_numbers.emplace_back(column->raked.numbers);
    }
    if (codes.empty()) return std::nullopt;
    const std::size_t n = codes.front()->size();
    return index_combinations(codes, raked_numbers, n / rows_per_combination, most_radix, base_weights, jobs);
}

Expected<RakeResult> rake_by_combination(std::span<RakeColumn> columns, const CombinationIndex& index,
                                         const RakeOptions& options, const DesignScale& scale, double total) {
    if (index.start_of_combination.empty()) {
        std::vector<double> held = start_weights_of(UnitStart{}, index.count);
        CombinationLayout layout{index, std::move(held), UnitStart{}, total, options.weights_into, options.jobs};
        return run_iterations(layout, columns, options);
    }
    const DesignStart start{index.start_of_combination.data(), scale};
    std::vector<double> held = start_weights_of(start, index.count);
    CombinationLayout layout{index, std::move(held), start, total, options.weights_into, options.jobs};
    return run_iterations(layout, columns, options);
}

}  // namespace tarvo

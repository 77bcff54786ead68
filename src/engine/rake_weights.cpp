// The rake engine's run: targets, raked categories, iterations, caps and the diagnostics.
#include "engine/rake_weights.h"

#include "engine/apply_caps.h"
#include "engine/category_totals.h"
#include "engine/rake_by_combination.h"
#include "engine/rake_column.h"
#include "engine/rake_pass.h"
#include "engine/raked_categories.h"
#include "engine/rake_stop.h"

#include <algorithm>
#include <cmath>
#include <format>
#include <limits>
#include <type_traits>
#include <variant>

namespace tarvo {

namespace {

// A column whose final sums are added in the pass that settles the weights: its numbers in
// bytes, and its sums (category_count + 1 entries, zeroed).
struct SettledSums {
    const std::uint8_t* numbers;
    double* sums;
};

// Columns in bytes beyond this many are summed in passes of their own.
constexpr std::size_t settled_sums_limit = 8;

// Applies the held-back scaling (`factors[numbers[i]]`, when `numbers` is not null), turns
// zero weights into their start weight (`base[i]`, or 1.0 when `base` is null), sums them
// up and adds each to its category of every column of `sums`, in one pass: each row is
// first scaled, then counted, as in separate passes, and every category is still one
// running sum in row order. The running sums of the columns do not wait on one another, so
// they overlap in one pass where separate passes would each wait on their own.
template <class Number>
WeightSummary settle_weights(std::span<double> weights, const Number* numbers, const double* factors,
                             const double* base, std::span<const SettledSums> sums) {
    WeightSummary summary;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        double w = weights[i];
        if constexpr (!std::is_void_v<Number>) w = factors[numbers[i]] * w;
        if (w == 0.0) w = base == nullptr ? 1.0 : base[i];
        weights[i] = w;
        summary.add(w);
        for (const SettledSums& column : sums) column.sums[column.numbers[i]] += w;
    }
    return summary;
}

// Sets the diagnostics of the final weights, once the held-back scaling `pending` is done:
// zero weights become their start weight (1.0 without `base`), then the weight range, the
// Kish efficiency over the `row_count` rows, the final totals of every column's categories
// and the largest remaining category gap.
void set_diagnostics(RakeResult& result, ScaleStep pending, std::vector<RakeColumn>& columns, double row_count,
                     const double* base) {
    std::vector<double>& weights = result.weights;
    // The totals of every column (the gaps read the sums of the raked categories): the sums
    // of columns in bytes while the weights are settled, their rows counted apart (a count
    // in the settling pass would cost more than the counting alone); the sums and counts of
    // the others in passes of their own after.
    result.category_totals.resize(columns.size());
    std::vector<SettledSums> settled;
    std::vector<std::size_t> summed_after;
    for (std::size_t j = 0; j < columns.size(); ++j) {
        RakeColumn& column = columns[j];
        const auto* bytes = std::get_if<std::span<const std::uint8_t>>(&column.rows.rows);
        if (bytes != nullptr && settled.size() < settled_sums_limit) {
            std::ranges::fill(column.sums, 0.0);
            settled.push_back(SettledSums{bytes->data(), column.sums.data()});
            count_category_rows(column.rows, result.category_totals[j].rows);
        } else {
            summed_after.push_back(j);
        }
    }
    WeightSummary summary;
    if (pending.rows == nullptr) {
        summary = settle_weights<void>(weights, nullptr, nullptr, base, settled);
    } else {
        summary = std::visit(
            [&](const auto& numbers) {
                return settle_weights(weights, numbers.data(), pending.factors, base, settled);
            },
            pending.rows->rows);
    }
    for (const std::size_t j : summed_after) {
        CategoryTotals& totals = result.category_totals[j];
        total_categories(weights, columns[j].rows, totals);
        columns[j].sums.swap(totals.weights);
    }
    record_final_figures(result, summary, columns, row_count);
    // A column's sums become its totals' weights.
    for (std::size_t j = 0; j < columns.size(); ++j) result.category_totals[j].weights = std::move(columns[j].sums);
}

}  // namespace

RakeResult empty_rake_result() { return RakeResult{}; }

Expected<RakeResult> rake_weights(const ColumnCodes& codes, const TargetList& targets,
                                  const RakeOptions& options, std::span<const double> base_weights) {
    if (codes.empty()) return empty_rake_result();
    const std::size_t n = codes.begin()->second.size();
    if (n == 0) return empty_rake_result();
    const double row_count = static_cast<double>(n);
    // The total that target shares and the caps' mean refer to: N, or D from design weights
    // (which is N exactly when every design weight is 1.0).
    const bool from_base = !base_weights.empty();
    double base_total = row_count;
    if (from_base) {
        base_total = 0.0;
        for (const double d : base_weights) base_total += d;
    }

    std::vector<RakeColumn> columns;
    columns.reserve(targets.size());
    for (const auto& [name, column_targets] : targets) {
        const auto it = codes.find(name);
        if (it == codes.end()) return Error(std::format("Target column '{}' not found in data", name));
        columns.push_back(RakeColumn{it->second, {}, {}, {}});
    }
    for (std::size_t j = 0; j < columns.size(); ++j) {
        RakeColumn& column = columns[j];
        const ColumnTargets& column_targets = targets[j].second;
        column.raked = select_raked_categories(column.rows, column_targets, target_shares(column_targets), base_total);
        column.sums.assign(static_cast<std::size_t>(column.rows.category_count) + 1, 0.0);
        column.factors.assign(static_cast<std::size_t>(column.rows.category_count) + 1, 1.0);
    }

    // Rows of one combination of categories that start alike hold one weight throughout.
    if (options.weights_by_combination) {
        if (std::optional<Expected<RakeResult>> by_combination =
                rake_by_combination(columns, options, n, row_count, base_weights, base_total)) {
            if (*by_combination) (*by_combination)->target_total = base_total;
            return std::move(*by_combination);
        }
    }

    RakeResult result;
    if (from_base) {
        result.weights.assign(base_weights.begin(), base_weights.end());
    } else {
        result.weights.assign(n, 1.0);
    }
    std::span<double> weights(result.weights);
    const CapBounds bounds = cap_bounds(options);

    // A column's scaling is held back and done in the pass that sums the next column;
    // it is flushed on its own before the caps, and done with the diagnostics when the run ends.
    ScaleStep pending;
    auto flush = [&] {
        if (pending.rows != nullptr) rake_pass(weights, pending, {});
        pending = {};
    };

    result.converged = false;
    RakeStopRule stop;
    for (std::uint64_t k = 1; options.max_iterations != 0; ++k) {
        double gap = 0.0;
        for (RakeColumn& column : columns) {
            // A column without a category to rake would scale nothing and measure no gap.
            if (column.raked.size() == 0) continue;
            rake_pass(weights, pending, SumStep{&column.rows, column.sums.data()});
            const double column_gap = column_factors(column);
            pending = ScaleStep{&column.rows, column.factors.data()};
            if (column_gap > gap) gap = column_gap;
        }
        if (bounds.any()) {
            flush();
            if (from_base) {
                apply_caps_from_base(weights, base_weights, bounds, base_total);
            } else {
                apply_caps(weights, bounds, row_count);
            }
        }
        if (!stop.goes_on_after(gap, k, options, result)) break;
        if (options.stop != nullptr && options.stop->should_stop()) return Error(Failure::stopped());
    }
    set_diagnostics(result, pending, columns, row_count, from_base ? base_weights.data() : nullptr);
    result.target_total = base_total;
    return result;
}

}  // namespace tarvo

// The rake engine over one weight per row.
#include "engine/category_totals.h"
#include "engine/rake_iteration.h"
#include "engine/rake_pass.h"

#include <algorithm>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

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
// zero weights into their start weight, sums them up, and returns them (`start.back()` times
// the weight) into `out` (`weights` itself, or the caller's output of as many rows), adding
// each returned weight to its category of every column of `sums`, in one pass: each row is
// first scaled, then counted, as in separate passes, and every category is still one running
// sum in row order. The running sums of the columns do not wait on one another, so they
// overlap in one pass where separate passes would each wait on their own.
template <class Number, class Start>
WeightSummary settle_weights(std::span<const double> weights, std::span<double> out, const Number* numbers,
                             const double* factors, Start start, std::span<const SettledSums> sums) {
    WeightSummary summary;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        double w = weights[i];
        if constexpr (!std::is_void_v<Number>) w = factors[numbers[i]] * w;
        if (w == 0.0) w = start[i];
        summary.add(w);
        w = w * start.back();
        if constexpr (std::is_same_v<Start, DesignStart>) summary.returned_sum += w;
        out[i] = w;
        for (const SettledSums& column : sums) column.sums[column.numbers[i]] += w;
    }
    return summary;
}

// The weights, one per row. A column's scaling is held back and done in the pass that sums
// the next column; it is done on its own before the caps, and with the diagnostics at the end.
template <class Start>
struct RowLayout {
    std::vector<double> weights;
    Start start;
    double total;
    std::span<double> into;  // the caller's output for the final weights, or none
    ScaleStep pending = {};

    void sum(std::size_t, RakeColumn& column) {
        rake_pass(weights, pending, SumStep{&column.rows, column.sums.data()});
    }
    void scale(std::size_t, RakeColumn& column) { pending = ScaleStep{&column.rows, column.factors.data()}; }
    void cap(const CapBounds& bounds) {
        if (pending.rows != nullptr) rake_pass(weights, pending, {});
        pending = {};
        apply_caps(weights, bounds, total, start);
    }

    // Zero weights become their start weight, then the weight range, the Kish efficiency, the
    // final totals of every column's categories and the largest remaining category gap.
    void finish(RakeResult& result, std::span<RakeColumn> columns, std::span<RakeColumn* const>) {
        // The totals of every column (the gaps read the sums of the raked categories): the sums
        // of columns in bytes while the weights are settled, their rows counted apart (a count
        // in the settling pass would cost more than the counting alone); the sums and counts
        // of the others in passes of their own after.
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
        const std::span<double> out = into.empty() ? std::span<double>(weights) : into;
        WeightSummary summary;
        if (pending.rows == nullptr) {
            summary = settle_weights<void>(weights, out, nullptr, nullptr, start, settled);
        } else {
            summary = std::visit(
                [&](const auto& numbers) {
                    return settle_weights(weights, out, numbers.data(), pending.factors, start, settled);
                },
                pending.rows->rows);
        }
        for (const std::size_t j : summed_after) {
            CategoryTotals& totals = result.category_totals[j];
            total_categories(out, columns[j].rows, totals);
            columns[j].sums.swap(totals.weights);
        }
        record_final_figures(result, summary, columns, static_cast<double>(weights.size()), start.back());
        // A column's sums become its totals' weights.
        for (std::size_t j = 0; j < columns.size(); ++j) result.category_totals[j].weights = std::move(columns[j].sums);
        if (into.empty()) result.weights = std::move(weights);
    }
};

}  // namespace

Expected<RakeResult> rake_by_row(std::span<RakeColumn> columns, std::size_t n, const RakeOptions& options,
                                 std::span<const double> base_weights, const DesignScale& scale, double total) {
    if (base_weights.empty()) {
        RowLayout layout{start_weights_of(UnitStart{}, n), UnitStart{}, total, options.weights_into};
        return run_iterations(layout, columns, options);
    }
    const DesignStart start{base_weights.data(), scale};
    RowLayout layout{start_weights_of(start, n), start, total, options.weights_into};
    return run_iterations(layout, columns, options);
}

}  // namespace tarvo

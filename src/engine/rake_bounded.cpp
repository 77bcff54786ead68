// The bounded rake: one multiplier per category, each row's adjustment clamped into the bounds.
#include "engine/rake_bounded.h"

#include "engine/category_totals.h"
#include "engine/rake_iteration.h"

#include <algorithm>
#include <cmath>
#include <variant>

namespace tarvo {

namespace {

// f(m) solved exactly on the piece [a, b] of breakpoints: which rows a point inside the piece
// clamps is fixed there, so f(m) = A + S m, A the clamped rows' sum of d x bound and S the
// others' sum of d x p.
double solve_on_piece(std::span<const BoundedRow> rows, double target, const RakeBounds& bounds, double a, double b) {
    if (!(b > a)) return a;
    const double inside = a + (b - a) / 2.0;
    double clamped = 0.0;
    double slope = 0.0;
    for (const BoundedRow& row : rows) {
        const double g = inside * row.p;
        if (g <= bounds.low) {
            clamped += row.d * bounds.low;
        } else if (g >= bounds.high) {
            clamped += row.d * bounds.high;
        } else {
            slope += row.d * row.p;
        }
    }
    if (!(slope > 0.0)) return a;
    return std::clamp((target - clamped) / slope, a, b);
}

// A raked column's rows by raked category: the rows of its `c`-th raked category are
// rows[offsets[c]] to rows[offsets[c + 1]] (exclusive), ascending.
struct CategoryRows {
    std::vector<std::size_t> offsets;
    std::vector<std::size_t> rows;
};

CategoryRows rows_by_category(const RakeColumn& column) {
    const std::size_t numbers = static_cast<std::size_t>(column.rows.category_count) + 1;
    // The raked position of each category number, and `raked.size()` for the others.
    const std::size_t none = column.raked.size();
    std::vector<std::size_t> position(numbers, none);
    for (std::size_t c = 0; c < column.raked.size(); ++c) position[column.raked.numbers[c]] = c;
    CategoryRows out;
    out.offsets.assign(column.raked.size() + 2, 0);
    std::visit(
        [&](const auto& codes) {
            for (const auto number : codes) ++out.offsets[position[number] + 1];
            for (std::size_t c = 1; c < out.offsets.size(); ++c) out.offsets[c] += out.offsets[c - 1];
            out.rows.resize(out.offsets[none]);
            std::vector<std::size_t> next(out.offsets.begin(), out.offsets.end() - 1);
            for (std::size_t i = 0; i < codes.size(); ++i) {
                const std::size_t c = position[codes[i]];
                if (c != none) out.rows[next[c]++] = i;
            }
        },
        column.rows.rows);
    out.offsets.resize(none + 1);
    return out;
}

// The working state of a bounded rake over `n` rows.
struct BoundedRake {
    std::vector<RakeColumn*> raked;
    std::vector<CategoryRows> category_rows;
    // Per raked column, one multiplier per category number (1.0 for the numbers not raked).
    std::vector<std::vector<double>> multipliers;
    std::vector<double> start;
    std::vector<double> product;
    std::vector<double> weights;
    RakeBounds bounds;
    std::vector<BoundedRow> gathered;
    std::vector<BoundedBreakpoint> scratch;

    // Sets `product` to each row's product of the multipliers of every raked column but
    // `skipped` (all of them when it is past the last), in the columns' order.
    void multiply_multipliers(std::size_t skipped) {
        std::ranges::fill(product, 1.0);
        for (std::size_t k = 0; k < raked.size(); ++k) {
            if (k == skipped) continue;
            const double* m = multipliers[k].data();
            std::visit(
                [&](const auto& codes) {
                    for (std::size_t i = 0; i < codes.size(); ++i) product[i] = product[i] * m[codes[i]];
                },
                raked[k]->rows.rows);
        }
    }

    // Sets the weights from `product` times the multipliers of column `k`:
    // start x clamp(product x multiplier).
    void set_weights(std::size_t k) {
        const double* m = multipliers[k].data();
        std::visit(
            [&](const auto& codes) {
                for (std::size_t i = 0; i < codes.size(); ++i)
                    weights[i] = start[i] * std::clamp(m[codes[i]] * product[i], bounds.low, bounds.high);
            },
            raked[k]->rows.rows);
    }

    // Sets the final weights from `product`, every row's product of all its multipliers: the
    // adjustments g = clamp(product) are multiplied by the c at which their d-weighted mean
    // clamp(c x g) is 1.0 (one more solve, over every row), and the weights then by T / D, T
    // the sum of the weights d x g and D that of d, in row order. So the weights keep their sum
    // T, and each row's adjustment on the scale of that sum, w / (d x T / D), is clamp(c x g),
    // within the bounds whether or not the targets were met: where they were (T = D), c is 1.0
    // to rounding.
    void bring_to_mean_adjustment() {
        double design_sum = 0.0;
        double weight_sum = 0.0;
        gathered.clear();
        for (std::size_t i = 0; i < weights.size(); ++i) {
            const double g = std::clamp(product[i], bounds.low, bounds.high);
            product[i] = g;
            design_sum += start[i];
            weight_sum += start[i] * g;
            gathered.push_back(BoundedRow{start[i], g});
        }
        // Adjustments whose mean is already 1.0 (all 1.0 after no iteration) stay as they are.
        if (weight_sum == design_sum || !(design_sum > 0.0 && weight_sum > 0.0) || !std::isfinite(weight_sum)) {
            for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = start[i] * product[i];
            return;
        }
        const double c = solve_bounded_multiplier(gathered, design_sum, bounds, scratch);
        const double sum_over_design = weight_sum / design_sum;
        for (std::size_t i = 0; i < weights.size(); ++i)
            weights[i] = sum_over_design * (start[i] * std::clamp(c * product[i], bounds.low, bounds.high));
    }

    // One column step: sums column `k`'s categories on the weights as they are, measures its
    // gap, and solves its multipliers. Gives the gap.
    double step(std::size_t k) {
        RakeColumn& column = *raked[k];
        multiply_multipliers(k);
        set_weights(k);
        std::ranges::fill(column.sums, 0.0);
        double* sums = column.sums.data();
        std::visit(
            [&](const auto& codes) {
                for (std::size_t i = 0; i < codes.size(); ++i) sums[codes[i]] += weights[i];
            },
            column.rows.rows);
        // The unbounded rake's measure of the gaps; its factors are not used here.
        const double gap = column_factors(column);
        const CategoryRows& by_category = category_rows[k];
        for (std::size_t c = 0; c < column.raked.size(); ++c) {
            const std::uint32_t number = column.raked.numbers[c];
            if (!(sums[number] > 0.0)) continue;
            gathered.clear();
            for (std::size_t x = by_category.offsets[c]; x < by_category.offsets[c + 1]; ++x) {
                const std::size_t i = by_category.rows[x];
                gathered.push_back(BoundedRow{start[i], product[i]});
            }
            multipliers[k][number] = solve_bounded_multiplier(gathered, column.raked.target_counts[c], bounds, scratch);
        }
        return gap;
    }
};

}  // namespace

double solve_bounded_multiplier(std::span<const BoundedRow> rows, double target, const RakeBounds& bounds,
                                std::vector<BoundedBreakpoint>& scratch) {
    scratch.clear();
    double clamped = 0.0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        scratch.push_back(BoundedBreakpoint{bounds.low / rows[r].p, r, false});
        scratch.push_back(BoundedBreakpoint{bounds.high / rows[r].p, r, true});
        clamped += rows[r].d * bounds.low;
    }
    std::ranges::sort(scratch, [](const BoundedBreakpoint& x, const BoundedBreakpoint& y) {
        if (x.m != y.m) return x.m < y.m;
        if (x.row != y.row) return x.row < y.row;
        return x.upper < y.upper;
    });
    // Left of the first breakpoint every row is at the lower bound.
    if (target <= clamped) return scratch.front().m;
    // Walking the breakpoints, f(m) = clamped + slope x m on each piece: these running sums
    // only find the piece, which is then solved afresh.
    double slope = 0.0;
    for (std::size_t e = 0; e + 1 < scratch.size(); ++e) {
        const BoundedRow& row = rows[scratch[e].row];
        if (scratch[e].upper) {
            clamped += row.d * bounds.high;
            slope -= row.d * row.p;
        } else {
            clamped -= row.d * bounds.low;
            slope += row.d * row.p;
        }
        const double next = scratch[e + 1].m;
        if (target <= clamped + slope * next) return solve_on_piece(rows, target, bounds, scratch[e].m, next);
    }
    // Right of the last breakpoint every row is at the upper bound.
    return scratch.back().m;
}

Expected<RakeResult> rake_bounded(std::span<RakeColumn> columns, std::size_t n, const RakeOptions& options,
                                  std::span<const double> base_weights, const DesignScale& scale) {
    BoundedRake rake;
    rake.raked = raked_columns(columns);
    rake.bounds = *options.bounds;
    for (const RakeColumn* column : rake.raked) {
        rake.category_rows.push_back(rows_by_category(*column));
        rake.multipliers.emplace_back(static_cast<std::size_t>(column->rows.category_count) + 1, 1.0);
    }
    const DesignStart design{base_weights.data(), scale};
    rake.start = base_weights.empty() ? start_weights_of(UnitStart{}, n) : start_weights_of(design, n);
    rake.product.resize(n);
    rake.weights.resize(n);

    RakeResult result;
    result.converged = false;
    RakeStopRule stop;
    for (std::uint64_t k = 1; options.max_iterations != 0; ++k) {
        double gap = 0.0;
        for (std::size_t j = 0; j < rake.raked.size(); ++j) {
            const double column_gap = rake.step(j);
            if (column_gap > gap) gap = column_gap;
        }
        if (!stop.goes_on_after(gap, k, options, result)) break;
        if (options.stop != nullptr && options.stop->should_stop()) return Error(Failure::stopped());
    }
    rake.multiply_multipliers(rake.raked.size());
    rake.bring_to_mean_adjustment();

    // As the unbounded rake settles its weights: a weight of 0.0 becomes its start weight, the
    // summary is on the start weights' scale, the weights and totals on the returned one.
    const double back = base_weights.empty() ? UnitStart::back() : design.back();
    WeightSummary summary;
    result.weights.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        double w = rake.weights[i];
        if (w == 0.0) w = rake.start[i];
        summary.add(w);
        w = w * back;
        summary.returned_sum += w;
        result.weights[i] = w;
    }
    result.category_totals.resize(columns.size());
    for (std::size_t j = 0; j < columns.size(); ++j) {
        total_categories(result.weights, columns[j].rows, result.category_totals[j]);
        columns[j].sums = result.category_totals[j].weights;
    }
    record_final_figures(result, summary, columns, static_cast<double>(n), back);
    return result;
}

}  // namespace tarvo

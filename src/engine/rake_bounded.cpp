// The bounded rake: one multiplier per category, each row's adjustment clamped into the bounds.
#include "engine/rake_bounded.h"

#include "common/hash_map.h"
#include "engine/category_totals.h"
#include "engine/rake_iteration.h"
#include "engine/rake_pass.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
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

// The rows grouped into cells, one per combination of the raked columns' category numbers,
// numbered by first appearance: every row of a cell has the same multipliers, so the same
// adjustment g, and a category's sum d x g over its rows is its cells' sums of d times their g.
struct Cells {
    std::vector<std::uint32_t> cell_of_row;
    // Per raked column, each cell's category number.
    std::vector<std::vector<std::uint32_t>> numbers;
    // Each cell's sum of its rows' start weights, in row order.
    std::vector<double> start_sums;
    // Per raked column, the cells of each raked category in ascending order: those of its
    // `c`-th raked category are cells[offsets[c]] to cells[offsets[c + 1]] (exclusive).
    struct ByCategory {
        std::vector<std::size_t> offsets;
        std::vector<std::uint32_t> cells;
    };
    std::vector<ByCategory> by_category;

    std::size_t size() const noexcept { return start_sums.size(); }
};

// Reads each row's category number of `column` into `out`.
void read_numbers(const RakeColumn& column, std::vector<std::uint32_t>& out) {
    std::visit([&](const auto& codes) { out.assign(codes.begin(), codes.end()); }, column.rows.rows);
}

// The row number of `column`'s category in row `i`.
std::uint32_t number_in_row(const RakeColumn& column, std::size_t i) {
    return std::visit([&](const auto& codes) -> std::uint32_t { return codes[i]; }, column.rows.rows);
}

// The product of the raked columns' counts of numbers (category_count + 1 each) up to which the
// cells are found through a table of every combination of numbers.
constexpr std::uint64_t kMostTableCells = std::uint64_t{1} << 22;
constexpr std::size_t kCellBlockRows = 2048;

// Numbers every row's cell by first appearance into `cell_of_row` through a table of every
// combination of the columns' numbers (their product at most kMostTableCells), a block of rows
// at a time; gives the cells' count.
std::size_t number_cells_by_table(std::span<RakeColumn* const> raked, std::uint64_t radix,
                                  std::vector<std::uint32_t>& cell_of_row) {
    const std::size_t n = cell_of_row.size();
    constexpr std::uint32_t unseen = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> cell_of_key(radix, unseen);
    std::uint32_t cells = 0;
    std::array<std::uint32_t, kCellBlockRows> keys;
    for (std::size_t from = 0; from < n; from += kCellBlockRows) {
        const std::size_t count = std::min(kCellBlockRows, n - from);
        std::fill_n(keys.begin(), count, 0u);
        std::uint32_t stride = 1;
        for (const RakeColumn* column : raked) {
            std::visit(
                [&](const auto& codes) {
                    const auto* __restrict read = codes.data() + from;
                    for (std::size_t i = 0; i < count; ++i) keys[i] += stride * static_cast<std::uint32_t>(read[i]);
                },
                column->rows.rows);
            stride *= column->rows.category_count + 1;
        }
        std::uint32_t* __restrict to = cell_of_row.data() + from;
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t& cell = cell_of_key[keys[i]];
            if (cell == unseen) cell = cells++;
            to[i] = cell;
        }
    }
    return cells;
}

Cells cells_of(std::span<RakeColumn* const> raked, std::span<const double> start) {
    const std::size_t n = start.size();
    Cells out;
    out.cell_of_row.assign(n, 0);
    std::uint64_t radix = 1;
    for (const RakeColumn* column : raked) {
        radix *= std::uint64_t{column->rows.category_count} + 1;
        if (radix > kMostTableCells) break;
    }
    if (radix <= kMostTableCells) {
        (void)number_cells_by_table(raked, radix, out.cell_of_row);
    } else {
        // The cells of the first k columns, numbered by first appearance, then paired with the
        // next column's numbers: a pair (cell < n, number <= category_count) always fits 64 bits.
        std::vector<std::uint32_t> numbers;
        for (std::size_t k = 0; k < raked.size(); ++k) {
            read_numbers(*raked[k], numbers);
            const std::uint64_t column_radix = std::uint64_t{raked[k]->rows.category_count} + 1;
            HashMap<std::uint64_t, std::uint32_t> cell_of_pair;
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint64_t pair = out.cell_of_row[i] * column_radix + numbers[i];
                out.cell_of_row[i] =
                    cell_of_pair.try_emplace(pair, static_cast<std::uint32_t>(cell_of_pair.size())).first->second;
            }
        }
    }
    std::vector<std::size_t> first_rows;
    for (std::size_t i = 0; i < n; ++i) {
        if (out.cell_of_row[i] == first_rows.size()) first_rows.push_back(i);
    }
    out.start_sums.assign(first_rows.size(), 0.0);
    for (std::size_t i = 0; i < n; ++i) out.start_sums[out.cell_of_row[i]] += start[i];
    out.numbers.resize(raked.size());
    out.by_category.resize(raked.size());
    for (std::size_t k = 0; k < raked.size(); ++k) {
        std::vector<std::uint32_t>& of_cell = out.numbers[k];
        of_cell.reserve(first_rows.size());
        for (const std::size_t i : first_rows) of_cell.push_back(number_in_row(*raked[k], i));
        // The raked position of each category number, and `none` for the others.
        const RakedCategories& categories = raked[k]->raked;
        const std::size_t none = categories.size();
        std::vector<std::size_t> position(static_cast<std::size_t>(raked[k]->rows.category_count) + 1, none);
        for (std::size_t c = 0; c < none; ++c) position[categories.numbers[c]] = c;
        Cells::ByCategory& lists = out.by_category[k];
        lists.offsets.assign(none + 2, 0);
        for (const std::uint32_t number : of_cell) ++lists.offsets[position[number] + 1];
        for (std::size_t c = 1; c < lists.offsets.size(); ++c) lists.offsets[c] += lists.offsets[c - 1];
        lists.cells.resize(lists.offsets[none]);
        std::vector<std::size_t> next(lists.offsets.begin(), lists.offsets.end() - 1);
        for (std::size_t x = 0; x < of_cell.size(); ++x) {
            const std::size_t c = position[of_cell[x]];
            if (c != none) lists.cells[next[c]++] = static_cast<std::uint32_t>(x);
        }
        lists.offsets.resize(none + 1);
    }
    return out;
}

// The working state of a bounded rake.
struct BoundedRake {
    std::vector<RakeColumn*> raked;
    std::vector<double> start;
    Cells cells;
    // Per raked column, one multiplier per category number (1.0 for the numbers not raked).
    std::vector<std::vector<double>> multipliers;
    RakeBounds bounds;
    // Every multiplier is kept within [1 / most_multiplier, most_multiplier], so that a product
    // of one multiplier per raked column stays a finite, positive number: targets the bounds
    // cannot meet would otherwise drive multipliers, whose product is clamped anyway, apart
    // without end, to 0 and infinity.
    double most_multiplier = 0.0;
    // Per cell: the product of its multipliers (all, or all but one column's), and its g.
    std::vector<double> product;
    std::vector<double> adjustment;
    // Per row: its start weight times its cell's adjustment, as a column step sums them.
    std::vector<double> row_weights;
    std::vector<BoundedRow> gathered;
    std::vector<BoundedBreakpoint> scratch;

    // Sets `product` to each cell's product of the multipliers of every raked column but
    // `skipped` (all of them when it is past the last), in the columns' order.
    void multiply_multipliers(std::size_t skipped) {
        std::ranges::fill(product, 1.0);
        for (std::size_t k = 0; k < raked.size(); ++k) {
            if (k == skipped) continue;
            const double* m = multipliers[k].data();
            const std::uint32_t* numbers = cells.numbers[k].data();
            for (std::size_t x = 0; x < product.size(); ++x) product[x] = product[x] * m[numbers[x]];
        }
    }

    // Sets the weights of the rows, start x g of their cell, with g = clamp(c x g0) for the
    // cells' g0 in `adjustment` and the c at which their d-weighted mean is 1.0 (one more
    // solve, over every cell), times T / D, T the sum of the start x g0 and D that of the start
    // weights, in row order. So the weights keep their sum T, and each row's adjustment on the
    // scale of that sum, w / (d x T / D), is its g, within the bounds whether or not the
    // targets were met: where they were (T = D), c is 1.0 to rounding.
    void settle(std::vector<double>& weights) {
        double design_sum = 0.0;
        double weight_sum = 0.0;
        for (std::size_t i = 0; i < start.size(); ++i) {
            design_sum += start[i];
            weight_sum += start[i] * adjustment[cells.cell_of_row[i]];
        }
        weights.resize(start.size());
        // Adjustments whose mean is already 1.0 (all 1.0 after no iteration) stay as they are.
        if (weight_sum == design_sum || !(design_sum > 0.0 && weight_sum > 0.0) || !std::isfinite(weight_sum)) {
            for (std::size_t i = 0; i < start.size(); ++i) weights[i] = start[i] * adjustment[cells.cell_of_row[i]];
            return;
        }
        gathered.clear();
        for (std::size_t x = 0; x < cells.size(); ++x)
            gathered.push_back(BoundedRow{cells.start_sums[x], adjustment[x]});
        const double c = solve_bounded_multiplier(gathered, design_sum, bounds, scratch);
        for (double& g : adjustment) g = std::clamp(c * g, bounds.low, bounds.high);
        const double sum_over_design = weight_sum / design_sum;
        for (std::size_t i = 0; i < start.size(); ++i)
            weights[i] = sum_over_design * (start[i] * adjustment[cells.cell_of_row[i]]);
    }

    // Brings every raked column's multipliers but the last to a range around 1.0, each by a
    // power of two whose inverse the last column's take on: every cell's product keeps its
    // bits (a power of two scales a product exactly), while the multipliers, which only matter
    // through their products, cannot drift apart column against column.
    void center_multipliers() {
        int moved = 0;
        for (std::size_t k = 0; k + 1 < raked.size(); ++k) {
            const auto [least, most] = std::ranges::minmax(multipliers[k]);
            const int exponent = (std::ilogb(least) + std::ilogb(most)) / 2;
            if (exponent == 0) continue;
            for (double& m : multipliers[k]) m = std::ldexp(m, -exponent);
            moved += exponent;
        }
        if (moved != 0) {
            for (double& m : multipliers.back()) m = std::ldexp(m, moved);
        }
    }

    // One column step: sums column `k`'s categories on the weights as they are (row by row,
    // in row order), measures its gap, and solves its multipliers over their cells. Gives the
    // gap.
    double step(std::size_t k) {
        RakeColumn& column = *raked[k];
        multiply_multipliers(k);
        const double* m = multipliers[k].data();
        const std::uint32_t* numbers = cells.numbers[k].data();
        for (std::size_t x = 0; x < product.size(); ++x)
            adjustment[x] = std::clamp(m[numbers[x]] * product[x], bounds.low, bounds.high);
        const std::uint32_t* __restrict cell_of_row = cells.cell_of_row.data();
        const double* __restrict g = adjustment.data();
        const double* __restrict from = start.data();
        double* __restrict to = row_weights.data();
        for (std::size_t i = 0; i < row_weights.size(); ++i) to[i] = from[i] * g[cell_of_row[i]];
        rake_pass(row_weights, {}, SumStep{&column.rows, column.sums.data()});
        const double* sums = column.sums.data();
        // The unbounded rake's measure of the gaps; its factors are not used here.
        const double gap = column_factors(column);
        const Cells::ByCategory& lists = cells.by_category[k];
        for (std::size_t c = 0; c < column.raked.size(); ++c) {
            const std::uint32_t number = column.raked.numbers[c];
            if (!(sums[number] > 0.0)) continue;
            gathered.clear();
            for (std::size_t y = lists.offsets[c]; y < lists.offsets[c + 1]; ++y) {
                const std::uint32_t x = lists.cells[y];
                gathered.push_back(BoundedRow{cells.start_sums[x], product[x]});
            }
            multipliers[k][number] =
                std::clamp(solve_bounded_multiplier(gathered, column.raked.target_counts[c], bounds, scratch),
                           1.0 / most_multiplier, most_multiplier);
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
    // A product of the raked columns' multipliers and one more stays within 2^(+-1000).
    rake.most_multiplier = std::ldexp(1.0, static_cast<int>(1000 / (rake.raked.size() + 1)));
    const DesignStart design{base_weights.data(), scale};
    rake.start = base_weights.empty() ? start_weights_of(UnitStart{}, n) : start_weights_of(design, n);
    rake.cells = cells_of(rake.raked, rake.start);
    for (const RakeColumn* column : rake.raked)
        rake.multipliers.emplace_back(static_cast<std::size_t>(column->rows.category_count) + 1, 1.0);
    rake.product.resize(rake.cells.size());
    rake.adjustment.resize(rake.cells.size());
    rake.row_weights.resize(n);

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
        rake.center_multipliers();
        if (options.stop != nullptr && options.stop->should_stop()) return Error(Failure::stopped());
    }
    rake.multiply_multipliers(rake.raked.size());
    for (std::size_t x = 0; x < rake.cells.size(); ++x)
        rake.adjustment[x] = std::clamp(rake.product[x], rake.bounds.low, rake.bounds.high);
    std::vector<double> weights;
    rake.settle(weights);

    // As the unbounded rake settles its weights: a weight of 0.0 becomes its start weight, the
    // summary is on the start weights' scale, the weights and totals on the returned one.
    const double back = base_weights.empty() ? UnitStart::back() : design.back();
    WeightSummary summary;
    result.weights.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        double w = weights[i];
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

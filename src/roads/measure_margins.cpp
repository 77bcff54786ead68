// A rake's margins from the engine's category totals.
#include "roads/measure_margins.h"

#include "common/hash_map.h"
#include "engine/raked_categories.h"
#include "pool/run_in_parallel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <variant>

namespace tarvo {

namespace {

// What a margin needs besides its category: the total that target shares are shares of (N,
// or the sum of the design weights), the sum of the final weights of all rows raked, and the
// sum of their start weights.
struct MarginScale {
    double target_total;
    double weight_sum;
    double start_sum;
};

// The status of a target, tested in the engine's order of skips as the margins report
// them: a target count below the smallest, then no rows.
MarginStatus target_status(double share, std::uint64_t rows, double target_total) {
    if (share * target_total < smallest_target_count) return MarginStatus::target_below_smallest;
    if (rows == 0) return MarginStatus::no_rows;
    return MarginStatus::raked;
}

// A category's start count is its share of the start weights times the final weights' sum,
// so that it reads on the scale of its weighted count and is scaled with it.
void append(Margins& out, std::uint32_t column, std::uint32_t label, double start_weight, double weighted_count,
            std::uint64_t rows, MarginStatus status, MarginScale scale) {
    const double start_share = start_weight / scale.start_sum;
    out.entries.push_back(Margin{column, label, rows, start_share, start_share * scale.weight_sum, weighted_count,
                                 weighted_count / scale.weight_sum, status});
}

// One left-out category of a column: its number in the coded column, the sums of its start
// weights (with design weights only) and of its final weights, and its rows.
struct LeftOut {
    std::uint32_t number;
    double start_weight;
    double weighted_count;
    std::uint64_t rows;
};

// The engine's number of each coded number of a column: the coded number itself, its target
// position (`targets` for none), or that position's place among the held ones (ascending;
// their count for none).
std::size_t engine_number_of(const PlanColumn& planned, bool by_table_number,
                             const std::vector<std::uint32_t>* held_positions, std::uint32_t number) {
    if (by_table_number) return number;
    const std::uint32_t position = planned.position(number);
    if (held_positions == nullptr) return position;
    return static_cast<std::size_t>(std::ranges::lower_bound(*held_positions, position) - held_positions->begin());
}

// The sums of the start weights of the valid rows of every column by the engine's numbers
// (`engine_numbers[j]` + 1 of them; none for a column not measured), and of all the rows, each
// added in row order, every weight times `factor`. A column held in bytes reads its engine
// numbers from a table. With few rows the columns in bytes and the sum of all rows are summed
// in one walk, whose sums do not wait on one another, and the others in a walk each; with
// enough rows every column's sums, and the sum of all rows, are a walk of their own, and the
// walks run side by side on the pool. Either way each category is one running sum in row order.
struct StartSums {
    std::vector<std::vector<double>> by_column;
    double whole = 0.0;
};

// Rows from which the walks of sum_start_weights are handed to the pool.
constexpr std::size_t parallel_start_rows = std::size_t{1} << 16;

// A column held in bytes: its numbers, the engine number of each, and its sums.
struct ByteSource {
    const std::uint8_t* numbers;
    std::array<std::uint32_t, 256> engine_of;
    double* sums;
};

// Adds every valid row's start weight times `factor` to its category of each of `bytes`, and
// their sum to `whole`, in one walk over the rows.
void sum_byte_columns(const RowSet& valid_rows, std::span<const ByteSource> bytes, const double* start, double factor,
                      double& whole) {
    valid_rows.visit([&](const auto& rows) {
        double sum = 0.0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const double d = start[i] * factor;
            sum += d;
            for (const ByteSource& source : bytes) source.sums[source.engine_of[source.numbers[rows[i]]]] += d;
        }
        whole = sum;
    });
}

using Lanes = double __attribute__((vector_size(16)));
using LaneMask = std::int64_t __attribute__((vector_size(16)));

// Columns of at most this many sums (the sum of rows of no category included) keep them in
// the lanes of vectors in sum_byte_column (measured on the comparison's million rows: columns
// of 7 and 6 sums 0.76 and 0.84 ms in lanes against 1.23 and 1.31 ms in memory; 13 sums stay
// in memory, 0.88 ms).
constexpr std::size_t lane_sum_limit = 8;

// Adds every valid row's start weight times `factor` to its category of `source`, of `slots`
// sums, and with `Whole` their sum to `*whole`, in one walk. With `Vectors` > 0 the sums are
// held in the lanes of that many vectors (2 x Vectors >= slots): every row adds its weight to
// its sum's lane and +0.0 to the others. A running sum that starts at +0.0 is never -0.0 and
// s + (+0.0) == s bit for bit for every other s, so each lane is exactly the running sum of
// its rows in row order. A sum in memory waits for its previous store on each of its rows,
// which in a column of few categories follow one another closely; the lanes wait for one
// addition a row. With `Vectors` 0 the sums stay in memory.
template <int Vectors, bool Whole>
void sum_byte_column(const RowSet& valid_rows, const ByteSource& source, std::size_t slots, const double* start,
                     double factor, double* whole) {
    const std::uint8_t* numbers = source.numbers;
    double sum = 0.0;
    if constexpr (Vectors == 0) {
        const std::array<std::uint32_t, 256> engine_of = source.engine_of;
        double* sums = source.sums;
        valid_rows.visit([&](const auto& rows) {
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const double d = start[i] * factor;
                if constexpr (Whole) sum += d;
                sums[engine_of[numbers[rows[i]]]] += d;
            }
        });
    } else {
        std::array<std::array<LaneMask, Vectors>, 256> masks{};
        for (std::size_t number = 0; number < 256; ++number) {
            const std::uint32_t slot = source.engine_of[number];
            for (int v = 0; v < Vectors; ++v) {
                masks[number][v] = LaneMask{slot == 2u * v ? -1 : 0, slot == 2u * v + 1 ? -1 : 0};
            }
        }
        std::array<Lanes, Vectors> sums;
        for (int v = 0; v < Vectors; ++v) sums[v] = Lanes{0.0, 0.0};
        valid_rows.visit([&](const auto& rows) {
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const double d = start[i] * factor;
                if constexpr (Whole) sum += d;
                const LaneMask both = reinterpret_cast<LaneMask>(Lanes{d, d});
                const std::array<LaneMask, Vectors>& mask = masks[numbers[rows[i]]];
                for (int v = 0; v < Vectors; ++v) sums[v] += reinterpret_cast<Lanes>(both & mask[v]);
            }
        });
        for (std::size_t slot = 0; slot < slots; ++slot) source.sums[slot] = sums[slot / 2][slot % 2];
    }
    if constexpr (Whole) *whole = sum;
}

// sum_byte_column in the fewest vectors that hold the column's sums when it has at most
// lane_sum_limit of them, else in memory.
template <bool Whole>
void sum_byte_column_of(const RowSet& valid_rows, const ByteSource& source, std::size_t slots, const double* start,
                        double factor, double* whole) {
    if (slots > lane_sum_limit) return sum_byte_column<0, Whole>(valid_rows, source, slots, start, factor, whole);
    switch ((slots + 1) / 2) {
        case 1: return sum_byte_column<1, Whole>(valid_rows, source, slots, start, factor, whole);
        case 2: return sum_byte_column<2, Whole>(valid_rows, source, slots, start, factor, whole);
        case 3: return sum_byte_column<3, Whole>(valid_rows, source, slots, start, factor, whole);
        default: return sum_byte_column<4, Whole>(valid_rows, source, slots, start, factor, whole);
    }
}

StartSums sum_start_weights(const GroupPlan& plan, const RowSet& valid_rows, RowNumbering numbering,
                            std::span<const std::size_t> engine_numbers, std::span<const double> start_weights,
                            double factor) {
    const bool by_table_number = numbering.kind == MarginNumbering::by_table_number;
    StartSums out;
    out.by_column.resize(plan.columns.size());
    std::vector<ByteSource> bytes;
    std::vector<std::size_t> byte_slots;  // each one's count of sums
    std::vector<std::size_t> others;
    for (std::size_t j = 0; j < plan.columns.size(); ++j) {
        const PlanColumn& planned = plan.columns[j];
        if (planned.column == nullptr) continue;
        out.by_column[j].assign(engine_numbers[j] + 1, 0.0);
        const auto* held = std::get_if<std::vector<std::uint8_t>>(&planned.column->numbers);
        if (held == nullptr) {
            others.push_back(j);
            continue;
        }
        const std::vector<std::uint32_t>* held_positions =
            j < numbering.held.size() && numbering.held[j] ? &*numbering.held[j] : nullptr;
        ByteSource& source = bytes.emplace_back(ByteSource{held->data(), {}, out.by_column[j].data()});
        byte_slots.push_back(out.by_column[j].size());
        for (std::uint32_t number = 0; number <= planned.column->category_count; ++number) {
            source.engine_of[number] =
                static_cast<std::uint32_t>(engine_number_of(planned, by_table_number, held_positions, number));
        }
    }
    const double* start = start_weights.data();
    auto sum_other = [&](std::size_t j) {
        const PlanColumn& planned = plan.columns[j];
        const std::vector<std::uint32_t>* held_positions =
            j < numbering.held.size() && numbering.held[j] ? &*numbering.held[j] : nullptr;
        double* sums = out.by_column[j].data();
        std::visit(
            [&](const auto& numbers) {
                valid_rows.visit([&](const auto& rows) {
                    for (std::size_t i = 0; i < rows.size(); ++i) {
                        sums[engine_number_of(planned, by_table_number, held_positions, numbers[rows[i]])] +=
                            start[i] * factor;
                    }
                });
            },
            planned.column->numbers);
    };
    if (valid_rows.size() < parallel_start_rows) {
        sum_byte_columns(valid_rows, bytes, start, factor, out.whole);
        for (const std::size_t j : others) sum_other(j);
        return out;
    }
    // Walk b sums the b-th column in bytes, the first of them all the rows as well (walk 0 sums
    // them alone when there is none); the walks after them each sum one of the others. The
    // walks share nothing but what they read and cannot fail.
    const std::size_t first_other = std::max<std::size_t>(bytes.size(), 1);
    auto walk = [&](std::size_t w) -> Expected<bool> {
        if (w == 0 && bytes.empty()) {
            sum_byte_columns(valid_rows, {}, start, factor, out.whole);
        } else if (w == 0) {
            sum_byte_column_of<true>(valid_rows, bytes[0], byte_slots[0], start, factor, &out.whole);
        } else if (w < bytes.size()) {
            sum_byte_column_of<false>(valid_rows, bytes[w], byte_slots[w], start, factor, nullptr);
        } else {
            sum_other(others[w - first_other]);
        }
        return true;
    };
    (void)run_in_parallel<bool>(first_other + others.size(), walk);
    return out;
}

// The rows of a column that no target position holds: the categories left out, in order of
// first appearance, and the rows missing a value, each summed in row order (their start
// weights with `start_weights` only).
struct RowsWithoutTarget {
    std::vector<LeftOut> left_out;
    LeftOut missing;
};

RowsWithoutTarget find_rows_without_target(const PlanColumn& planned, const RowSet& valid_rows,
                                           std::span<const double> weights, std::span<const double> start_weights,
                                           double start_factor) {
    const std::uint32_t no_category = planned.column->no_category();
    const bool with_start = !start_weights.empty();
    RowsWithoutTarget out{{}, LeftOut{no_category, 0.0, 0.0, 0}};
    HashMap<std::uint32_t, std::size_t> index_of;
    std::visit(
        [&](const auto& numbers) {
            valid_rows.visit([&](const auto& rows) {
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    const std::uint32_t number = numbers[rows[i]];
                    if (planned.position(number) != planned.targets) continue;
                    LeftOut* category = &out.missing;
                    if (number != no_category) {
                        const auto [it, inserted] = index_of.try_emplace(number, out.left_out.size());
                        if (inserted) out.left_out.push_back(LeftOut{number, 0.0, 0.0, 0});
                        category = &out.left_out[it->second];
                    }
                    if (with_start) category->start_weight += start_weights[i] * start_factor;
                    category->weighted_count += weights[i];
                    ++category->rows;
                }
            });
        },
        planned.column->numbers);
    return out;
}

}  // namespace

std::shared_ptr<const MarginColumns> margin_columns(const TargetSet& targets, const TargetList& matched,
                                                    TargetScale scale) {
    auto columns = std::make_shared<MarginColumns>();
    columns->names.reserve(matched.size());
    for (const auto& [name, column_targets] : matched) {
        columns->names.push_back(name);
        std::vector<CategoryKey>& keys = columns->keys.emplace_back();
        if (const CategoryTargets* given = targets.find(name)) {
            keys.reserve(given->size());
            for (const auto& [key, value] : *given) keys.push_back(key);
        }
        columns->shares.push_back(target_shares(column_targets, scale));
    }
    return columns;
}

Margins measure_margins(const GroupPlan& plan, const RowSet& valid_rows, const RakeResult& result,
                        std::span<const double> weights, RowNumbering numbering,
                        std::span<const double> start_weights) {
    Margins out;
    out.columns = plan.margin_columns;
    if (out.columns == nullptr) return out;
    const bool with_design = !start_weights.empty();
    const bool by_table_number = numbering.kind == MarginNumbering::by_table_number;
    // The engine's numbers of each column: the coded column's, its held targets, or all of them.
    std::vector<std::size_t> engine_numbers(plan.columns.size());
    for (std::size_t j = 0; j < plan.columns.size(); ++j) {
        const PlanColumn& planned = plan.columns[j];
        const bool held = j < numbering.held.size() && numbering.held[j];
        engine_numbers[j] = by_table_number ? (planned.column ? planned.column->category_count : 0)
                            : held          ? numbering.held[j]->size()
                                            : planned.targets;
    }
    // Without design weights every row starts at 1.0 and a start sum is a count of rows. With
    // them the start weights are summed; only their shares are reported, so weights whose sum
    // would overflow are summed at a smaller scale.
    MarginScale scale{result.target_total, result.weight_sum, static_cast<double>(result.n_valid)};
    StartSums start_sums;
    double start_factor = 1.0;
    if (with_design) {
        start_sums = sum_start_weights(plan, valid_rows, numbering, engine_numbers, start_weights, start_factor);
        if (!std::isfinite(start_sums.whole)) {
            start_factor = 0x1p-70;
            start_sums = sum_start_weights(plan, valid_rows, numbering, engine_numbers, start_weights, start_factor);
        }
        scale.start_sum = start_sums.whole;
    }
    // Every target of no row reads alike: a weighted count of 0.0 and its share of the weights.
    out.omits_targets_without_rows = true;
    out.target_total = scale.target_total;
    out.empty_weighted_share = 0.0 / scale.weight_sum;
    for (std::size_t j = 0; j < plan.columns.size(); ++j) {
        const auto column = static_cast<std::uint32_t>(j);
        const PlanColumn& planned = plan.columns[j];
        const std::vector<double>& shares = out.columns->shares[j];
        const std::vector<std::uint32_t>* held_positions =
            j < numbering.held.size() && numbering.held[j] ? &*numbering.held[j] : nullptr;
        const CategoryTotals* totals = j < result.category_totals.size() ? &result.category_totals[j] : nullptr;
        if (totals == nullptr || totals->rows.size() != engine_numbers[j] + 1) continue;
        const std::vector<double>* column_start_sums = with_design ? &start_sums.by_column[j] : nullptr;
        auto start_of = [&](std::size_t number, std::uint64_t rows) {
            return column_start_sums != nullptr && !column_start_sums->empty() ? (*column_start_sums)[number]
                                                                               : static_cast<double>(rows);
        };
        std::uint64_t targeted_rows = 0;
        if (by_table_number) {
            const ColumnTargets& targets = plan.table_targets[j].second;
            for (std::size_t p = 0; p < targets.size(); ++p) {
                const std::uint32_t number = targets[p].category;
                if (number >= engine_numbers[j]) continue;
                const std::uint64_t rows = totals->rows[number];
                if (rows == 0) continue;
                targeted_rows += rows;
                append(out, column, static_cast<std::uint32_t>(p), start_of(number, rows), totals->weights[number],
                       rows, target_status(shares[p], rows, scale.target_total), scale);
            }
        } else {
            for (std::size_t k = 0; k < engine_numbers[j]; ++k) {
                const std::uint64_t rows = totals->rows[k];
                if (rows == 0) continue;
                targeted_rows += rows;
                const std::uint32_t p = held_positions ? (*held_positions)[k] : static_cast<std::uint32_t>(k);
                append(out, column, p, start_of(k, rows), totals->weights[k], rows,
                       target_status(shares[p], rows, scale.target_total), scale);
            }
        }
        // The rows of no target position: categories left out, and rows missing a value,
        // told apart by their numbers in the coded column, summed in row order.
        if (targeted_rows == result.n_valid || planned.column == nullptr) continue;
        const RowsWithoutTarget found =
            find_rows_without_target(planned, valid_rows, weights, start_weights, start_factor);
        auto left_out_start = [&](const LeftOut& category) {
            return with_design ? category.start_weight : static_cast<double>(category.rows);
        };
        for (const LeftOut& category : found.left_out)
            append(out, column, category.number, left_out_start(category), category.weighted_count, category.rows,
                   MarginStatus::no_target, scale);
        if (found.missing.rows > 0)
            append(out, column, 0, left_out_start(found.missing), found.missing.weighted_count, found.missing.rows,
                   MarginStatus::no_category, scale);
    }
    out.empty_start_share = 0.0 / scale.start_sum;
    return out;
}

void CategoryNamer::name_left_out(Margins& margins) {
    for (Margin& margin : margins.entries) {
        if (margin.status != MarginStatus::no_target) continue;
        const CodedColumn* column = coded_.find(margins.columns->names[margin.column]);
        if (column == nullptr) throw std::logic_error("a left-out category of a column that was not coded");
        margins.left_out.push_back(key_of(*column, margin.label));
        margin.label = static_cast<std::uint32_t>(margins.left_out.size() - 1);
    }
}

CategoryKey CategoryNamer::key_of(const CodedColumn& column, std::uint32_t number) {
    if (number >= column.category_count)
        throw std::logic_error("a left-out category number past the column's categories");
    if (const TextCategories* texts = column.text_categories()) return (*texts)[number].first;
    if (const CrossedCategories* crossed = column.crossed_categories()) {
        const std::vector<std::uint32_t> numbers = crossed->member_numbers(number);
        KeyTuple elements;
        elements.reserve(numbers.size());
        for (std::size_t k = 0; k < numbers.size(); ++k) {
            const CodedColumn* member = coded_.find(crossed->members[k]);
            if (member == nullptr) throw std::logic_error("a crossed column's member that was not coded");
            elements.push_back(scalar_key(key_of(*member, numbers[k])));
        }
        return elements;
    }
    auto found = std::ranges::find(values_, &column, [](const auto& entry) { return entry.first; });
    if (found == values_.end()) {
        values_.emplace_back(&column,
                             std::get<NumericCategories>(column.categories).values_by_number(column.category_count));
        found = values_.end() - 1;
    }
    return found->second[number];
}

void scale_margins(Margins& margins, double factor) {
    if (factor == 1.0) return;
    for (Margin& margin : margins.entries) {
        margin.start_count *= factor;
        margin.weighted_count *= factor;
    }
    margins.empty_weighted_count *= factor;
}

std::vector<Margin> every_margin(const Margins& margins) {
    if (!margins.omits_targets_without_rows) return margins.entries;
    const std::vector<Margin>& entries = margins.entries;
    std::vector<Margin> out;
    std::size_t next = 0;
    auto is_target = [](const Margin& margin) {
        return margin.status == MarginStatus::target_below_smallest || margin.status == MarginStatus::no_rows ||
               margin.status == MarginStatus::raked;
    };
    for (std::size_t j = 0; j < margins.columns->shares.size(); ++j) {
        const auto column = static_cast<std::uint32_t>(j);
        const std::vector<double>& shares = margins.columns->shares[j];
        for (std::size_t p = 0; p < shares.size(); ++p) {
            const auto label = static_cast<std::uint32_t>(p);
            if (next < entries.size() && entries[next].column == column && is_target(entries[next]) &&
                entries[next].label == label) {
                out.push_back(entries[next++]);
                continue;
            }
            out.push_back(Margin{column, label, 0, margins.empty_start_share, 0.0, margins.empty_weighted_count,
                                 margins.empty_weighted_share, target_status(shares[p], 0, margins.target_total)});
        }
        while (next < entries.size() && entries[next].column == column) out.push_back(entries[next++]);
    }
    return out;
}

}  // namespace tarvo

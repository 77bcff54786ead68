// A rake's margins from the engine's category totals.
#include "roads/measure_margins.h"

#include "common/hash_map.h"
#include "engine/raked_categories.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <variant>

namespace tarvo {

namespace {

// What a margin needs besides its category: the total that target shares are shares of (N,
// or the sum of the design weights) and the sum of the final weights of all rows raked.
struct MarginScale {
    double target_total;
    double weight_sum;
};

// The status of a target, tested in the engine's order of skips as the margins report
// them: a target count below the smallest, then no rows.
MarginStatus target_status(double share, std::uint64_t rows, double target_total) {
    if (share * target_total < smallest_target_count) return MarginStatus::target_below_smallest;
    if (rows == 0) return MarginStatus::no_rows;
    return MarginStatus::raked;
}

void append(Margins& out, std::uint32_t column, std::uint32_t label, double weighted_count, std::uint64_t rows,
            MarginStatus status, MarginScale scale) {
    out.entries.push_back(Margin{column, label, rows, weighted_count, weighted_count / scale.weight_sum, status});
}

// One left-out category of a column: its number in the coded column, weighted count and rows.
struct LeftOut {
    std::uint32_t number;
    double weighted_count;
    std::uint64_t rows;
};

// The left-out categories of a column, by their numbers in `totals`, in order of first
// appearance among `rows`: `is_target` flags the numbers the targets name.
std::vector<LeftOut> left_out_in_order(const CategoryTotals& totals, const std::vector<std::uint8_t>& is_target,
                                       const CategoryCodes& rows) {
    const std::size_t category_count = totals.rows.size() - 1;
    std::vector<std::uint8_t> pending(category_count, 0);
    std::size_t waiting = 0;
    for (std::size_t number = 0; number < category_count; ++number) {
        if (is_target[number] == 0 && totals.rows[number] > 0) {
            pending[number] = 1;
            ++waiting;
        }
    }
    std::vector<LeftOut> out;
    out.reserve(waiting);
    std::visit(
        [&](const auto& numbers) {
            for (std::size_t i = 0; i < numbers.size() && waiting > 0; ++i) {
                const std::uint32_t number = numbers[i];
                if (number >= category_count || pending[number] == 0) continue;
                pending[number] = 0;
                --waiting;
                out.push_back(LeftOut{number, totals.weights[number], totals.rows[number]});
            }
        },
        rows.rows);
    return out;
}

}  // namespace

std::shared_ptr<const MarginColumns> margin_columns(const TargetSet& targets, const TargetList& matched) {
    auto columns = std::make_shared<MarginColumns>();
    columns->names.reserve(matched.size());
    for (const auto& [name, column_targets] : matched) {
        columns->names.push_back(name);
        std::vector<CategoryKey>& keys = columns->keys.emplace_back();
        if (const CategoryTargets* given = targets.find(name)) {
            keys.reserve(given->size());
            for (const auto& [key, value] : *given) keys.push_back(key);
        }
        columns->shares.push_back(target_shares(column_targets));
    }
    return columns;
}

Margins measure_table_margins(std::shared_ptr<const MarginColumns> columns, const TargetList& matched,
                              const CodedTable& coded, const ColumnCodes& codes, const RakeResult& result) {
    Margins out;
    out.columns = std::move(columns);
    const MarginScale scale{result.target_total, result.weight_sum};
    for (std::size_t j = 0; j < matched.size(); ++j) {
        const auto column = static_cast<std::uint32_t>(j);
        const ColumnTargets& targets = matched[j].second;
        const std::vector<double>& shares = out.columns->shares[j];
        const CategoryTotals* totals = j < result.category_totals.size() ? &result.category_totals[j] : nullptr;
        if (totals == nullptr || totals->rows.empty()) {
            for (std::size_t p = 0; p < targets.size(); ++p)
                append(out, column, static_cast<std::uint32_t>(p), 0.0, 0,
                       target_status(shares[p], 0, scale.target_total), scale);
            continue;
        }
        const std::size_t category_count = totals->rows.size() - 1;
        std::uint64_t targeted_rows = 0;
        for (std::size_t p = 0; p < targets.size(); ++p) {
            const std::uint32_t number = targets[p].category;
            const bool held = number < category_count;
            const std::uint64_t rows = held ? totals->rows[number] : 0;
            targeted_rows += rows;
            append(out, column, static_cast<std::uint32_t>(p), held ? totals->weights[number] : 0.0, rows,
                   target_status(shares[p], rows, scale.target_total), scale);
        }
        // The categories the targets leave out are looked for only when some row holds one.
        if (targeted_rows + totals->rows[category_count] < result.n_valid) {
            std::vector<std::uint8_t> is_target(category_count + 1, 0);
            for (const CategoryTarget& target : targets) {
                if (target.category < category_count) is_target[target.category] = 1;
            }
            const auto rows = codes.find(matched[j].first);
            if (rows != codes.end()) {
                for (const LeftOut& category : left_out_in_order(*totals, is_target, rows->second))
                    append(out, column, category.number, category.weighted_count, category.rows,
                           MarginStatus::no_target, scale);
            }
        }
        if (totals->rows[category_count] > 0)
            append(out, column, 0, totals->weights[category_count], totals->rows[category_count], MarginStatus::no_category, scale);
    }
    CategoryNamer(coded).name_left_out(out);
    return out;
}

Margins measure_group_margins(const GroupPlan& plan, const RowPositions& valid_rows, const RakeResult& result,
                              std::span<const HeldTargets> held) {
    Margins out;
    out.columns = plan.margin_columns;
    if (out.columns == nullptr) return out;
    const MarginScale scale{result.target_total, result.weight_sum};
    // Every target of no row reads alike: a weighted count of 0.0 and its share of the weights.
    out.omits_targets_without_rows = true;
    out.target_total = scale.target_total;
    out.empty_weighted_share = 0.0 / scale.weight_sum;
    for (std::size_t j = 0; j < plan.columns.size(); ++j) {
        const auto column = static_cast<std::uint32_t>(j);
        const PlanColumn& planned = plan.columns[j];
        const std::vector<double>& shares = out.columns->shares[j];
        const std::vector<std::uint32_t>* held_positions = j < held.size() && held[j] ? &*held[j] : nullptr;
        // The engine's numbers of the column: its held targets, or all of them.
        const std::size_t engine_numbers = held_positions ? held_positions->size() : planned.targets;
        const CategoryTotals* totals = j < result.category_totals.size() ? &result.category_totals[j] : nullptr;
        if (totals == nullptr || totals->rows.size() != engine_numbers + 1) continue;
        for (std::size_t k = 0; k < engine_numbers; ++k) {
            const std::uint64_t rows = totals->rows[k];
            if (rows == 0) continue;
            const std::uint32_t p = held_positions ? (*held_positions)[k] : static_cast<std::uint32_t>(k);
            append(out, column, p, totals->weights[k], rows, target_status(shares[p], rows, scale.target_total), scale);
        }
        // The rows of no target position: categories left out, and rows missing a value,
        // told apart by their numbers in the coded column, summed in row order.
        if (totals->rows[engine_numbers] == 0 || planned.column == nullptr) continue;
        const std::uint32_t no_category = planned.column->no_category();
        const double* weights = result.weights.data();
        std::vector<LeftOut> left_out;
        HashMap<std::uint32_t, std::size_t> index_of;
        LeftOut missing{no_category, 0.0, 0};
        std::visit(
            [&](const auto& numbers) {
                for (std::size_t i = 0; i < valid_rows.size(); ++i) {
                    const std::uint32_t number = numbers[valid_rows[i]];
                    if (planned.position(number) != planned.targets) continue;
                    LeftOut* category = &missing;
                    if (number != no_category) {
                        const auto [it, inserted] = index_of.try_emplace(number, left_out.size());
                        if (inserted) left_out.push_back(LeftOut{number, 0.0, 0});
                        category = &left_out[it->second];
                    }
                    category->weighted_count += weights[i];
                    ++category->rows;
                }
            },
            planned.column->numbers);
        for (const LeftOut& category : left_out)
            append(out, column, category.number, category.weighted_count, category.rows, MarginStatus::no_target,
                   scale);
        if (missing.rows > 0)
            append(out, column, 0, missing.weighted_count, missing.rows, MarginStatus::no_category, scale);
    }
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
    if (number >= column.category_count) throw std::logic_error("a left-out category number past the column's categories");
    if (const TextCategories* texts = column.text_categories()) return (*texts)[number].first;
    auto found = std::ranges::find(values_, &column, [](const auto& entry) { return entry.first; });
    if (found == values_.end()) {
        values_.emplace_back(&column, std::get<NumericCategories>(column.categories).values_by_number(column.category_count));
        found = values_.end() - 1;
    }
    return found->second[number];
}

void scale_margins(Margins& margins, double factor) {
    if (factor == 1.0) return;
    for (Margin& margin : margins.entries) margin.weighted_count *= factor;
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
            out.push_back(Margin{column, label, 0, margins.empty_weighted_count, margins.empty_weighted_share,
                                 target_status(shares[p], 0, margins.target_total)});
        }
        while (next < entries.size() && entries[next].column == column) out.push_back(entries[next++]);
    }
    return out;
}

}  // namespace tarvo

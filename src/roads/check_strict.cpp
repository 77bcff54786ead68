// The checks of a strict call, each walking a group's rows once per column.
#include "roads/check_strict.h"

#include "coding/match_target_keys.h"
#include "coding/select_valid_rows.h"
#include "common/hash_map.h"
#include "common/render_float.h"
#include "engine/share_divisor.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <format>
#include <optional>
#include <ranges>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvo {
namespace {

// How far a column's target values may sum from their whole.
constexpr double kSumTolerance = 1e-6;

Expected<void> check_columns_listed(const RakeRequest& request) {
    for (const auto& [name, column_targets] : request.targets) {
        if (std::ranges::find(request.target_columns, name) == request.target_columns.end())
            return Error(std::format("Targets name column '{}', which target_columns does not list", name));
    }
    return {};
}

// `where` follows the column's name in the text: empty, or the scheme the targets are of.
Expected<void> check_sums(const TargetSet& targets, TargetScale scale, std::string_view where) {
    if (scale == TargetScale::counts) return {};
    for (const auto& [name, column_targets] : targets) {
        double sum = 0.0;
        for (const auto& [key, value] : column_targets) sum += value;
        const double whole = share_divisor(column_targets | std::views::values, scale);
        if (!(std::abs(sum - whole) <= kSumTolerance)) {
            return Error(std::format("Targets of column '{}'{} sum to {}, not {}", name, where, render_float(sum),
                                     whole == 100.0 ? "100" : "1"));
        }
    }
    return {};
}

Expected<void> check_scheme_keys(const SchemeSet& schemes, std::span<const std::string> keys) {
    if (schemes.group_totals.empty() && schemes.schemes.empty()) return {};
    HashMap<std::string_view, bool> groups;
    groups.reserve(keys.size());
    for (const std::string& key : keys) groups.emplace(key, true);
    for (const auto& [key, share] : schemes.group_totals) {
        if (!groups.contains(std::string_view(key)))
            return Error(std::format("group_totals key '{}' matches no group", key));
    }
    for (const auto& [key, scheme] : schemes.schemes) {
        if (!groups.contains(std::string_view(key)))
            return Error(std::format("schemes key '{}' matches no group", key));
    }
    return {};
}

// Where a target key stands among a coded column's categories: its number, no row holding it
// (an integer key of a numeric column), or a key the matching reports (a text key no row
// holds, a key of the other kind).
struct FoundKey {
    enum class Place { category, held_by_no_row, left_to_matching } place = Place::left_to_matching;
    std::uint32_t number = 0;
};

FoundKey find_key(const CodedTable& coded, const CodedColumn& column, const CategoryKey& key) {
    const TextCategories* texts = column.text_categories();
    if (const CrossedCategories* crossed = column.crossed_categories()) {
        // Every element is looked up in its member before a tuple is found held by no row, so
        // that a key the matching refuses is left to it.
        const auto* elements = std::get_if<KeyTuple>(&key);
        if (elements == nullptr || elements->size() != crossed->members.size()) return {};
        std::vector<std::uint32_t> numbers;
        numbers.reserve(elements->size());
        bool held = true;
        for (std::size_t k = 0; k < elements->size(); ++k) {
            const CodedColumn* member = coded.find(crossed->members[k]);
            if (member == nullptr) return {};
            const FoundKey found = std::visit(
                [&](const auto& element) { return find_key(coded, *member, CategoryKey(element)); }, (*elements)[k]);
            if (found.place == FoundKey::Place::left_to_matching) return {};
            held &= found.place == FoundKey::Place::category;
            numbers.push_back(found.number);
        }
        const std::optional<std::uint32_t> number = held ? crossed->find(numbers) : std::nullopt;
        if (!number) return {FoundKey::Place::held_by_no_row};
        return {FoundKey::Place::category, *number};
    }
    if (std::holds_alternative<KeyTuple>(key)) return {};
    if (const auto* integer = std::get_if<std::int64_t>(&key)) {
        if (texts != nullptr) return {};
        const std::optional<std::uint32_t> number = std::get<NumericCategories>(column.categories).find(*integer);
        if (!number) return {FoundKey::Place::held_by_no_row};
        return {FoundKey::Place::category, *number};
    }
    if (texts == nullptr) return {};
    const std::uint32_t* number = texts->find(std::string_view(std::get<std::string>(key)));
    if (number == nullptr) return {};
    return {FoundKey::Place::category, *number};
}

// The key of category `number` of `column`.
CategoryKey key_of(const CodedTable& coded, const CodedColumn& column, std::uint32_t number) {
    if (const TextCategories* texts = column.text_categories()) return (*texts)[number].first;
    if (const CrossedCategories* crossed = column.crossed_categories()) {
        const std::vector<std::uint32_t> numbers = crossed->member_numbers(number);
        KeyTuple elements;
        for (std::size_t k = 0; k < numbers.size(); ++k)
            elements.push_back(scalar_key(key_of(coded, *coded.find(crossed->members[k]), numbers[k])));
        return elements;
    }
    return std::get<NumericCategories>(column.categories).values_by_number(column.category_count)[number];
}

// What the checks of one coded column keep from group to group, so that a group costs by its
// rows and its targets, not by the column's categories: per category number, the last group
// (its index + 1) whose raked rows hold it and the last target list (its id) marked as naming
// it, and where the keys of that list stand in the column.
struct ColumnMarks {
    const CodedColumn* column = nullptr;
    std::vector<std::size_t> held_by;
    std::vector<std::size_t> named_by;
    std::size_t marked_list = 0;
    std::vector<FoundKey> found;  // by the keys' order in the marked list
    bool left_to_matching = false;
};

// The rows of `rows` that are raked: none of `required` misses a value and the design weight,
// when there are any, is above 0.
RowSet raked_rows(const RowSet& rows, std::span<const CodedColumn* const> required, std::span<const double> design) {
    RowSet valid = select_valid_rows(rows, required);
    if (design.empty()) return valid;
    const std::size_t kept = valid.visit([&](const auto& positions) {
        std::size_t count = 0;
        for (std::size_t k = 0; k < positions.size(); ++k) count += design[positions[k]] > 0.0 ? 1 : 0;
        return count;
    });
    if (kept == valid.size()) return valid;
    return valid.visit([&](const auto& positions) {
        RowListWriter writer(design.size(), kept);
        for (std::size_t k = 0; k < positions.size(); ++k) {
            if (design[positions[k]] > 0.0) writer.add(positions[k]);
        }
        return std::move(writer).finish();
    });
}

// The rows of `rows` of design weight above 0 (every row without design weights) that miss a
// value in `column`.
std::size_t rows_missing(const CodedColumn& column, const RowSet& rows, std::span<const double> design) {
    return std::visit(
        [&](const auto& numbers) {
            return rows.visit([&](const auto& positions) {
                const auto no_category = column.no_category();
                std::size_t count = 0;
                for (std::size_t k = 0; k < positions.size(); ++k) {
                    const auto row = positions[k];
                    if (numbers[row] == no_category && (design.empty() || design[row] > 0.0)) ++count;
                }
                return count;
            });
        },
        column.numbers);
}

// The checks of the groups, in group order.
class GroupChecker {
public:
    GroupChecker(const RakeRequest& request, const CodedTable& coded, std::span<const double> design)
        : coded_(coded),
          design_(design),
          drop_nulls_(request.config.drop_nulls),
          scaled_(request.config.engine.target_scale == TargetScale::counts ||
                  (request.config.total && *request.config.total > 0.0)),
          grouped_(request.grouping != RakeGrouping::whole_table) {}

    // Checks group `g` of key `key` and rows `rows`, raked to `targets` (target list `list_id`,
    // from 1), its required columns those of `targets`, or of `target_columns` when given.
    Expected<void> check_group(std::size_t g, const std::string& key, const RowSet& rows, const TargetSet& targets,
                               std::size_t list_id, const std::vector<std::string>* target_columns) {
        std::vector<const CodedColumn*> required;
        if (drop_nulls_) {
            auto require = [&](const std::string& name) {
                const CodedColumn* column = coded_.find(name);
                if (column != nullptr && column->any_missing && std::ranges::find(required, column) == required.end())
                    required.push_back(column);
            };
            if (target_columns != nullptr) {
                for (const std::string& name : *target_columns) require(name);
            } else {
                for (const auto& [name, column_targets] : targets) require(name);
            }
        }
        const std::string in_group = grouped_ ? std::format(" in group '{}'", key) : std::string();
        const RowSet raked = raked_rows(rows, required, design_);
        for (const auto& [name, column_targets] : targets) {
            const CodedColumn* column = coded_.find(name);
            if (column == nullptr) continue;
            TARVO_RETURN_IF_ERROR(check_left_out(name, *column, rows, in_group));
            TARVO_RETURN_IF_ERROR(check_column(g, name, *column, raked, column_targets, list_id, in_group));
        }
        if (target_columns != nullptr && scaled_) {
            for (const std::string& name : *target_columns) {
                const CodedColumn* column = coded_.find(name);
                if (column == nullptr || targets.contains(name)) continue;
                TARVO_RETURN_IF_ERROR(check_left_out(name, *column, rows, in_group));
            }
        }
        return {};
    }

private:
    Expected<void> check_left_out(const std::string& name, const CodedColumn& column, const RowSet& rows,
                                  const std::string& in_group) const {
        if (!drop_nulls_ || !scaled_ || !column.any_missing) return {};
        const std::size_t missing = rows_missing(column, rows, design_);
        if (missing == 0) return {};
        return Error(
            std::format("Column '{}' leaves {} rows out for a missing value, while the weights are scaled to a total{}",
                        name, missing, in_group));
    }

    Expected<void> check_column(std::size_t g, const std::string& name, const CodedColumn& column, const RowSet& raked,
                                const CategoryTargets& column_targets, std::size_t list_id,
                                const std::string& in_group) {
        ColumnMarks& marks = marks_of(column);
        if (marks.marked_list != list_id) {
            marks.found.clear();
            marks.left_to_matching = false;
            for (const auto& [key, value] : column_targets) {
                const FoundKey& found = marks.found.emplace_back(find_key(coded_, column, key));
                if (found.place == FoundKey::Place::category) marks.named_by[found.number] = list_id;
                if (found.place == FoundKey::Place::left_to_matching) marks.left_to_matching = true;
            }
            marks.marked_list = list_id;
        }
        // The matching refuses the column's keys: its text is the one that tells what is wrong.
        if (marks.left_to_matching) return {};
        const std::size_t group_mark = g + 1;
        std::optional<std::uint32_t> first_left_out;
        std::visit(
            [&](const auto& numbers) {
                raked.visit([&](const auto& positions) {
                    const auto no_category = column.no_category();
                    for (std::size_t k = 0; k < positions.size(); ++k) {
                        const std::uint32_t number = numbers[positions[k]];
                        if (number == no_category) continue;
                        marks.held_by[number] = group_mark;
                        if (!first_left_out && marks.named_by[number] != list_id) first_left_out = number;
                    }
                });
            },
            column.numbers);
        std::size_t k = 0;
        for (const auto& [key, value] : column_targets) {
            const FoundKey& found = marks.found[k++];
            if (found.place == FoundKey::Place::held_by_no_row || marks.held_by[found.number] != group_mark) {
                return Error(std::format("Target key {} for column '{}' is held by no raked row{}", render_key(key),
                                         name, in_group));
            }
        }
        if (first_left_out) {
            return Error(std::format("Category {} of column '{}' has raked rows but no target{}",
                                     render_key(key_of(coded_, column, *first_left_out)), name, in_group));
        }
        return {};
    }

    ColumnMarks& marks_of(const CodedColumn& column) {
        auto found = std::ranges::find(marks_, &column, &ColumnMarks::column);
        if (found != marks_.end()) return *found;
        ColumnMarks& made = marks_.emplace_back();
        made.column = &column;
        made.held_by.assign(column.category_count, 0);
        made.named_by.assign(column.category_count, 0);
        return made;
    }

    const CodedTable& coded_;
    std::span<const double> design_;
    bool drop_nulls_;
    bool scaled_;
    bool grouped_;
    std::vector<ColumnMarks> marks_;
};

}  // namespace

Expected<void> check_strict(const RakeRequest& request, const CodedTable& coded, std::span<const std::string> keys,
                            std::span<const RowSet> group_rows, std::span<const double> design) {
    const TargetScale scale = request.config.engine.target_scale;
    const bool by_scheme = request.grouping == RakeGrouping::by_scheme;
    if (!by_scheme) {
        TARVO_RETURN_IF_ERROR(check_columns_listed(request));
        TARVO_RETURN_IF_ERROR(check_sums(request.targets, scale, ""));
    } else {
        for (const auto& [key, scheme] : request.schemes.schemes)
            TARVO_RETURN_IF_ERROR(check_sums(scheme, scale, std::format(" in scheme '{}'", key)));
        if (request.schemes.default_scheme)
            TARVO_RETURN_IF_ERROR(check_sums(*request.schemes.default_scheme, scale, " in the default scheme"));
        TARVO_RETURN_IF_ERROR(check_scheme_keys(request.schemes, keys));
    }

    GroupChecker checker(request, coded, design);
    const std::size_t default_list = request.schemes.schemes.size() + 1;
    for (std::size_t g = 0; g < keys.size(); ++g) {
        if (!by_scheme) {
            TARVO_RETURN_IF_ERROR(
                checker.check_group(g, keys[g], group_rows[g], request.targets, 1, &request.target_columns));
            continue;
        }
        const std::ptrdiff_t position = request.schemes.schemes.position(keys[g]);
        if (position >= 0) {
            const auto p = static_cast<std::size_t>(position);
            TARVO_RETURN_IF_ERROR(
                checker.check_group(g, keys[g], group_rows[g], request.schemes.schemes[p].second, p + 1, nullptr));
        } else if (request.schemes.default_scheme) {
            TARVO_RETURN_IF_ERROR(
                checker.check_group(g, keys[g], group_rows[g], *request.schemes.default_scheme, default_list, nullptr));
        }
    }
    return {};
}

}  // namespace tarvo

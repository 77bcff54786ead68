// Coding crossed columns: the members crossed two at a time, each pair of numbers looked up in
// a table of the pairs' product when it is small, else in a hash map of the pairs rows hold.
#include "coding/code_crossed_columns.h"

#include "coding/narrow_numbers.h"
#include "ingest/column_lookup.h"

#include <algorithm>
#include <cstddef>
#include <format>
#include <stdexcept>
#include <utility>

namespace tarvo {

std::optional<std::uint32_t> CrossingStep::find(std::uint32_t l, std::uint32_t r) const {
    // A left number past the step's count gives a key past the table, or one the map lacks.
    if (r >= right_count) return std::nullopt;
    const std::uint64_t key = std::uint64_t{l} * right_count + r;
    if (!dense.empty() || sparse.empty()) {
        if (key >= dense.size() || dense[key] == kNoCategoryRow) return std::nullopt;
        return dense[key];
    }
    const auto found = sparse.find(key);
    if (found == sparse.end()) return std::nullopt;
    return found->second;
}

std::optional<std::uint32_t> CrossedCategories::find(std::span<const std::uint32_t> numbers) const {
    if (numbers.size() != members.size()) throw std::logic_error("a crossed key of the wrong length");
    std::uint32_t number = numbers[0];
    for (std::size_t s = 0; s < steps.size(); ++s) {
        const std::optional<std::uint32_t> pair = steps[s].find(number, numbers[s + 1]);
        if (!pair) return std::nullopt;
        number = *pair;
    }
    return number;
}

std::vector<std::uint32_t> CrossedCategories::member_numbers(std::uint32_t number) const {
    std::vector<std::uint32_t> out(members.size());
    for (std::size_t s = steps.size(); s-- > 0;) {
        out[s + 1] = steps[s].right.at(number);
        number = steps[s].left.at(number);
    }
    out[0] = number;
    return out;
}

namespace {

// The largest product of two counts whose pairs are looked up in a table: a table of this
// many entries costs about what the rows' own numbers do.
std::uint64_t dense_pair_limit(std::size_t rows) {
    return std::max<std::uint64_t>(std::uint64_t{1} << 16, 2 * static_cast<std::uint64_t>(rows));
}

// Crosses `left` (numbers below `left_count`, any other number missing) with `right` into
// `step`, handing `write` the function that gives row i's pair number (kNoCategoryRow for a
// row missing either), to be called once per row in row order. `missing` tells whether some
// row missed either.
template <class L, class R, class Write>
auto cross_pair(std::span<const L> left, std::uint32_t left_count, std::span<const R> right, std::uint32_t right_count,
                CrossingStep& step, bool& missing, Write&& write) {
    step.right_count = right_count;
    const std::uint64_t product = std::uint64_t{left_count} * right_count;
    auto add = [&](std::uint32_t l, std::uint32_t r) {
        const auto number = static_cast<std::uint32_t>(step.left.size());
        step.left.push_back(l);
        step.right.push_back(r);
        return number;
    };
    if (product <= dense_pair_limit(left.size())) {
        step.dense.assign(product, kNoCategoryRow);
        return write([&](std::size_t i) -> std::uint32_t {
            const std::uint32_t l = left[i];
            const std::uint32_t r = right[i];
            if (l >= left_count || r >= right_count) {
                missing = true;
                return kNoCategoryRow;
            }
            std::uint32_t& slot = step.dense[std::uint64_t{l} * right_count + r];
            if (slot == kNoCategoryRow) slot = add(l, r);
            return slot;
        });
    }
    return write([&](std::size_t i) -> std::uint32_t {
        const std::uint32_t l = left[i];
        const std::uint32_t r = right[i];
        if (l >= left_count || r >= right_count) {
            missing = true;
            return kNoCategoryRow;
        }
        const auto [found, inserted] =
            step.sparse.try_emplace(std::uint64_t{l} * right_count + r, static_cast<std::uint32_t>(step.left.size()));
        if (inserted) add(l, r);
        return found->second;
    });
}

// One crossed column coded from its members' columns, in order.
CodedColumn code_crossed_column(const CrossedColumn& definition, std::span<const CodedColumn* const> members) {
    const std::size_t rows = members[0]->size();
    CrossedCategories categories;
    categories.members = definition.members;
    categories.steps.resize(members.size() - 1);
    bool missing = false;
    // Every step but the last writes its pair numbers in 32 bits; the last writes the column's.
    std::vector<std::uint32_t> joined;
    std::uint32_t joined_count = 0;
    auto write_joined = [&](auto number_of) {
        std::vector<std::uint32_t> out(rows);
        for (std::size_t i = 0; i < rows; ++i) out[i] = number_of(i);
        return out;
    };
    auto write_column = [&](auto number_of) { return write_numbers_widening(rows, number_of); };
    CodedColumn out;
    for (std::size_t s = 0; s + 1 < members.size(); ++s) {
        const bool last = s + 2 == members.size();
        CrossingStep& step = categories.steps[s];
        const CodedColumn& right = *members[s + 1];
        std::visit(
            [&](const auto& right_numbers) {
                auto cross_from = [&](const auto& left_numbers, std::uint32_t left_count) {
                    if (last) {
                        out.numbers = cross_pair(left_numbers, left_count, right_numbers, right.category_count, step,
                                                 missing, write_column);
                    } else {
                        joined = cross_pair(left_numbers, left_count, right_numbers, right.category_count, step,
                                            missing, write_joined);
                    }
                };
                if (s == 0) {
                    std::visit([&](const auto& first) { cross_from(first, members[0]->category_count); },
                               view_numbers(members[0]->numbers));
                } else {
                    const std::vector<std::uint32_t> previous = std::move(joined);
                    cross_from(std::span<const std::uint32_t>(previous), joined_count);
                }
            },
            view_numbers(right.numbers));
        joined_count = static_cast<std::uint32_t>(step.left.size());
    }
    out.category_count = joined_count;
    out.any_missing = missing;
    if (missing) mark_no_category(out.numbers, out.category_count);
    out.categories = std::move(categories);
    return out;
}

const CrossedColumn* find_crossed(std::span<const CrossedColumn> crossed, const std::string& name) {
    const auto found = std::ranges::find(crossed, name, &CrossedColumn::name);
    return found == crossed.end() ? nullptr : &*found;
}

}  // namespace

Expected<void> check_crossed_columns(const arrow::Schema& schema, std::span<const CrossedColumn> crossed) {
    for (const CrossedColumn& column : crossed) {
        if (first_field_index(schema, column.name) >= 0)
            return Error(std::format("Crossed column '{}' is already a column of the data", column.name));
        if (column.members.size() < 2) {
            return Error(std::format("Crossed column '{}' needs two or more columns to cross, not {}", column.name,
                                     column.members.size()));
        }
        for (const std::string& member : column.members) {
            if (first_field_index(schema, member) < 0) {
                return Error(std::format("Crossed column '{}' crosses column '{}', which is not in the data",
                                         column.name, member));
            }
        }
    }
    return {};
}

std::vector<std::string> columns_under_crossed(std::span<const std::string> names,
                                               std::span<const CrossedColumn> crossed) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const std::string& name : names) {
        if (const CrossedColumn* found = find_crossed(crossed, name)) {
            out.insert(out.end(), found->members.begin(), found->members.end());
        } else {
            out.push_back(name);
        }
    }
    return out;
}

void code_crossed_columns(CodedTable& table, std::span<const std::string> names,
                          std::span<const CrossedColumn> crossed) {
    for (const std::string& name : names) {
        const CrossedColumn* definition = find_crossed(crossed, name);
        if (definition == nullptr || table.find(name) != nullptr) continue;
        std::vector<const CodedColumn*> members;
        members.reserve(definition->members.size());
        for (const std::string& member : definition->members) {
            const CodedColumn* coded = table.find(member);
            if (coded == nullptr) throw std::logic_error("a crossed column's member that was not coded");
            members.push_back(coded);
        }
        table.insert(name, code_crossed_column(*definition, members));
    }
}

}  // namespace tarvo

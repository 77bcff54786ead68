// Coding crossed columns: members whose counts have a small product crossed all at once, by
// ranges of rows; the others two at a time, each pair of numbers looked up in a table of the
// pairs' product when it is small, else in a hash map of the pairs rows hold.
#include "coding/code_crossed_columns.h"

#include "coding/coding_ranges.h"
#include "coding/narrow_numbers.h"
#include "ingest/column_lookup.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <format>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace tarvo {

namespace {

// The largest product of two counts whose pairs are looked up in a table: a table of this
// many entries costs about what the rows' own numbers do.
std::uint64_t dense_pair_limit(std::size_t rows) {
    return std::max<std::uint64_t>(std::uint64_t{1} << 16, 2 * static_cast<std::uint64_t>(rows));
}

}  // namespace

void CrossingStep::prepare(std::uint32_t left_count, std::uint32_t right, std::size_t rows) {
    right_count = right;
    const std::uint64_t product = std::uint64_t{left_count} * right_count;
    if (product <= dense_pair_limit(rows)) dense.assign(product, kNoCategoryRow);
}

std::uint32_t CrossingStep::number_pair(std::uint32_t l, std::uint32_t r) {
    const std::uint64_t key = std::uint64_t{l} * right_count + r;
    const auto next = static_cast<std::uint32_t>(left.size());
    std::uint32_t number = next;
    if (!dense.empty()) {
        std::uint32_t& slot = dense[key];
        if (slot == kNoCategoryRow) slot = next;
        number = slot;
    } else {
        number = sparse.try_emplace(key, next).first->second;
    }
    if (number == next) {
        left.push_back(l);
        right.push_back(r);
    }
    return number;
}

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

// Crosses `left` (numbers below `left_count`, any other number missing) with `right` into
// `step`, handing `write` the function that gives row i's pair number (kNoCategoryRow for a
// row missing either), to be called once per row in row order. `missing` tells whether some
// row missed either.
template <class L, class R, class Write>
auto cross_pair(std::span<const L> left, std::uint32_t left_count, std::span<const R> right, std::uint32_t right_count,
                CrossingStep& step, bool& missing, Write&& write) {
    step.prepare(left_count, right_count, left.size());
    return write([&](std::size_t i) -> std::uint32_t {
        const std::uint32_t l = left[i];
        const std::uint32_t r = right[i];
        if (l >= left_count || r >= right_count) {
            missing = true;
            return kNoCategoryRow;
        }
        return step.number_pair(l, r);
    });
}

// The product of counts up to which crossed columns are coded by ranges of rows; rows taken
// together in a range; the key of a row that misses a member's value.
constexpr std::uint32_t kMostProductByRanges = std::uint32_t{1} << 16;
constexpr std::size_t kCrossingBlockRows = 2048;
constexpr std::uint32_t kMissingKey = std::numeric_limits<std::uint32_t>::max();

// The product of the members' counts (a member of no category counting 1), or nothing past
// kMostProductByRanges.
std::optional<std::uint32_t> small_product_of(std::span<const CodedColumn* const> members) {
    std::uint64_t product = 1;
    for (const CodedColumn* member : members) {
        product *= std::max<std::uint64_t>(member->category_count, 1);
        if (product > kMostProductByRanges) return std::nullopt;
    }
    return static_cast<std::uint32_t>(product);
}

// Writes the keys of rows `from`..`from + count` to `keys`: each row's place in the product of
// the members' counts (the first member's number the most significant), kMissingKey for a row
// missing a member's value.
void key_rows(std::span<const CodedColumn* const> members, std::size_t from, std::size_t count,
              std::uint32_t* __restrict keys) {
    std::fill_n(keys, count, 0);
    for (const CodedColumn* member : members) {
        const std::uint32_t radix = std::max<std::uint32_t>(member->category_count, 1);
        const std::uint32_t below = member->category_count;
        std::visit(
            [&](const auto& numbers) {
                const auto* __restrict read = numbers.data() + from;
                for (std::size_t i = 0; i < count; ++i) {
                    const std::uint32_t number = read[i];
                    const std::uint32_t key = keys[i];
                    keys[i] = (number < below && key != kMissingKey) ? key * radix + number : kMissingKey;
                }
            },
            view_numbers(member->numbers));
    }
}

// The member numbers of the tuple of `key`.
std::vector<std::uint32_t> tuple_of_key(std::span<const CodedColumn* const> members, std::uint32_t key) {
    std::vector<std::uint32_t> tuple(members.size());
    for (std::size_t m = members.size(); m-- > 0;) {
        const std::uint32_t radix = std::max<std::uint32_t>(members[m]->category_count, 1);
        tuple[m] = key % radix;
        key /= radix;
    }
    return tuple;
}

// The steps of `categories` from its tuples (`tuples[c]` the member numbers of category c,
// the categories in order of first appearance): a prefix of members takes its numbers in the
// order its first tuple does, which is the order of its first row, so the steps are those
// that crossing two at a time gives.
void make_steps_of_tuples(CrossedCategories& categories, std::span<const std::vector<std::uint32_t>> tuples,
                          std::span<const CodedColumn* const> members, std::size_t rows) {
    std::vector<std::uint32_t> prefix(tuples.size());
    for (std::size_t c = 0; c < tuples.size(); ++c) prefix[c] = tuples[c][0];
    std::uint32_t left_count = members[0]->category_count;
    for (std::size_t s = 0; s + 1 < members.size(); ++s) {
        CrossingStep& step = categories.steps[s];
        step.prepare(left_count, members[s + 1]->category_count, rows);
        for (std::size_t c = 0; c < tuples.size(); ++c) prefix[c] = step.number_pair(prefix[c], tuples[c][s + 1]);
        left_count = static_cast<std::uint32_t>(step.left.size());
    }
}

// One crossed column whose members' counts have a small product, coded by ranges of rows on
// the pool: each range lists the tuples it holds in order of first appearance; the lists,
// taken in range order, number the tuples in order of first appearance among all rows; then
// each range writes its rows' numbers.
CodedColumn code_crossed_column_by_ranges(const CrossedColumn& definition, std::span<const CodedColumn* const> members,
                                          std::uint32_t product) {
    const std::size_t rows = members[0]->size();
    const std::size_t ranges = coding_ranges(rows, 0);
    std::vector<std::vector<std::uint32_t>> keys_of_range(ranges);
    std::vector<char> missing_in_range(ranges, 0);
    for_each_range(rows, ranges, [&](std::size_t r, std::size_t begin, std::size_t end) {
        std::vector<std::uint8_t> seen(product, 0);
        std::array<std::uint32_t, kCrossingBlockRows> keys;
        std::vector<std::uint32_t>& listed = keys_of_range[r];
        bool missing = false;
        for (std::size_t from = begin; from < end; from += kCrossingBlockRows) {
            const std::size_t count = std::min(kCrossingBlockRows, end - from);
            key_rows(members, from, count, keys.data());
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint32_t key = keys[i];
                if (key == kMissingKey) {
                    missing = true;
                } else if (seen[key] == 0) {
                    seen[key] = 1;
                    listed.push_back(key);
                }
            }
        }
        missing_in_range[r] = missing;
    });
    std::vector<std::uint32_t> number_of_key(product, kNoCategoryRow);
    std::vector<std::vector<std::uint32_t>> tuples;
    for (const std::vector<std::uint32_t>& listed : keys_of_range) {
        for (const std::uint32_t key : listed) {
            if (number_of_key[key] != kNoCategoryRow) continue;
            number_of_key[key] = static_cast<std::uint32_t>(tuples.size());
            tuples.push_back(tuple_of_key(members, key));
        }
    }
    const auto category_count = static_cast<std::uint32_t>(tuples.size());
    CodedColumn out;
    out.numbers = narrow_numbers_for(category_count, rows);
    std::visit(
        [&](auto& held) {
            using T = typename std::decay_t<decltype(held)>::value_type;
            T* const written = held.data();
            for_each_range(rows, ranges, [&](std::size_t, std::size_t begin, std::size_t end) {
                std::array<std::uint32_t, kCrossingBlockRows> keys;
                const std::uint32_t* __restrict numbers = number_of_key.data();
                for (std::size_t from = begin; from < end; from += kCrossingBlockRows) {
                    const std::size_t count = std::min(kCrossingBlockRows, end - from);
                    key_rows(members, from, count, keys.data());
                    T* __restrict to = written + from;
                    for (std::size_t i = 0; i < count; ++i) {
                        const std::uint32_t key = keys[i];
                        to[i] = static_cast<T>(key == kMissingKey ? category_count : numbers[key]);
                    }
                }
            });
        },
        out.numbers);
    CrossedCategories categories;
    categories.members = definition.members;
    categories.steps.resize(members.size() - 1);
    make_steps_of_tuples(categories, tuples, members, rows);
    out.category_count = category_count;
    out.any_missing = std::ranges::find(missing_in_range, 1) != missing_in_range.end();
    out.categories = std::move(categories);
    return out;
}

// One crossed column coded from its members' columns, in order.
CodedColumn code_crossed_column(const CrossedColumn& definition, std::span<const CodedColumn* const> members) {
    if (const std::optional<std::uint32_t> product = small_product_of(members))
        return code_crossed_column_by_ranges(definition, members, *product);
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

// Coding a numeric column into narrow category numbers.
#include "coding/code_numeric_column.h"

#include "coding/coding_ranges.h"
#include "ingest/column_kind.h"
#include "ingest/null_bitmap.h"
#include "numbering/number_small_span.h"

#include <arrow/type.h>
#include <arrow/util/bit_util.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tarvo {

NumericCategories NumericCategories::from_table(std::int64_t lowest, std::vector<std::uint32_t> numbers) {
    NumericCategories categories;
    categories.lowest_ = lowest;
    categories.table_ = std::move(numbers);
    categories.is_table_ = true;
    return categories;
}

NumericCategories NumericCategories::from_map(HashMap<std::int64_t, std::uint32_t> numbers) {
    NumericCategories categories;
    categories.map_ = std::move(numbers);
    categories.is_table_ = false;
    return categories;
}

std::optional<std::uint32_t> NumericCategories::find(std::int64_t value) const {
    if (!is_table_) {
        const auto found = map_.find(value);
        if (found == map_.end()) return std::nullopt;
        return found->second;
    }
    const std::uint64_t offset = static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(lowest_);
    if (offset >= table_.size() || table_[offset] == kAbsentCategory) return std::nullopt;
    return table_[offset];
}

std::vector<std::int64_t> NumericCategories::values_by_number(std::uint32_t count) const {
    std::vector<std::int64_t> values(count);
    if (!is_table_) {
        for (const auto& [value, number] : map_) {
            if (number < count) values[number] = value;
        }
        return values;
    }
    for (std::size_t offset = 0; offset < table_.size(); ++offset) {
        const std::uint32_t number = table_[offset];
        if (number < count) values[number] = static_cast<std::int64_t>(static_cast<std::uint64_t>(lowest_) + offset);
    }
    return values;
}

namespace {

// Truncation toward zero, saturating at the ends of the 64-bit range; NaN becomes 0 (its row
// is of no category, so the value is not read).
std::int64_t float_code(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// A row's value as a 64-bit integer: any value, or (`Checked` false) one known to be a
// number inside the 64-bit range, which converts without the checks.
template <class T, bool Checked = true>
struct ValueAt {
    std::int64_t operator()(const T* raw, std::size_t i) const {
        if constexpr (std::is_floating_point_v<T> && Checked) {
            return float_code(raw[i]);
        } else {
            return static_cast<std::int64_t>(raw[i]);
        }
    }
};

// The value slot under a null is unspecified, and a NaN is a missing value too: such rows
// are told apart by their flag, never by their value, and make no category.
template <class T>
struct NumericRows {
    const T* raw;
    std::size_t rows;
    const std::uint8_t* validity;  // null when no slot is null
    std::int64_t offset;

    bool is_missing(std::size_t i) const {
        if (validity != nullptr && !arrow::bit_util::GetBit(validity, offset + static_cast<std::int64_t>(i)))
            return true;
        if constexpr (std::is_floating_point_v<T>) return std::isnan(raw[i]);
        return false;
    }
};

template <class T>
bool any_nan(const NumericRows<T>& column) {
    bool found = false;
    if constexpr (std::is_floating_point_v<T>) {
        // No early exit, so that the loop runs on vectors.
        for (std::size_t i = 0; i < column.rows; ++i) found |= column.raw[i] != column.raw[i];
    }
    return found;
}

// Numbers the present values in ascending order through a table from the lowest value.
template <class T, class Value>
CodedColumn code_through_table(const NumericRows<T>& column, Value value_at, SpanTable<std::uint32_t> table,
                               bool any_missing) {
    for (std::size_t i = 0; i < column.rows; ++i) {
        if (!any_missing || !column.is_missing(i)) table[value_at(column.raw, i)] = 0;
    }
    std::uint32_t count = 0;
    for (std::uint32_t& number : table.slots()) {
        if (number != kAbsentCategory) number = count++;
    }
    CodedColumn out;
    out.category_count = count;
    out.any_missing = any_missing;
    out.numbers = narrow_numbers_for(count, column.rows);
    std::visit(
        [&](auto& numbers) {
            using N = typename std::decay_t<decltype(numbers)>::value_type;
            if (!any_missing) {
                for (std::size_t i = 0; i < column.rows; ++i)
                    numbers[i] = static_cast<N>(table[value_at(column.raw, i)]);
                return;
            }
            const auto no_category = static_cast<N>(count);
            for (std::size_t i = 0; i < column.rows; ++i)
                numbers[i] = column.is_missing(i) ? no_category : static_cast<N>(table[value_at(column.raw, i)]);
        },
        out.numbers);
    const std::int64_t lowest = table.lowest();
    out.categories = NumericCategories::from_table(lowest, std::move(table).take_slots());
    return out;
}

// Numbers the values in order of first appearance through a keyed map.
template <class T, class Value>
CodedColumn code_through_map(const NumericRows<T>& column, Value value_at, bool any_missing) {
    HashMap<std::int64_t, std::uint32_t> numbers;
    CodedColumn out;
    out.numbers = write_numbers_widening(column.rows, [&](std::size_t i) -> std::uint32_t {
        if (any_missing && column.is_missing(i)) return kNoCategoryRow;
        const auto [it, inserted] =
            numbers.try_emplace(value_at(column.raw, i), static_cast<std::uint32_t>(numbers.size()));
        if (inserted && numbers.size() >= kNoCategoryRow - 1)
            throw std::length_error("a column has too many categories");
        return it->second;
    });
    out.category_count = static_cast<std::uint32_t>(numbers.size());
    out.any_missing = any_missing;
    if (any_missing) mark_no_category(out.numbers, out.category_count);
    out.categories = NumericCategories::from_map(std::move(numbers));
    return out;
}

// Codes the values through a table when they span little, else through a map.
template <class T, class Value>
CodedColumn code_values(const NumericRows<T>& column, Value value_at, bool any_missing) {
    const auto [lowest, highest] = value_range(
        column.rows, any_missing, [&](std::size_t i) { return value_at(column.raw, i); },
        [&](std::size_t i) { return !column.is_missing(i); }, std::numeric_limits<std::int64_t>::max(),
        std::numeric_limits<std::int64_t>::min());
    // No value at all: a table of one slot, which no row meets.
    using Table = SpanTable<std::uint32_t>;
    if (lowest > highest) return code_through_table(column, value_at, *Table::over(0, 0, kAbsentCategory), any_missing);
    if (auto table = Table::over(lowest, highest, kAbsentCategory))
        return code_through_table(column, value_at, std::move(*table), any_missing);
    return code_through_map(column, value_at, any_missing);
}

// Floats inside the 64-bit range, the usual case, convert without the saturating checks.
bool inside_integer_range(const NumericRows<double>& column, bool any_missing) {
    const auto [lowest, highest] = value_range(
        column.rows, any_missing, [&](std::size_t i) { return column.raw[i]; },
        [&](std::size_t i) { return !column.is_missing(i); }, 0.0, 0.0);
    return lowest > -9223372036854775808.0 && highest < 9223372036854775808.0;
}

// The lowest and highest value of a column of at least one row, compared in the column's
// own type so that the loop runs on vectors, and whether a value is NaN.
template <class T>
std::tuple<T, T, bool> own_range(const NumericRows<T>& column) {
    T low = column.raw[0];
    T high = column.raw[0];
    bool nan = false;
    for (std::size_t i = 0; i < column.rows; ++i) {
        const T v = column.raw[i];
        low = v < low ? v : low;
        high = v > high ? v : high;
        if constexpr (std::is_floating_point_v<T>) nan |= v != v;
    }
    return {low, high, nan};
}

// The same numbers as `code_values` for a column of no missing row whose values span little,
// in fewer passes: the range in the column's own type, the present values marked in the table
// unless the range shows them all (a span of at most 1), and the rows written by their offset
// from the lowest value when every value of the span is present, else through the table.
// Nothing for a column of another shape, whose coding takes the general road. Each pass runs on
// `ranges` ranges of rows side by side: the range and the values present do not depend on the
// order in which rows are met, and numbers ascend with the values.
template <class T>
std::optional<CodedColumn> code_small_span_without_missing(const NumericRows<T>& column, std::size_t ranges) {
    if (column.rows == 0) return std::nullopt;
    ranges = coding_ranges(column.rows, ranges);
    std::vector<std::tuple<T, T, bool>> range_ranges(ranges);
    for_each_range(column.rows, ranges, [&](std::size_t r, std::size_t begin, std::size_t end) {
        range_ranges[r] = own_range(NumericRows<T>{column.raw + begin, end - begin, nullptr, 0});
    });
    auto [low, high, nan] = range_ranges.front();
    for (const auto& [range_low, range_high, range_nan] : range_ranges) {
        low = range_low < low ? range_low : low;
        high = range_high > high ? range_high : high;
        nan |= range_nan;
    }
    if constexpr (std::is_floating_point_v<T>) {
        // A NaN is a missing value; values outside the 64-bit range saturate.
        if (nan || !(low > -9223372036854775808.0 && high < 9223372036854775808.0)) return std::nullopt;
    }
    // Truncation does not reorder values, so the range of the codes is that of the values.
    const auto lowest = static_cast<std::int64_t>(low);
    auto table = SpanTable<std::uint32_t>::over(lowest, static_cast<std::int64_t>(high), kAbsentCategory);
    if (!table) return std::nullopt;
    const std::size_t span_size = table->slots().size();
    auto code_at = [&](std::size_t i) { return static_cast<std::int64_t>(column.raw[i]); };
    if (span_size > 2 && ranges == 1) {
        for (std::size_t i = 0; i < column.rows; ++i) (*table)[code_at(i)] = 0;
    } else if (span_size > 2) {
        // Each range marks the values it holds in a table of its own.
        std::vector<std::vector<std::uint8_t>> present(ranges);
        for_each_range(column.rows, ranges, [&](std::size_t r, std::size_t begin, std::size_t end) {
            present[r].assign(span_size, 0);
            for (std::size_t i = begin; i < end; ++i) present[r][table->offset_of(code_at(i))] = 1;
        });
        for (const std::vector<std::uint8_t>& marks : present) {
            for (std::size_t v = 0; v < span_size; ++v) {
                if (marks[v] != 0) table->slots()[v] = 0;
            }
        }
    } else {
        std::ranges::fill(table->slots(), 0);
    }
    std::uint32_t count = 0;
    for (std::uint32_t& number : table->slots()) {
        if (number != kAbsentCategory) number = count++;
    }
    CodedColumn out;
    out.category_count = count;
    out.numbers = narrow_numbers_for(count, column.rows);
    std::visit(
        [&](auto& numbers) {
            using N = typename std::decay_t<decltype(numbers)>::value_type;
            for_each_range(column.rows, ranges, [&](std::size_t, std::size_t begin, std::size_t end) {
                // Plain pointers: a store of bytes may alias anything, which a vector's members
                // would have to be read again after.
                N* __restrict out_numbers = numbers.data() + begin;
                const T* __restrict raw = column.raw + begin;
                const std::size_t rows = end - begin;
                if (count != span_size) {
                    const std::uint32_t* slots = table->slots().data();
                    const auto base = static_cast<std::uint64_t>(lowest);
                    for (std::size_t i = 0; i < rows; ++i) {
                        const auto code = static_cast<std::uint64_t>(static_cast<std::int64_t>(raw[i]));
                        out_numbers[i] = static_cast<N>(slots[code - base]);
                    }
                } else if constexpr (std::is_integral_v<T>) {
                    // The offset is below the span, which fits both T's width and N's: the
                    // arithmetic wraps in T's unsigned twin and the loop runs on vectors.
                    using U = std::make_unsigned_t<T>;
                    const U base = static_cast<U>(low);
                    for (std::size_t i = 0; i < rows; ++i)
                        out_numbers[i] = static_cast<N>(static_cast<U>(static_cast<U>(raw[i]) - base));
                } else {
                    for (std::size_t i = 0; i < rows; ++i)
                        out_numbers[i] = static_cast<N>(static_cast<std::int64_t>(raw[i]) - lowest);
                }
            });
        },
        out.numbers);
    out.categories = NumericCategories::from_table(lowest, std::move(*table).take_slots());
    return out;
}

template <class T>
CodedColumn code_numeric(const arrow::Array& array, std::size_t ranges) {
    const NumericRows<T> column{array.data()->GetValues<T>(1), static_cast<std::size_t>(array.length()),
                                null_bitmap(*array.data()), array.offset()};
    if (column.validity == nullptr) {
        if (std::optional<CodedColumn> coded = code_small_span_without_missing(column, ranges))
            return std::move(*coded);
    }
    const bool any_missing = column.validity != nullptr || any_nan(column);
    if constexpr (std::is_floating_point_v<T>) {
        if (!inside_integer_range(column, any_missing)) return code_values(column, ValueAt<T, true>{}, any_missing);
    }
    return code_values(column, ValueAt<T, false>{}, any_missing);
}

}  // namespace

std::optional<CodedColumn> code_numeric_column(const arrow::Array& column, std::size_t ranges) {
    using Coded = NumberTypes<std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t, std::uint16_t,
                              std::uint32_t, double>;
    return visit_number_type(
        column.type_id(), Coded{},
        [&]<class T>(std::type_identity<T>) -> std::optional<CodedColumn> { return code_numeric<T>(column, ranges); },
        []() -> std::optional<CodedColumn> { return std::nullopt; });
}

}  // namespace tarvo

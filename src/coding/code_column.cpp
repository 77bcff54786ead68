// Coding one column of a record batch into narrow category numbers: texts and text
// dictionaries here, numbers in code_numeric_column.cpp.
#include "coding/code_column.h"

#include "coding/code_numeric_column.h"
#include "coding/coding_ranges.h"
#include "ingest/column_kind.h"
#include "ingest/column_lookup.h"
#include "ingest/null_bitmap.h"
#include "ingest/text_views.h"
#include "ingest/type_name.h"
#include "numbering/number_dictionary_rows.h"
#include "numbering/number_texts.h"

#include <arrow/array.h>
#include <arrow/type.h>
#include <arrow/util/binary_view_util.h>
#include <arrow/util/bit_util.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <format>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>

namespace tarvo {

std::size_t CodedColumn::size() const {
    return std::visit([](const auto& held) { return held.size(); }, numbers);
}

namespace {

Error unsupported(const arrow::Array& column, std::string_view name) {
    return Error(std::format("Column '{}' has unsupported type {}, expected integer or float", name,
                             render_type(*column.type())));
}

// Marks a cache slot whose number is not known yet, and one whose rows are of no category
// (a null dictionary entry, or null rows).
constexpr std::uint32_t kCodeNotYetKnown = kNoCategoryRow;
constexpr std::uint32_t kNoCategorySlot = kNoCategoryRow - 1;

using TextCoder = TextNumbering<std::uint32_t>;

// The coder's texts, each copied once, with their numbers.
TextCategories take_categories(const TextCoder& coder) {
    TextCategories categories;
    categories.reserve(coder.texts().size());
    for (std::size_t i = 0; i < coder.texts().size(); ++i)
        categories.insert_or_assign(std::string(coder.texts()[i]), static_cast<std::uint32_t>(i));
    return categories;
}

// The text of entry `i` of a text or text-dictionary array, or nothing when it is null.
std::optional<std::string_view> text_at(const arrow::Array& array, std::int64_t i) {
    if (array.IsNull(i)) return std::nullopt;
    return visit_text_array(
        array, [&](const auto& texts) -> std::optional<std::string_view> { return texts.GetView(i); },
        [&]() -> std::optional<std::string_view> {
            const auto& dict = static_cast<const arrow::DictionaryArray&>(array);
            const std::int64_t key = dict.GetValueIndex(i);
            if (key < 0 || key >= dict.dictionary()->length()) return std::nullopt;
            return text_at(*dict.dictionary(), key);
        });
}

// Texts are numbered by first appearance. In ranges of rows, each range numbers its own texts
// by first appearance within it, on the pool; the ranges' texts are then numbered in range
// order, which numbers each text at its first appearance in the column, and each range's rows
// are given the numbers their texts took. The rows are numbered in place in one column of
// bytes when every range and the column have fewer than 255 texts (the usual case), else each
// range into numbers of its own first.
template <class ArrayType>
CodedColumn code_plain_text_in_ranges(const ArrayType& array, std::size_t ranges) {
    const auto n = static_cast<std::size_t>(array.length());
    const TextsOf<ArrayType> text_of(array);
    const std::uint8_t* validity = null_bitmap(*array.data());
    const std::int64_t offset = array.offset();
    // Row `row`'s number in `coder`, or kNoCategoryRow.
    auto number_at = [&](TextCoder& coder, std::size_t row) -> std::uint32_t {
        const auto i = static_cast<std::int64_t>(row);
        if (validity != nullptr && !arrow::bit_util::GetBit(validity, offset + i)) return kNoCategoryRow;
        return coder.number_of(text_of(i));
    };
    auto code_rows = [&](TextCoder& coder, std::size_t begin, std::size_t end) {
        if (validity == nullptr) {
            return write_numbers_widening(end - begin, [&] [[gnu::always_inline]] (std::size_t i) {
                return coder.number_of(text_of(static_cast<std::int64_t>(begin + i)));
            });
        }
        return write_numbers_widening(
            end - begin, [&] [[gnu::always_inline]] (std::size_t i) { return number_at(coder, begin + i); });
    };
    CodedColumn out;
    out.any_missing = validity != nullptr;
    std::vector<TextCoder> range_coders(ranges);
    // The column's numbers of each range's texts.
    auto renumber = [&](TextCoder& coder) {
        std::vector<std::vector<std::uint32_t>> renumbered(ranges);
        for (std::size_t r = 0; r < ranges; ++r) {
            for (const std::string_view text : range_coders[r].texts()) renumbered[r].push_back(coder.number_of(text));
        }
        return renumbered;
    };

    // In bytes, a row of no category marked by the top value until renumbered.
    constexpr std::uint32_t kByteMark = std::numeric_limits<std::uint8_t>::max();
    std::optional<TextCoder> coder;
    std::vector<std::uint8_t> bytes(n);
    std::vector<std::uint8_t> fits(ranges, 1);
    for_each_range(n, ranges, [&](std::size_t r, std::size_t begin, std::size_t end) {
        std::uint8_t* to = bytes.data() + begin;
        for (std::size_t i = 0; i < end - begin; ++i) {
            const std::uint32_t number = number_at(range_coders[r], begin + i);
            if (number >= kByteMark && number != kNoCategoryRow) {
                fits[r] = 0;
                return;
            }
            to[i] = static_cast<std::uint8_t>(std::min(number, kByteMark));
        }
    });
    if (std::ranges::all_of(fits, [](std::uint8_t f) { return f != 0; })) {
        coder.emplace();
        const std::vector<std::vector<std::uint32_t>> renumbered = renumber(*coder);
        const std::uint32_t no_category = coder->count();
        if (no_category <= kByteMark) {
            for_each_range(n, ranges, [&](std::size_t r, std::size_t begin, std::size_t end) {
                std::array<std::uint8_t, kByteMark + 1> table{};
                bool same = validity == nullptr || no_category == kByteMark;
                for (std::size_t local = 0; local < renumbered[r].size(); ++local) {
                    table[local] = static_cast<std::uint8_t>(renumbered[r][local]);
                    same &= renumbered[r][local] == local;
                }
                table[kByteMark] = static_cast<std::uint8_t>(no_category);
                if (same) return;
                std::uint8_t* __restrict to = bytes.data() + begin;
                for (std::size_t i = 0; i < end - begin; ++i) to[i] = table[to[i]];
            });
            out.numbers = std::move(bytes);
        } else {
            coder.reset();
        }
    }
    if (!coder) {
        // More texts than bytes hold: each range into numbers of its own, then the column's.
        range_coders = std::vector<TextCoder>(ranges);
        std::vector<NarrowNumbers> range_numbers(ranges);
        for_each_range(n, ranges, [&](std::size_t r, std::size_t begin, std::size_t end) {
            range_numbers[r] = code_rows(range_coders[r], begin, end);
        });
        coder.emplace();
        const std::vector<std::vector<std::uint32_t>> renumbered = renumber(*coder);
        const std::uint32_t no_category = coder->count();
        out.numbers = narrow_numbers_for(no_category, n);
        for_each_range(n, ranges, [&](std::size_t r, std::size_t begin, std::size_t) {
            std::visit(
                [&](auto& numbers, const auto& held) {
                    using N = typename std::decay_t<decltype(numbers)>::value_type;
                    using H = typename std::decay_t<decltype(held)>::value_type;
                    // The mark of a row of no category in the range's width.
                    constexpr H mark = std::numeric_limits<H>::max();
                    const std::uint32_t* to_column = renumbered[r].data();
                    N* __restrict to = numbers.data() + begin;
                    const H* __restrict from = held.data();
                    for (std::size_t i = 0; i < held.size(); ++i)
                        to[i] = static_cast<N>(from[i] == mark ? no_category : to_column[from[i]]);
                },
                out.numbers, range_numbers[r]);
            range_numbers[r] = {};
        });
    }
    out.category_count = coder->count();
    out.categories = take_categories(*coder);
    return out;
}

// Texts are numbered by first appearance, the rows in `ranges` ranges (see
// code_plain_text_in_ranges) when there are more than one.
template <class ArrayType>
CodedColumn code_plain_text(const ArrayType& array, std::size_t asked_ranges) {
    const auto n = static_cast<std::size_t>(array.length());
    if (const std::size_t ranges = coding_ranges(n, asked_ranges); ranges > 1)
        return code_plain_text_in_ranges(array, ranges);
    const TextsOf<ArrayType> text_of(array);
    TextCoder coder;
    CodedColumn out;
    if (const std::uint8_t* validity = null_bitmap(*array.data()); validity == nullptr) {
        out.numbers = write_numbers_widening(n, [&] [[gnu::always_inline]] (std::size_t i) {
            return coder.number_of(text_of(static_cast<std::int64_t>(i)));
        });
    } else {
        const std::int64_t offset = array.offset();
        out.numbers = write_numbers_widening(n, [&] [[gnu::always_inline]] (std::size_t i) {
            const auto row = static_cast<std::int64_t>(i);
            return arrow::bit_util::GetBit(validity, offset + row) ? coder.number_of(text_of(row)) : kNoCategoryRow;
        });
        out.any_missing = true;
        mark_no_category(out.numbers, coder.count());
    }
    out.category_count = coder.count();
    out.categories = take_categories(coder);
    return out;
}

// Rows are coded through a cache with one slot per dictionary entry (DictionaryRows), so
// each entry's text is hashed at most once however many rows use it. The numbers are then read
// from a table of the cache in the column's width; a valid row that meets the outside slot
// there can only hold a key outside the dictionary past the rows resolving checked.
template <class Index>
Expected<CodedColumn> code_dictionary_rows(const arrow::DictionaryArray& array, std::string_view name,
                                           std::size_t asked_ranges) {
    const DictionaryRows<Index> rows(array);
    const arrow::Array& dictionary = *array.dictionary();
    auto key_error = [&](std::int64_t i) {
        return Error(std::format("Column '{}' has dictionary key {} outside its dictionary of {} entries", name,
                                 rows.key_at(i), rows.entries()));
    };

    std::vector<std::uint32_t> cache(rows.slot_count(), kCodeNotYetKnown);
    cache[rows.null_slot()] = kNoCategorySlot;
    bool null_entry_used = false;
    TextCoder coder;
    const auto resolved = rows.resolve_slots(cache, kCodeNotYetKnown, rows.entries(),
                                             [&](std::uint64_t key) -> std::optional<std::uint32_t> {
                                                 const auto text = text_at(dictionary, static_cast<std::int64_t>(key));
                                                 null_entry_used |= !text;
                                                 return text ? coder.number_of(*text) : kNoCategorySlot;
                                             });
    if (resolved.outside_row) return key_error(*resolved.outside_row);

    // Null entries, entries no valid row uses, the outside and the null slot are of no
    // category. A null entry is resolved only when a valid row uses it, so such a row is
    // missing its value.
    const std::uint32_t category_count = coder.count();
    CodedColumn out;
    out.category_count = category_count;
    out.any_missing = rows.has_nulls() || null_entry_used;
    out.numbers = narrow_numbers_for(category_count, static_cast<std::size_t>(rows.rows()));
    const std::optional<std::int64_t> outside = std::visit(
        [&](auto& numbers) {
            using T = typename std::decay_t<decltype(numbers)>::value_type;
            std::vector<T> table(cache.size());
            for (std::size_t k = 0; k < cache.size(); ++k)
                table[k] = static_cast<T>(std::min(cache[k], category_count));
            // Each range of rows is written on its own; the first key outside the dictionary is
            // the first range's that meets one.
            const auto n = static_cast<std::size_t>(rows.rows());
            const std::size_t ranges = coding_ranges(n, asked_ranges);
            std::vector<std::optional<std::int64_t>> outside_rows(ranges);
            for_each_range(n, ranges, [&](std::size_t r, std::size_t begin, std::size_t end) {
                outside_rows[r] = rows.write_rows(numbers.data(), table.data(), resolved.checked,
                                                  static_cast<std::int64_t>(begin), static_cast<std::int64_t>(end));
            });
            const auto first = std::ranges::find_if(outside_rows, [](const auto& row) { return row.has_value(); });
            return first == outside_rows.end() ? std::nullopt : *first;
        },
        out.numbers);
    if (outside) [[unlikely]]
        return key_error(*outside);
    out.categories = take_categories(coder);
    return out;
}

Expected<CodedColumn> code_dictionary(const arrow::Array& column, std::string_view name, std::size_t ranges) {
    const auto& array = static_cast<const arrow::DictionaryArray&>(column);
    return visit_number_type(
        array.indices()->type_id(), AllIntegers{},
        [&]<class Index>(std::type_identity<Index>) { return code_dictionary_rows<Index>(array, name, ranges); },
        [&]() -> Expected<CodedColumn> { return unsupported(column, name); });
}

}  // namespace

Expected<CodedColumn> code_column(const arrow::RecordBatch& batch, std::string_view name, ColumnValidation& validation,
                                  std::size_t ranges) {
    TARVO_ASSIGN_OR_RETURN(const arrow::Array* found, find_validated_column(batch, name, validation));
    if (found == nullptr) return Error(std::format("Column '{}' not found in Arrow data", name));
    const arrow::Array& column = *found;
    switch (classify_column(*column.type())) {
        case ColumnKind::text:
            return visit_text_array(
                column, [&](const auto& texts) -> Expected<CodedColumn> { return code_plain_text(texts, ranges); },
                [&]() -> Expected<CodedColumn> { return unsupported(column, name); });
        case ColumnKind::text_dictionary:
        case ColumnKind::nested_text_dictionary: return code_dictionary(column, name, ranges);
        case ColumnKind::number: {
            std::optional<CodedColumn> numeric = code_numeric_column(column, ranges);
            if (!numeric) return unsupported(column, name);
            return std::move(*numeric);
        }
        default: return unsupported(column, name);
    }
}

}  // namespace tarvo

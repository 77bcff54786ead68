// Group keys: one text per row of a group column, and the rows of each key.
#include "grouping/group_keys.h"

#include "common/hash_map.h"
#include "common/render_float.h"
#include "ingest/column_kind.h"
#include "ingest/column_lookup.h"
#include "ingest/text_views.h"
#include "ingest/type_name.h"
#include "numbering/number_dictionary_rows.h"
#include "numbering/number_small_span.h"
#include "numbering/number_texts.h"

#include <arrow/array.h>
#include <arrow/type.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <format>
#include <limits>
#include <string_view>
#include <utility>

namespace tarvo {

namespace {

Error not_utf8(std::string_view name) {
    return Error(std::format("Group column '{}' holds text that is not valid UTF-8", name));
}

// Each row's group number, the groups numbered by first occurrence, and each group's key
// text. The texts are distinct: equal texts must share one number.
struct RowGroupIds {
    std::vector<std::size_t> ids;
    std::vector<std::string> texts;
};

// Marks a value, dictionary slot or pair of numbers not given a group number yet.
constexpr std::size_t kGroupNotYetKnown = std::numeric_limits<std::size_t>::max();

// Group keys become Python str, so a text value must be UTF-8: each distinct text is checked
// once. Arrow's full validation checks the layout of text columns, not their bytes.
using KeyNumbering = TextNumbering<std::size_t, NewTexts::must_be_utf8>;

RowGroupIds with_texts_of(std::vector<std::size_t> ids, const KeyNumbering& numbering) {
    RowGroupIds out{std::move(ids), {}};
    out.texts.assign(numbering.texts().begin(), numbering.texts().end());
    return out;
}

// A text value is its own key, so a literal "__null__" meets the null rows by its bytes.
template <class ArrayType>
Expected<RowGroupIds> text_groups(const ArrayType& array, std::string_view name) {
    std::vector<std::size_t> ids(static_cast<std::size_t>(array.length()));
    const TextsOf<ArrayType> text_of(array);
    KeyNumbering numbering;
    for (std::int64_t i = 0; i < array.length(); ++i)
        ids[static_cast<std::size_t>(i)] = numbering.number_of(array.IsNull(i) ? kNullGroupKey : text_of(i));
    if (!numbering.all_utf8()) return not_utf8(name);
    return with_texts_of(std::move(ids), numbering);
}

// Each dictionary entry is looked up by its text once (DictionaryRows); entries of equal
// texts, and null entries with null rows, come out as one group. Slots are resolved in row
// order, so the first bad row gives the error, and a text that is not UTF-8 is refused at the
// row that meets it, before any later row.
template <class Index, class ArrayType>
Expected<RowGroupIds> dictionary_groups(const arrow::DictionaryArray& array, const ArrayType& values,
                                        std::string_view name) {
    const DictionaryRows<Index> rows(array);
    const TextsOf<ArrayType> text_of(values);
    KeyNumbering numbering;
    std::vector<std::size_t> slots(rows.slot_count(), kGroupNotYetKnown);
    const auto resolved = rows.resolve_slots(slots, kGroupNotYetKnown, rows.entries() + (rows.has_nulls() ? 1 : 0),
                                             [&](std::uint64_t slot) -> std::optional<std::size_t> {
                                                 const auto key = static_cast<std::int64_t>(slot);
                                                 const bool is_null = slot == rows.null_slot() || values.IsNull(key);
                                                 const std::size_t id =
                                                     numbering.number_of(is_null ? kNullGroupKey : text_of(key));
                                                 if (!numbering.all_utf8()) return std::nullopt;
                                                 return id;
                                             });
    auto key_error = [&](std::int64_t row) {
        return Error(std::format("Group column '{}' has dictionary key {} outside its dictionary of {} entries", name,
                                 rows.key_at(row), rows.entries()));
    };
    if (resolved.outside_row) return key_error(*resolved.outside_row);
    if (!numbering.all_utf8()) return not_utf8(name);
    std::vector<std::size_t> ids(static_cast<std::size_t>(rows.rows()));
    if (const auto outside = rows.write_rows(ids.data(), slots.data(), resolved.checked)) return key_error(*outside);
    return with_texts_of(std::move(ids), numbering);
}

// Numbers the values by first occurrence through `id_slot(value)`, the id kept for a value
// (kGroupNotYetKnown until the value is first met), and renders each new value's key with
// `render`. Nulls get a group of their own.
template <class ArrayType, class IdSlot, class Render>
RowGroupIds number_values(const arrow::Array& column, IdSlot id_slot, Render render) {
    const auto& array = static_cast<const ArrayType&>(column);
    // The bitmap decides, as IsNull reads it, whatever the null count says.
    const bool has_nulls = array.null_bitmap_data() != nullptr;
    RowGroupIds out;
    out.ids.resize(static_cast<std::size_t>(array.length()));
    std::size_t null_id = kGroupNotYetKnown;
    for (std::int64_t i = 0; i < array.length(); ++i) {
        std::size_t& id = out.ids[static_cast<std::size_t>(i)];
        if (has_nulls && array.IsNull(i)) {
            if (null_id == kGroupNotYetKnown) {
                null_id = out.texts.size();
                out.texts.emplace_back(kNullGroupKey);
            }
            id = null_id;
            continue;
        }
        const auto value = array.Value(i);
        std::size_t& known = id_slot(value);
        if (known == kGroupNotYetKnown) {
            known = out.texts.size();
            out.texts.push_back(render(value));
        }
        id = known;
    }
    return out;
}

// Numbers the values by `identity`, which must map two values to one identity exactly when
// `render` gives them one text. No rendered number reads "__null__", so nulls get a group
// of their own.
template <class ArrayType, class Identity, class Render>
RowGroupIds value_groups(const arrow::Array& column, Identity identity, Render render) {
    using Key = decltype(identity(static_cast<const ArrayType&>(column).Value(0)));
    HashMap<Key, std::size_t> ids;
    return number_values<ArrayType>(
        column,
        [&](auto value) -> std::size_t& { return ids.try_emplace(identity(value), kGroupNotYetKnown).first->second; },
        render);
}

// The same numbering as `value_groups` for an integer column, through a table indexed by the
// value when the values span little, which spares a hash per row.
template <class ArrayType>
RowGroupIds integer_groups(const arrow::Array& column) {
    const auto& array = static_cast<const ArrayType&>(column);
    const auto decimal = [](auto v) { return std::to_string(v); };
    const auto same = [](auto v) { return static_cast<std::int64_t>(v); };
    // The bitmap decides, as IsNull reads it, whatever the null count says.
    const bool has_nulls = array.null_bitmap_data() != nullptr;
    const auto [lowest, highest] = value_range(
        static_cast<std::size_t>(array.length()), has_nulls,
        [&](std::size_t i) { return static_cast<std::int64_t>(array.Value(static_cast<std::int64_t>(i))); },
        [&](std::size_t i) { return !array.IsNull(static_cast<std::int64_t>(i)); },
        std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min());
    auto table = SpanTable<std::size_t>::over(lowest, highest, kGroupNotYetKnown);
    if (!table) return value_groups<ArrayType>(column, same, decimal);
    return number_values<ArrayType>(
        column, [&](auto value) -> std::size_t& { return (*table)[static_cast<std::int64_t>(value)]; }, decimal);
}

// A double's key text is the shortest decimal that reads back as it, so two doubles share a
// text only when they are the same double: the bit pattern identifies the text, except that
// every NaN reads "NaN". 0.0 and -0.0 differ in their bits as in their texts ("0", "-0").
std::uint64_t float_identity(double v) {
    return std::isnan(v) ? std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN())
                         : std::bit_cast<std::uint64_t>(v);
}

// Each row's group number in one column, with the errors listed in group_keys.h.
Expected<RowGroupIds> column_group_ids(const arrow::RecordBatch& batch, std::string_view name,
                                       ColumnValidation& validation) {
    TARVO_ASSIGN_OR_RETURN(const arrow::Array* found, find_validated_column(batch, name, validation));
    if (found == nullptr) return Error(std::format("Group column '{}' not found", name));
    const arrow::Array& column = *found;
    auto unsupported = [&]() -> Expected<RowGroupIds> {
        return Error(std::format("Unsupported group column type: {}", render_type(*column.type())));
    };
    switch (classify_column(*column.type())) {
        case ColumnKind::text:
            return visit_text_array(column, [&](const auto& texts) { return text_groups(texts, name); }, unsupported);
        case ColumnKind::text_dictionary: {
            const auto& dict = static_cast<const arrow::DictionaryArray&>(column);
            return visit_number_type(
                dict.indices()->type_id(), AllIntegers{},
                [&]<class Index>(std::type_identity<Index>) {
                    return visit_text_array(
                        *dict.dictionary(),
                        [&](const auto& values) { return dictionary_groups<Index>(dict, values, name); }, unsupported);
                },
                unsupported);
        }
        case ColumnKind::number: {
            using Keyed = NumberTypes<std::int32_t, std::int64_t, double>;
            return visit_number_type(
                column.type_id(), Keyed{},
                [&]<class T>(std::type_identity<T>) -> Expected<RowGroupIds> {
                    if constexpr (std::is_same_v<T, double>) {
                        return value_groups<arrow::DoubleArray>(column, float_identity, float_key_text);
                    } else {
                        return integer_groups<typename arrow::CTypeTraits<T>::ArrayType>(column);
                    }
                },
                unsupported);
        }
        default: return unsupported();
    }
}

// Below this many pairs, pairs are numbered through a table indexed by the pair itself,
// without hashing; above it only when the table is no larger than the column.
constexpr std::size_t kSmallPairTable = std::size_t{1} << 16;

// A pair of numbers: a row's tuple over the columns before, and its number in the next column.
using NumberPair = std::pair<std::size_t, std::size_t>;

// Hash of a pair of numbers, keyed like every other hash map's.
struct PairHash {
    using is_avalanching = void;

    KeyedHash key;

    std::size_t operator()(const NumberPair& p) const noexcept {
        return detail::mix(key(p.first) ^ p.second, key.seed ^ 0x94d049bb133111ebULL);
    }
};

// Each row's tuple of group numbers over several columns, numbered by first appearance with
// only numbers hashed; the key texts are joined once per distinct tuple.
class RowTuples {
public:
    // Extends every row's tuple by its number in `column`.
    void add(RowGroupIds column) {
        if (texts_.empty()) {
            ids_ = std::move(column.ids);
            count_ = column.texts.size();
        } else {
            parts_.push_back(number_pairs(column));
            count_ = parts_.back().size();
        }
        texts_.push_back(std::move(column.texts));
    }

    // The groups of the joined texts ("a||b||c"). Tuples that join to the same text, as
    // ("a||b", "c") and ("a", "b||c") do, are one group; tuples are numbered by first
    // appearance, so the first tuple of a text holds the text's first row.
    RowGroupIds joined_groups() && {
        std::vector<std::string> joined(count_);
        for (std::size_t t = 0; t < count_; ++t) joined[t] = joined_text(t);
        std::vector<std::size_t> group_of_tuple(count_);
        std::vector<std::size_t> tuple_of_group;
        {
            HashMap<std::string_view, std::size_t> groups;
            groups.reserve(count_);
            for (std::size_t t = 0; t < count_; ++t) {
                auto [it, added] = groups.try_emplace(std::string_view(joined[t]), tuple_of_group.size());
                if (added) tuple_of_group.push_back(t);
                group_of_tuple[t] = it->second;
            }
        }
        RowGroupIds out;
        out.texts.reserve(tuple_of_group.size());
        for (std::size_t t : tuple_of_group) out.texts.push_back(std::move(joined[t]));
        if (tuple_of_group.size() < count_) {
            for (std::size_t& id : ids_) id = group_of_tuple[id];
        }
        out.ids = std::move(ids_);
        return out;
    }

private:
    // Replaces each row's tuple by the number of the pair (tuple, number in `column`), numbering
    // the pairs by first appearance. Returns each new tuple's pair.
    std::vector<NumberPair> number_pairs(const RowGroupIds& column) {
        const std::size_t width = column.texts.size();
        const std::size_t rows = ids_.size();
        std::vector<NumberPair> pairs;
        auto number = [&](std::size_t row, std::size_t& slot) {
            if (slot == kGroupNotYetKnown) {
                slot = pairs.size();
                pairs.emplace_back(ids_[row], column.ids[row]);
            }
            ids_[row] = slot;
        };
        if (width == 0 || count_ <= std::max(rows, kSmallPairTable) / width) {
            std::vector<std::size_t> table(count_ * width, kGroupNotYetKnown);
            for (std::size_t row = 0; row < rows; ++row) number(row, table[ids_[row] * width + column.ids[row]]);
        } else {
            HashMap<NumberPair, std::size_t, PairHash> table;
            for (std::size_t row = 0; row < rows; ++row)
                number(row, table.try_emplace(NumberPair(ids_[row], column.ids[row]), kGroupNotYetKnown).first->second);
        }
        return pairs;
    }

    std::string joined_text(std::size_t tuple) const {
        std::vector<std::size_t> numbers(texts_.size());
        for (std::size_t c = texts_.size() - 1; c > 0; --c) {
            numbers[c] = parts_[c - 1][tuple].second;
            tuple = parts_[c - 1][tuple].first;
        }
        numbers[0] = tuple;
        std::string text;
        for (std::size_t c = 0; c < texts_.size(); ++c) {
            if (c > 0) text += "||";
            text += texts_[c][numbers[c]];
        }
        return text;
    }

    std::vector<std::size_t> ids_;                 // each row's tuple
    std::size_t count_ = 0;                        // distinct tuples
    std::vector<std::vector<std::string>> texts_;  // each column's key texts
    std::vector<std::vector<NumberPair>> parts_;   // per column after the first: each tuple's pair
};

}  // namespace

// The shortest decimal that reads back as `v`, always in positional notation.
std::string float_key_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return positional_text(shortest_digits(v), false);
}

Expected<GroupNumbers> number_groups(const arrow::RecordBatch& batch, std::span<const std::string> group_columns,
                                     ColumnValidation& validation) {
    const auto n = static_cast<std::size_t>(batch.num_rows());
    auto numbered = [](RowGroupIds found) { return GroupNumbers{std::move(found.ids), std::move(found.texts)}; };
    if (group_columns.empty()) {
        // Every row carries the empty key: one group of all rows.
        GroupNumbers numbers;
        numbers.group_of_row.assign(n, 0);
        if (n > 0) numbers.keys.emplace_back();
        return numbers;
    }
    // Columns are read in order, so the first failing column is the one reported.
    if (group_columns.size() == 1) {
        Expected<RowGroupIds> found = column_group_ids(batch, group_columns[0], validation);
        TARVO_RETURN_IF_ERROR(found);
        return numbered(std::move(*found));
    }
    RowTuples tuples;
    for (const std::string& name : group_columns) {
        Expected<RowGroupIds> found = column_group_ids(batch, name, validation);
        TARVO_RETURN_IF_ERROR(found);
        tuples.add(std::move(*found));
    }
    return numbered(std::move(tuples).joined_groups());
}

}  // namespace tarvo

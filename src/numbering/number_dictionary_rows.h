// Numbering the rows of a dictionary column through one number per dictionary entry.
#pragma once

#include "ingest/null_bitmap.h"

#include <arrow/array.h>
#include <arrow/util/bit_util.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarvo {

// A dictionary column's rows, each read as a slot of a cache: its key's entry for a valid row
// with a key inside the dictionary, `outside_slot()` for a valid row with a key outside it
// (only an unvalidated producer's array holds one), `null_slot()` for a null row. Each slot's
// number is resolved once, at the first row that meets it, so each entry's value is read at
// most once however many rows use it.
template <class Index>
class DictionaryRows {
public:
    explicit DictionaryRows(const arrow::DictionaryArray& array)
        : keys_(array.indices()->data()->template GetValues<Index>(1)),
          rows_(array.length()),
          entries_(static_cast<std::uint64_t>(array.dictionary()->length())),
          validity_(null_bitmap(*array.data())),
          offset_(array.offset()) {}

    std::int64_t rows() const { return rows_; }
    std::uint64_t entries() const { return entries_; }
    std::uint64_t outside_slot() const { return entries_; }
    std::uint64_t null_slot() const { return entries_ + 1; }
    std::size_t slot_count() const { return static_cast<std::size_t>(entries_) + 2; }
    bool has_nulls() const { return validity_ != nullptr; }
    // The key of row `i`, as Arrow reads an index.
    std::int64_t key_at(std::int64_t i) const { return static_cast<std::int64_t>(keys_[i]); }

    std::uint64_t slot_of(std::int64_t i) const {
        const bool valid = validity_ == nullptr || arrow::bit_util::GetBit(validity_, offset_ + i);
        return valid ? std::min(static_cast<std::uint64_t>(keys_[i]), entries_) : entries_ + 1;
    }

    // How far resolving went: rows before `checked` hold no key outside the dictionary, and
    // `outside_row` is the first row that does, when one was met.
    struct Resolved {
        std::int64_t checked = 0;
        std::optional<std::int64_t> outside_row;
    };

    // Gives each slot in `numbers` (`slot_count()` of them, `unresolved` where not known yet)
    // its number `resolve(slot)` at the first row that meets it, in row order, until `wanted`
    // slots are resolved or a row meets the outside slot; a `resolve` that gives nothing stops
    // it there. Rows are followed in blocks, and a block is walked row by row only when one of
    // its rows meets a slot not resolved yet (the outside slot stays so); for a dictionary whose
    // entries are all in use, resolving ends soon.
    template <class Number, class Resolve>
    Resolved resolve_slots(std::vector<Number>& numbers, Number unresolved, std::uint64_t wanted,
                           Resolve resolve) const {
        constexpr std::int64_t kBlock = 1024;
        Resolved out;
        std::uint64_t resolved = 0;
        while (out.checked < rows_ && resolved < wanted) {
            const std::int64_t end = std::min(rows_, out.checked + kBlock);
            bool missed = false;
            for (std::int64_t i = out.checked; i < end; ++i) missed |= numbers[slot_of(i)] == unresolved;
            if (missed) {
                for (std::int64_t i = out.checked; i < end; ++i) {
                    const std::uint64_t slot = slot_of(i);
                    if (numbers[slot] != unresolved) continue;
                    if (slot == outside_slot()) {
                        out.checked = i;
                        out.outside_row = i;
                        return out;
                    }
                    const std::optional<Number> number = resolve(slot);
                    if (!number) {
                        out.checked = i;
                        return out;
                    }
                    numbers[slot] = *number;
                    ++resolved;
                }
            }
            out.checked = end;
        }
        return out;
    }

    // Writes each row's number `table[slot_of(row)]` to `out`, for the rows from `begin` to
    // `end` (-1: the last), `out` pointing at row 0's place. Returns the first of those rows from
    // `checked` on that holds a key outside the dictionary, if any. Ranges of rows may be written
    // at the same time.
    template <class Out>
    std::optional<std::int64_t> write_rows(Out* out, const Out* table, std::int64_t checked, std::int64_t begin = 0,
                                           std::int64_t end = -1) const {
        if (end < 0) end = rows_;
        bool outside = false;
        if (validity_ == nullptr) {
            // No null row: the slot is the key, or the outside slot. Plain locals, since a
            // store of bytes may alias the members.
            Out* __restrict to = out;
            const Index* __restrict keys = keys_;
            const std::uint64_t entries = entries_;
            for (std::int64_t i = begin; i < end; ++i) {
                const std::uint64_t slot = std::min(static_cast<std::uint64_t>(keys[i]), entries);
                outside |= slot == entries;
                to[i] = table[slot];
            }
        } else {
            for (std::int64_t i = begin; i < end; ++i) {
                const std::uint64_t slot = slot_of(i);
                outside |= slot == entries_;
                out[i] = table[slot];
            }
        }
        if (outside) [[unlikely]] {
            for (std::int64_t i = std::max(checked, begin); i < end; ++i)
                if (slot_of(i) == entries_) return i;
        }
        return std::nullopt;
    }

private:
    const Index* keys_;
    std::int64_t rows_;
    std::uint64_t entries_;
    const std::uint8_t* validity_;  // null when no row is null
    std::int64_t offset_;
};

}  // namespace tarvo

// Numbering integers that span little through a table indexed by the value.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tarvo {

// Values spanning fewer than this many integers are numbered through a table.
inline constexpr std::uint64_t kTableSpan = std::uint64_t{1} << 16;

// The lowest and highest of `value_of(i)` over the rows `keep(i)` accepts (`start_low` and
// `start_high` when it accepts none). Without rows to leave out, four running pairs take
// turns, so that each compare need not wait on the one before; the lowest and highest do not
// depend on the order.
template <class V, class Value, class Keep>
std::pair<V, V> value_range(std::size_t rows, bool leave_out, Value value_of, Keep keep, V start_low, V start_high) {
    V low[4] = {start_low, start_low, start_low, start_low};
    V high[4] = {start_high, start_high, start_high, start_high};
    std::size_t i = 0;
    if (!leave_out) {
        for (; i + 4 <= rows; i += 4) {
            for (std::size_t k = 0; k < 4; ++k) {
                const V v = value_of(i + k);
                low[k] = std::min(low[k], v);
                high[k] = std::max(high[k], v);
            }
        }
    }
    for (; i < rows; ++i) {
        if (leave_out && !keep(i)) continue;
        const V v = value_of(i);
        low[0] = std::min(low[0], v);
        high[0] = std::max(high[0], v);
    }
    return {std::min({low[0], low[1], low[2], low[3]}), std::max({high[0], high[1], high[2], high[3]})};
}

// One slot per integer from a lowest to a highest value, each holding what its value is
// numbered by.
template <class Slot>
class SpanTable {
public:
    // The table over `lowest`..`highest`, every slot `empty`, when they span fewer than
    // kTableSpan integers; nothing when they span more, or when `lowest` > `highest`.
    static std::optional<SpanTable> over(std::int64_t lowest, std::int64_t highest, Slot empty) {
        if (lowest > highest) return std::nullopt;
        const std::uint64_t span = static_cast<std::uint64_t>(highest) - static_cast<std::uint64_t>(lowest);
        if (span >= kTableSpan) return std::nullopt;
        return SpanTable(lowest, std::vector<Slot>(span + 1, empty));
    }

    // The slot of `value`, which must lie inside the span.
    Slot& operator[](std::int64_t value) { return slots_[offset_of(value)]; }
    std::uint64_t offset_of(std::int64_t value) const {
        return static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(lowest_);
    }
    std::int64_t lowest() const { return lowest_; }
    std::vector<Slot>& slots() { return slots_; }
    std::vector<Slot> take_slots() && { return std::move(slots_); }

private:
    SpanTable(std::int64_t lowest, std::vector<Slot> slots) : lowest_(lowest), slots_(std::move(slots)) {}

    std::int64_t lowest_ = 0;
    std::vector<Slot> slots_;
};

}  // namespace tarvo

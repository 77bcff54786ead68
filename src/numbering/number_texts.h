// Numbering texts by first appearance: the core of coding text columns and of group keys.
#pragma once

#include "common/hash_map.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tarvo {

// Whether `text` is valid UTF-8.
bool is_utf8(std::string_view text);

// What a numbering checks of each text it has not met before: nothing, or (group keys, which
// become Python str) that it is valid UTF-8.
enum class NewTexts { accepted, must_be_utf8 };

// Numbers texts by first appearance: a text's number is the count of distinct texts met
// before it. The texts are viewed where they were met (Arrow buffers, or static texts), which
// must outlive the numbering. The top two numbers of `Number` are never given, so that callers
// may use them as marks; meeting more distinct texts throws std::length_error.
//
// A small direct-mapped memo sits in front of the keyed map: a column has few distinct texts
// and most rows repeat one seen shortly before, so a row usually costs a few word loads and
// compares instead of a keyed hash and a map probe. The memo's slot hash is unkeyed, but a miss
// only falls through to the map, so crafted texts cannot make numbering worse than the map
// alone.
template <class Number, NewTexts Check = NewTexts::accepted>
class TextNumbering {
public:
    // The memo's check is inlined into the row loops; a miss goes to the map out of line.
    [[gnu::always_inline]] Number number_of(std::string_view text) {
        const Probe probe = probe_of(text);
        Slot& slot = memo_[slot_index(probe)];
        if (slot.size == text.size() && slot.head == probe.head && slot.tail == probe.tail &&
            (text.size() <= 16 || std::memcmp(slot.data, text.data(), text.size()) == 0)) {
            return slot.number;
        }
        return number_unmemoised(text, probe, slot);
    }

    // The count of distinct texts met.
    Number count() const { return static_cast<Number>(texts_.size()); }
    // The distinct texts by number.
    const std::vector<std::string_view>& texts() const { return texts_; }
    // Whether every text met is valid UTF-8; only known when the numbering checks it.
    bool all_utf8() const
        requires(Check == NewTexts::must_be_utf8)
    {
        return all_utf8_;
    }

private:
    // The first and last bytes of a text: with its size, they are the whole text when it is
    // 16 bytes or shorter.
    struct Probe {
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
    };
    struct Slot {
        std::size_t size = std::numeric_limits<std::size_t>::max();  // empty
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
        const char* data = nullptr;
        Number number = 0;
    };

    // Looks the text up in the map, numbering it when it is new, and keeps it in `slot`.
    [[gnu::noinline]] Number number_unmemoised(std::string_view text, const Probe& probe, Slot& slot) {
        auto [it, inserted] = numbers_.try_emplace(text, static_cast<Number>(texts_.size()));
        if (inserted) {
            if (texts_.size() >= std::numeric_limits<Number>::max() - 1)
                throw std::length_error("a column has too many categories");
            if constexpr (Check == NewTexts::must_be_utf8) all_utf8_ = all_utf8_ && is_utf8(text);
            texts_.push_back(text);
        }
        slot = Slot{text.size(), probe.head, probe.tail, text.data(), it->second};
        return it->second;
    }

    static constexpr int kMemoBits = 8;

    static Probe probe_of(std::string_view text) {
        const char* p = text.data();
        const std::size_t n = text.size();
        Probe probe;
        if (n >= 8) {
            std::memcpy(&probe.head, p, 8);
            std::memcpy(&probe.tail, p + n - 8, 8);
        } else if (n >= 4) {
            std::uint32_t head, tail;
            std::memcpy(&head, p, 4);
            std::memcpy(&tail, p + n - 4, 4);
            probe.head = head;
            probe.tail = tail;
        } else if (n > 0) {
            const auto byte = [&](std::size_t i) {
                return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i]));
            };
            probe.head = byte(0) | byte(n >> 1) << 8 | byte(n - 1) << 16;
        }
        return probe;
    }
    static std::size_t slot_index(const Probe& probe) {
        const std::uint64_t h = (probe.head ^ (probe.tail * 0x9e3779b97f4a7c15ULL)) * 0xbf58476d1ce4e5b9ULL;
        return static_cast<std::size_t>(h >> (64 - kMemoBits));
    }

    std::array<Slot, std::size_t{1} << kMemoBits> memo_{};
    HashMap<std::string_view, Number> numbers_;
    std::vector<std::string_view> texts_;
    bool all_utf8_ = true;
};

}  // namespace tarvo

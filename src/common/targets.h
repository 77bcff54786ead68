// Parsed targets: the category keys of the caller's targets dict and their values.
#pragma once

#include "common/hash_map.h"
#include "common/ordered_map.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarvo {

// A key of one column: an integer key or a text key (UTF-8); an integer never equals a text.
using ScalarKey = std::variant<std::int64_t, std::string>;
// A key of a crossed column: one key per crossed column, in their order.
using KeyTuple = std::vector<ScalarKey>;
// A target key: a plain column's, or a crossed column's tuple.
using CategoryKey = std::variant<std::int64_t, std::string, KeyTuple>;

// A plain column's key as an element of a tuple. Throws std::bad_variant_access for a tuple.
inline ScalarKey scalar_key(CategoryKey key) {
    if (auto* integer = std::get_if<std::int64_t>(&key)) return *integer;
    return std::move(std::get<std::string>(key));
}

struct CategoryKeyHash {
    KeyedHash inner;
    std::size_t operator()(const ScalarKey& key) const noexcept {
        if (const auto* i = std::get_if<std::int64_t>(&key)) return inner(*i);
        // Text keys are hashed with a flipped seed so that the two kinds spread apart.
        return detail::hash_bytes(std::get<std::string>(key).data(), std::get<std::string>(key).size(), ~inner.seed);
    }
    std::size_t operator()(const CategoryKey& key) const noexcept {
        if (const auto* i = std::get_if<std::int64_t>(&key)) return inner(*i);
        if (const auto* text = std::get_if<std::string>(&key))
            return detail::hash_bytes(text->data(), text->size(), ~inner.seed);
        std::uint64_t h = inner(std::get<KeyTuple>(key).size());
        for (const ScalarKey& element : std::get<KeyTuple>(key))
            h = detail::mix(h ^ (*this)(element), 0x9e3779b97f4a7c15ULL);
        return h;
    }
};

// A crossed column: a name that is no column of the table, standing for the tuples of its
// members' categories (two or more columns of the table, in order); a row missing a value in
// any member misses the crossed column's.
struct CrossedColumn {
    std::string name;
    std::vector<std::string> members;
};

// One column's targets, in the order of the inner dict (a repeated key keeps its first
// place and takes the later value), so that sums over them are added in a fixed order.
using CategoryTargets = OrderedMap<CategoryKey, double, CategoryKeyHash>;

// Target column name -> its targets, in the order of the outer dict.
using TargetSet = OrderedMap<std::string, CategoryTargets>;

// The parsed scheme arguments. Keys are group key texts (as the group column's values are
// written); an equal text given twice keeps its first place and takes the later value.
struct SchemeSet {
    OrderedMap<std::string, TargetSet> schemes;
    std::optional<TargetSet> default_scheme;
    // Group key text -> share of the table (percentages when they sum to more than 1.5),
    // in the order given, so that the sum deciding that is added in a fixed order.
    OrderedMap<std::string, double> group_totals;
};

}  // namespace tarvo

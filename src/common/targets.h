// Parsed targets: the category keys of the caller's targets dict and their values.
#pragma once

#include "common/hash_map.h"
#include "common/ordered_map.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tarvo {

// A target key: an integer key or a text key (UTF-8); an integer never equals a text.
using CategoryKey = std::variant<std::int64_t, std::string>;

struct CategoryKeyHash {
    KeyedHash inner;
    std::size_t operator()(const CategoryKey& key) const noexcept {
        if (const auto* i = std::get_if<std::int64_t>(&key)) return inner(*i);
        // Text keys are hashed with a flipped seed so that the two kinds spread apart.
        return detail::hash_bytes(std::get<std::string>(key).data(), std::get<std::string>(key).size(), ~inner.seed);
    }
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

// The categories of a crossed column: the tuples of its members' category numbers.
#pragma once

#include "common/hash_map.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvo {

// One step of crossing: the pairs (left number, right number) that some row holds, each
// numbered from 0 in order of first appearance. The left numbers are the first member's, or
// the previous step's; the right numbers are the next member's.
struct CrossingStep {
    std::uint32_t right_count = 0;
    // The number of pair (l, r) at l * right_count + r, kNoCategoryRow where no row holds it;
    // empty when the pairs are kept in `sparse` instead (their product of counts is large).
    std::vector<std::uint32_t> dense;
    HashMap<std::uint64_t, std::uint32_t> sparse;
    // By pair number: its left and right numbers.
    std::vector<std::uint32_t> left;
    std::vector<std::uint32_t> right;

    // Readies the step for pairs of numbers below `left_count` and `right` over `rows` rows:
    // their numbers in a table of the product when it is small for the rows, else in a map.
    void prepare(std::uint32_t left_count, std::uint32_t right, std::size_t rows);
    // The number of pair (l, r), the next one when the pair is new.
    std::uint32_t number_pair(std::uint32_t l, std::uint32_t r);
    // The number of pair (l, r), or nothing when no row holds it.
    std::optional<std::uint32_t> find(std::uint32_t l, std::uint32_t r) const;
};

// The categories of a crossed column: every category is a tuple of its members' category
// numbers that some row holds, numbered in order of first appearance among the rows.
struct CrossedCategories {
    std::vector<std::string> members;  // the crossed columns, in order
    std::vector<CrossingStep> steps;   // one fewer than the members

    // The number of the tuple `numbers` (one category number per member), or nothing when no
    // row holds it.
    std::optional<std::uint32_t> find(std::span<const std::uint32_t> numbers) const;
    // The members' category numbers of category `number`, one per member.
    std::vector<std::uint32_t> member_numbers(std::uint32_t number) const;
};

}  // namespace tarvo

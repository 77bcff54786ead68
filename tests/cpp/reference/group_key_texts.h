// The plain grouping that number_groups must match: every row's key text rendered on its own,
// then rows collected by text. Slow and obviously right; used only by the tests.
#pragma once

#include "common/expected.h"
#include "common/ordered_map.h"
#include "grouping/group_keys.h"

#include <arrow/record_batch.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::reference {

// Errors: "Group column '{}' not found", "Unsupported group column type: {}", "Group column
// '{}' holds text that is not valid UTF-8" (a key must become a Python str), and for a
// dictionary key outside its dictionary (an unvalidated producer's array) "Group column '{}'
// has dictionary key {} outside its dictionary of {} entries".
Expected<std::vector<std::string>> group_key_texts(const arrow::RecordBatch& batch, std::string_view name);

// Key text -> ascending row positions, in order of the keys' first occurrence.
using Groups = OrderedMap<std::string, std::vector<std::uint64_t>>;

// Key text -> ascending row positions, in order of the keys' first occurrence.
Groups group_rows(std::span<const std::string> keys);

// The groups of `numbers` as lists of their rows, ascending.
Groups list_group_rows(const GroupNumbers& numbers);

}  // namespace tarvo::reference

// Group keys: one text per row of a group column, and the rows of each key.
#pragma once

#include "common/expected.h"
#include "common/ordered_map.h"
#include "ingest/validate_columns.h"

#include <arrow/record_batch.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// The text of a null group value.
inline constexpr std::string_view kNullGroupKey = "__null__";

// The groups of a table's rows: each row's group, the groups numbered in order of their
// keys' first occurrence, and each group's key text (distinct), `keys[g]` of group g.
struct GroupNumbers {
    std::vector<std::size_t> group_of_row;
    std::vector<std::string> keys;
};

// The groups of the rows' key texts over any number of group columns, as each row's group
// number and the keys: without a column, one group of all rows under the empty key (none when
// there are no rows); with one, rows with equal key texts together, groups in order of first
// occurrence, each distinct value's text rendered once (a null's is kNullGroupKey); with
// several, the same groups, in the same order and with the same errors, as grouping each
// row's texts of the columns joined with "||", the first column's errors before the second's.
// Texts are rendered once per distinct tuple of values, not per row. Each group column is
// validated in full through `validation` before any of its values is read.
// Errors: "Group column '{}' not found", the column's "Arrow batch error: {}", "Unsupported
// group column type: {}", "Group column '{}' holds text that is not valid UTF-8" (a key must
// become a Python str), and for a dictionary key outside its dictionary (an unvalidated
// producer's array) "Group column '{}' has dictionary key {} outside its dictionary of {} entries".
Expected<GroupNumbers> number_groups(const arrow::RecordBatch& batch, std::span<const std::string> group_columns,
                                     ColumnValidation& validation);

// The shortest decimal that reads back as `v`, never in exponent form (1.0 -> "1",
// 1e-7 -> "0.0000001", -0.0 -> "-0", "NaN", "inf", "-inf").
std::string float_key_text(double v);

}  // namespace tarvo

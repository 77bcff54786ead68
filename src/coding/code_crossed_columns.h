// Coding the crossed columns of a call from their members' coded columns.
#pragma once

#include "coding/coded_table.h"
#include "common/expected.h"
#include "common/targets.h"

#include <arrow/type.h>

#include <span>
#include <string>
#include <vector>

namespace tarvo {

// Checks every crossed column against the table's columns, in order. Errors:
// "Crossed column '{}' is already a column of the data",
// "Crossed column '{}' needs two or more columns to cross, not {}",
// "Crossed column '{}' crosses column '{}', which is not in the data".
Expected<void> check_crossed_columns(const arrow::Schema& schema, std::span<const CrossedColumn> crossed);

// `names` with every crossed column's name replaced by its members, in order: the columns
// to code so that the crossed columns among `names` can be coded from them.
std::vector<std::string> columns_under_crossed(std::span<const std::string> names,
                                               std::span<const CrossedColumn> crossed);

// Codes every crossed column named in `names` from its members' columns in `table` (each
// coded already) and inserts it into `table` under its name. A row holds the tuple of its
// members' categories, or misses the value when it misses any member's; the tuples are
// numbered in order of first appearance, so the column is coded as a text column of the
// members' texts joined with a separator none of them holds would be.
void code_crossed_columns(CodedTable& table, std::span<const std::string> names,
                          std::span<const CrossedColumn> crossed);

}  // namespace tarvo

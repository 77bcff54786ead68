// Selecting the valid rows: those without a missing value in any of the listed columns.
#pragma once

#include "coding/code_column.h"
#include "coding/row_selection.h"
#include "common/expected.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarvo {

// Selects the rows of the table (`rows` of them) that no column of `names` flags as missing,
// reading the "no category" number the coding gave them, so that a row is dropped exactly
// when coding found its value missing; every row when none is dropped. Error: "Column '{}'
// not found", for a name that was not coded.
Expected<RowSelection> select_valid_rows(std::size_t rows, std::span<const std::string> names,
                                         const CodedColumns& coded);

// Whether `row` misses a value in one of `columns`.
bool misses_value(std::span<const CodedColumn* const> columns, std::uint64_t row);

// The positions of `rows` (of one group: anything with size() and positions by index) that none
// of `columns` holds as missing, in their order.
template <class Rows>
std::vector<std::uint64_t> select_valid_rows(const Rows& rows, std::span<const CodedColumn* const> columns) {
    std::vector<std::uint64_t> valid;
    valid.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::uint64_t row = rows[i];
        if (!misses_value(columns, row)) valid.push_back(row);
    }
    return valid;
}

}  // namespace tarvo

// Selecting the valid rows: those without a missing value in any of the listed columns.
#include "coding/select_valid_rows.h"

#include <format>

namespace tarvo {

bool misses_value(std::span<const CodedColumn* const> columns, std::uint64_t row) {
    for (const CodedColumn* column : columns) {
        const bool missing = std::visit([&](const auto& numbers) { return numbers[row] == column->no_category(); },
                                        column->numbers);
        if (missing) return true;
    }
    return false;
}

Expected<RowSelection> select_valid_rows(std::size_t rows, std::span<const std::string> names,
                                         const CodedColumns& coded) {
    // One flag per row, cleared column by column: each column's rows are read in one walk.
    std::vector<std::uint8_t> valid(rows, 1);
    for (const std::string& name : names) {
        const auto found = coded.find(name);
        if (found == coded.end()) return Error(std::format("Column '{}' not found", name));
        const CodedColumn& column = found->second;
        if (!column.any_missing) continue;
        std::visit(
            [&](const auto& numbers) {
                for (std::size_t i = 0; i < rows; ++i) valid[i] &= static_cast<std::uint8_t>(numbers[i] != column.no_category());
            },
            column.numbers);
    }
    return RowSelection::of_flags(valid);
}

}  // namespace tarvo

// Readers of coded columns for the tests of coding: numbers, missing flags and categories.
#pragma once

#include "arrow_fixtures.h"
#include "coding/code_column.h"
#include "coding/code_columns.h"

namespace tarvo {

// Coding as a call codes, each column validated through a validation of its own.
inline Expected<CodedColumn> code_column(const arrow::RecordBatch& batch, std::string_view name) {
    ColumnValidation validation(batch);
    return code_column(batch, name, validation);
}
inline Expected<CodedTable> code_columns(const arrow::RecordBatch& batch, std::span<const std::string> names) {
    ColumnValidation validation(batch);
    return code_columns(batch, names, validation);
}

}  // namespace tarvo

namespace tarvo::fixtures {

using Flags = std::vector<std::uint8_t>;

// What the tests write for a row of no category.
inline constexpr std::int64_t kNoCategory = -1;

// Each row's category number, or kNoCategory for a row carrying the column's `no_category()`; every
// number below `category_count` must be some row's, as the engine is told.
inline Codes numbers_of(const CodedColumn& column) {
    Codes out;
    std::vector<bool> used(column.category_count);
    std::visit(
        [&](const auto& numbers) {
            for (const auto number : numbers) {
                EXPECT_LE(number, column.category_count);
                if (number < column.category_count) used[number] = true;
                out.push_back(number == column.no_category() ? kNoCategory : static_cast<std::int64_t>(number));
            }
        },
        column.numbers);
    EXPECT_TRUE(std::ranges::all_of(used, [](bool u) { return u; })) << "a category without a row";
    EXPECT_TRUE(column.codes().every_number_used);
    return out;
}

// The rows of no category as flags, or none when no row is: exactly the rows missing a value.
inline Flags missing_of(const CodedColumn& column) {
    Flags flags;
    for (std::int64_t number : numbers_of(column)) flags.push_back(number == kNoCategory);
    const bool any = std::ranges::find(flags, 1) != flags.end();
    EXPECT_EQ(column.any_missing, any);
    return any ? flags : Flags{};
}

// The missing flags coding should give a text column: its rows of no category, or none.
inline Flags flags_of_null_code(const Codes& codes) {
    Flags flags;
    for (std::int64_t code : codes) flags.push_back(code == kNoCategory);
    return std::ranges::find(flags, 1) == flags.end() ? Flags{} : flags;
}

inline Texts categories_of(const CodedColumn& column) {
    Texts texts;
    const TextCategories* categories = column.text_categories();
    EXPECT_NE(categories, nullptr);
    if (categories == nullptr) return texts;
    EXPECT_EQ(categories->size(), column.category_count);
    for (std::size_t i = 0; i < categories->size(); ++i) {
        EXPECT_EQ((*categories)[i].second, static_cast<std::uint32_t>(i));
        texts.push_back((*categories)[i].first);
    }
    return texts;
}

// The number coding gave `value` in a numeric column, or kNoCategory when no row holds it.
inline std::int64_t number_of_value(const CodedColumn& column, std::int64_t value) {
    const std::optional<std::uint32_t> number = std::get<NumericCategories>(column.categories).find(value);
    return number ? static_cast<std::int64_t>(*number) : kNoCategory;
}

}  // namespace tarvo::fixtures

// Arrow test fixtures: arrays from JSON, small tables, and readers of coded columns.
#pragma once

#include "coding/code_column.h"
#include "common/targets.h"

#include <arrow/api.h>
#include <arrow/c/bridge.h>
#include <arrow/json/from_string.h>
#include <arrow/util/key_value_metadata.h>

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <format>
#include <limits>
#include <optional>
#include <random>
#include <ranges>
#include <set>

namespace tarvo::fixtures {

using Codes = std::vector<std::int64_t>;
using Texts = std::vector<std::string>;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline std::shared_ptr<arrow::Array> json(const std::shared_ptr<arrow::DataType>& type, std::string_view text) {
    return arrow::json::ArrayFromJSONString(type, text).ValueOrDie();
}

inline std::shared_ptr<arrow::Array> dict(const std::shared_ptr<arrow::DataType>& type, std::string_view keys,
                                   std::string_view values) {
    return arrow::json::DictArrayFromJSONString(type, keys, values).ValueOrDie();
}

inline std::shared_ptr<arrow::Array> doubles(const std::vector<std::optional<double>>& values) {
    arrow::DoubleBuilder builder;
    for (const auto& v : values) EXPECT_TRUE((v ? builder.Append(*v) : builder.AppendNull()).ok());
    return builder.Finish().ValueOrDie();
}

using Columns = std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>>;

inline std::shared_ptr<arrow::RecordBatch> table(const Columns& columns) {
    arrow::FieldVector fields;
    arrow::ArrayVector arrays;
    for (const auto& [name, array] : columns) {
        fields.push_back(arrow::field(name, array->type()));
        arrays.push_back(array);
    }
    const std::int64_t rows = arrays.empty() ? 0 : arrays.front()->length();
    return arrow::RecordBatch::Make(arrow::schema(fields), rows, arrays);
}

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

// Targets as the parser gives them, columns and keys in the order written.
inline TargetSet targets(std::initializer_list<std::pair<std::string, std::vector<std::pair<CategoryKey, double>>>> columns) {
    TargetSet set;
    for (const auto& [column, keys] : columns) {
        CategoryTargets column_targets;
        for (const auto& [key, value] : keys) column_targets.insert_or_assign(key, value);
        set.insert_or_assign(column, std::move(column_targets));
    }
    return set;
}

}  // namespace tarvo::fixtures

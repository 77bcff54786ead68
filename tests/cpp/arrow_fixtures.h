// Arrow test fixtures: arrays from JSON, small tables and targets as the parser gives them.
#pragma once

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
// Compares unequal even to itself, so an expected NaN has to be checked with std::isnan and not
// with equality.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// A JSON null becomes a missing value. Text that does not parse as `type` aborts the whole test
// program through ValueOrDie, not just one test.
inline std::shared_ptr<arrow::Array> json(const std::shared_ptr<arrow::DataType>& type, std::string_view text) {
    return arrow::json::ArrayFromJSONString(type, text).ValueOrDie();
}

// `type` is the dictionary type; `keys` are positions in `values`, so keys [0, 1, 0] over ["a",
// "b"] read as a, b, a.
inline std::shared_ptr<arrow::Array> dict(const std::shared_ptr<arrow::DataType>& type, std::string_view keys,
                                          std::string_view values) {
    return arrow::json::DictArrayFromJSONString(type, keys, values).ValueOrDie();
}

inline std::shared_ptr<arrow::Array> doubles(const std::vector<std::optional<double>>& values) {
    arrow::DoubleBuilder builder;
    // An empty optional becomes an Arrow null, while kNaN is appended as a present value, so the
    // two kinds of gap stay distinct.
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
    // The first column sets the row count, and Make does not compare lengths, so columns must be
    // equally long.
    const std::int64_t rows = arrays.empty() ? 0 : arrays.front()->length();
    return arrow::RecordBatch::Make(arrow::schema(fields), rows, arrays);
}

// Targets as the parser gives them, columns and keys in the order written.
inline TargetSet targets(
    std::initializer_list<std::pair<std::string, std::vector<std::pair<CategoryKey, double>>>> columns) {
    TargetSet set;
    for (const auto& [column, keys] : columns) {
        CategoryTargets column_targets;
        for (const auto& [key, value] : keys) column_targets.insert_or_assign(key, value);
        // A column written twice keeps only its later targets; the two lists are not merged.
        set.insert_or_assign(column, std::move(column_targets));
    }
    return set;
}

}  // namespace tarvo::fixtures

// Coding one column of a record batch into narrow category numbers.
#pragma once

#include "coding/crossed_categories.h"
#include "coding/narrow_numbers.h"
#include "common/expected.h"
#include "common/hash_map.h"
#include "common/ordered_map.h"
#include "engine/rake_weights.h"
#include "ingest/validate_columns.h"

#include <arrow/record_batch.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvo {

// Distinct texts in order of first appearance; a text's number is its position.
using TextCategories = OrderedMap<std::string, std::uint32_t>;

// The distinct values of a numeric column (as 64-bit integers) and their numbers: in a table
// from the lowest value when the values span little, else in a keyed map.
class NumericCategories {
public:
    static NumericCategories from_table(std::int64_t lowest, std::vector<std::uint32_t> numbers);
    static NumericCategories from_map(HashMap<std::int64_t, std::uint32_t> numbers);

    // The number of `value`, or nothing when no row holds it.
    std::optional<std::uint32_t> find(std::int64_t value) const;
    // Every value by its number, for the `count` numbers of the column.
    std::vector<std::int64_t> values_by_number(std::uint32_t count) const;

private:
    std::int64_t lowest_ = 0;
    std::vector<std::uint32_t> table_;  // by value - lowest; kAbsentCategory where no row holds it
    HashMap<std::int64_t, std::uint32_t> map_;
    bool is_table_ = true;
};

// A coded column: every row's category number, dense from 0 in the narrowest width that holds
// `category_count`. A row missing its value (a null slot, a null dictionary entry, or NaN in a
// Float64 column) carries `no_category()`, which is `category_count`: no value reaches it, and
// every category is some row's value.
struct CodedColumn {
    NarrowNumbers numbers;
    std::uint32_t category_count = 0;
    bool any_missing = false;  // whether some row carries `no_category()`
    std::variant<TextCategories, NumericCategories, CrossedCategories> categories;

    // The rows as the engine reads them (a view of `numbers`): every category has a row.
    CategoryCodes codes() const { return CategoryCodes{view_numbers(numbers), category_count, true}; }
    // The number of a row missing its value.
    std::uint32_t no_category() const noexcept { return category_count; }
    // The categories of a text column, or null for any other.
    const TextCategories* text_categories() const { return std::get_if<TextCategories>(&categories); }
    // The categories of a crossed column, or null for any other.
    const CrossedCategories* crossed_categories() const { return std::get_if<CrossedCategories>(&categories); }
    std::size_t size() const;
};

// Coded columns by name.
using CodedColumns = HashMap<std::string, CodedColumn>;

// Codes the first column named `name`, validated in full through `validation` before any of
// its values is read. Errors: "Column '{}' not found in Arrow data", the column's "Arrow batch
// error: {}", "Column '{}' has unsupported type {}, expected integer or float".
//
// The rows are coded in `ranges` consecutive ranges on the thread pool (run_in_parallel.h); 0
// chooses one range per thread the pool may use, each of enough rows to be worth its own
// numbering. The coded column is the same whatever the ranges.
Expected<CodedColumn> code_column(const arrow::RecordBatch& batch, std::string_view name, ColumnValidation& validation,
                                  std::size_t ranges = 0);

}  // namespace tarvo

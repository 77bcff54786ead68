// Coding the target columns of a call on the thread pool, and finding its groups meanwhile.
#include "coding/code_columns.h"

#include "coding/read_base_weights.h"
#include "pool/run_in_parallel.h"

#include <oneapi/tbb/parallel_invoke.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvo {

Expected<CodedTable> code_columns(const arrow::RecordBatch& batch, std::span<const std::string> names,
                                  ColumnValidation& validation) {
    std::vector<const std::string*> distinct;
    for (const std::string& name : names) {
        if (std::ranges::find(distinct, name, [](const std::string* held) { return *held; }) == distinct.end())
            distinct.push_back(&name);
    }
    // Every job succeeds and keeps its own outcome, so that the first error is chosen in
    // column order below rather than by the order in which the jobs ended.
    Expected<std::vector<std::optional<Expected<CodedColumn>>>> coded = run_in_parallel<std::optional<Expected<CodedColumn>>>(
        distinct.size(), [&](std::size_t i) -> Expected<std::optional<Expected<CodedColumn>>> {
            return std::optional<Expected<CodedColumn>>(code_column(batch, *distinct[i], validation));
        });
    TARVO_RETURN_IF_ERROR(coded);
    CodedTable table;
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        Expected<CodedColumn>& column = *(*coded)[i];
        TARVO_RETURN_IF_ERROR(column);
        table.insert(*distinct[i], std::move(*column));
    }
    return table;
}

Expected<CodedTable> code_columns(const arrow::RecordBatch& batch, std::span<const std::string> names) {
    ColumnValidation validation(batch);
    return code_columns(batch, names, validation);
}

Expected<GroupedColumns> group_and_code_columns(const arrow::RecordBatch& batch,
                                                std::span<const std::string> group_columns,
                                                std::span<const std::string> names,
                                                const std::optional<std::string>& base_weight_column,
                                                ColumnValidation& validation) {
    Expected<GroupNumbers> found = Error(std::string());
    Expected<CodedTable> coded = Error(std::string());
    if (group_columns.empty()) {
        // One group of every row, none of no rows; every row's group is 0, so none is listed.
        GroupNumbers every_row;
        if (batch.num_rows() > 0) every_row.keys.emplace_back();
        found = std::move(every_row);
        coded = code_columns(batch, names, validation);
    } else {
        tbb::parallel_invoke([&] { found = number_groups(batch, group_columns, validation); },
                             [&] { coded = code_columns(batch, names, validation); });
    }
    TARVO_RETURN_IF_ERROR(found);
    TARVO_RETURN_IF_ERROR(coded);
    Expected<BaseWeights> base = read_base_weights(batch, base_weight_column);
    TARVO_RETURN_IF_ERROR(base);
    return GroupedColumns{std::move(*found), std::move(*coded), std::move(*base)};
}

}  // namespace tarvo

// Coding the target columns of a call on the thread pool.
#include "coding/code_columns.h"

#include "pool/run_in_parallel.h"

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
    Expected<std::vector<std::optional<Expected<CodedColumn>>>> coded =
        run_in_parallel<std::optional<Expected<CodedColumn>>>(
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

}  // namespace tarvo

// Reading a call's columns: groups and coding on the pool, then the design weights.
#include "roads/group_and_code_columns.h"

#include "coding/code_columns.h"
#include "coding/code_crossed_columns.h"

#include <oneapi/tbb/parallel_invoke.h>

#include <string>
#include <utility>
#include <vector>

namespace tarvo {

Expected<GroupedColumns> group_and_code_columns(const arrow::RecordBatch& batch,
                                                std::span<const std::string> group_columns,
                                                std::span<const std::string> names,
                                                std::span<const CrossedColumn> crossed,
                                                const std::optional<std::string>& base_weight_column,
                                                ColumnValidation& validation) {
    Expected<GroupNumbers> found = Error(std::string());
    Expected<CodedTable> coded = Error(std::string());
    // The crossed columns among `names` are coded from their members, coded in their place.
    const std::vector<std::string> plain_names = columns_under_crossed(names, crossed);
    if (group_columns.empty()) {
        // One group of every row, none of no rows; every row's group is 0, so none is listed.
        GroupNumbers every_row;
        if (batch.num_rows() > 0) every_row.keys.emplace_back();
        found = std::move(every_row);
        coded = code_columns(batch, plain_names, validation);
    } else {
        tbb::parallel_invoke([&] { found = number_groups(batch, group_columns, validation); },
                             [&] { coded = code_columns(batch, plain_names, validation); });
    }
    TARVO_RETURN_IF_ERROR(found);
    TARVO_RETURN_IF_ERROR(coded);
    code_crossed_columns(*coded, names, crossed);
    Expected<BaseWeights> base = read_base_weights(batch, base_weight_column);
    TARVO_RETURN_IF_ERROR(base);
    return GroupedColumns{std::move(*found), std::move(*coded), std::move(*base)};
}

}  // namespace tarvo

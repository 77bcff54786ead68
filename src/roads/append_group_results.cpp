// Appending the joined weight column of a grouped rake, with every group's diagnostics.
#include "roads/append_group_results.h"

#include "roads/append_weight_column.h"

#include <utility>

namespace tarvo {

Expected<GroupedRake> append_weights_and_results(const std::shared_ptr<arrow::RecordBatch>& table,
                                                  std::span<const std::string> keys, std::vector<GroupOutcome>& outcomes,
                                                  std::vector<double> weights, std::string_view weight_column) {
    Expected<std::shared_ptr<arrow::RecordBatch>> appended =
        append_weight_column(table, std::move(weights), weight_column);
    TARVO_RETURN_IF_ERROR(appended);

    GroupedRake out;
    out.batch = std::move(*appended);
    out.groups.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        RakeResult& result = outcomes[i].result;
        result.weights = {};
        out.groups.push_back(GroupResult{keys[i], std::move(result), std::move(outcomes[i].margins)});
    }
    return out;
}

}  // namespace tarvo

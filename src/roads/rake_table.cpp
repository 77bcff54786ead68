// The whole-table road of rim_rake after the arguments: coding, matching, selecting the
// valid rows, raking, spreading the weights over the table, scaling to `total`, appending them.
#include "roads/rake_table.h"

#include "roads/append_weight_column.h"
#include "coding/match_target_keys.h"
#include "coding/read_base_weights.h"
#include "coding/row_selection.h"
#include "coding/select_valid_rows.h"
#include "roads/measure_margins.h"

#include <algorithm>
#include <format>
#include <stdexcept>
#include <vector>

namespace tarvo {

namespace {

Expected<TableRake> append_weights_with_result(const std::shared_ptr<arrow::RecordBatch>& table,
                                               std::vector<double> weights, std::string_view weight_column,
                                               RakeResult result, Margins margins) {
    auto batch = append_weight_column(table, std::move(weights), weight_column);
    TARVO_RETURN_IF_ERROR(batch);
    result.weights.clear();
    return TableRake{std::move(*batch), std::move(result), std::move(margins)};
}

}  // namespace

Expected<TableRake> rake_coded_table(const std::shared_ptr<arrow::RecordBatch>& table, const CodedTable& coded,
                                     std::span<const std::string> target_columns, const TargetSet& targets,
                                     const RakeConfig& config, std::string_view weight_column) {
    const auto rows = static_cast<std::size_t>(table->num_rows());
    // Every row's design weight is read and checked before anything is matched or raked; a
    // row that is not raked keeps it. A column of doubles is read where it lies.
    Expected<BaseWeights> read = read_base_weights(*table, config.base_weight_column);
    TARVO_RETURN_IF_ERROR(read);
    const std::span<const double> base = read->values;
    auto target_list = match_target_keys(targets, coded.categories());
    TARVO_RETURN_IF_ERROR(target_list);

    // A selection is made only when some column misses a value.
    const bool any_missing = std::ranges::any_of(
        coded.columns(), [](const auto& entry) { return entry.second.any_missing; });
    RowSelection selected = RowSelection::every_row(rows);
    if (config.drop_nulls && any_missing) {
        Expected<RowSelection> valid = select_valid_rows(rows, target_columns, coded.columns());
        TARVO_RETURN_IF_ERROR(valid);
        selected = std::move(*valid);
    }
    const std::size_t n_valid = selected.size();

    if (n_valid == 0) {
        RakeResult result = empty_rake_result();
        result.n_valid = 0;
        std::vector<double> weights = start_weights(rows, base);
        Margins margins = measure_table_margins(margin_columns(targets, *target_list), *target_list, coded, {}, result);
        return append_weights_with_result(table, std::move(weights), weight_column, std::move(result),
                                          std::move(margins));
    }

    // A targets column that was never coded is a caller's mistake; the engine would let
    // it pass silently when there is no coded column at all.
    for (const auto& [name, column_targets] : *target_list) {
        if (coded.find(name) == nullptr) return Error(std::format("Target column '{}' not found in data", name));
    }

    // Rows are left out only by `drop_nulls`, which leaves out every row a coded column
    // holds as missing: the valid rows' numbers and design weights are gathered.
    std::vector<NarrowNumbers> gathered;
    const ColumnCodes codes = gather_codes(coded, selected, gathered);
    std::vector<double> gathered_base;
    const std::span<const double> engine_base = gather_values(base, selected, gathered_base);

    RakeResult result;
    if (codes.empty()) {
        // No target column: every row keeps its start weight.
        result = empty_rake_result();
        result.weights = start_weights(n_valid, engine_base);
    } else {
        auto raked = rake_weights(codes, *target_list, config.engine, engine_base);
        TARVO_RETURN_IF_ERROR(raked);
        result = std::move(*raked);
    }
    if (result.weights.size() != n_valid)
        throw std::logic_error(std::format("the engine gave {} weights for {} rows", result.weights.size(), n_valid));
    result.n_valid = n_valid;
    Margins margins = measure_table_margins(margin_columns(targets, *target_list), *target_list, coded, codes, result);

    std::vector<double> weights = spread_weights(selected, std::move(result.weights), base);
    // Only the raked rows are summed and scaled.
    scale_margins(margins, scale_to_total(weights, selected, config.total));
    return append_weights_with_result(table, std::move(weights), weight_column, std::move(result),
                                      std::move(margins));
}

}  // namespace tarvo

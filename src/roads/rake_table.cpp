// The whole-table road of rim_rake after the arguments: coding, matching, masking,
// raking, spreading the weights over the table, scaling to `total`, appending them.
#include "roads/rake_table.h"

#include "roads/append_weight_column.h"
#include "coding/match_target_keys.h"
#include "coding/read_base_weights.h"
#include "coding/valid_row_mask.h"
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
    if (!batch) return Error(std::move(batch.error()));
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
    const bool from_base = config.base_weight_column.has_value();
    Expected<BaseWeights> read = read_base_weights(*table, config.base_weight_column);
    if (!read) return Error(std::move(read.error()));
    const std::span<const double> base = read->values;
    auto target_list = match_target_keys(targets, coded.categories());
    if (!target_list) return Error(std::move(target_list.error()));

    // The positions of the valid rows, listed only when some row is left out: with every
    // row valid (the usual case) the list would be the identity, 8 bytes a row for nothing.
    std::vector<std::size_t> valid_rows;
    std::size_t n_valid = rows;
    // A mask is made only when some column misses a value.
    const bool any_missing = std::ranges::any_of(
        coded.columns(), [](const auto& entry) { return entry.second.any_missing; });
    if (config.drop_nulls && any_missing) {
        auto mask = valid_row_mask(rows, target_columns, coded.columns());
        if (!mask) return Error(std::move(mask.error()));
        n_valid = static_cast<std::size_t>(std::count(mask->begin(), mask->end(), std::uint8_t{1}));
        if (n_valid != rows) {
            valid_rows.reserve(n_valid);
            for (std::size_t i = 0; i < rows; ++i)
                if ((*mask)[i]) valid_rows.push_back(i);
        }
    }
    const bool all_valid = n_valid == rows;

    if (n_valid == 0) {
        RakeResult result = empty_rake_result();
        result.n_valid = 0;
        std::vector<double> weights =
            from_base ? std::vector<double>(base.begin(), base.end()) : std::vector<double>(rows, 1.0);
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
    // holds as missing: the valid rows' numbers are gathered, in the same width.
    std::vector<NarrowNumbers> gathered;
    ColumnCodes codes;
    if (all_valid) {
        codes = coded.codes();
    } else {
        gathered.reserve(coded.columns().size());
        for (const auto& [name, column] : coded.columns()) {
            const NarrowNumbers& picked = gathered.emplace_back(gather_numbers(column.numbers, valid_rows));
            codes.emplace(name, CategoryCodes{view_numbers(picked), column.none});
        }
    }

    // The valid rows' design weights, in their order.
    std::vector<double> gathered_base;
    std::span<const double> engine_base;
    if (from_base) {
        if (all_valid) {
            engine_base = base;
        } else {
            gathered_base.reserve(n_valid);
            for (std::size_t row : valid_rows) gathered_base.push_back(base[row]);
            engine_base = gathered_base;
        }
    }

    RakeResult result;
    if (codes.empty()) {
        // No target column: every row keeps its start weight.
        result = empty_rake_result();
        if (from_base) {
            result.weights.assign(engine_base.begin(), engine_base.end());
        } else {
            result.weights.assign(n_valid, 1.0);
        }
    } else {
        auto raked = rake_weights(codes, *target_list, config.engine_options(), engine_base);
        if (!raked) return Error(std::move(raked.error()));
        result = std::move(*raked);
    }
    if (result.weights.size() != n_valid)
        throw std::logic_error(std::format("the engine gave {} weights for {} rows", result.weights.size(), n_valid));
    result.n_valid = n_valid;
    Margins margins = measure_table_margins(margin_columns(targets, *target_list), *target_list, coded, codes, result);

    std::vector<double> weights;
    if (all_valid) {
        weights = std::move(result.weights);
    } else {
        if (from_base) {
            weights.assign(base.begin(), base.end());
        } else {
            weights.assign(rows, 1.0);
        }
        for (std::size_t k = 0; k < n_valid; ++k) weights[valid_rows[k]] = result.weights[k];
    }

    // Only the raked rows are summed and scaled, in ascending row order; a NaN total
    // fails the comparison and leaves the weights alone.
    if (config.total && *config.total > 0) {
        double sum = 0.0;
        if (all_valid) {
            for (double w : weights) sum += w;
        } else {
            for (std::size_t row : valid_rows) sum += weights[row];
        }
        if (sum > 0) {
            const double factor = *config.total / sum;
            if (all_valid) {
                for (double& w : weights) w *= factor;
            } else {
                for (std::size_t row : valid_rows) weights[row] *= factor;
            }
            scale_margins(margins, factor);
        }
    }
    return append_weights_with_result(table, std::move(weights), weight_column, std::move(result),
                                      std::move(margins));
}

}  // namespace tarvo

// The rake engine's entry: the columns and their raked categories, and the layout of the weights.
#include "engine/rake_weights.h"

#include "engine/design_scale.h"
#include "engine/rake_bounded.h"
#include "engine/rake_column.h"
#include "engine/rake_iteration.h"
#include "engine/raked_categories.h"

#include <algorithm>
#include <cmath>
#include <format>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

namespace {

// Multiplies the figures of the weights on the design weights' mean-1 scale by `mean`, onto
// the scale the weights are returned on (the layouts return the weights and their category
// totals there).
void bring_back_to_design_scale(RakeResult& result, double mean) {
    result.weight_min *= mean;
    result.weight_max *= mean;
}

// Rakes bounded with `options.bounds`; else in the layout by combination where `by_combination`
// allows it and the rows form few combinations, else in the layout by row.
Expected<RakeResult> rake(const ColumnCodes& codes, const TargetList& targets, const RakeOptions& options,
                          std::span<const double> base_weights, bool by_combination) {
    if (codes.empty()) return empty_rake_result();
    const std::size_t n = codes.begin()->second.size();
    if (n == 0) return empty_rake_result();
    // The total that target shares and the caps' mean refer to: N, or D, the sum of the design
    // weights on their mean-1 scale, N (m / m) (which is N exactly when their mean is 1.0).
    double base_total = static_cast<double>(n);
    DesignScale scale;
    if (!base_weights.empty()) {
        scale = scale_of_design(base_weights);
        base_total *= scale.to_unit(scale.mean);
    }

    std::vector<RakeColumn> columns;
    columns.reserve(targets.size());
    for (const auto& [name, column_targets] : targets) {
        const auto it = codes.find(name);
        if (it == codes.end()) return Error(std::format("Target column '{}' not found in data", name));
        const CategoryCodes& rows = it->second;
        const std::size_t numbers = static_cast<std::size_t>(rows.category_count) + 1;
        columns.push_back(
            RakeColumn{rows,
                       select_raked_categories(rows, column_targets,
                                               target_shares(column_targets, options.target_scale), base_total),
                       std::vector<double>(numbers, 0.0), std::vector<double>(numbers, 1.0)});
    }

    if (options.bounds) {
        TARVO_ASSIGN_OR_RETURN(RakeResult result, rake_bounded(columns, n, options, base_weights, scale));
        if (!options.weights_into.empty() && !result.weights.empty()) {
            std::ranges::copy(result.weights, options.weights_into.begin());
            result.weights = {};
        }
        result.target_total = base_total;
        bring_back_to_design_scale(result, scale.mean);
        return result;
    }
    std::optional<CombinationIndex> index;
    if (by_combination) index = index_rake_combinations(columns, base_weights, options.jobs);
    TARVO_ASSIGN_OR_RETURN(RakeResult result, index
                                                  ? rake_by_combination(columns, *index, options, scale, base_total)
                                                  : rake_by_row(columns, n, options, base_weights, scale, base_total));
    result.target_total = base_total;
    bring_back_to_design_scale(result, scale.mean);
    return result;
}

}  // namespace

RakeResult empty_rake_result() {
    return RakeResult{};
}

Expected<RakeResult> rake_weights(const ColumnCodes& codes, const TargetList& targets, const RakeOptions& options,
                                  std::span<const double> base_weights) {
    return rake(codes, targets, options, base_weights, true);
}

Expected<RakeResult> rake_weights_by_row(const ColumnCodes& codes, const TargetList& targets,
                                         const RakeOptions& options, std::span<const double> base_weights) {
    return rake(codes, targets, options, base_weights, false);
}

}  // namespace tarvo

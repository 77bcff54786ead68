// The rake engine: iterative proportional fitting of row weights to category targets.
// Pure computation: no Python, no Arrow, no shared state; safe to run on any thread.
#pragma once

#include "common/expected.h"
#include "common/hash_map.h"
#include "common/ordered_map.h"
#include "common/stop_request.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tarvo {

// One column's rows as the engine reads them (a borrowed view): each row's category number,
// dense from 0 below `category_count`, or `no_category()` for a row of no category (a missing
// value, or a value no target names), in the narrowest unsigned width that holds it. Every
// number is at most `no_category()`.
struct CategoryCodes {
    std::variant<std::span<const std::uint8_t>, std::span<const std::uint16_t>, std::span<const std::uint32_t>> rows;
    std::uint32_t category_count = 0;
    // Set when every number below `category_count` is known to be carried by some row (as a column
    // coded over all its rows is), so that the engine need not look.
    bool every_number_used = false;

    // The number of a row of no category.
    std::uint32_t no_category() const noexcept { return category_count; }

    std::size_t size() const noexcept {
        return std::visit([](const auto& numbers) { return numbers.size(); }, rows);
    }
};

// Target column name -> its rows (all columns of one length).
using ColumnCodes = HashMap<std::string, CategoryCodes>;

// The number of a target category that no row can carry (a key absent from the data): it is
// counted in the column's shares and never raked.
inline constexpr std::uint32_t kAbsentCategory = std::numeric_limits<std::uint32_t>::max();

// One target: a category number of the column's rows (or kAbsentCategory) and its value.
struct CategoryTarget {
    std::uint32_t category = kAbsentCategory;
    double value = 0.0;
};

// A column's targets in the order they were given; no two name the same category, except
// kAbsentCategory, which may repeat.
using ColumnTargets = std::vector<CategoryTarget>;

// Target column name -> its targets; the order is the raking order.
using TargetList = OrderedMap<std::string, ColumnTargets>;

// The engine's share of the options of one rake.
struct RakeOptions {
    std::optional<double> min_cap = std::nullopt;
    std::optional<double> max_cap = std::nullopt;
    std::uint64_t max_iterations = 1000;
    double convergence_threshold = 0.01;
    bool cap_correction = true;
    // Asked after every iteration that does not end the rake; null when nothing can stop it.
    StopRequest* stop = nullptr;
    // Lets the engine hold one weight per combination of categories and start weight where
    // the rows form few of them; off, it holds one weight per row. Both give the same bits.
    bool weights_by_combination = true;
};

// One target column's categories as the final weights leave them, by category number
// (0 to category_count, the last for the rows of no category): the sum of their rows' weights, added
// in ascending row order, and the count of their rows.
struct CategoryTotals {
    std::vector<double> weights;
    std::vector<std::uint64_t> rows;
};

// The outcome of one rake. `n_valid` is left 0 by the engine: its caller sets it.
struct RakeResult {
    std::vector<double> weights;
    std::uint64_t n_valid = 0;
    std::uint64_t iterations = 0;
    bool converged = true;
    bool stalled = false;
    double max_target_gap = 0.0;
    double efficiency = 100.0;
    double weight_min = 1.0;
    double weight_max = 1.0;
    // The final totals of every column of the target list, in its order (none for a rake
    // over no rows), the sum of all final weights in row order, and the total that a target
    // share is a share of: N, or the sum of the design weights (0 for a rake over no rows).
    std::vector<CategoryTotals> category_totals;
    double weight_sum = 0.0;
    double target_total = 0.0;
};

// The outcome of a rake over no rows: no weights, converged, unit weight range.
RakeResult empty_rake_result();

// Rakes the rows of `codes` to `targets`. A category number at or past its column's `category_count`
// counts as absent. The inputs are borrowed for the call and left unchanged; the returned
// record owns its weights. Fails only with "Target column '{}' not found in data" when
// `targets` names a column `codes` lacks (and there is at least one row), or with
// `Failure::stopped()` when `options.stop` asks the rake to stop after an iteration. Identical
// inputs give bit-identical weights.
//
// `base_weights` is either empty, and every row starts at 1.0, or holds one start weight d
// per row (the caller's design weights, positive and finite). From design weights a target
// share p stands for p x D rows, D being the sum of the d in row order; the caps bound each
// row's adjustment w / d, their rescaling restoring a d-weighted mean adjustment of 1.0; and
// a weight that ends at 0.0 becomes d. Weights of 1.0 everywhere give the same bits as none.
Expected<RakeResult> rake_weights(const ColumnCodes& codes, const TargetList& targets,
                                  const RakeOptions& options, std::span<const double> base_weights = {});

}  // namespace tarvo

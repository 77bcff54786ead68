// The rake engine over one weight per combination of categories.
#pragma once

#include "engine/rake_column.h"
#include "engine/rake_weights.h"

#include <cstddef>
#include <optional>
#include <span>

namespace tarvo {

// Rakes `columns` (prepared as rake_weights prepares them; `n` rows, N = `row_count`) exactly
// as rake_weights does, bit for bit, from unit weights (`base_weights` empty) or from design
// weights (`base_weights`, one per row, summing to `base_total`), holding one weight per
// combination of the raked columns' categories and start weight, when the rows form few such
// combinations; otherwise gives nothing and leaves the columns as they were. Each category's
// sum is still added row by row in row order, reading its rows' weights from the
// combinations. Fails as rake_weights does when `options.stop` asks the rake to stop.
std::optional<Expected<RakeResult>> rake_by_combination(std::span<RakeColumn> columns, const RakeOptions& options,
                                                        std::size_t n, double row_count,
                                                        std::span<const double> base_weights, double base_total);

}  // namespace tarvo

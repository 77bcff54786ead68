// One pass over the weights that scales them by one column's category factors and sums
// them per category of the next column.
#pragma once

#include "engine/category_codes.h"

#include <span>

namespace tarvo {

// Multiplies each row's weight by `factors[n]`, n its category number in `rows`.
// `factors` has category_count + 1 entries; the last one (no category) and those of categories
// that are not raked are 1.0, which leaves those weights bit-for-bit unchanged.
// A null `rows` means no scaling.
struct ScaleStep {
    const CategoryCodes* rows = nullptr;
    const double* factors = nullptr;
};

// Sets `sums[c]` to the sum of the (already scaled) weights of the rows of category c,
// added in ascending row order, for c < category_count; `sums` has category_count + 1 entries, the last of
// which is scratch. A null `rows` means no summing.
struct SumStep {
    const CategoryCodes* rows = nullptr;
    double* sums = nullptr;
};

// Scaling then summing in one pass gives exactly what two separate passes give: each
// row is scaled before it is added, and every category is still one running sum in
// row order.
void rake_pass(std::span<double> weights, ScaleStep scale, SumStep sum);

}  // namespace tarvo

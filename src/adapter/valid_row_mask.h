// The valid-row mask: the rows without a null in any of the listed columns.
#pragma once

#include "common/expected.h"

#include <arrow/record_batch.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarvo {

// One flag per row: 1 for a row that takes part in raking, 0 for one that does not.
using RowMask = std::vector<std::uint8_t>;

// Reads only the columns' validity bitmaps. Error: "Column '{}' not found".
Expected<RowMask> valid_row_mask(const arrow::RecordBatch& batch, std::span<const std::string> names);

}  // namespace tarvo

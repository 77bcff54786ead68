// The valid-row mask: the rows without a null in any of the listed columns.
#include "adapter/valid_row_mask.h"

#include "adapter/column_lookup.h"

#include <arrow/array.h>
#include <arrow/util/bit_util.h>

#include <format>

namespace tarvo {

Expected<RowMask> valid_row_mask(const arrow::RecordBatch& batch, std::span<const std::string> names) {
    const std::int64_t n = batch.num_rows();
    RowMask mask(static_cast<std::size_t>(n), 1);
    for (const std::string& name : names) {
        const int index = first_field_index(*batch.schema(), name);
        if (index < 0) return Error(std::format("Column '{}' not found", name));
        const arrow::ArrayData& data = *batch.column_data(index);
        // Only the column's own bitmap counts: a dictionary key pointing at a null value
        // stays valid here (coding gives it the null code).
        const std::uint8_t* validity = data.buffers.empty() || !data.buffers[0] ? nullptr : data.buffers[0]->data();
        if (validity == nullptr || data.null_count == 0) continue;
        for (std::int64_t i = 0; i < n; ++i)
            mask[i] &= static_cast<std::uint8_t>(arrow::bit_util::GetBit(validity, data.offset + i));
    }
    return mask;
}

}  // namespace tarvo

// The output table: the input batch with the weight column appended last.
#pragma once

#include "common/allocate_pages.h"
#include "common/expected.h"

#include <arrow/record_batch.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// A column of weights and the name it is appended under.
struct NamedColumn {
    std::string name;
    PageVector<double> weights;
};

// Appends each of `columns` in order as a non-nullable Float64 column whose buffer is its
// `weights` itself (taken over, not copied, and given back when the last array over it goes). The input's columns are
// shared; schema metadata is dropped, field metadata kept. Error: "Failed to append weight column: {}".
Expected<std::shared_ptr<arrow::RecordBatch>> append_weight_columns(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                    std::vector<NamedColumn> columns);

// Appends the one column `weights` named `name` as append_weight_columns does, its buffer
// `weights` itself.
Expected<std::shared_ptr<arrow::RecordBatch>> append_weight_column(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                   std::vector<double> weights, std::string_view name);

}  // namespace tarvo

// Coding the target columns of a call on the thread pool.
#pragma once

#include "coding/coded_table.h"
#include "common/expected.h"

#include <arrow/record_batch.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvo {

// Codes each distinct name of `names` once, the columns in parallel (see run_in_parallel.h)
// and each column's rows in ranges beside them (see code_column), each validated in full
// through `validation` first. Error: the error of the first column in
// the order of `names` that fails to code, so that the outcome never depends on which job
// ended first.
Expected<CodedTable> code_columns(const arrow::RecordBatch& batch, std::span<const std::string> names,
                                  ColumnValidation& validation);

}  // namespace tarvo

// Reading an Arrow C stream into one record batch.
#pragma once

#include "common/expected.h"

#include <arrow/c/abi.h>
#include <arrow/record_batch.h>

#include <memory>

namespace tarvo {

// Takes over `stream` (already moved out of its capsule) and reads its schema and every
// batch into one record batch: the batch itself when there is one, concatenated otherwise.
// The stream is released exactly once, even if this function fails. Errors read
// "Arrow stream error: {}", "Arrow batch error: {}" or "Arrow concat error: {}".
// Text and dictionary columns (every column when batches are joined) are validated in
// full, so a producer's malformed offsets, views or keys fail as a batch error.
Expected<std::shared_ptr<arrow::RecordBatch>> read_stream(ArrowArrayStream* stream);

}  // namespace tarvo

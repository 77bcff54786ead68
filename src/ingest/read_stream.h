// Reading an Arrow C stream into one record batch.
#pragma once

#include "common/expected.h"

#include <arrow/c/abi.h>
#include <arrow/record_batch.h>

#include <functional>
#include <memory>
#include <string>

namespace tarvo {

// The batch read, and whether every column of it was validated in full already (the
// batches were joined), which spares its readers validating again (see ColumnValidation).
struct ReadTable {
    std::shared_ptr<arrow::RecordBatch> batch;
    bool validated_in_full = false;
};

// Why a stream could not be read: a message, or out of memory when memory is what ran short
// (an allocation failed, or the stream declares more rows than memory can hold at 8 bytes a
// row) rather than the producer or its data being at fault.
using ReadResult = Expected<ReadTable>;

// Makes one call into the producer (`call` runs its get_schema or get_next and gives the
// code) and returns that code. The Python layer passes one that lets go of the interpreter
// lock for the call, since a producer may wait for threads that need it.
using CallProducer = std::function<int(const std::function<int()>& call)>;

// Takes over `stream` (already moved out of its capsule) and reads its schema and every
// batch into one record batch: the batch itself when there is one, concatenated otherwise,
// an empty batch of the stream's exact schema when there is none. The stream is released
// exactly once, even if this function fails. Messages read "Arrow stream error: {}",
// "Arrow batch error: {}" or "Arrow concat error: {}".
// Every schema and array struct is checked before Arrow imports it (see check_c_structs.h),
// and every batch passes Arrow's cheap validation (buffer sizes). When batches are joined,
// every column is validated in full first, so a producer's malformed offsets, views or keys
// fail as a batch error; a single batch is returned unvalidated past the cheap checks, its
// columns validated in full by their readers, where they are first read (ColumnValidation in
// validate_columns.h): a column no call reads goes back out as it came. A stream
// whose rows would need more than the machine's memory at 8 bytes a row fails as out of
// memory before any batch is joined.
ReadResult read_stream(ArrowArrayStream* stream, const CallProducer& call_producer = {});

}  // namespace tarvo

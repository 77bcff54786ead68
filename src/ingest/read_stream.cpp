// Reading an Arrow C stream into one record batch.
#include "ingest/read_stream.h"

#include "ingest/check_c_structs.h"
#include "ingest/measure_memory.h"
#include "ingest/validate_columns.h"

#include <arrow/array.h>
#include <arrow/c/bridge.h>
#include <arrow/c/helpers.h>
#include <arrow/status.h>
#include <arrow/type.h>

#include <algorithm>
#include <cstdint>
#include <format>
#include <limits>
#include <string_view>
#include <vector>

namespace tarvo {

namespace {

// Owns the stream from here on and releases it exactly once, whichever way reading ends.
class StreamOwner {
public:
    explicit StreamOwner(ArrowArrayStream* stream) { ArrowArrayStreamMove(stream, &stream_); }
    ~StreamOwner() {
        if (!ArrowArrayStreamIsReleased(&stream_)) ArrowArrayStreamRelease(&stream_);
    }
    StreamOwner(const StreamOwner&) = delete;
    StreamOwner& operator=(const StreamOwner&) = delete;

    ArrowArrayStream* get() { return &stream_; }

private:
    ArrowArrayStream stream_{};
};

// Arrow's out-of-memory statuses are reported as the shortage they are.
Error fail(std::string_view prefix, const arrow::Status& status) {
    std::string text = std::format("{}{}", prefix, status.ToString());
    return Error(status.IsOutOfMemory() ? Failure::out_of_memory(std::move(text)) : Failure(std::move(text)));
}
Error stream_error(const arrow::Status& status) {
    return fail("Arrow stream error: ", status);
}
Error batch_error(const arrow::Status& status) {
    return fail("Arrow batch error: ", status);
}
Error concat_error(const arrow::Status& status) {
    return fail("Arrow concat error: ", status);
}

// The producer's own description of its last failure; it may offer none.
std::string last_error(ArrowArrayStream* stream, int code) {
    const char* text = stream->get_last_error ? stream->get_last_error(stream) : nullptr;
    if (text != nullptr && *text != '\0') return text;
    return std::format("the producer gave no description (error code {})", code);
}

// The most rows a table can have here: every call gives each row at least one 8-byte
// weight, so a table with more rows than memory holds at 8 bytes a row cannot be raked.
std::int64_t max_rows() {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(measure_memory() / sizeof(double), std::numeric_limits<std::int64_t>::max()));
}

// An empty batch of exactly `schema`: Arrow's own empty arrays come from builders, which
// give a dictionary column signed keys whatever keys its type has.
arrow::Result<std::shared_ptr<arrow::RecordBatch>> make_empty_batch(const std::shared_ptr<arrow::Schema>& schema) {
    std::vector<std::shared_ptr<arrow::Array>> columns;
    columns.reserve(static_cast<std::size_t>(schema->num_fields()));
    for (const auto& field : schema->fields()) {
        ARROW_ASSIGN_OR_RAISE(auto column, arrow::MakeArrayOfNull(field->type(), 0));
        columns.push_back(std::move(column));
    }
    return arrow::RecordBatch::Make(schema, 0, std::move(columns));
}

// A producer's null count is not taken on trust: wherever an array has a validity bitmap,
// the bitmap decides, and Arrow counts it again when the count is first asked for. A row
// is thus null or not alike for coding, masks, group keys, validation, joining and the
// exported result, whatever count the producer declared.
void count_nulls_from_bitmaps(arrow::ArrayData& data) {
    if (!data.buffers.empty() && data.buffers[0]) data.SetNullCount(arrow::kUnknownNullCount);
    for (const auto& child : data.child_data) count_nulls_from_bitmaps(*child);
    if (data.dictionary) count_nulls_from_bitmaps(*data.dictionary);
}

// Drives the stream by hand rather than through Arrow's stream reader, so that missing
// callbacks, the structs' checks and the exactly-once release stay under our control.
ReadResult read_owned(ArrowArrayStream* stream, const CallProducer& call_producer) {
    if (stream->get_schema == nullptr || stream->get_next == nullptr) {
        return stream_error(arrow::Status::Invalid(
            "the input stream has no ", stream->get_schema == nullptr ? "get_schema" : "get_next", " callback"));
    }
    auto call = [&](const std::function<int()>& producer_call) {
        return call_producer ? call_producer(producer_call) : producer_call();
    };

    ArrowSchema c_schema{};
    if (const int code = call([&] { return stream->get_schema(stream, &c_schema); }); code != 0) {
        return stream_error(arrow::Status::IOError(std::format(
            "cannot get the schema from the input stream (error code {}): {}", code, last_error(stream, code))));
    }
    // A released schema is left to the import, which refuses it.
    if (!ArrowSchemaIsReleased(&c_schema)) {
        if (auto status = check_c_schema(c_schema); !status.ok()) {
            ArrowSchemaRelease(&c_schema);
            return stream_error(status);
        }
    }
    // ImportSchema releases the C schema, also when it fails (e.g. a non-struct top level).
    auto schema = arrow::ImportSchema(&c_schema);
    if (!schema.ok()) return stream_error(schema.status());
    const auto batch_type = arrow::struct_((*schema)->fields());

    const std::int64_t row_limit = max_rows();
    std::int64_t rows = 0;
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    for (;;) {
        ArrowArray c_array{};
        if (const int code = call([&] { return stream->get_next(stream, &c_array); }); code != 0)
            return batch_error(arrow::Status::IOError(last_error(stream, code)));
        if (ArrowArrayIsReleased(&c_array)) break;
        if (auto status = check_c_array(c_array, *batch_type); !status.ok()) {
            ArrowArrayRelease(&c_array);
            return batch_error(status);
        }
        // Checked before anything is sized by the rows, or joined: the sum cannot overflow,
        // as each batch is below the limit that the rows before it left.
        if (c_array.length > row_limit - rows) {
            const std::int64_t declared = c_array.length;
            ArrowArrayRelease(&c_array);
            return batch_error(arrow::Status::OutOfMemory("the stream holds at least ", rows + declared,
                                                          " rows, more than the ", row_limit,
                                                          " that fit in this machine's memory at 8 bytes a row"));
        }
        rows += c_array.length;
        // ImportRecordBatch releases the C array, also when it fails.
        auto batch = arrow::ImportRecordBatch(&c_array, *schema);
        if (!batch.ok()) return batch_error(batch.status());
        if ((*batch)->num_columns() == 0)
            return batch_error(arrow::Status::Invalid("a record batch must hold at least one column"));
        // Empty batches add no rows and are left out unread. Arrow's import gives an empty
        // view column exported at a non-zero offset a buffer too small for that offset,
        // which its own validation (and concatenation) then refuses, so an empty batch is
        // only checked for its shape.
        if ((*batch)->num_rows() == 0) {
            for (const auto& column : (*batch)->columns()) {
                if (column->length() != 0)
                    return batch_error(arrow::Status::Invalid("a column of an empty record batch holds rows"));
            }
            continue;
        }
        for (const auto& column : (*batch)->column_data()) count_nulls_from_bitmaps(*column);
        if (auto status = (*batch)->Validate(); !status.ok()) return batch_error(status);
        batches.push_back(std::move(*batch));
    }
    // The stream is released before the batches are joined.
    ArrowArrayStreamRelease(stream);

    if (batches.empty()) {
        auto empty = make_empty_batch(*schema);
        if (!empty.ok()) return batch_error(empty.status());
        return ReadTable{*empty};
    }
    // One batch goes out as it came: each column a call reads value by value is validated in
    // full where it is first read (validate_columns.h), and the others are passed through.
    // Joining reads every column, so each is validated in full before.
    if (batches.size() == 1) return ReadTable{std::move(batches.front())};
    for (const auto& batch : batches) {
        for (const auto& column : batch->column_data()) {
            if (auto status = validate_in_full(*column); !status.ok()) return batch_error(status);
        }
    }
    auto joined = arrow::ConcatenateRecordBatches(batches);
    if (!joined.ok()) return concat_error(joined.status());
    return ReadTable{*joined, /*validated_in_full=*/true};
}

}  // namespace

ReadResult read_stream(ArrowArrayStream* stream, const CallProducer& call_producer) {
    if (ArrowArrayStreamIsReleased(stream))
        return stream_error(arrow::Status::Invalid("the input stream is already released"));
    StreamOwner owner(stream);
    return read_owned(owner.get(), call_producer);
}

}  // namespace tarvo

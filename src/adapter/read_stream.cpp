// Reading an Arrow C stream into one record batch.
#include "adapter/read_stream.h"

#include <arrow/array.h>
#include <arrow/c/bridge.h>
#include <arrow/c/helpers.h>
#include <arrow/status.h>
#include <arrow/type.h>

#include <format>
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

Error stream_error(const arrow::Status& status) {
    return Error(std::format("Arrow stream error: {}", status.ToString()));
}
Error batch_error(const arrow::Status& status) {
    return Error(std::format("Arrow batch error: {}", status.ToString()));
}

// The producer's own description of its last failure; it may offer none.
std::string last_error(ArrowArrayStream* stream, int code) {
    const char* text = stream->get_last_error ? stream->get_last_error(stream) : nullptr;
    if (text != nullptr && *text != '\0') return text;
    return std::format("the producer gave no description (error code {})", code);
}

// Drives the stream by hand rather than through Arrow's stream reader, so that a missing
// get_last_error callback and the exactly-once release stay under our control.
Expected<std::shared_ptr<arrow::RecordBatch>> read_owned(ArrowArrayStream* stream) {
    ArrowSchema c_schema{};
    if (const int code = stream->get_schema(stream, &c_schema); code != 0) {
        return stream_error(arrow::Status::IOError(
            std::format("cannot get the schema from the input stream (error code {}): {}", code,
                        last_error(stream, code))));
    }
    // ImportSchema releases the C schema, also when it fails (e.g. a non-struct top level).
    auto schema = arrow::ImportSchema(&c_schema);
    if (!schema.ok()) return stream_error(schema.status());

    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    for (;;) {
        ArrowArray c_array{};
        if (const int code = stream->get_next(stream, &c_array); code != 0)
            return batch_error(arrow::Status::IOError(last_error(stream, code)));
        if (ArrowArrayIsReleased(&c_array)) break;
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
        if (auto status = (*batch)->Validate(); !status.ok()) return batch_error(status);
        batches.push_back(std::move(*batch));
    }
    // The stream is released before the batches are joined.
    ArrowArrayStreamRelease(stream);

    if (batches.empty()) {
        auto empty = arrow::RecordBatch::MakeEmpty(*schema);
        if (!empty.ok()) return batch_error(empty.status());
        return *empty;
    }
    if (batches.size() == 1) return std::move(batches.front());
    auto joined = arrow::ConcatenateRecordBatches(batches);
    if (!joined.ok()) return Error(std::format("Arrow concat error: {}", joined.status().ToString()));
    return *joined;
}

}  // namespace

Expected<std::shared_ptr<arrow::RecordBatch>> read_stream(ArrowArrayStream* stream) {
    if (ArrowArrayStreamIsReleased(stream))
        return stream_error(arrow::Status::Invalid("the input stream is already released"));
    StreamOwner owner(stream);
    return read_owned(owner.get());
}

}  // namespace tarvo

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

// The type with its text replaced by the binary type of the same layout, also inside
// dictionaries: validating that checks every offset and view but not the UTF-8.
std::shared_ptr<arrow::DataType> binary_twin(const std::shared_ptr<arrow::DataType>& type) {
    switch (type->id()) {
        case arrow::Type::STRING: return arrow::binary();
        case arrow::Type::LARGE_STRING: return arrow::large_binary();
        case arrow::Type::STRING_VIEW: return arrow::binary_view();
        case arrow::Type::DICTIONARY: {
            const auto& dict = static_cast<const arrow::DictionaryType&>(*type);
            return std::make_shared<arrow::DictionaryType>(dict.index_type(), binary_twin(dict.value_type()),
                                                           dict.ordered());
        }
        default: return type;
    }
}

std::shared_ptr<arrow::ArrayData> with_binary_twin(const std::shared_ptr<arrow::ArrayData>& data) {
    auto twin = data->Copy();
    twin->type = binary_twin(data->type);
    if (twin->dictionary) twin->dictionary = with_binary_twin(twin->dictionary);
    return twin;
}

bool read_value_by_value(arrow::Type::type id) {
    return id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING || id == arrow::Type::STRING_VIEW ||
           id == arrow::Type::DICTIONARY;
}

// Arrow's cheap validation checks buffer sizes but not the offsets, views and dictionary
// keys inside them, and a producer's arrays are not to be trusted. The columns that coding
// and group keys read value by value are checked in full (linear in their rows, the text
// bytes are not scanned); so is every column when the batches are to be concatenated,
// which reads them all. Fixed-width columns need nothing more than the cheap checks.
arrow::Status validate_layout(const arrow::RecordBatch& batch, bool every_column) {
    for (const auto& column : batch.column_data()) {
        if (!every_column && !read_value_by_value(column->type->id())) continue;
        ARROW_RETURN_NOT_OK(arrow::MakeArray(with_binary_twin(column))->ValidateFull());
    }
    return arrow::Status::OK();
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
    const bool concatenate = batches.size() > 1;
    for (const auto& batch : batches) {
        if (auto status = validate_layout(*batch, concatenate); !status.ok()) return batch_error(status);
    }
    if (!concatenate) return std::move(batches.front());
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

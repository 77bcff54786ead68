// The output table: the input batch with the weight column appended last.
#include "roads/append_weight_column.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/type.h>

#include <cstdint>
#include <format>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tarvo {

namespace {

// A buffer over the storage of `weights`, which it keeps until the buffer goes.
template <class Vector>
std::shared_ptr<arrow::Buffer> take_over(Vector weights) {
    if (weights.empty()) return std::make_shared<arrow::Buffer>(nullptr, 0);
    const auto* data = reinterpret_cast<const std::uint8_t*>(weights.data());
    const auto bytes = static_cast<std::int64_t>(weights.size() * sizeof(double));
    return std::shared_ptr<arrow::Buffer>(new arrow::Buffer(data, bytes),
                                          [kept = std::move(weights)](arrow::Buffer* buffer) { delete buffer; });
}

// The batch with `columns` (name, values, length) appended in order.
Expected<std::shared_ptr<arrow::RecordBatch>> append_buffers(
    const std::shared_ptr<arrow::RecordBatch>& batch,
    std::vector<std::tuple<std::string, std::shared_ptr<arrow::Buffer>, std::int64_t>> appended) {
    arrow::FieldVector fields = batch->schema()->fields();
    std::vector<std::shared_ptr<arrow::Array>> columns = batch->columns();
    for (auto& [name, values, length] : appended) {
        columns.push_back(
            arrow::MakeArray(arrow::ArrayData::Make(arrow::float64(), length, {nullptr, std::move(values)}, 0)));
        fields.push_back(arrow::field(std::move(name), arrow::float64(), /*nullable=*/false));
    }

    // Schema-level metadata describes the input table, not this one; field metadata stays.
    auto out = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), batch->num_rows(), std::move(columns));
    if (auto status = out->Validate(); !status.ok())
        return Error(std::format("Failed to append weight column: {}", status.ToString()));
    return out;
}

}  // namespace

Expected<std::shared_ptr<arrow::RecordBatch>> append_weight_columns(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                    std::vector<NamedColumn> columns) {
    std::vector<std::tuple<std::string, std::shared_ptr<arrow::Buffer>, std::int64_t>> appended;
    appended.reserve(columns.size());
    for (NamedColumn& named : columns) {
        const auto length = static_cast<std::int64_t>(named.weights.size());
        appended.emplace_back(std::move(named.name), take_over(std::move(named.weights)), length);
    }
    return append_buffers(batch, std::move(appended));
}

Expected<std::shared_ptr<arrow::RecordBatch>> append_weight_column(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                   std::vector<double> weights, std::string_view name) {
    std::vector<std::tuple<std::string, std::shared_ptr<arrow::Buffer>, std::int64_t>> appended;
    const auto length = static_cast<std::int64_t>(weights.size());
    appended.emplace_back(std::string(name), take_over(std::move(weights)), length);
    return append_buffers(batch, std::move(appended));
}

}  // namespace tarvo

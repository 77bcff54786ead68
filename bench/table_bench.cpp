// Benchmark of the whole-table road, stage by stage, against the engine's own time.
//
//   table_bench [rows] [repeats]
//
// A seeded record batch: a 12-category Dictionary(Int32, Utf8) column, a plain Utf8
// column of 6 texts, an Int8 column of 2 values and a Float64 column of 5 values, no
// nulls, skewed away from the targets so that raking takes about 10 iterations at 0.01.
#include "adapter/append_weight_column.h"
#include "adapter/code_column.h"
#include "adapter/match_target_keys.h"
#include "adapter/rake_table.h"
#include "adapter/read_stream.h"
#include "adapter/valid_row_mask.h"
#include "engine/rake_weights.h"

#include <arrow/api.h>
#include <arrow/c/bridge.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <format>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The best of `repeats` runs of `f`, in seconds. `prepare` runs untimed before each one.
template <class Prepare, class F>
double best_of(int repeats, Prepare prepare, F f) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        prepare();
        const auto start = Clock::now();
        f();
        best = std::min(best, seconds_since(start));
    }
    return best;
}
template <class F>
double best_of(int repeats, F f) {
    return best_of(repeats, [] {}, f);
}

template <class T>
T must(arrow::Result<T> result) {
    if (!result.ok()) {
        std::fprintf(stderr, "table_bench: %s\n", result.status().ToString().c_str());
        std::exit(1);
    }
    return std::move(result).ValueUnsafe();
}

template <class T>
T must(tarvo::Expected<T> result) {
    if (!result) {
        std::fprintf(stderr, "table_bench: %s\n", result.error().c_str());
        std::exit(1);
    }
    return std::move(*result);
}

void check(const arrow::Status& status) {
    if (!status.ok()) {
        std::fprintf(stderr, "table_bench: %s\n", status.ToString().c_str());
        std::exit(1);
    }
}

struct Column {
    const char* name;
    const char* kind;
    std::size_t categories;
};
constexpr std::array<Column, 4> kColumns{
    {{"region", "dictionary", 12}, {"age", "text", 6}, {"sex", "int8", 2}, {"income", "float64", 5}}};

std::string region_text(std::size_t c) { return std::format("region {:02}", c + 1); }
std::string age_text(std::size_t c) { return std::format("age band {}", c + 1); }
std::int8_t sex_value(std::size_t c) { return static_cast<std::int8_t>(c + 1); }
double income_value(std::size_t c) { return 1000.0 * static_cast<double>(c + 1); }

struct Data {
    std::shared_ptr<arrow::RecordBatch> batch;
    tarvo::TargetSet targets;
};

// Each column cuts a mix of a shared latent value and noise at uneven quantiles, so the
// columns are correlated (raking one disturbs the others) and the sample leans towards
// the low categories while the targets are nearly even.
Data make_data(std::size_t rows) {
    std::mt19937_64 rng(42);
    std::normal_distribution<double> normal;
    std::vector<std::vector<std::uint8_t>> picks(kColumns.size(), std::vector<std::uint8_t>(rows));
    for (std::size_t i = 0; i < rows; ++i) {
        const double latent = normal(rng);
        for (std::size_t j = 0; j < kColumns.size(); ++j) {
            const double x = 0.93 * latent + 0.368 * normal(rng);
            const double u = 0.5 * std::erfc(-x / std::sqrt(2.0));  // uniform on (0, 1)
            const auto k = static_cast<double>(kColumns[j].categories);
            picks[j][i] = static_cast<std::uint8_t>(
                std::min<std::size_t>(kColumns[j].categories - 1, static_cast<std::size_t>(k * u * u)));
        }
    }

    // The dictionary lists its texts in reverse, so that keys and codes differ.
    arrow::StringBuilder dictionary_builder;
    for (std::size_t c = kColumns[0].categories; c-- > 0;) check(dictionary_builder.Append(region_text(c)));
    const auto dictionary = must(dictionary_builder.Finish());
    arrow::Int32Builder key_builder;
    check(key_builder.Reserve(static_cast<std::int64_t>(rows)));
    for (std::uint8_t c : picks[0])
        key_builder.UnsafeAppend(static_cast<std::int32_t>(kColumns[0].categories - 1 - c));
    const auto region = must(arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::int32(), arrow::utf8()),
                                                                must(key_builder.Finish()), dictionary));

    arrow::StringBuilder age_builder;
    check(age_builder.Reserve(static_cast<std::int64_t>(rows)));
    check(age_builder.ReserveData(static_cast<std::int64_t>(rows * 10)));
    std::vector<std::string> ages;
    for (std::size_t c = 0; c < kColumns[1].categories; ++c) ages.push_back(age_text(c));
    for (std::uint8_t c : picks[1]) age_builder.UnsafeAppend(ages[c]);
    const auto age = must(age_builder.Finish());

    arrow::Int8Builder sex_builder;
    check(sex_builder.Reserve(static_cast<std::int64_t>(rows)));
    for (std::uint8_t c : picks[2]) sex_builder.UnsafeAppend(sex_value(c));
    const auto sex = must(sex_builder.Finish());

    arrow::DoubleBuilder income_builder;
    check(income_builder.Reserve(static_cast<std::int64_t>(rows)));
    for (std::uint8_t c : picks[3]) income_builder.UnsafeAppend(income_value(c));
    const auto income = must(income_builder.Finish());

    Data data;
    data.batch = arrow::RecordBatch::Make(
        arrow::schema({arrow::field("region", region->type()), arrow::field("age", arrow::utf8()),
                       arrow::field("sex", arrow::int8()), arrow::field("income", arrow::float64())}),
        static_cast<std::int64_t>(rows), {region, age, sex, income});

    // Percentages, nearly even: 1.0, 1.3, 1.6, 1.0, ... normalised to 100.
    for (std::size_t j = 0; j < kColumns.size(); ++j) {
        const std::size_t k = kColumns[j].categories;
        std::vector<double> raw(k);
        double sum = 0.0;
        for (std::size_t c = 0; c < k; ++c) sum += raw[c] = 1.0 + 0.3 * static_cast<double>(c % 3);
        tarvo::CategoryTargets targets;
        for (std::size_t c = 0; c < k; ++c) {
            tarvo::CategoryKey key;
            switch (j) {
                case 0: key = region_text(c); break;
                case 1: key = age_text(c); break;
                case 2: key = std::int64_t{sex_value(c)}; break;
                default: key = static_cast<std::int64_t>(income_value(c)); break;
            }
            targets.insert_or_assign(std::move(key), 100.0 * raw[c] / sum);
        }
        data.targets.insert_or_assign(kColumns[j].name, std::move(targets));
    }
    return data;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 7;
    const double n = static_cast<double>(rows);
    const Data data = make_data(rows);
    std::vector<std::string> names;
    for (const Column& column : kColumns) names.emplace_back(column.name);
    const tarvo::RakeConfig config;  // threshold 0.01, drop_nulls, no caps, no total

    // Import: export the batch as a C stream and read it back.
    std::shared_ptr<arrow::RecordBatch> imported;
    ArrowArrayStream stream{};
    const double import = best_of(
        repeats, [&] { imported.reset(); },
        [&] {
            auto reader = must(arrow::RecordBatchReader::Make({data.batch}, data.batch->schema()));
            check(arrow::ExportRecordBatchReader(reader, &stream));
            imported = must(tarvo::read_stream(&stream));
        });
    const bool zero_copy = imported->column_data(1)->buffers[2]->data() == data.batch->column_data(1)->buffers[2]->data();

    // Coding, column by column.
    std::vector<tarvo::CodedColumn> coded(names.size());
    std::vector<double> coding(names.size());
    for (std::size_t j = 0; j < names.size(); ++j)
        coding[j] = best_of(repeats, [&] { coded[j] = must(tarvo::code_column(*data.batch, names[j])); });

    tarvo::CodedCategories categories;
    for (std::size_t j = 0; j < names.size(); ++j) categories.emplace(names[j], &coded[j]);
    tarvo::TargetList target_list;
    const double matching = best_of(repeats, [&] { target_list = must(tarvo::match_target_keys(data.targets, categories)); });

    tarvo::RowMask mask;
    const double masking = best_of(repeats, [&] { mask = must(tarvo::valid_row_mask(*data.batch, names)); });

    // The engine on the coded columns: the whole run, and the run without iterations
    // (index and diagnostics), whose difference is the time of the iterations.
    tarvo::ColumnCodes codes;
    for (std::size_t j = 0; j < names.size(); ++j) codes.emplace(names[j], std::span<const std::int64_t>(coded[j].codes()));
    const tarvo::RakeOptions options = config.engine_options();
    tarvo::RakeOptions no_iterations = options;
    no_iterations.max_iterations = 0;
    tarvo::RakeResult raked;
    const double engine = best_of(repeats, [&] { raked = must(tarvo::rake_weights(codes, target_list, options)); });
    const double setup = best_of(repeats, [&] { (void)must(tarvo::rake_weights(codes, target_list, no_iterations)); });
    const double per_iteration = (engine - setup) / static_cast<double>(raked.iterations);

    // Output: the weights are copied untimed before each run, since the column takes them over.
    std::vector<double> weights;
    std::shared_ptr<arrow::RecordBatch> out;
    const double output = best_of(
        repeats, [&] { weights = raked.weights; },
        [&] { out = must(tarvo::append_weight_column(data.batch, std::move(weights), "weight")); });

    // The whole road after import, as rim_rake runs it.
    tarvo::TableRake whole_result;
    const double whole =
        best_of(repeats, [&] { whole_result = must(tarvo::rake_table(data.batch, names, data.targets, config, "weight")); });
    const auto& whole_weights = static_cast<const arrow::DoubleArray&>(*whole_result.batch->column(4));
    const bool identical = std::equal(raked.weights.begin(), raked.weights.end(), whole_weights.raw_values());

    const double stages = import + coding[0] + coding[1] + coding[2] + coding[3] + matching + masking + engine + output;
    std::printf("rows %zu: region Dictionary(Int32, Utf8) 12, age Utf8 6, sex Int8 2, income Float64 5; best of %d\n",
                rows, repeats);
    std::printf("iterations %llu (converged %d, max gap %.3g); rake_table weights %s the engine's\n",
                static_cast<unsigned long long>(raked.iterations), raked.converged, raked.max_target_gap,
                identical ? "identical to" : "DIFFERENT from");
    std::printf("  import (C stream, %s)  : %9.4f ms\n", zero_copy ? "zero-copy" : "COPIED", import * 1e3);
    for (std::size_t j = 0; j < names.size(); ++j) {
        const std::string label = std::format("{} ({})", kColumns[j].name, kColumns[j].kind);
        std::printf("  coding %-16s: %9.4f ms  %6.2f ns/row\n", label.c_str(), coding[j] * 1e3, coding[j] * 1e9 / n);
    }
    std::printf("  match target keys      : %9.4f ms\n", matching * 1e3);
    std::printf("  valid-row mask         : %9.4f ms\n", masking * 1e3);
    std::printf("  engine                 : %9.4f ms  (index and diagnostics %.3f ms, %.3f ms per iteration)\n",
                engine * 1e3, setup * 1e3, per_iteration * 1e3);
    std::printf("  output (append column) : %9.4f ms\n", output * 1e3);
    std::printf("  sum of the stages      : %9.4f ms\n", stages * 1e3);
    std::printf("  rake_table, whole call : %9.4f ms  (+ import %.4f ms)\n", whole * 1e3, import * 1e3);
    std::printf("ratio whole call / engine: %.3fx (with import %.3fx)\n", whole / engine, (whole + import) / engine);
    return identical ? 0 : 1;
}

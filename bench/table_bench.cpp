// Benchmark of the whole-table road, stage by stage, against the engine's own time.
//
//   table_bench [rows] [repeats]
//   table_bench --table FILE --targets FILE [repeats]
//
// The first form rakes a seeded record batch (survey_data.h): a 12-category
// Dictionary(Int32, Utf8) column, a plain Utf8 column of 6 texts, an Int8 column of 2 values
// and a Float64 column of 5 values, no nulls. The second rakes the one batch of an Arrow IPC
// file to targets read from lines of column, key and share (tab-separated; the key is an
// integer when its column has an integer type), so that a comparison can break down the very
// table it timed. Every figure is the median of the repeats.
//
// Beside the whole call it prints its row-order floor, `row_order_floor_seconds`: what no
// rake that keeps every category's sum one running sum in ascending row order can beat. Each
// iteration adds, for every target column, the weights of its largest category one after
// another, so it takes at least the time of one dependent chain of additions as long as those
// categories' rows together; the floor is that chain's time times the iterations, plus the time
// of writing every row's weight into memory new to the process. The threads the pool may use
// are the CPUs the process may run on (taskset limits them).
#include "coding/code_column.h"
#include "coding/code_columns.h"
#include "coding/match_target_keys.h"
#include "coding/select_valid_rows.h"
#include "engine/category_totals.h"
#include "engine/combination_index.h"
#include "engine/rake_weights.h"
#include "ingest/read_stream.h"
#include "pool/pool_job_runner.h"
#include "roads/append_weight_column.h"
#include "roads/rake_request.h"
#include "survey_data.h"

#include <arrow/api.h>
#include <arrow/c/bridge.h>
#include <arrow/io/file.h>
#include <arrow/ipc/reader.h>
#include <malloc.h>
#include <oneapi/tbb/task_arena.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <format>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Minor page faults of this process so far: each one is a page new to the process.
long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class T>
T median(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    const std::size_t m = values.size() / 2;
    return values.size() % 2 == 1 ? values[m] : (values[m - 1] + values[m]) / 2;
}

// The median of `repeats` runs of `f`, in seconds, after one run not counted. `prepare`
// runs untimed before each one.
template <class Prepare, class F>
double median_of(int repeats, Prepare prepare, F f) {
    prepare();
    f();
    std::vector<double> times;
    for (int r = 0; r < repeats; ++r) {
        prepare();
        const auto start = Clock::now();
        f();
        times.push_back(seconds_since(start));
    }
    return median(std::move(times));
}
template <class F>
double median_of(int repeats, F f) {
    return median_of(repeats, [] {}, f);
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
        std::fprintf(stderr, "table_bench: %s\n", result.error().message.c_str());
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

struct Data {
    std::shared_ptr<arrow::RecordBatch> batch;
    tarvo::TargetSet targets;
    std::vector<std::string> names;  // the target columns, in targets order
};

constexpr std::array<std::size_t, 4> kCategoryCounts{12, 6, 2, 5};

std::string region_text(std::size_t c) {
    return std::format("region {:02}", c + 1);
}
std::string age_text(std::size_t c) {
    return std::format("age band {}", c + 1);
}
std::int8_t sex_value(std::size_t c) {
    return static_cast<std::int8_t>(c + 1);
}
double income_value(std::size_t c) {
    return 1000.0 * static_cast<double>(c + 1);
}

Data make_data(std::size_t rows) {
    const auto picks = bench::skewed_picks(rows, kCategoryCounts);

    // The dictionary lists its texts in reverse, so that keys and codes differ.
    arrow::StringBuilder dictionary_builder;
    for (std::size_t c = kCategoryCounts[0]; c-- > 0;) check(dictionary_builder.Append(region_text(c)));
    const auto dictionary = must(dictionary_builder.Finish());
    arrow::Int32Builder key_builder;
    check(key_builder.Reserve(static_cast<std::int64_t>(rows)));
    for (std::uint8_t c : picks[0]) key_builder.UnsafeAppend(static_cast<std::int32_t>(kCategoryCounts[0] - 1 - c));
    const auto region = must(arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::int32(), arrow::utf8()),
                                                                must(key_builder.Finish()), dictionary));

    arrow::StringBuilder age_builder;
    check(age_builder.Reserve(static_cast<std::int64_t>(rows)));
    check(age_builder.ReserveData(static_cast<std::int64_t>(rows * 10)));
    std::vector<std::string> ages;
    for (std::size_t c = 0; c < kCategoryCounts[1]; ++c) ages.push_back(age_text(c));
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
    data.names = {"region", "age", "sex", "income"};
    data.batch = arrow::RecordBatch::Make(
        arrow::schema({arrow::field("region", region->type()), arrow::field("age", arrow::utf8()),
                       arrow::field("sex", arrow::int8()), arrow::field("income", arrow::float64())}),
        static_cast<std::int64_t>(rows), {region, age, sex, income});

    // Percentages, nearly even.
    for (std::size_t j = 0; j < kCategoryCounts.size(); ++j) {
        const std::vector<double> shares = bench::nearly_even_shares(kCategoryCounts[j]);
        tarvo::CategoryTargets targets;
        for (std::size_t c = 0; c < shares.size(); ++c) {
            tarvo::CategoryKey key;
            switch (j) {
                case 0: key = region_text(c); break;
                case 1: key = age_text(c); break;
                case 2: key = std::int64_t{sex_value(c)}; break;
                default: key = static_cast<std::int64_t>(income_value(c)); break;
            }
            targets.insert_or_assign(std::move(key), 100.0 * shares[c]);
        }
        data.targets.insert_or_assign(data.names[j], std::move(targets));
    }
    return data;
}

// The time of one dependent chain of `additions` additions, each reading the next of `values`
// (reused when shorter), as a category's running sum reads its rows' weights.
double chain_seconds(std::size_t additions, int repeats) {
    std::vector<double> values(std::min<std::size_t>(additions, std::size_t{1} << 20));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = 1.0 + 1e-9 * static_cast<double>(i % 1000);
    volatile double sink = 0.0;
    return median_of(repeats, [&] {
        double sum = 0.0;
        for (std::size_t done = 0; done < additions;) {
            const std::size_t steps = std::min(values.size(), additions - done);
            for (std::size_t i = 0; i < steps; ++i) sum += values[i];
            done += steps;
        }
        sink = sink + sum;
    });
}

// The time of writing `rows` weights into memory new to the process.
double write_seconds(std::size_t rows, int repeats) {
    std::vector<double> weights;
    return median_of(
        repeats,
        [&] {
            weights = {};
            malloc_trim(0);
        },
        [&] {
            weights.resize(rows);
            double* to = weights.data();
            for (std::size_t i = 0; i < rows; ++i) to[i] = 1.0 + static_cast<double>(i & 7);
        });
}

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "table_bench: %s\n", message.c_str());
    std::exit(1);
}

// The one batch of an Arrow IPC file and targets from lines "column\tkey\tshare".
Data read_data(const std::string& table_path, const std::string& targets_path) {
    const auto file = must(arrow::io::ReadableFile::Open(table_path));
    const auto reader = must(arrow::ipc::RecordBatchFileReader::Open(file));
    if (reader->num_record_batches() != 1) fail(table_path + ": expected one record batch");
    Data data;
    data.batch = must(reader->ReadRecordBatch(0));
    std::ifstream lines(targets_path);
    if (!lines) fail("cannot read " + targets_path);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        const auto first = line.find('\t');
        const auto second = line.find('\t', first + 1);
        if (first == std::string::npos || second == std::string::npos) fail("bad targets line: " + line);
        const std::string name = line.substr(0, first);
        const std::string key_text = line.substr(first + 1, second - first - 1);
        const double share = std::stod(line.substr(second + 1));
        const auto field = data.batch->schema()->GetFieldByName(name);
        if (!field) fail("no column " + name);
        tarvo::CategoryKey key = key_text;
        if (arrow::is_integer(field->type()->id())) key = std::int64_t{std::stoll(key_text)};
        const auto [column, inserted] = data.targets.try_emplace(name);
        if (inserted) data.names.push_back(name);
        column->insert_or_assign(std::move(key), share);
    }
    return data;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    Data data;
    std::string source;
    int repeats = 7;
    if (!args.empty() && args[0] == "--table") {
        if (args.size() < 4 || args[2] != "--targets") fail("usage: table_bench --table FILE --targets FILE [repeats]");
        data = read_data(std::string(args[1]), std::string(args[3]));
        source = std::string(args[1]);
        if (args.size() > 4) repeats = std::atoi(argv[5]);
    } else {
        const std::size_t rows = !args.empty() ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
        if (args.size() > 1) repeats = std::atoi(argv[2]);
        data = make_data(rows);
        source = "seeded";
    }
    const std::vector<std::string>& names = data.names;
    const auto rows = static_cast<std::size_t>(data.batch->num_rows());
    const double n = static_cast<double>(rows);
    const tarvo::RakeConfig config;  // threshold 0.01, drop_nulls, no caps, no total

    // The cheap stages take more repeats: they take a few microseconds.
    const int cheap_repeats = 10 * repeats;

    // Import: export the batch as a C stream and read it back.
    std::shared_ptr<arrow::RecordBatch> imported;
    ArrowArrayStream stream{};
    const double import = median_of(
        cheap_repeats, [&] { imported.reset(); },
        [&] {
            auto reader = must(arrow::RecordBatchReader::Make({data.batch}, data.batch->schema()));
            check(arrow::ExportRecordBatchReader(reader, &stream));
            imported = must(tarvo::read_stream(&stream)).batch;
        });
    bool zero_copy = true;
    for (int c = 0; c < data.batch->num_columns(); ++c) {
        for (std::size_t b = 1; b < data.batch->column_data(c)->buffers.size(); ++b)
            zero_copy &= imported->column_data(c)->buffers[b] == nullptr ||
                         imported->column_data(c)->buffers[b]->data() == data.batch->column_data(c)->buffers[b]->data();
    }

    // Coding, column by column, each run into the memory the previous one gave back.
    std::vector<tarvo::CodedColumn> coded(names.size());
    std::vector<double> coding(names.size());
    for (std::size_t j = 0; j < names.size(); ++j)
        coding[j] = median_of(
            repeats, [&] { coded[j] = {}; },
            [&] {
                tarvo::ColumnValidation validation(*data.batch);
                coded[j] = must(tarvo::code_column(*data.batch, names[j], validation));
            });

    tarvo::CodedCategories categories;
    for (std::size_t j = 0; j < names.size(); ++j) categories.emplace(names[j], &coded[j]);
    tarvo::TargetList target_list;
    const double matching =
        median_of(cheap_repeats, [&] { target_list = must(tarvo::match_target_keys(data.targets, categories)); });

    tarvo::CodedColumns by_name;
    for (std::size_t j = 0; j < names.size(); ++j) by_name.insert_or_assign(names[j], coded[j]);
    std::vector<const tarvo::CodedColumn*> required;
    for (const auto& [name, column] : by_name) required.push_back(&column);
    tarvo::RowSet valid = tarvo::RowSet::every_row(rows);
    const double masking =
        median_of(cheap_repeats, [&] { valid = tarvo::select_valid_rows(tarvo::RowSet::every_row(rows), required); });

    // The engine on the coded columns, and the run without iterations (raked categories and
    // diagnostics), whose difference is the time of the iterations.
    tarvo::ColumnCodes codes;
    for (std::size_t j = 0; j < names.size(); ++j) codes.emplace(names[j], coded[j].codes());
    // The engine as the whole-table call runs it: with the pool to share out its index and spread.
    const tarvo::PoolJobRunner pool;
    tarvo::RakeOptions options = config.engine;
    options.jobs = &pool;
    tarvo::RakeOptions no_iterations = options;
    no_iterations.max_iterations = 0;
    tarvo::RakeResult raked = must(tarvo::rake_weights(codes, target_list, options));

    // The combination index alone, every category raked, as the engine's set-up builds it.
    std::vector<tarvo::CategoryCodes> index_codes;
    std::vector<std::vector<std::uint32_t>> every_category(names.size());
    for (std::size_t j = 0; j < names.size(); ++j) {
        index_codes.push_back(coded[j].codes());
        for (std::uint32_t c = 0; c < coded[j].category_count; ++c) every_category[j].push_back(c);
    }
    std::vector<const tarvo::CategoryCodes*> index_columns;
    for (const tarvo::CategoryCodes& column : index_codes) index_columns.push_back(&column);
    const std::vector<std::span<const std::uint32_t>> index_raked(every_category.begin(), every_category.end());
    const double indexing = median_of(repeats, [&] {
        if (!tarvo::index_combinations(index_columns, index_raked, rows / 16, std::size_t{1} << 22, {}, &pool))
            fail("no index");
    });
    const double setup =
        median_of(repeats, [&] { (void)must(tarvo::rake_weights(codes, target_list, no_iterations)); });

    // Output: the weights are copied untimed before each run, since the column takes them over.
    std::vector<double> weights;
    std::shared_ptr<arrow::RecordBatch> out;
    const double output = median_of(
        cheap_repeats, [&] { weights = raked.weights; },
        [&] { out = must(tarvo::append_weight_column(data.batch, std::move(weights), "weight")); });
    out.reset();

    // The engine and the whole road after import, as rim_rake runs it, in one loop so that
    // both meet the same load on the machine. The engine is timed twice: right after its
    // previous run, reusing the memory that run gave back (warm), and after the allocator
    // has returned its free memory to the system, so that every page it writes is new to
    // the process (fresh), as it is within a whole call. The first round is not counted.
    std::vector<double> engine_times, engine_fresh_times, whole_times;
    std::vector<long> whole_faults;
    tarvo::RakedTable whole_result;
    const tarvo::RakeRequest request{
        tarvo::RakeGrouping::whole_table, names, data.targets, {}, {}, config, "weight", {}, {}};
    for (int r = 0; r <= repeats; ++r) {
        whole_result = {};
        malloc_trim(0);
        auto start = Clock::now();
        (void)must(tarvo::rake_weights(codes, target_list, options));
        const double fresh = seconds_since(start);

        start = Clock::now();
        raked = must(tarvo::rake_weights(codes, target_list, options));
        const double warm = seconds_since(start);

        malloc_trim(0);
        const long faults_before = minor_faults();
        start = Clock::now();
        // The road rim_rake runs: coding on the pool, then raking the table as one group.
        tarvo::ColumnValidation validation(*data.batch);
        whole_result = must(tarvo::rake_request(data.batch, request, validation));
        const double whole = seconds_since(start);
        const long faults = minor_faults() - faults_before;
        if (r == 0) continue;
        engine_fresh_times.push_back(fresh);
        engine_times.push_back(warm);
        whole_times.push_back(whole);
        whole_faults.push_back(faults);
    }
    const double engine = median(engine_times), engine_fresh = median(engine_fresh_times), whole = median(whole_times);
    const long faults = median(whole_faults);
    const double per_iteration = (engine - setup) / static_cast<double>(raked.iterations);
    const auto& whole_weights =
        static_cast<const arrow::DoubleArray&>(*whole_result.batch->column(whole_result.batch->num_columns() - 1));
    const bool identical = std::equal(raked.weights.begin(), raked.weights.end(), whole_weights.raw_values());

    // The floor: each column's largest category, chained, per iteration, and the weights written.
    std::size_t largest_total = 0;
    {
        std::vector<std::uint64_t> counts;
        for (std::size_t j = 0; j < names.size(); ++j) {
            tarvo::count_category_rows(coded[j].codes(), counts);
            if (!counts.empty()) counts.pop_back();  // the rows of no category are never summed
            largest_total += counts.empty() ? 0 : static_cast<std::size_t>(std::ranges::max(counts));
        }
    }
    const double chain = chain_seconds(largest_total, repeats);
    const double writing = write_seconds(rows, repeats);
    const double floor = static_cast<double>(raked.iterations) * chain + writing;

    double stages = import + matching + masking + engine + output;
    for (double c : coding) stages += c;
    std::printf("table_bench: %zu rows (%s), target columns", rows, source.c_str());
    for (const std::string& name : names)
        std::printf(" %s %s", name.c_str(), data.batch->schema()->GetFieldByName(name)->type()->ToString().c_str());
    std::printf(
        "\nmedian of %d runs (%d for the cheap stages) after one not counted; %llu iterations "
        "(converged %d, max gap %.3g);\n",
        repeats, cheap_repeats, static_cast<unsigned long long>(raked.iterations), raked.converged,
        raked.max_target_gap);
    std::printf("threads: %d (the CPUs this process may use)\n", tbb::this_task_arena::max_concurrency());
    std::printf("rake_request (whole table) weights %s the engine's\n",
                identical ? "bit-identical to" : "DIFFERENT from");
    std::printf("  %-31s: %9.4f ms\n", zero_copy ? "import (C stream, zero-copy)" : "import (C stream, COPIED)",
                import * 1e3);
    for (std::size_t j = 0; j < names.size(); ++j) {
        const std::string label = std::format("coding {}", names[j]);
        std::printf("  %-31s: %9.4f ms  %6.2f ns/row\n", label.c_str(), coding[j] * 1e3, coding[j] * 1e9 / n);
    }
    std::printf("  %-31s: %9.4f ms\n", "match target keys", matching * 1e3);
    std::printf("  %-31s: %9.4f ms\n", "valid rows", masking * 1e3);
    std::printf("  %-31s: %9.4f ms  (set-up and diagnostics %.3f ms, %.3f ms per iteration)\n", "engine, warm memory",
                engine * 1e3, setup * 1e3, per_iteration * 1e3);
    std::printf("  %-31s: %9.4f ms\n", "  of it the combination index", indexing * 1e3);
    std::printf("  %-31s: %9.4f ms\n", "engine, fresh memory", engine_fresh * 1e3);
    std::printf("  %-31s: %9.4f ms\n", "output (append column)", output * 1e3);
    std::printf("  %-31s: %9.4f ms\n", "sum of the stages (warm engine)", stages * 1e3);
    std::printf("  %-31s: %9.4f ms  (%ld page faults, %.1f MiB of new pages)\n", "rake_request, whole table",
                whole * 1e3, faults, static_cast<double>(faults) * 4096.0 / (1 << 20));
    std::printf("  %-31s: %9.4f ms  (%llu x a chain of %zu additions, %.4f ms, + writing the weights, %.4f ms)\n",
                "row order floor", floor * 1e3, static_cast<unsigned long long>(raked.iterations), largest_total,
                chain * 1e3, writing * 1e3);
    std::printf("row_order_floor_seconds %.6f  whole_call_seconds %.6f  call_over_floor %.2f\n", floor, whole,
                whole / floor);
    return identical ? 0 : 1;
}

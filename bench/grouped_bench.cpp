// Benchmark of grouped raking: the group runner against the engine's own time, with the
// default pool and with one thread (a task arena of concurrency 1), and the whole table road
// against its own parts (coding, finding the groups, and the engine's sum over the groups
// spread over the pool's threads). Every figure is the best of its runs.
//
//   grouped_bench                      the cases below
//   grouped_bench absent GROUPS KEYS   many small groups, with and without KEYS target keys
//                                      that no row holds

#include "coding/code_columns.h"
#include "coding/coded_table.h"
#include "coding/match_target_keys.h"
#include "coding/row_set.h"
#include "grouping/group_keys.h"
#include "roads/rake_config.h"
#include "roads/rake_group.h"
#include "roads/rake_request.h"
#include "survey_data.h"

#include <arrow/api.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using tarvo::ColumnCodes;
using tarvo::TargetList;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best of `repeats` runs of `f`, in seconds.
template <class F>
double best_of(int repeats, F f) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto start = Clock::now();
        f();
        best = std::min(best, seconds_since(start));
    }
    return best;
}

struct Case {
    const char* name;
    std::size_t groups;
    std::size_t rows_per_group;
    // Survey-like picks (survey_data.h) and every row given a group at random, as in the
    // comparison's grouped table; otherwise even picks and row r in group r % groups.
    bool like_survey = false;
};

constexpr std::int64_t kCategories[4] = {12, 6, 2, 5};
const char* const kColumns[4] = {"c0", "c1", "c2", "c3"};

// The table as an Arrow batch: the Int64 column "group", then the target columns.
std::shared_ptr<arrow::RecordBatch> make_batch(const std::vector<std::int64_t>& group_of,
                                               const std::vector<std::vector<std::int64_t>>& columns) {
    arrow::FieldVector fields;
    arrow::ArrayVector arrays;
    auto add = [&](const std::string& name, const std::vector<std::int64_t>& values) {
        arrow::Int64Builder builder;
        (void)builder.AppendValues(values);
        arrays.push_back(*builder.Finish());
        fields.push_back(arrow::field(name, arrow::int64()));
    };
    add("group", group_of);
    for (std::size_t k = 0; k < columns.size(); ++k) add(kColumns[k], columns[k]);
    return arrow::RecordBatch::Make(arrow::schema(fields), static_cast<std::int64_t>(group_of.size()), arrays);
}

void run(const Case& c) {
    const std::size_t n = c.groups * c.rows_per_group;
    std::mt19937_64 random(7);
    std::vector<std::vector<std::int64_t>> columns(4, std::vector<std::int64_t>(n));
    std::vector<std::int64_t> group_of(n);
    std::vector<std::vector<std::uint64_t>> groups(c.groups);
    const std::size_t counts[4] = {12, 6, 2, 5};
    const auto picks = c.like_survey ? bench::skewed_picks(n, counts) : std::vector<std::vector<std::uint8_t>>();
    for (std::size_t row = 0; row < n; ++row) {
        const std::size_t group = c.like_survey ? random() % c.groups : row % c.groups;
        group_of[row] = static_cast<std::int64_t>(group);
        groups[group].push_back(row);
        for (int k = 0; k < 4; ++k)
            columns[k][row] = c.like_survey ? picks[k][row] : static_cast<std::int64_t>(random() % kCategories[k]);
    }
    tarvo::TargetSet target_set;
    for (int k = 0; k < 4; ++k) {
        tarvo::CategoryTargets category_targets;
        double sum = 0;
        for (std::int64_t v = 0; v < kCategories[k]; ++v) sum += static_cast<double>(v + 1);
        for (std::int64_t v = 0; v < kCategories[k]; ++v)
            category_targets.insert_or_assign(v, static_cast<double>(v + 1) / sum);
        target_set.insert_or_assign(kColumns[k], category_targets);
    }
    const std::vector<std::string> names(std::begin(kColumns), std::end(kColumns));

    // The table as an Arrow batch, its target columns coded once as every call codes them.
    const auto batch = make_batch(group_of, columns);
    tarvo::ColumnValidation coding_validation(*batch);
    const tarvo::CodedTable coded = tarvo::code_columns(*batch, names, coding_validation).value();
    const TargetList targets = tarvo::match_target_keys(target_set, coded.categories()).value();
    const tarvo::GroupPlan plan = tarvo::plan_groups(targets, coded, n, names, true);
    std::vector<tarvo::RowSet> group_rows;
    for (const auto& rows : groups) group_rows.push_back(tarvo::RowSet::of_positions(n, rows));
    std::vector<tarvo::GroupJob> jobs;
    for (const tarvo::RowSet& rows : group_rows) jobs.push_back(tarvo::GroupJob{&rows, &plan});
    const tarvo::RakeOptions options;

    // The engine's own work: every group's numbers gathered beforehand, only the rake timed.
    std::vector<std::vector<std::vector<std::uint8_t>>> gathered(c.groups);
    std::vector<ColumnCodes> group_codes(c.groups);
    for (std::size_t g = 0; g < c.groups; ++g) {
        gathered[g].resize(4);
        for (int k = 0; k < 4; ++k) {
            for (std::uint64_t row : groups[g]) gathered[g][k].push_back(static_cast<std::uint8_t>(columns[k][row]));
            group_codes[g].emplace(kColumns[k], tarvo::CategoryCodes{std::span<const std::uint8_t>(gathered[g][k]),
                                                                     static_cast<std::uint32_t>(kCategories[k])});
        }
    }
    std::uint64_t iterations = 0;
    const double engine = best_of(3, [&] {
        iterations = 0;
        for (std::size_t g = 0; g < c.groups; ++g)
            iterations += tarvo::rake_weights(group_codes[g], targets, options)->iterations;
    });

    const int workers = tbb::this_task_arena::max_concurrency();
    const double pool = best_of(5, [&] { (void)tarvo::rake_groups(jobs, options); });
    tbb::task_arena one(1);
    const double single = best_of(5, [&] { one.execute([&] { (void)tarvo::rake_groups(jobs, options); }); });

    // The whole table road: Arrow batch in, weighted batch out.
    const std::vector<std::string> group_columns{"group"};
    const tarvo::RakeRequest request{
        tarvo::RakeGrouping::by_columns, names, target_set, group_columns, {}, {}, "weight", {}, {}};
    // Each run validates the columns it reads, as a call does.
    auto rake_grouped_table = [&] {
        tarvo::ColumnValidation validation(*batch);
        (void)tarvo::rake_request(batch, request, validation);
    };
    const double table_pool = best_of(5, rake_grouped_table);
    const double table_single = best_of(5, [&] { one.execute(rake_grouped_table); });

    // The road's own parts: coding its columns, finding its groups and the engine's share.
    const double coding = best_of(5, [&] {
        tarvo::ColumnValidation validation(*batch);
        (void)tarvo::code_columns(*batch, names, validation);
    });
    const double grouping = best_of(5, [&] {
        tarvo::ColumnValidation validation(*batch);
        (void)tarvo::number_groups(*batch, group_columns, validation);
    });
    const double parts = coding + grouping + engine / workers;
    // Listing every group's rows from the rows' group numbers.
    tarvo::ColumnValidation validation(*batch);
    const tarvo::GroupNumbers found = tarvo::number_groups(*batch, group_columns, validation).value();
    const double listing =
        best_of(5, [&] { (void)tarvo::RowSet::of_groups(found.group_of_row, found.keys.size(), n); });

    const double per_group_us = (single - engine) / static_cast<double>(c.groups) * 1e6;
    std::printf("%s: %zu rows, %zu groups, 4 target columns, %.1f iterations per group\n", c.name, n, c.groups,
                static_cast<double>(iterations) / static_cast<double>(c.groups));
    std::printf("  engine alone, sum over groups, 1 thread : %9.3f ms\n", engine * 1e3);
    std::printf("  runner, 1 thread                        : %9.3f ms  (overhead %.3f us per group)\n", single * 1e3,
                per_group_us);
    std::printf("  runner, %2d threads                      : %9.3f ms  (speed-up %.2fx, %.2fx of engine sum / %d)\n",
                workers, pool * 1e3, single / pool, pool / (engine / workers), workers);
    std::printf("  rake_request (grouped), 1 thread        : %9.3f ms\n", table_single * 1e3);
    std::printf("  rake_request (grouped), %2d threads      : %9.3f ms  (speed-up %.2fx)\n", workers, table_pool * 1e3,
                table_single / table_pool);
    std::printf("  own parts: coding %.3f + groups %.3f + engine / %d %.3f = %.3f ms; the road %.2fx of them\n",
                coding * 1e3, grouping * 1e3, workers, engine / workers * 1e3, parts * 1e3, table_pool / parts);
    std::printf("  every group's rows listed               : %9.3f ms\n", listing * 1e3);
}

// Many small groups raked to targets with and without `absent_keys` more keys of the first
// column, keys that no row holds and whose targets are 0, through the whole table road.
void run_absent_keys(std::size_t groups, std::size_t rows_per_group, std::size_t absent_keys) {
    const std::size_t n = groups * rows_per_group;
    std::mt19937_64 random(11);
    std::vector<std::int64_t> group_of(n);
    std::vector<std::vector<std::int64_t>> columns(4, std::vector<std::int64_t>(n));
    for (std::size_t row = 0; row < n; ++row) {
        group_of[row] = static_cast<std::int64_t>(row % groups);
        for (int k = 0; k < 4; ++k) columns[k][row] = static_cast<std::int64_t>(random() % kCategories[k]);
    }
    const auto batch = make_batch(group_of, columns);
    tarvo::TargetSet plain;
    for (int k = 0; k < 4; ++k) {
        tarvo::CategoryTargets category_targets;
        for (std::int64_t v = 0; v < kCategories[k]; ++v)
            category_targets.insert_or_assign(v, 1.0 / static_cast<double>(kCategories[k]));
        plain.insert_or_assign(kColumns[k], category_targets);
    }
    tarvo::TargetSet with_absent = plain;
    tarvo::CategoryTargets& first = *with_absent.find(std::string(kColumns[0]));
    for (std::size_t key = 0; key < absent_keys; ++key)
        first.insert_or_assign(static_cast<std::int64_t>(1000 + key), 0.0);

    const std::vector<std::string> names(std::begin(kColumns), std::end(kColumns));
    const std::vector<std::string> group_columns{"group"};
    auto rake_to = [&](const tarvo::TargetSet& targets) {
        const tarvo::RakeRequest request{
            tarvo::RakeGrouping::by_columns, names, targets, group_columns, {}, {}, "weight", {}, {}};
        tarvo::ColumnValidation validation(*batch);
        (void)tarvo::rake_request(batch, request, validation);
    };
    const double without = best_of(3, [&] { rake_to(plain); });
    const double with = best_of(3, [&] { rake_to(with_absent); });
    std::printf("(absent) %zu rows, %zu groups, %zu target keys of no row\n", n, groups, absent_keys);
    std::printf("  grouped road without them : %9.3f ms\n", without * 1e3);
    std::printf("  grouped road with them    : %9.3f ms  (%.2fx)\n", with * 1e3, with / without);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "absent") {
        run_absent_keys(std::strtoull(argv[2], nullptr, 10), 10, std::strtoull(argv[3], nullptr, 10));
        return 0;
    }
    run(Case{"(a) large groups", 50, 20000});
    run(Case{"(b) many small groups", 10000, 100});
    run(Case{"(c) large groups, survey-like picks, rows grouped at random", 50, 20000, true});
}

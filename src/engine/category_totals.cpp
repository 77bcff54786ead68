// Summing and counting the rows of every category of a column.
#include "engine/category_totals.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <utility>
#include <variant>

namespace tarvo {

namespace {

using Bytes = std::uint8_t __attribute__((vector_size(16)));
constexpr std::size_t lanes = sizeof(Bytes);

// Columns in bytes with at most this many category numbers below `category_count` are counted a
// vector of rows at a time.
constexpr std::uint32_t vector_count_limit = 16;

// Adds to counts[0..Numbers-1] how many of the bytes equal each number, 16 rows at a time:
// each number has a vector of byte lanes that counts its matches (a match compares to all
// ones, so subtracting it adds one), emptied into the counts before a lane can overflow.
// A column of few categories is counted this way at a fraction of the cost of adding one
// to a count in memory for every row.
template <std::uint32_t Numbers>
void count_bytes(const std::uint8_t* numbers, std::size_t n, std::uint64_t* counts) {
    constexpr std::size_t chunks_per_flush = 255;
    std::size_t i = 0;
    while (n - i >= lanes) {
        Bytes matches[Numbers] = {};
        const std::size_t chunks = std::min(chunks_per_flush, (n - i) / lanes);
        for (std::size_t k = 0; k < chunks; ++k, i += lanes) {
            Bytes row;
            std::memcpy(&row, numbers + i, lanes);
            for (std::uint32_t c = 0; c < Numbers; ++c)
                matches[c] -= reinterpret_cast<Bytes>(row == static_cast<std::uint8_t>(c));
        }
        for (std::uint32_t c = 0; c < Numbers; ++c) {
            std::uint64_t sum = 0;
            for (std::size_t lane = 0; lane < lanes; ++lane) sum += matches[c][lane];
            counts[c] += sum;
        }
    }
    for (; i < n; ++i) {
        if (numbers[i] < Numbers) ++counts[numbers[i]];
    }
}

using CountBytes = void (*)(const std::uint8_t*, std::size_t, std::uint64_t*);

template <std::size_t... Numbers>
constexpr std::array<CountBytes, sizeof...(Numbers)> byte_counters(std::index_sequence<Numbers...>) {
    return {&count_bytes<static_cast<std::uint32_t>(Numbers + 1)>...};
}

// count_bytes for 1 to vector_count_limit numbers.
constexpr auto count_bytes_of = byte_counters(std::make_index_sequence<vector_count_limit>());

// Counts of byte numbers through four tables taken in turn, so that rows of one number in a
// row do not wait on one another's count.
void count_bytes_in_tables(std::span<const std::uint8_t> numbers, std::uint64_t* counts) {
    std::array<std::array<std::uint64_t, 256>, 4> tables{};
    std::size_t i = 0;
    for (; i + 4 <= numbers.size(); i += 4) {
        ++tables[0][numbers[i]];
        ++tables[1][numbers[i + 1]];
        ++tables[2][numbers[i + 2]];
        ++tables[3][numbers[i + 3]];
    }
    for (; i < numbers.size(); ++i) ++tables[0][numbers[i]];
    for (std::size_t number = 0; number < 256; ++number)
        counts[number] = tables[0][number] + tables[1][number] + tables[2][number] + tables[3][number];
}

}  // namespace

void count_category_rows(const CategoryCodes& rows, std::vector<std::uint64_t>& counts) {
    const std::uint32_t category_count = rows.category_count;
    counts.assign(static_cast<std::size_t>(category_count) + 1, 0);
    const auto* bytes = std::get_if<std::span<const std::uint8_t>>(&rows.rows);
    if (bytes != nullptr && category_count <= vector_count_limit) {
        // The rows of no category are the rest.
        if (category_count > 0) count_bytes_of[category_count - 1](bytes->data(), bytes->size(), counts.data());
        counts[category_count] = bytes->size() - std::accumulate(counts.begin(), counts.end() - 1, std::uint64_t{0});
        return;
    }
    if (bytes != nullptr) {
        std::array<std::uint64_t, 256> all{};
        count_bytes_in_tables(*bytes, all.data());
        std::copy_n(all.begin(), counts.size(), counts.begin());
        return;
    }
    std::visit(
        [&](const auto& numbers) {
            for (const auto number : numbers) ++counts[number];
        },
        rows.rows);
}

void total_categories(std::span<const double> weights, const CategoryCodes& rows, CategoryTotals& totals) {
    totals.weights.assign(static_cast<std::size_t>(rows.category_count) + 1, 0.0);
    double* sums = totals.weights.data();
    std::visit(
        [&](const auto& numbers) {
            for (std::size_t i = 0; i < numbers.size(); ++i) sums[numbers[i]] += weights[i];
        },
        rows.rows);
    count_category_rows(rows, totals.rows);
}

void total_categories_by_combination(std::span<RakeColumn> columns, const CombinationIndex& index,
                                     std::span<const double> weights, std::vector<CategoryTotals>& totals) {
    totals.resize(columns.size());
    std::size_t indexed = 0;  // the index holds the raked columns only, in order
    for (std::size_t j = 0; j < columns.size(); ++j) {
        RakeColumn& column = columns[j];
        if (column.raked.size() != 0) {
            const CombinationColumn& lists = index.columns[indexed++];
            if (lists.starts.back() == weights.size()) {
                std::vector<std::uint64_t>& rows = totals[j].rows;
                rows.assign(column.sums.size(), 0);
                for (std::size_t r = 0; r < column.raked.size(); ++r)
                    rows[column.raked.numbers[r]] = lists.starts[r + 1] - lists.starts[r];
                totals[j].weights = std::move(column.sums);
                continue;
            }
        }
        total_categories(weights, column.rows, totals[j]);
    }
}

}  // namespace tarvo

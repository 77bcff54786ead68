// Indexing rows by their combination of categories, and summing categories over it.
#include "engine/combination_index.h"

#include "common/hash_map.h"
#include "common/row_ranges.h"
#include "engine/category_totals.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>
#include <variant>

namespace tarvo {

namespace {

constexpr std::uint32_t kUnseen = std::numeric_limits<std::uint32_t>::max();

// Rows indexed a block at a time, their keys few enough to stay in cache.
constexpr std::size_t kBlockRows = 4096;
// The rows of a range indexed on its own, at the least (unless the caller chooses the ranges).
constexpr std::size_t kIndexRangeRows = std::size_t{1} << 16;

// Adds to the key of each of the `rows` rows from `begin` of `column` its category number
// times `stride`.
void add_to_keys(const CategoryCodes& column, std::size_t begin, std::size_t rows, std::uint32_t stride,
                 std::uint32_t* keys) {
    std::visit(
        [&](const auto& numbers) {
            for (std::size_t i = 0; i < rows; ++i) keys[i] += static_cast<std::uint32_t>(numbers[begin + i]) * stride;
        },
        column.rows);
}

// One column's lists as rows are put in them: each combination's place among the column's
// raked categories, the lists, where each list goes on, and the count of raked categories
// (places at or past it are of no raked category).
struct ListLane {
    const std::uint32_t* place_of_combination;
    std::uint16_t* lists;
    std::size_t* next;
    std::uint32_t raked;
};

// Puts each of `rows` rows, of combination `of_row[i]`, in the lists of its raked categories in
// each of `Lanes` columns, row by row, so that the columns' lists grow side by side.
template <std::size_t Lanes>
void place_rows(const ListLane* lanes, const std::uint16_t* of_row, std::size_t rows) {
    std::array<ListLane, Lanes> lane;
    std::copy_n(lanes, Lanes, lane.begin());
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t k = 0; k < Lanes; ++k) {
            const std::uint32_t r = lane[k].place_of_combination[of_row[i]];
            if (r < lane[k].raked) lane[k].lists[lane[k].next[r]++] = of_row[i];
        }
    }
}

// place_rows for 1 to 8 columns at once; a wider table is placed 8 columns at a time.
using PlaceRows = void (*)(const ListLane*, const std::uint16_t*, std::size_t);
constexpr std::size_t kMostLanes = 8;
constexpr std::array<PlaceRows, kMostLanes> place_rows_of = {&place_rows<1>, &place_rows<2>, &place_rows<3>,
                                                             &place_rows<4>, &place_rows<5>, &place_rows<6>,
                                                             &place_rows<7>, &place_rows<8>};

// Combination numbers by key of category numbers: a table of every key, `radix` of them.
class NumberOfKey {
public:
    explicit NumberOfKey(std::size_t radix) : numbers_(radix, kUnseen) {}

    // The number of `key`, or kUnseen in its slot.
    std::uint32_t& find(std::uint32_t key, std::size_t) { return numbers_[key]; }
    void added(std::size_t) {}

private:
    std::vector<std::uint32_t> numbers_;
};

// Combination numbers by key of category numbers and start weight bits: an open-addressing
// table, at most half full, hashed with the thread's seed (so that no chosen set of start
// weights makes its probes long). A slot found empty is claimed for the pair and gets its
// number from the caller.
class NumberOfKeyAndStart {
public:
    explicit NumberOfKeyAndStart(std::span<const double> start_weights) : starts_(start_weights.data()) {
        resize(1024);
    }

    // The number of the pair of `key` and row `row`'s start weight, or kUnseen in a slot now
    // claimed for it.
    std::uint32_t& find(std::uint32_t key, std::size_t row) {
        const auto bits = std::bit_cast<std::uint64_t>(starts_[row]);
        std::size_t at = slot_of(key, bits);
        while (true) {
            Slot& slot = slots_[at];
            if (slot.number == kUnseen) {
                slot.key = key;
                slot.bits = bits;
                return slot.number;
            }
            if (slot.bits == bits && slot.key == key) return slot.number;
            at = (at + 1) & mask_;
        }
    }

    // Makes room for the next pair once the table holds `count` of them.
    void added(std::size_t count) {
        if (2 * (count + 1) <= slots_.size()) return;
        std::vector<Slot> slots = std::move(slots_);
        resize(2 * slots.size());
        for (const Slot& slot : slots) {
            if (slot.number == kUnseen) continue;
            std::size_t at = slot_of(slot.key, slot.bits);
            while (slots_[at].number != kUnseen) at = (at + 1) & mask_;
            slots_[at] = slot;
        }
    }

private:
    struct Slot {
        std::uint64_t bits = 0;
        std::uint32_t key = 0;
        std::uint32_t number = kUnseen;
    };

    // The key and the start weight are mixed together: were the key only added to a hash of
    // the start weight, the pairs of each start weight would take a run of slots, and runs of
    // different start weights could overlap into long probes, as the seed happens to place them.
    std::size_t slot_of(std::uint32_t key, std::uint64_t bits) const {
        return static_cast<std::size_t>(detail::mix(bits ^ seed_, key ^ 0x9e3779b97f4a7c15ULL)) & mask_;
    }
    void resize(std::size_t slots) {
        slots_.assign(slots, Slot{});
        mask_ = slots - 1;
    }

    const double* starts_;
    std::uint64_t seed_ = thread_hash_seed();
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
};

// How many lists are summed side by side.
constexpr int kLanes = 8;

// Runs `steps` additions on each of `Lanes` running sums, lane j reading `at[j]`.
template <int Lanes>
void add_steps(const std::uint16_t* const* at, std::size_t steps, const double* weights, double* sums) {
    std::array<double, Lanes> acc;
    std::array<const std::uint16_t*, Lanes> p;
    for (int j = 0; j < Lanes; ++j) {
        acc[j] = sums[j];
        p[j] = at[j];
    }
    for (std::size_t t = 0; t < steps; ++t) {
#pragma GCC unroll 8
        for (int j = 0; j < Lanes; ++j) acc[j] += weights[p[j][t]];
    }
    for (int j = 0; j < Lanes; ++j) sums[j] = acc[j];
}

template <int... Lanes>
void add_steps_for(int lanes, const std::uint16_t* const* at, std::size_t steps, const double* weights, double* sums,
                   std::integer_sequence<int, Lanes...>) {
    ((lanes == Lanes + 1 ? add_steps<Lanes + 1>(at, steps, weights, sums) : void()), ...);
}

// One range of rows as its job numbered them: its combinations numbered by first appearance
// within the range (the numbers written to the range's rows), each one's key and first row, and
// per column the range's count of rows of each category number.
template <class Numbers>
struct RangeCombinations {
    std::optional<Numbers> numbers;
    std::vector<std::uint32_t> keys;
    std::vector<std::size_t> first_rows;
    std::vector<std::vector<std::uint64_t>> counts;
};

// Numbers the combinations of rows `begin`..`end` by first appearance in the range, writing each
// row's number to `of_row` (the range's place in the rows' numbers), and counts the range's rows
// of each category number per column. False when the range has more than `most` combinations.
template <class Numbers>
bool number_range(std::span<const CategoryCodes* const> columns, std::span<const std::uint32_t> strides,
                  std::size_t most, std::size_t begin, std::size_t end, std::uint16_t* of_row,
                  RangeCombinations<Numbers>& range) {
    Numbers& numbers = *range.numbers;
    const std::size_t width = columns.size();
    std::array<std::uint32_t, kBlockRows> keys;
    for (std::size_t block = begin; block < end; block += kBlockRows) {
        const std::size_t rows = std::min(kBlockRows, end - block);
        std::fill_n(keys.data(), rows, 0u);
        for (std::size_t k = 0; k < width; ++k) add_to_keys(*columns[k], block, rows, strides[k], keys.data());
        std::uint16_t* __restrict to = of_row + (block - begin);
        for (std::size_t i = 0; i < rows; ++i) {
            // `found` is a slot of the table, which making room for the next combination moves.
            std::uint32_t& found = numbers.find(keys[i], block + i);
            std::uint32_t combination = found;
            if (combination == kUnseen) [[unlikely]] {
                if (range.keys.size() == most) return false;
                combination = found = static_cast<std::uint32_t>(range.keys.size());
                range.keys.push_back(keys[i]);
                range.first_rows.push_back(block + i);
                numbers.added(range.keys.size());
            }
            to[i] = static_cast<std::uint16_t>(combination);
        }
    }
    range.counts.resize(width);
    for (std::size_t k = 0; k < width; ++k) {
        const CategoryCodes range_codes{
            std::visit(
                [&](const auto& all) -> decltype(CategoryCodes::rows) { return all.subspan(begin, end - begin); },
                columns[k]->rows),
            columns[k]->category_count};
        count_category_rows(range_codes, range.counts[k]);
    }
    return true;
}

// Indexes the rows of `columns` (key strides `strides`), looking their combinations up in
// tables that `make_numbers()` makes (NumberOfKey or NumberOfKeyAndStart); see
// index_combinations. Each range of rows is numbered on its own, in parallel; the ranges'
// combinations are then numbered in range order, each at its first appearance in the first
// range that holds it, which is its first appearance in the rows; and each range's rows are
// renumbered and put in the lists of their raked categories, in parallel, at the places the
// earlier ranges' counts leave them, so that every list is in row order.
template <class MakeNumbers>
std::optional<CombinationIndex> index_rows(std::span<const CategoryCodes* const> columns,
                                           std::span<const std::span<const std::uint32_t>> raked_numbers,
                                           std::span<const std::uint32_t> strides, std::size_t most,
                                           std::span<const double> start_weights, const JobRunner* jobs,
                                           std::size_t ranges, MakeNumbers make_numbers) {
    using Numbers = decltype(make_numbers());
    const std::size_t n = columns.front()->size();
    const std::size_t width = columns.size();
    // The rows' numbers first; each column's lists (of the rows of its raked categories) only
    // once the rows are known to form few combinations, sized by the ranges' counts.
    CombinationIndex index;
    index.columns.resize(width);
    index.combination_of_row.resize(n);
    std::vector<RangeCombinations<Numbers>> numbered(ranges);
    std::vector<char> fits(ranges, 0);
    auto number_one_range = [&](std::size_t r) {
        const std::size_t begin = range_begin(n, ranges, r);
        numbered[r].numbers.emplace(make_numbers());
        fits[r] = number_range(columns, strides, most, begin, range_begin(n, ranges, r + 1),
                               index.combination_of_row.data() + begin, numbered[r]);
    };
    share_out_jobs(jobs, ranges, number_one_range);
    if (std::ranges::find(fits, 0) != fits.end()) return std::nullopt;

    // Per column: each category number's place among the raked categories (their count for
    // the others).
    std::vector<std::vector<std::uint32_t>> places(width);
    for (std::size_t k = 0; k < width; ++k) {
        const std::span<const std::uint32_t> raked = raked_numbers[k];
        places[k].assign(static_cast<std::size_t>(columns[k]->category_count) + 1,
                         static_cast<std::uint32_t>(raked.size()));
        for (std::size_t r = 0; r < raked.size(); ++r) places[k][raked[r]] = static_cast<std::uint32_t>(r);
    }

    // The combinations in range order, into the first range's table, whose numbers are already
    // those of the rows; each later range's numbers by what they become.
    std::vector<std::vector<std::uint32_t>> place_of_combination(width);
    std::vector<std::vector<std::uint16_t>> renumbered(ranges);
    Numbers& numbers = *numbered.front().numbers;
    for (std::size_t r = 0; r < ranges; ++r) {
        const RangeCombinations<Numbers>& range = numbered[r];
        if (r > 0) renumbered[r].resize(range.keys.size());
        for (std::size_t local = 0; local < range.keys.size(); ++local) {
            const std::uint32_t key = range.keys[local];
            const std::size_t row = range.first_rows[local];
            if (r > 0) {
                std::uint32_t& found = numbers.find(key, row);
                if (found != kUnseen) {
                    renumbered[r][local] = static_cast<std::uint16_t>(found);
                    continue;
                }
                if (index.count == most) return std::nullopt;
                found = static_cast<std::uint32_t>(index.count);
                renumbered[r][local] = static_cast<std::uint16_t>(index.count);
            }
            ++index.count;
            for (std::size_t k = 0; k < width; ++k) {
                const std::uint32_t number = key / strides[k] % (columns[k]->category_count + 1);
                index.columns[k].number_of_combination.push_back(number);
                place_of_combination[k].push_back(places[k][number]);
            }
            if (!start_weights.empty()) index.start_of_combination.push_back(start_weights[row]);
            if (r > 0) numbers.added(index.count);
        }
    }

    // Where each raked category's list starts, from the ranges' counts of rows by category, and
    // where each range's rows go on in it.
    std::vector<std::vector<std::size_t>> next(ranges * width);
    for (std::size_t k = 0; k < width; ++k) {
        CombinationColumn& column = index.columns[k];
        const std::span<const std::uint32_t> raked = raked_numbers[k];
        column.starts.assign(raked.size() + 1, 0);
        std::vector<std::size_t> at(raked.size(), 0);
        for (std::size_t r = 0; r < ranges; ++r) {
            for (std::size_t p = 0; p < raked.size(); ++p) at[p] += numbered[r].counts[k][raked[p]];
        }
        for (std::size_t p = 0; p < raked.size(); ++p) column.starts[p + 1] = column.starts[p] + at[p];
        column.combinations_by_category.resize(column.starts.back());
        std::copy_n(column.starts.begin(), raked.size(), at.begin());
        for (std::size_t r = 0; r < ranges; ++r) {
            next[r * width + k] = at;
            for (std::size_t p = 0; p < raked.size(); ++p) at[p] += numbered[r].counts[k][raked[p]];
        }
    }
    numbered = {};

    auto place_one_range = [&](std::size_t r) {
        std::vector<ListLane> lanes(width);
        for (std::size_t k = 0; k < width; ++k) {
            lanes[k] = ListLane{place_of_combination[k].data(), index.columns[k].combinations_by_category.data(),
                                next[r * width + k].data(), static_cast<std::uint32_t>(raked_numbers[k].size())};
        }
        const std::size_t end = range_begin(n, ranges, r + 1);
        const std::uint16_t* renumber = renumbered[r].data();
        for (std::size_t block = range_begin(n, ranges, r); block < end; block += kBlockRows) {
            const std::size_t rows = std::min(kBlockRows, end - block);
            std::uint16_t* __restrict of_row = index.combination_of_row.data() + block;
            if (r > 0) {
                for (std::size_t i = 0; i < rows; ++i) of_row[i] = renumber[of_row[i]];
            }
            for (std::size_t k = 0; k < width; k += kMostLanes)
                place_rows_of[std::min(kMostLanes, width - k) - 1](lanes.data() + k, of_row, rows);
        }
    };
    share_out_jobs(jobs, ranges, place_one_range);
    return index;
}

}  // namespace

std::optional<CombinationIndex> index_combinations(std::span<const CategoryCodes* const> columns,
                                                   std::span<const std::span<const std::uint32_t>> raked_numbers,
                                                   std::size_t most, std::size_t most_radix,
                                                   std::span<const double> start_weights, const JobRunner* jobs,
                                                   std::size_t ranges) {
    if (columns.empty()) return std::nullopt;
    std::vector<std::uint32_t> strides(columns.size());
    std::size_t radix = 1;
    for (std::size_t k = 0; k < columns.size(); ++k) {
        strides[k] = static_cast<std::uint32_t>(radix);
        radix *= static_cast<std::size_t>(columns[k]->category_count) + 1;
        if ((start_weights.empty() && radix > most_radix) || radix > kUnseen) return std::nullopt;
    }
    most = std::min(most, kMostCombinations);
    const std::size_t n = columns.front()->size();
    if (ranges == 0) {
        // One range per thread, of enough rows that a range's table costs little beside them.
        const std::size_t table = start_weights.empty() ? radix : 0;
        ranges = std::min(threads_of(jobs), n / std::max(kIndexRangeRows, 4 * table));
    }
    ranges = std::clamp<std::size_t>(ranges, 1, std::max<std::size_t>(n, 1));
    if (start_weights.empty()) {
        return index_rows(columns, raked_numbers, strides, most, start_weights, jobs, ranges,
                          [&] { return NumberOfKey(radix); });
    }
    return index_rows(columns, raked_numbers, strides, most, start_weights, jobs, ranges,
                      [&] { return NumberOfKeyAndStart(start_weights); });
}

void sum_categories(const CombinationColumn& column, std::span<const std::uint32_t> numbers, const double* weights,
                    double* sums) {
    const std::size_t lists = numbers.size();
    // Longest lists first, so that the last ones to end run beside each other.
    std::vector<std::uint32_t> order(lists);
    std::iota(order.begin(), order.end(), 0u);
    std::ranges::stable_sort(order, [&](std::uint32_t a, std::uint32_t b) {
        return column.starts[a + 1] - column.starts[a] > column.starts[b + 1] - column.starts[b];
    });

    const std::uint16_t* base = column.combinations_by_category.data();
    std::array<const std::uint16_t*, kLanes> at{};
    std::array<const std::uint16_t*, kLanes> end{};
    std::array<std::uint32_t, kLanes> list{};
    std::array<double, kLanes> acc{};
    int lanes = 0;
    std::size_t taken = 0;
    auto take = [&](int j) {
        const std::uint32_t r = order[taken++];
        list[j] = r;
        at[j] = base + column.starts[r];
        end[j] = base + column.starts[r + 1];
        acc[j] = 0.0;
    };
    while (lanes < kLanes && taken < lists) take(lanes++);
    while (lanes > 0) {
        std::size_t steps = std::numeric_limits<std::size_t>::max();
        for (int j = 0; j < lanes; ++j) steps = std::min(steps, static_cast<std::size_t>(end[j] - at[j]));
        add_steps_for(lanes, at.data(), steps, weights, acc.data(), std::make_integer_sequence<int, kLanes>{});
        // Lanes whose list ended give their sum and take the next list, or close.
        for (int j = 0; j < lanes;) {
            at[j] += steps;
            if (at[j] != end[j]) {
                ++j;
                continue;
            }
            sums[numbers[list[j]]] = acc[j];
            if (taken < lists) {
                take(j);
                ++j;
                continue;
            }
            --lanes;
            at[j] = at[lanes];
            end[j] = end[lanes];
            list[j] = list[lanes];
            acc[j] = acc[lanes];
        }
    }
}

}  // namespace tarvo

// Indexing rows by their combination of categories, and summing categories over it.
#include "engine/combination_index.h"

#include "common/hash_map.h"
#include "engine/category_totals.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <numeric>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarvo {

namespace {

constexpr std::uint32_t kUnseen = std::numeric_limits<std::uint32_t>::max();
// Columns in bytes read together in one walk, at most.
constexpr std::size_t kMostByteColumns = 8;

// Adds each row's number times `stride` to its key.
void add_to_keys(const CategoryCodes& column, std::uint32_t stride, std::vector<std::uint32_t>& keys, bool first) {
    std::visit(
        [&](const auto& numbers) {
            const std::size_t n = numbers.size();
            if (first) {
                for (std::size_t i = 0; i < n; ++i) keys[i] = static_cast<std::uint32_t>(numbers[i]) * stride;
            } else {
                for (std::size_t i = 0; i < n; ++i) keys[i] += static_cast<std::uint32_t>(numbers[i]) * stride;
            }
        },
        column.rows);
}

// Combination numbers by key of category numbers and start weight bits: an open-addressing
// table, at most half full, hashed with the thread's seed (so that no chosen set of start
// weights makes its probes long). A slot found empty is claimed for the pair and gets its
// number from the caller.
class NumberOfKeyAndStart {
public:
    NumberOfKeyAndStart() { resize(1024); }

    // The number of the pair, or kUnseen in a slot now claimed for it.
    std::uint32_t& find(std::uint32_t key, double start) {
        const auto bits = std::bit_cast<std::uint64_t>(start);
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

    // Makes room for the next pair once `count` pairs are numbered.
    void make_room(std::size_t count) {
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

// Calls `f` with the count of columns as a constant, 1 to kMostByteColumns, so that the
// walks over columns in bytes unroll.
template <class F>
void with_width(std::size_t width, F f) {
    [&]<std::size_t... K>(std::index_sequence<K...>) {
        ((width == K + 1 ? f(std::integral_constant<std::size_t, K + 1>{}) : void()), ...);
    }(std::make_index_sequence<kMostByteColumns>{});
}

}  // namespace

std::optional<CombinationIndex> index_combinations(std::span<const CategoryCodes* const> columns,
                                                   std::span<const std::span<const std::uint32_t>> raked_numbers,
                                                   std::size_t most, std::size_t most_radix,
                                                   std::span<const double> start_weights) {
    if (columns.empty()) return std::nullopt;
    const std::size_t n = columns.front()->size();
    const std::size_t width = columns.size();
    most = std::min(most, kMostCombinations);

    std::vector<std::uint32_t> strides(width);
    std::size_t radix = 1;
    for (std::size_t k = 0; k < width; ++k) {
        strides[k] = static_cast<std::uint32_t>(radix);
        radix *= static_cast<std::size_t>(columns[k]->category_count) + 1;
        if ((start_weights.empty() && radix > most_radix) || radix > kUnseen) return std::nullopt;
    }
    // Columns in bytes (the usual case) are read together, row by row, in the walks below.
    std::vector<const std::uint8_t*> bytes;
    for (const CategoryCodes* column : columns) {
        const auto* held = std::get_if<std::span<const std::uint8_t>>(&column->rows);
        if (held == nullptr || bytes.size() == kMostByteColumns) {
            bytes.clear();
            break;
        }
        bytes.push_back(held->data());
    }

    // Per column: each raked category's place among the raked ones (the count past them for
    // the others), and where its list starts, from the column's count of rows by category.
    CombinationIndex index;
    index.columns.resize(width);
    std::vector<std::vector<std::uint32_t>> places(width);
    std::vector<std::vector<std::size_t>> next(width);
    std::vector<std::uint64_t> counts;
    for (std::size_t k = 0; k < width; ++k) {
        CombinationColumn& column = index.columns[k];
        const std::span<const std::uint32_t> raked = raked_numbers[k];
        std::vector<std::uint32_t>& place = places[k];
        place.assign(static_cast<std::size_t>(columns[k]->category_count) + 1, static_cast<std::uint32_t>(raked.size()));
        for (std::size_t r = 0; r < raked.size(); ++r) place[raked[r]] = static_cast<std::uint32_t>(r);
        count_category_rows(*columns[k], counts);
        column.starts.assign(raked.size() + 1, 0);
        for (std::size_t r = 0; r < raked.size(); ++r) column.starts[r + 1] = column.starts[r] + counts[raked[r]];
        column.combinations_by_category.resize(column.starts.back());
        next[k].assign(column.starts.begin(), column.starts.end());
    }

    // Each row's combination, numbered by first appearance, looked up by its key in a table
    // of every key, or with start weights by key and start weight in a hash table; `place_row`
    // puts the row in its categories' lists, in row order.
    index.combination_of_row.resize(n);
    std::vector<std::uint32_t> id_of_key;
    NumberOfKeyAndStart id_of_key_and_start;
    if (start_weights.empty()) id_of_key.assign(radix, kUnseen);
    std::vector<std::uint32_t> key_of_combination;
    auto number_rows_by = [&](auto key_of, auto find, auto added, auto place_row) {
        std::uint16_t* of_row = index.combination_of_row.data();
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t key = key_of(i);
            std::uint32_t& found = find(i, key);
            std::uint32_t id = found;
            if (id == kUnseen) [[unlikely]] {
                if (key_of_combination.size() == most) return false;
                id = found = static_cast<std::uint32_t>(key_of_combination.size());
                key_of_combination.push_back(key);
                added(i);
            }
            of_row[i] = static_cast<std::uint16_t>(id);
            place_row(i, static_cast<std::uint16_t>(id));
        }
        return true;
    };
    auto number_rows = [&](auto key_of, auto place_row) {
        if (start_weights.empty()) {
            return number_rows_by(
                key_of, [&](std::size_t, std::uint32_t key) -> std::uint32_t& { return id_of_key[key]; },
                [](std::size_t) {}, place_row);
        }
        return number_rows_by(
            key_of,
            [&](std::size_t i, std::uint32_t key) -> std::uint32_t& {
                return id_of_key_and_start.find(key, start_weights[i]);
            },
            [&](std::size_t i) {
                index.start_of_combination.push_back(start_weights[i]);
                id_of_key_and_start.make_room(key_of_combination.size());
            },
            place_row);
    };
    bool few = false;
    if (!bytes.empty()) {
        // Columns in bytes: the rows are numbered and put in their lists in one walk.
        with_width(width, [&](auto columns_in_bytes) {
            constexpr std::size_t K = columns_in_bytes;
            std::array<const std::uint8_t*, K> from;
            std::array<std::uint32_t, K> stride;
            std::array<const std::uint32_t*, K> place;
            std::array<std::size_t*, K> at;
            std::array<std::uint16_t*, K> out;
            std::array<std::uint32_t, K> unraked;
            for (std::size_t k = 0; k < K; ++k) {
                from[k] = bytes[k];
                stride[k] = strides[k];
                place[k] = places[k].data();
                at[k] = next[k].data();
                out[k] = index.columns[k].combinations_by_category.data();
                unraked[k] = static_cast<std::uint32_t>(raked_numbers[k].size());
            }
            few = number_rows(
                [&](std::size_t i) {
                    std::uint32_t key = 0;
                    for (std::size_t k = 0; k < K; ++k) key += from[k][i] * stride[k];
                    return key;
                },
                [&](std::size_t i, std::uint16_t x) {
                    for (std::size_t k = 0; k < K; ++k) {
                        const std::uint32_t r = place[k][from[k][i]];
                        if (r != unraked[k]) out[k][at[k][r]++] = x;
                    }
                });
        });
    } else {
        std::vector<std::uint32_t> keys(n);
        for (std::size_t k = 0; k < width; ++k) add_to_keys(*columns[k], strides[k], keys, k == 0);
        few = number_rows([&](std::size_t i) { return keys[i]; }, [](std::size_t, std::uint16_t) {});
        if (few) {
            const std::uint16_t* of_row = index.combination_of_row.data();
            for (std::size_t k = 0; k < width; ++k) {
                std::visit(
                    [&](const auto& numbers) {
                        std::uint16_t* out = index.columns[k].combinations_by_category.data();
                        const std::uint32_t* place = places[k].data();
                        std::size_t* at = next[k].data();
                        const auto unraked = static_cast<std::uint32_t>(raked_numbers[k].size());
                        for (std::size_t i = 0; i < numbers.size(); ++i) {
                            const std::uint32_t r = place[numbers[i]];
                            if (r != unraked) out[at[r]++] = of_row[i];
                        }
                    },
                    columns[k]->rows);
            }
        }
    }
    if (!few) return std::nullopt;
    index.count = key_of_combination.size();

    // Each combination's category number in every column.
    for (std::size_t k = 0; k < width; ++k) {
        const std::uint32_t base = columns[k]->category_count + 1;
        std::vector<std::uint32_t>& number_of = index.columns[k].number_of_combination;
        number_of.resize(index.count);
        for (std::size_t x = 0; x < index.count; ++x) number_of[x] = key_of_combination[x] / strides[k] % base;
    }
    return index;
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

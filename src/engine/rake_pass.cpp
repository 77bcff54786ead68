// The fused scale-and-sum pass of the rake engine, specialised by index width and by
// where the running sums live.
#include "engine/rake_pass.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <variant>

namespace tarvo {

namespace {

// Columns with at most this many categories keep their sums in registers. Beyond it,
// consecutive rows rarely share a category and sums in memory are cheaper than adding
// to every lane for every row (measured: 2 categories 0.6 ms per million rows in
// registers against 1.5 ms in memory; on the comparison's million rows an iteration over
// columns of 12, 6, 2 and 5 categories took 3.2 ms with the columns of 6 and 5 in registers
// against 4.0 ms with them in memory, and 12 categories in registers gained nothing).
constexpr std::size_t register_sum_limit = 8;

using Vec2 = double __attribute__((vector_size(16)));
using Mask2 = std::int64_t __attribute__((vector_size(16)));

// Sums in registers, two categories per vector: every row adds its weight to its own
// category's lane and +0.0 to all others. A running sum that starts at +0.0 is never
// -0.0, and s + (+0.0) == s bit-for-bit for every other s (NaN and infinity included),
// so each lane is exactly the running sum of its category's rows. This avoids the
// store-to-load round trip of a sum in memory when consecutive rows share a category.
// The lane masks of each category number (up to the "no category" number, whose mask adds
// to no lane when it is `register_sum_limit`) are looked up.
template <int Vectors>
struct RegisterSums {
    static constexpr std::size_t numbers = register_sum_limit + 1;

    Vec2 sums[Vectors];
    Mask2 masks[numbers][Vectors];

    RegisterSums() {
        for (int v = 0; v < Vectors; ++v) sums[v] = Vec2{0.0, 0.0};
        for (std::size_t c = 0; c < numbers; ++c)
            for (int v = 0; v < Vectors; ++v) masks[c][v] = Mask2{c == 2u * v ? -1 : 0, c == 2u * v + 1 ? -1 : 0};
    }
    void add(std::uint32_t category, double weight) {
        const Mask2 wv = reinterpret_cast<Mask2>(Vec2{weight, weight});
        for (int v = 0; v < Vectors; ++v) sums[v] += reinterpret_cast<Vec2>(wv & masks[category][v]);
    }
    void store(double* out, std::size_t categories) const {
        for (std::size_t c = 0; c < categories; ++c) out[c] = sums[c / 2][c % 2];
    }
};

// Sums in memory, one slot per category plus the scratch slot for rows of no category.
struct MemorySums {
    double* sums;
    void add(std::uint32_t category, double weight) { sums[category] += weight; }
};

struct NoSums {};

template <class ScaleIndex, class SumIndex, class Sums>
void run_pass(double* weights, std::size_t n, const ScaleIndex* scale_index, const double* factors,
              const SumIndex* sum_index, Sums& sums) {
    for (std::size_t i = 0; i < n; ++i) {
        double w = weights[i];
        if constexpr (!std::is_void_v<ScaleIndex>) {
            w = factors[scale_index[i]] * w;
            weights[i] = w;
        }
        if constexpr (!std::is_void_v<SumIndex>) sums.add(sum_index[i], w);
    }
}

template <int Vectors, class ScaleIndex>
void run_register_pass(double* weights, std::size_t n, const ScaleIndex* scale_index, const double* factors,
                       const std::uint8_t* sum_index, std::uint32_t category_count, double* out) {
    RegisterSums<Vectors> sums;
    run_pass(weights, n, scale_index, factors, sum_index, sums);
    sums.store(out, category_count);
}

template <class ScaleIndex>
void run_with_sums(double* weights, std::size_t n, const ScaleIndex* scale_index, const double* factors, SumStep sum) {
    if (sum.rows == nullptr) {
        NoSums none;
        run_pass<ScaleIndex, void>(weights, n, scale_index, factors, nullptr, none);
        return;
    }
    const std::uint32_t category_count = sum.rows->category_count;
    if (const auto* bytes = std::get_if<std::span<const std::uint8_t>>(&sum.rows->rows);
        bytes != nullptr && category_count <= register_sum_limit) {
        if (category_count <= 2)
            return run_register_pass<1>(weights, n, scale_index, factors, bytes->data(), category_count, sum.sums);
        if (category_count <= 4)
            return run_register_pass<2>(weights, n, scale_index, factors, bytes->data(), category_count, sum.sums);
        if (category_count <= 6)
            return run_register_pass<3>(weights, n, scale_index, factors, bytes->data(), category_count, sum.sums);
        return run_register_pass<4>(weights, n, scale_index, factors, bytes->data(), category_count, sum.sums);
    }
    std::fill_n(sum.sums, static_cast<std::size_t>(category_count) + 1, 0.0);
    MemorySums sums{sum.sums};
    std::visit([&](const auto& numbers) { run_pass(weights, n, scale_index, factors, numbers.data(), sums); },
               sum.rows->rows);
}

}  // namespace

void rake_pass(std::span<double> weights, ScaleStep scale, SumStep sum) {
    double* w = weights.data();
    const std::size_t n = weights.size();
    if (scale.rows == nullptr) {
        if (sum.rows != nullptr) run_with_sums<void>(w, n, nullptr, nullptr, sum);
        return;
    }
    std::visit([&](const auto& numbers) { run_with_sums(w, n, numbers.data(), scale.factors, sum); }, scale.rows->rows);
}

}  // namespace tarvo

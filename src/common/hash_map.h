// Hash maps with keyed hashing: every thread draws its own seed from the OS random source.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarvo {

// The calling thread's hash seed, drawn once per thread from getrandom(2).
std::uint64_t thread_hash_seed() noexcept;

namespace detail {

inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) noexcept {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t read64(const unsigned char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// A seeded multiply-mix hash over bytes: the seed enters every round, so which keys
// collide depends on it.
inline std::uint64_t hash_bytes(const void* data, std::size_t len, std::uint64_t seed) noexcept {
    constexpr std::uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL, k2 = 0x8ebc6af09c88c6e3ULL;
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint64_t h = seed ^ mix(seed ^ k0, len ^ k1);
    std::size_t n = len;
    while (n >= 16) {
        h = mix(read64(p) ^ k1 ^ h, read64(p + 8) ^ k2 ^ seed);
        p += 16;
        n -= 16;
    }
    std::uint64_t a = 0, b = 0;
    if (n >= 8) {
        a = read64(p);
        b = read64(p + n - 8);
    } else if (n >= 4) {
        std::uint32_t x, y;
        std::memcpy(&x, p, 4);
        std::memcpy(&y, p + n - 4, 4);
        a = x;
        b = y;
    } else if (n > 0) {
        a = (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[n >> 1]} << 8) | p[n - 1];
    }
    return mix(k1 ^ len, mix(a ^ k1 ^ h, b ^ k2 ^ seed));
}

}  // namespace detail

// Hash functor for text and integer keys, keyed with the constructing thread's seed.
struct KeyedHash {
    using is_transparent = void;
    using is_avalanching = void;

    std::uint64_t seed = thread_hash_seed();

    std::size_t operator()(std::string_view s) const noexcept { return detail::hash_bytes(s.data(), s.size(), seed); }
    std::size_t operator()(const std::string& s) const noexcept { return (*this)(std::string_view(s)); }
    template <class I>
        requires std::is_integral_v<I>
    std::size_t operator()(I v) const noexcept {
        return detail::mix(static_cast<std::uint64_t>(v) ^ seed, 0x9e3779b97f4a7c15ULL);
    }
};

struct TransparentEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
        return a == b;
    }
};

template <class K, class V, class H = KeyedHash>
using HashMap = boost::unordered_flat_map<K, V, H, TransparentEqual>;

}  // namespace tarvo

// The per-thread hash seed.
#include "common/hash_map.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>

namespace tarvo {

namespace {

std::uint64_t draw_seed() noexcept {
    std::uint64_t seed = 0;
    auto* p = reinterpret_cast<unsigned char*>(&seed);
    std::size_t got = 0;
    while (got < sizeof seed) {
        const ssize_t n = getrandom(p + got, sizeof seed - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // Without a random source the seed still differs between runs.
            return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   0x5851f42d4c957f2dULL;
        }
    }
    return seed;
}

}  // namespace

std::uint64_t thread_hash_seed() noexcept {
    thread_local const std::uint64_t seed = draw_seed();
    return seed;
}

}  // namespace tarvo

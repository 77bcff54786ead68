// Large buffers: their alignment, length, advice and contents, and the vector over them.
#include "common/allocate_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tarvo {
namespace {

// The mapping of this process that starts at `data`: its length and its VmFlags line, read
// from /proc/self/smaps; none where the system gives no such file or no mapping starts there.
struct Mapping {
    std::size_t length = 0;
    std::string flags;
};

std::optional<Mapping> mapping_at(const void* data) {
    std::ifstream smaps("/proc/self/smaps");
    if (!smaps) return std::nullopt;
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    std::string line;
    std::optional<Mapping> found;
    while (std::getline(smaps, line)) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> start >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
            if (found) return found;
            if (start == at) found = Mapping{static_cast<std::size_t>(end - start), {}};
            continue;
        }
        if (found && line.starts_with("VmFlags:")) found->flags = line;
    }
    return found;
}

bool advised_huge(const Mapping& mapping) {
    return mapping.flags.find(" hg") != std::string::npos;
}

TEST(AllocatePages, MapsLargeBuffersAtHugePageBoundariesAdvisedAndZeroed) {
    struct Case {
        std::size_t bytes;
        std::size_t length;  // of the mapping: whole huge pages where the tail is under an eighth
    };
    const std::size_t small_page = 4096;
    for (const Case c :
         {Case{kMappedBufferBytes, kMappedBufferBytes}, Case{2'000'000, kHugePageBytes},
          Case{8'000'000, 4 * kHugePageBytes}, Case{4 * kHugePageBytes + 1, 4 * kHugePageBytes + small_page},
          Case{3 * kHugePageBytes, 3 * kHugePageBytes}}) {
        SCOPED_TRACE(c.bytes);
        auto* data = static_cast<unsigned char*>(allocate_pages(c.bytes));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % kHugePageBytes, 0u);
        std::size_t nonzero = 0;
        for (std::size_t i = 0; i < c.bytes; i += 512) nonzero += data[i] != 0;
        EXPECT_EQ(nonzero, 0u);
        std::memset(data, 0xab, c.bytes);
        EXPECT_EQ(data[c.bytes - 1], 0xab);
        if (const std::optional<Mapping> mapping = mapping_at(data)) {
            // A neighbouring mapping of the same flags may have merged with it.
            EXPECT_GE(mapping->length, c.length);
            EXPECT_TRUE(advised_huge(*mapping)) << mapping->flags;
        }
        release_pages(data, c.bytes);
        // Given back: no mapping starts there any more.
        EXPECT_FALSE(mapping_at(data).has_value());
    }
}

TEST(AllocatePages, TakesSmallBuffersFromTheHeap) {
    for (const std::size_t bytes : {std::size_t{0}, std::size_t{24}, kMappedBufferBytes - 1}) {
        void* data = allocate_pages(bytes);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % 16, 0u);
        if (bytes > 0) std::memset(data, 1, bytes);
        release_pages(data, bytes);
    }
    release_pages(nullptr, kMappedBufferBytes);
}

TEST(PageVector, KeepsItsValuesAsItGrowsFromTheHeapIntoAMapping) {
    PageVector<double> values;
    std::vector<double> expected;
    for (std::size_t i = 0; i < 300'000; ++i) {
        values.push_back(0.5 * static_cast<double>(i));
        expected.push_back(0.5 * static_cast<double>(i));
    }
    EXPECT_TRUE(std::equal(values.begin(), values.end(), expected.begin(), expected.end()));
    // Resized without a value, the new elements of a fresh mapping read as zeros.
    PageVector<double> fresh;
    fresh.resize(kMappedBufferBytes / sizeof(double));
    EXPECT_EQ(std::count(fresh.begin(), fresh.end(), 0.0), static_cast<std::ptrdiff_t>(fresh.size()));
    // Constructed with a value, every element has it.
    const PageVector<double> filled(kMappedBufferBytes, 1.5);
    EXPECT_EQ(std::count(filled.begin(), filled.end(), 1.5), static_cast<std::ptrdiff_t>(filled.size()));
}

}  // namespace
}  // namespace tarvo

// Large buffers mapped at huge-page boundaries with huge-page advice.
#include "common/allocate_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace tarvo {

namespace {

// The system's small page size.
std::size_t small_page_bytes() noexcept {
    static const std::size_t bytes = [] {
        const long size = sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<std::size_t>(size) : std::size_t{4096};
    }();
    return bytes;
}

std::size_t round_up(std::size_t bytes, std::size_t unit) noexcept {
    return (bytes + unit - 1) / unit * unit;
}

// The length of the mapping of a buffer of `bytes` bytes (at least kMappedBufferBytes): whole
// huge pages when their tail adds less than an eighth, whole small pages otherwise.
std::size_t mapped_length(std::size_t bytes) noexcept {
    const std::size_t huge = round_up(bytes, kHugePageBytes);
    return huge - bytes < bytes / 8 ? huge : round_up(bytes, small_page_bytes());
}

}  // namespace

void* allocate_pages(std::size_t bytes) {
    if (bytes < kMappedBufferBytes) return ::operator new(bytes);
    if (bytes > static_cast<std::size_t>(-1) / 2) throw std::bad_alloc();
    const std::size_t length = mapped_length(bytes);
    // Mapped a huge page longer than needed, then trimmed on both sides to the aligned part.
    const std::size_t reserved = length + kHugePageBytes;
    void* raw = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = round_up(start, kHugePageBytes);
    if (aligned > start) munmap(raw, aligned - start);
    const std::uintptr_t end = aligned + length;
    if (start + reserved > end) munmap(reinterpret_cast<void*>(end), start + reserved - end);
    // Refused where the system has no transparent huge pages: the buffer is then backed by
    // small pages, which is all it can be.
    madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    // Each huge page is made here, on one thread: threads that first write one page at the same
    // time would wait on one another while it is cleared. Over small pages this touches one in
    // 512.
    auto* pages = reinterpret_cast<volatile unsigned char*>(aligned);
    for (std::size_t at = 0; at < length; at += kHugePageBytes) pages[at] = 0;
    return reinterpret_cast<void*>(aligned);
}

void release_pages(void* data, std::size_t bytes) noexcept {
    if (data == nullptr) return;
    if (bytes < kMappedBufferBytes) {
        ::operator delete(data);
        return;
    }
    munmap(data, mapped_length(bytes));
}

}  // namespace tarvo

// Memory for a call's large buffers: mapped on their own at huge-page boundaries and advised
// to be backed by huge pages, so that first touching them costs one fault per 2 MiB.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace tarvo {

// The size of a huge page, the alignment of every mapped buffer.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
// Buffers of at least this many bytes are mapped on their own; smaller ones come from
// operator new.
inline constexpr std::size_t kMappedBufferBytes = std::size_t{1} << 20;

// Gives `bytes` bytes of fresh memory, aligned to at least 16 bytes. A buffer of at least
// kMappedBufferBytes is a mapping of its own that starts at a huge-page boundary and is
// advised MADV_HUGEPAGE: where the system's transparent huge pages are `always` or `madvise`,
// each whole 2 MiB of it is backed by one huge page; elsewhere the advice is refused and it
// is backed by small pages as any memory. Its length is rounded up to whole huge pages when
// that adds less than an eighth of `bytes`, so that the tail is a huge page as well, and
// to whole small pages otherwise; a mapped buffer reads as zeros until written, and its huge
// pages are made (first touched) before it is returned, on the calling thread. Nothing is
// kept: `release_pages` gives a mapping back to the system at once. Throws std::bad_alloc
// when the memory cannot be had, as operator new does.
void* allocate_pages(std::size_t bytes);

// Gives back a buffer of `allocate_pages(bytes)`, with the same `bytes`; null is ignored.
void release_pages(void* data, std::size_t bytes) noexcept;

// A standard allocator over allocate_pages. A value constructed without arguments is
// default-initialised: a vector resized with it leaves numbers unwritten (zeros in a mapped
// buffer, anything in a small one), for buffers whose every element is written before it is
// read. Any two allocators are equal.
template <class T>
struct PageAllocator {
    using value_type = T;

    PageAllocator() noexcept = default;
    template <class U>
    PageAllocator(const PageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocate_pages(n * sizeof(T)));
    }
    void deallocate(T* data, std::size_t n) noexcept { release_pages(data, n * sizeof(T)); }

    template <class U>
    void construct(U* at) noexcept(noexcept(::new (static_cast<void*>(at)) U)) {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(static_cast<Args&&>(args)...);
    }

    template <class U>
    bool operator==(const PageAllocator<U>&) const noexcept {
        return true;
    }
};

// A vector whose storage comes from allocate_pages.
template <class T>
using PageVector = std::vector<T, PageAllocator<T>>;

}  // namespace tarvo

#include "phonetic_core/dsp/huge_pages.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace phonetic_core::dsp {
namespace {

constexpr std::uintptr_t HUGE_PAGE_BYTES = std::uintptr_t{2} << 20;
// Alignment of a buffer shorter than one huge page: a cache line, which
// covers every vector width.
constexpr std::size_t SMALL_ALIGNMENT = 64;

std::size_t round_up(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

void advise_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
    const std::uintptr_t last = (begin + bytes) & ~(HUGE_PAGE_BYTES - 1);
    // Refused advice (no huge pages configured) leaves ordinary pages.
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    static_cast<void>(data);
    static_cast<void>(bytes);
#endif
}

void* allocate_large(std::size_t bytes) {
    const std::size_t alignment = bytes >= HUGE_PAGE_BYTES ? HUGE_PAGE_BYTES : SMALL_ALIGNMENT;
    const std::size_t size = round_up(std::max<std::size_t>(bytes, 1), alignment);
    void* p = std::aligned_alloc(alignment, size);
    if (!p) throw std::bad_alloc();
    advise_huge_pages(p, size);
    return p;
}

std::vector<double> large_buffer(std::size_t n) {
    std::vector<double> v;
    v.reserve(n);
    advise_huge_pages(v.data(), n * sizeof(double));
    return v;
}

void retain_freed_memory() {
#if defined(__GLIBC__)
    // Blocks below the mapping threshold come from the heap and go back to
    // it when freed; the trim threshold keeps the heap's top mapped.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
}

}  // namespace phonetic_core::dsp

#pragma once
// Large buffers a parser has just reserved and is about to fill: their pages
// are asked of the kernel in one call, since written one by one they would
// fault one by one, which on virtual machines costs more than parsing the
// text that fills them. Where the call does not exist this does nothing.
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace phonetic_core {

// Reserved buffers from this size on are mapped in one call.
inline constexpr std::size_t MAP_IN_ONE_CALL_BYTES = 256 * 1024;

template <typename T>
void map_reserved(std::vector<T>& items) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    const std::size_t bytes = items.capacity() * sizeof(T);
    if (bytes < MAP_IN_ONE_CALL_BYTES) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(items.data());
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t last = (begin + bytes) / page * page;
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
    (void)items;
#endif
}

}  // namespace phonetic_core

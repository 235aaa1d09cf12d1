#pragma once
// Large buffers backed by huge pages where the system offers them on request.
//
// The first write to a fresh page faults; in a virtual machine each fault
// costs some 15 us, so a buffer of tens of megabytes written once costs tens
// of milliseconds in faults of 4 KB pages alone. Backed by 2 MB pages it
// costs one fault per 2 MB. The advice changes no value; where the system
// has no such advice it does nothing.
#include <cstddef>
#include <vector>

namespace phonetic_core::dsp {

// Advises huge pages for the whole 2 MB blocks within [data, data + bytes).
void advise_huge_pages(void* data, std::size_t bytes);

// Memory for `bytes` that will be written in full, aligned for any SIMD
// load; from one huge page on, whole huge pages, advised as above, so that
// none of it falls in a partial block at either end. Free it with std::free.
// Throws std::bad_alloc.
void* allocate_large(std::size_t bytes);

// An empty vector with room for n values, that room advised as above: fill
// it with push_back (no zeros written first).
std::vector<double> large_buffer(std::size_t n);

// Keeps freed blocks of up to 32 MB in the process's heap, and the heap
// untrimmed, for the rest of the process: a process that allocates and frees
// whole-signal buffers one after another then faults each page once instead
// of once per buffer. For one-shot computation processes; changes no value.
// Does nothing where the C library has no such settings.
void retain_freed_memory();

}  // namespace phonetic_core::dsp

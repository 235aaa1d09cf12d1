#pragma once
// Shared libraries opened on first use instead of linked: the helper and the
// forwarder macro of phonetic_core/lazy_library.h, under the worker's names.
//
//   // sndfile_loader.cpp
//   void* sndfile_function(const char* name) { return lazy_function("libsndfile.so.1", name); }
//   ZAV_LAZY_FORWARD(sndfile_function, int, sf_close, (SNDFILE* sndfile), (sndfile))
#include "phonetic_core/lazy_library.h"

namespace zav_worker {

using phonetic_core::LibraryUnavailable;

// phonetic_core::lazy_function: the function `name` of the shared library
// `soname`, opening the library the first time; LibraryUnavailable when it
// cannot be found.
void* lazy_function(const char* soname, const char* name);

}  // namespace zav_worker

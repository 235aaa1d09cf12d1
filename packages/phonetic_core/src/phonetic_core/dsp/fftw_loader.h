#pragma once
// FFTW, opened on first use (fftw_loader.cpp).

namespace phonetic_core::dsp {

// FFTW's version text (its variable fftw_version), opening the library if it
// is not open yet; phonetic_core::LibraryUnavailable when it cannot be found.
const char* fftw_library_version();

}  // namespace phonetic_core::dsp

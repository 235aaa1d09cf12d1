// FFTW, opened on first use (phonetic_core/lazy_library.h).
//
// Only processes that transform signals need FFTW, yet a linked libfftw3
// would be mapped and relocated at every start of every process of the
// program (about 1 ms of processor time). This file defines the FFTW
// functions the FFT module calls (fft.cpp) as forwarders to the library's
// own, written by hand: fftw3.h declares its functions through macros, which
// tools/lazy_forwarders does not read. When the library cannot be found, the
// call fails with LibraryUnavailable naming it. The portable FFT
// (ZAV_FFT_PORTABLE, the browser build) needs none of it.
#if !defined(ZAV_FFT_PORTABLE) && !defined(__EMSCRIPTEN__)
#include "phonetic_core/dsp/fftw_loader.h"

#include <fftw3.h>

#include "phonetic_core/lazy_library.h"

namespace phonetic_core::dsp {

constexpr const char* FFTW_SONAME = "libfftw3.so.3";

void* fftw_function(const char* name) { return lazy_function(FFTW_SONAME, name); }

const char* fftw_library_version() { return static_cast<const char*>(fftw_function("fftw_version")); }

}  // namespace phonetic_core::dsp

#define ZAV_FFTW(result, name, parameters, arguments) \
    ZAV_LAZY_FORWARD(phonetic_core::dsp::fftw_function, result, name, parameters, arguments)

ZAV_FFTW(void *, fftw_malloc, (size_t n), (n))
ZAV_FFTW(void, fftw_free, (void *p), (p))
ZAV_FFTW(double *, fftw_alloc_real, (size_t n), (n))
ZAV_FFTW(fftw_complex *, fftw_alloc_complex, (size_t n), (n))
ZAV_FFTW(fftw_plan, fftw_plan_dft_1d, (int n, fftw_complex *in, fftw_complex *out, int sign, unsigned flags), (n, in, out, sign, flags))
ZAV_FFTW(fftw_plan, fftw_plan_dft_r2c_1d, (int n, double *in, fftw_complex *out, unsigned flags), (n, in, out, flags))
ZAV_FFTW(fftw_plan, fftw_plan_dft_c2r_1d, (int n, fftw_complex *in, double *out, unsigned flags), (n, in, out, flags))
ZAV_FFTW(void, fftw_execute_dft, (const fftw_plan p, fftw_complex *in, fftw_complex *out), (p, in, out))
ZAV_FFTW(void, fftw_execute_dft_r2c, (const fftw_plan p, double *in, fftw_complex *out), (p, in, out))
ZAV_FFTW(void, fftw_execute_dft_c2r, (const fftw_plan p, fftw_complex *in, double *out), (p, in, out))
ZAV_FFTW(void, fftw_destroy_plan, (fftw_plan p), (p))

#undef ZAV_FFTW
#endif

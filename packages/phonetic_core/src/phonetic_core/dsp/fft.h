#pragma once
// Discrete Fourier transforms of any length. Forward transforms are
// unscaled; inverse transforms divide by N (numpy's convention). Plans are
// made once per length and kind, under a lock, and shared by all threads.
//
// This is the only place that talks to the FFT backend, so another backend
// (for a WebAssembly build) replaces this file alone.
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace phonetic_core::dsp {

using cplx = std::complex<double>;

// Real input zero-padded or cut to n points -> bins 0..floor(n/2).
std::vector<cplx> rfft(std::span<const double> x, std::size_t n);
inline std::vector<cplx> rfft(std::span<const double> x) { return rfft(x, x.size()); }

// Inverse of rfft: bins (cut or zero-padded to floor(n/2)+1) -> n real
// samples, scaled by 1/n. The imaginary parts of the DC bin and, for even n,
// of the Nyquist bin are ignored.
std::vector<double> irfft(std::span<const cplx> bins, std::size_t n);

// Complex input zero-padded or cut to n points.
std::vector<cplx> fft(std::span<const cplx> x, std::size_t n);
inline std::vector<cplx> fft(std::span<const cplx> x) { return fft(x, x.size()); }
std::vector<cplx> ifft(std::span<const cplx> x, std::size_t n);
inline std::vector<cplx> ifft(std::span<const cplx> x) { return ifft(x, x.size()); }

// Lengths that ComplexFft transforms about as fast per point as powers of
// two: 2^k and 5 * 2^k. (3 * 2^k costs as much as the next power of two.)
bool is_fast_fft_length(std::size_t n);
// The smallest fast length (is_fast_fft_length) that is at least n.
std::size_t next_fast_fft_length(std::size_t n);
// The time one ComplexFft of n points takes, in nanoseconds, as measured
// for the fast lengths (FFTW 3.3, FFTW_ESTIMATE plans, one x86-64 core);
// other lengths are priced as a fast length would be. A fixed table rather
// than a timing at run time, so that a choice among lengths made from it is
// the same in every run: only its ratios matter.
double complex_fft_cost(std::size_t n);

// A reusable real transform of one length, for loops over many frames: its
// working buffers are its own, so one object serves one thread at a time.
class RealFft {
public:
    explicit RealFft(std::size_t n);
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    std::size_t size() const { return n_; }
    std::size_t bins() const { return n_ / 2 + 1; }
    // x (zero-padded or cut to n) -> out[0..bins()).
    void forward(std::span<const double> x, std::span<cplx> out);
    // bins -> out[0..n), scaled by 1/n.
    void inverse(std::span<const cplx> bins, std::span<double> out);

    // The same transforms on the object's own buffers, without copies, for
    // signals too long to copy lightly: fill signal(), call forward(), work
    // on spectrum(), call inverse() and read signal() again. forward()
    // leaves signal() as it was; inverse() overwrites spectrum().
    std::span<double> signal() { return {real_, n_}; }
    std::span<cplx> spectrum() { return {reinterpret_cast<cplx*>(spectrum_), bins()}; }
    void forward();
    void inverse();  // scaled by 1/n, like the copying form
    // The inverse without its 1/n, for callers that read a few of the
    // values: each value times 1.0 / n is what inverse() gives.
    void inverse_unscaled();

private:
    std::size_t n_;
    double* real_ = nullptr;
    void* spectrum_ = nullptr;
    const void* forward_plan_ = nullptr;
    const void* inverse_plan_ = nullptr;
};

// Real transforms in place in one buffer, for signals too long to keep
// twice: forward(n) turns the n samples at the start of the buffer into
// their n / 2 + 1 bins over the same memory, and inverse(n) turns n / 2 + 1
// bins there back into n samples, scaled by 1/n like RealFft::inverse (the
// imaginary parts of the DC bin and of an even length's Nyquist bin are
// ignored). The length may change between the calls (any n up to the
// capacity), so a spectrum can be cut or extended where it lies and brought
// back at another length.
//
// An even length goes through a complex transform of n / 2 points, which
// takes the even samples as real parts and the odd ones as imaginary parts:
// the complex plans cost a small part of what a long real transform's cost
// to make (for 2^21 points, milliseconds instead of a tenth of a second and
// 16 MB of twiddle factors per direction). The results equal RealFft's up
// to rounding. Like RealFft, one object serves one thread at a time.
class InPlaceRealFft {
public:
    explicit InPlaceRealFft(std::size_t capacity);
    ~InPlaceRealFft();
    InPlaceRealFft(const InPlaceRealFft&) = delete;
    InPlaceRealFft& operator=(const InPlaceRealFft&) = delete;

    std::size_t capacity() const { return capacity_; }
    // The buffer as n samples, and as the n / 2 + 1 bins of length n.
    std::span<double> samples(std::size_t n);
    std::span<cplx> bins(std::size_t n);
    void forward(std::size_t n);
    void inverse(std::size_t n);

private:
    // exp(-2 pi i k / n) for 0 <= k <= n / 4, each the product of a coarse
    // entry (k = j 2^fine_bits) and a fine one (k < 2^fine_bits): two tables
    // of about sqrt(n / 4) entries, each entry accurate. Kept for the last
    // even length transformed.
    void prepare_roots(std::size_t n);
    std::size_t capacity_;
    double* buffer_ = nullptr;
    std::size_t roots_length_ = 0;
    unsigned fine_bits_ = 0;
    std::vector<double> coarse_, fine_;
};

// A reusable complex transform of one length, for loops over many frames;
// like RealFft, one object serves one thread at a time. In and out may be
// the same span.
class ComplexFft {
public:
    explicit ComplexFft(std::size_t n);
    ~ComplexFft();
    ComplexFft(const ComplexFft&) = delete;
    ComplexFft& operator=(const ComplexFft&) = delete;

    std::size_t size() const { return n_; }
    // in (zero-padded or cut to n) -> out[0..n), unscaled.
    void forward(std::span<const cplx> in, std::span<cplx> out);
    // in (zero-padded or cut to n) -> out[0..n), scaled by 1/n.
    void inverse(std::span<const cplx> in, std::span<cplx> out);

    // The transform's own arrays, for loops that fill the input where it
    // lies and read the result there, without the copies of forward and
    // inverse: execute_forward and execute_backward transform input() into
    // output(), both unscaled, and leave input() as it was.
    std::span<cplx> input() { return {static_cast<cplx*>(in_), n_}; }
    std::span<const cplx> output() const { return {static_cast<const cplx*>(out_), n_}; }
    void execute_forward();
    void execute_backward();

private:
    void run(const void* plan, std::span<const cplx> in, std::span<cplx> out);
    std::size_t n_;
    void* in_ = nullptr;
    void* out_ = nullptr;
    const void* forward_plan_ = nullptr;
    const void* inverse_plan_ = nullptr;
};

}  // namespace phonetic_core::dsp

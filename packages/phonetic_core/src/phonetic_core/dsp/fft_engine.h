#pragma once
// A complex discrete Fourier transform of one length, written without any
// outside library: the portable backend of dsp/fft.cpp where FFTW is absent
// (the WebAssembly build).
//
// Lengths whose prime factors are all small go through a mixed-radix
// Cooley-Tukey recursion (radix 4 and 2 butterflies written out, any other
// factor by a plain DFT butterfly). A length with a prime factor above
// BLUESTEIN_PRIME goes through Bluestein's chirp-z: the transform becomes a
// circular convolution with exp(-i pi k^2 / n), done by a power-of-two
// transform of at least 2n - 1 points. Twiddle factors are computed one by
// one from their exact angle (no recurrence), so the error stays near the
// rounding of the sums.
//
//   FftEngine engine(1000);
//   engine.transform(x.data(), X.data(), /*backward=*/false);  // unscaled
#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

namespace phonetic_core::dsp {

class FftEngine {
public:
    // Above this prime factor a length takes Bluestein's road.
    static constexpr std::size_t BLUESTEIN_PRIME = 61;

    explicit FftEngine(std::size_t n);
    ~FftEngine();
    FftEngine(const FftEngine&) = delete;
    FftEngine& operator=(const FftEngine&) = delete;

    std::size_t size() const { return n_; }
    bool uses_bluestein() const { return chirp_.size() > 0; }

    // out[k] = sum_j in[j] exp(-+2 pi i j k / n), minus sign forward, plus
    // backward, unscaled. `in` and `out` may be the same array. Safe to call
    // from several threads at once: the working memory is per thread.
    void transform(const std::complex<double>* in, std::complex<double>* out, bool backward) const;

private:
    using cplx = std::complex<double>;
    void recurse(cplx* out, const cplx* in, std::size_t stride, std::size_t level, std::size_t twiddle_step) const;
    void butterfly(cplx* out, std::size_t m, std::size_t p, std::size_t twiddle_step) const;

    std::size_t n_;
    std::vector<std::size_t> factors_;  // radices, outermost first
    std::vector<cplx> twiddles_;        // exp(-2 pi i k / n), k < n
    // Bluestein: the chirp exp(-i pi k^2 / n) for k < n, and the transform
    // of its conjugate laid out for the circular convolution.
    std::vector<cplx> chirp_;
    std::vector<cplx> kernel_;
    std::unique_ptr<FftEngine> inner_;
};

}  // namespace phonetic_core::dsp

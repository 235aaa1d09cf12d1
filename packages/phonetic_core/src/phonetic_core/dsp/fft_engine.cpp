#include "phonetic_core/dsp/fft_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>

namespace phonetic_core::dsp {
namespace {

using cplx = std::complex<double>;

// exp(-2 pi i num / den) from the exact fraction, folded into the first
// octant so that sin and cos see an angle of at most pi / 4.
cplx root(std::uint64_t num, std::uint64_t den) {
    num %= den;
    // Eighths of the circle: angle = 2 pi num / den.
    const std::uint64_t eighth = (8 * num) / den;
    // The remainder angle measured from the nearest multiple of pi / 4,
    // worked out in exact integers before the one rounding.
    const double frac = static_cast<double>(static_cast<std::int64_t>(8 * num - eighth * den)) / static_cast<double>(den);
    // 0 <= frac < 1 eighth; use the nearer end of the octant.
    double c, s;
    const double a = frac * std::numbers::pi / 4.0;
    const double b = (1.0 - frac) * std::numbers::pi / 4.0;
    // (cos, sin) of angle t = eighth * pi/4 + frac * pi/4.
    switch (eighth) {
        case 0: c = std::cos(a), s = std::sin(a); break;
        case 1: c = std::sin(b), s = std::cos(b); break;
        case 2: c = -std::sin(a), s = std::cos(a); break;
        case 3: c = -std::cos(b), s = std::sin(b); break;
        case 4: c = -std::cos(a), s = -std::sin(a); break;
        case 5: c = -std::sin(b), s = -std::cos(b); break;
        case 6: c = std::sin(a), s = -std::cos(a); break;
        default: c = std::cos(b), s = -std::sin(b); break;
    }
    return {c, -s};
}

std::vector<std::size_t> factorize(std::size_t n) {
    std::vector<std::size_t> f;
    while (n % 4 == 0) f.push_back(4), n /= 4;
    while (n % 2 == 0) f.push_back(2), n /= 2;
    for (std::size_t p = 3; p * p <= n; p += 2) {
        while (n % p == 0) f.push_back(p), n /= p;
    }
    // A length of 1 is one trivial radix.
    if (n > 1 || f.empty()) f.push_back(n);
    return f;
}

// The plain product: std::complex's operator* also recovers infinities
// and NaNs (C99 Annex G), which costs more than the transform's arithmetic.
inline cplx mul(const cplx& a, const cplx& b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

std::vector<cplx>& alias_buffer() {
    thread_local std::vector<cplx> buffer;
    return buffer;
}

std::vector<cplx>& chirp_buffer() {
    thread_local std::vector<cplx> buffer;
    return buffer;
}

}  // namespace

FftEngine::FftEngine(std::size_t n) : n_(n) {
    if (n == 0) throw std::invalid_argument("FFT length must be positive");
    factors_ = factorize(n);
    if (factors_.back() <= BLUESTEIN_PRIME) {
        twiddles_.resize(n);
        for (std::size_t k = 0; k < n; ++k) twiddles_[k] = root(k, n);
        return;
    }
    std::size_t m = 1;
    while (m < 2 * n - 1) m *= 2;
    inner_ = std::make_unique<FftEngine>(m);
    chirp_.resize(n);
    const std::uint64_t period = 2 * static_cast<std::uint64_t>(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t kk = static_cast<std::uint64_t>(k) * k % period;
        chirp_[k] = root(kk, period);
    }
    kernel_.assign(m, cplx(0.0, 0.0));
    kernel_[0] = std::conj(chirp_[0]);
    for (std::size_t k = 1; k < n; ++k) kernel_[k] = kernel_[m - k] = std::conj(chirp_[k]);
    inner_->transform(kernel_.data(), kernel_.data(), false);
}

FftEngine::~FftEngine() = default;

void FftEngine::transform(const cplx* in, cplx* out, bool backward) const {
    if (uses_bluestein()) {
        // The backward transform is the conjugate of the forward one of the
        // conjugate input.
        std::vector<cplx>& work = chirp_buffer();
        const std::size_t m = inner_->size();
        work.assign(m, cplx(0.0, 0.0));
        for (std::size_t k = 0; k < n_; ++k) work[k] = mul(backward ? std::conj(in[k]) : in[k], chirp_[k]);
        inner_->transform(work.data(), work.data(), false);
        for (std::size_t k = 0; k < m; ++k) work[k] = std::conj(mul(work[k], kernel_[k]));
        inner_->transform(work.data(), work.data(), false);
        const double scale = 1.0 / static_cast<double>(m);
        for (std::size_t k = 0; k < n_; ++k) {
            const cplx v = mul(std::conj(work[k]) * scale, chirp_[k]);
            out[k] = backward ? std::conj(v) : v;
        }
        return;
    }
    const cplx* src = in;
    if (in == out) {
        std::vector<cplx>& copy = alias_buffer();
        copy.assign(in, in + n_);
        src = copy.data();
    }
    if (backward) {
        // Conjugate twiddles through the same recursion: conj(F(conj x)).
        // Written as a pass over the output to keep one butterfly.
        std::vector<cplx>& copy = alias_buffer();
        if (src != copy.data()) copy.assign(in, in + n_);
        for (std::size_t k = 0; k < n_; ++k) copy[k] = std::conj(copy[k]);
        recurse(out, copy.data(), 1, 0, 1);
        for (std::size_t k = 0; k < n_; ++k) out[k] = std::conj(out[k]);
        return;
    }
    recurse(out, src, 1, 0, 1);
}

// The sub-transform of in[0], in[stride], ... of length n / (product of the
// factors before `level`), into out[0..length).
void FftEngine::recurse(cplx* out, const cplx* in, std::size_t stride, std::size_t level,
                        std::size_t twiddle_step) const {
    const std::size_t p = factors_[level];
    const std::size_t length = n_ / twiddle_step;
    const std::size_t m = length / p;
    if (m == 1) {
        for (std::size_t j = 0; j < p; ++j) out[j] = in[j * stride];
    } else {
        for (std::size_t j = 0; j < p; ++j) recurse(out + j * m, in + j * stride, stride * p, level + 1, twiddle_step * p);
    }
    butterfly(out, m, p, twiddle_step);
}

// out holds p transforms of m points back to back; combine them into one of
// p m points: X[u + k m] = sum_j W^(j (u + k m)) Y_j[u].
void FftEngine::butterfly(cplx* out, std::size_t m, std::size_t p, std::size_t twiddle_step) const {
    const cplx* w = twiddles_.data();
    if (p == 2) {
        for (std::size_t u = 0; u < m; ++u) {
            const cplx t0 = out[u];
            const cplx t1 = mul(out[u + m], w[u * twiddle_step]);
            out[u] = t0 + t1;
            out[u + m] = t0 - t1;
        }
        return;
    }
    if (p == 4) {
        for (std::size_t u = 0; u < m; ++u) {
            const cplx t0 = out[u];
            const cplx t1 = mul(out[u + m], w[u * twiddle_step]);
            const cplx t2 = mul(out[u + 2 * m], w[2 * u * twiddle_step]);
            const cplx t3 = mul(out[u + 3 * m], w[3 * u * twiddle_step]);
            const cplx s02 = t0 + t2, d02 = t0 - t2;
            const cplx s13 = t1 + t3, d13 = t1 - t3;
            // -i times d13.
            const cplx rot(d13.imag(), -d13.real());
            out[u] = s02 + s13;
            out[u + m] = d02 + rot;
            out[u + 2 * m] = s02 - s13;
            out[u + 3 * m] = d02 - rot;
        }
        return;
    }
    // Any other radix (at most BLUESTEIN_PRIME): a plain DFT of p points.
    cplx t[BLUESTEIN_PRIME + 1];
    const std::size_t root_step = m * twiddle_step;  // W_p = w[n / p]
    for (std::size_t u = 0; u < m; ++u) {
        for (std::size_t j = 0; j < p; ++j) t[j] = mul(out[u + j * m], w[(j * u * twiddle_step) % n_]);
        for (std::size_t k = 0; k < p; ++k) {
            cplx sum = t[0];
            std::size_t e = 0;
            for (std::size_t j = 1; j < p; ++j) {
                e += k;
                if (e >= p) e -= p;
                sum += mul(t[j], w[e * root_step]);
            }
            out[u + k * m] = sum;
        }
    }
}

}  // namespace phonetic_core::dsp

#include "phonetic_core/dsp/convolve.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "phonetic_core/dsp/fft.h"
#include "phonetic_core/dsp/simd_pair.h"

namespace phonetic_core::dsp {
namespace {

void check_inputs(std::span<const double> a, std::span<const double> v) {
    if (a.empty()) throw std::invalid_argument("a cannot be empty");
    if (v.empty()) throw std::invalid_argument("v cannot be empty");
}

// The part of a full convolution of lengths la and lv that `mode` keeps, for
// numpy ('same' as long as the longer input) or scipy ('same' as long as a).
struct Slice {
    std::size_t start;
    std::size_t count;
};

Slice mode_slice(std::size_t la, std::size_t lv, ConvolveMode mode, bool same_follows_first) {
    const std::size_t full = la + lv - 1;
    const std::size_t shorter = std::min(la, lv);
    switch (mode) {
        case ConvolveMode::full: return {0, full};
        case ConvolveMode::same: {
            const std::size_t len = same_follows_first ? la : std::max(la, lv);
            return {(full - len) / 2, len};
        }
        case ConvolveMode::valid: return {shorter - 1, std::max(la, lv) - shorter + 1};
    }
    throw std::invalid_argument("unknown convolution mode");
}

// Smallest n >= target whose only prime factors are 2, 3 and 5.
std::size_t fast_length(std::size_t target) {
    for (std::size_t n = target;; ++n) {
        std::size_t r = n;
        for (std::size_t p : {2u, 3u, 5u}) {
            while (r % p == 0) r /= p;
        }
        if (r == 1) return n;
    }
}

// Lags are taken in blocks of 2 * kPairs, each block's sums held in kPairs
// pairs of lanes while j runs. The largest block's six chains of additions
// keep every arithmetic unit busy on processors with separate adders and
// multipliers, where four chains leave them waiting on each other; more
// sums than that no longer fit SSE2's sixteen registers.
template <std::size_t kPairs>
void dot_block(const double* a, std::size_t n, const double* b, double* c) {
    Pair acc[kPairs] = {};
    for (std::size_t j = 0; j < n; ++j, ++b) {
        const Pair aj{a[j], a[j]};
#pragma GCC unroll 6
        for (std::size_t p = 0; p < kPairs; ++p) acc[p] += aj * load_pair(b + 2 * p);
    }
    std::memcpy(c, acc, sizeof acc);
}

}  // namespace

void sliding_dot_products(std::span<const double> a, std::span<const double> b, std::span<double> c) {
    const std::size_t n = a.size();
    const std::size_t lags = c.size();
    if (lags == 0) return;
    if (b.size() + 1 < n + lags) throw std::invalid_argument("sliding_dot_products: b is too short");
    std::size_t l = 0;
    for (; l + 12 <= lags; l += 12) dot_block<6>(a.data(), n, b.data() + l, c.data() + l);
    if (l + 8 <= lags) {
        dot_block<4>(a.data(), n, b.data() + l, c.data() + l);
        l += 8;
    }
    if (l + 4 <= lags) {
        dot_block<2>(a.data(), n, b.data() + l, c.data() + l);
        l += 4;
    }
    if (l + 2 <= lags) {
        dot_block<1>(a.data(), n, b.data() + l, c.data() + l);
        l += 2;
    }
    for (; l < lags; ++l) {
        double acc = 0.0;
        for (std::size_t j = 0; j < n; ++j) acc += a[j] * b[l + j];
        c[l] = acc;
    }
}

std::vector<double> convolve(std::span<const double> a, std::span<const double> v, ConvolveMode mode) {
    check_inputs(a, v);
    // numpy slides the shorter input along the longer one.
    if (v.size() > a.size()) std::swap(a, v);
    const Slice s = mode_slice(a.size(), v.size(), mode, false);
    std::vector<double> out(s.count);
    for (std::size_t k = 0; k < s.count; ++k) {
        const std::size_t m = s.start + k;  // index into the full convolution
        const std::size_t j_lo = m + 1 > a.size() ? m + 1 - a.size() : 0;
        const std::size_t j_hi = std::min(m, v.size() - 1);
        double acc = 0.0;
        for (std::size_t j = j_hi + 1; j-- > j_lo;) acc += a[m - j] * v[j];
        out[k] = acc;
    }
    return out;
}

std::vector<double> fftconvolve(std::span<const double> a, std::span<const double> v, ConvolveMode mode) {
    check_inputs(a, v);
    if (mode == ConvolveMode::valid && v.size() > a.size()) std::swap(a, v);
    const std::size_t full = a.size() + v.size() - 1;
    const std::size_t n = fast_length(full);
    auto fa = rfft(a, n);
    const auto fv = rfft(v, n);
    for (std::size_t i = 0; i < fa.size(); ++i) fa[i] *= fv[i];
    const auto y = irfft(fa, n);
    const Slice s = mode_slice(a.size(), v.size(), mode, true);
    return {y.begin() + static_cast<std::ptrdiff_t>(s.start), y.begin() + static_cast<std::ptrdiff_t>(s.start + s.count)};
}

std::vector<double> moving_mean_centred(std::span<const double> x, std::size_t half_width) {
    const std::size_t span = 2 * half_width + 1;
    if (x.size() < span) {
        throw std::invalid_argument("moving mean over " + std::to_string(span) + " samples needs at least that many, got " +
                                    std::to_string(x.size()));
    }
    const double width = static_cast<double>(span);
    std::vector<double> out(x.size());
    // Where the window lies inside the signal, these are the valid means.
    const std::vector<double> inside = moving_mean_valid(x, span);
    const std::size_t inner = inside.size();
    std::copy(inside.begin(), inside.end(), out.begin() + static_cast<std::ptrdiff_t>(half_width));
    // The windows cut by either end.
    auto cut_window = [&](std::size_t i) {
        const std::size_t lo = i >= half_width ? i - half_width : 0;
        const std::size_t hi = std::min(x.size() - 1, i + half_width);
        double sum = 0.0;
        for (std::size_t j = lo; j <= hi; ++j) sum += x[j];
        out[i] = sum / width;
    };
    for (std::size_t i = 0; i < half_width; ++i) cut_window(i);
    for (std::size_t i = half_width + inner; i < x.size(); ++i) cut_window(i);
    return out;
}

std::vector<double> moving_mean_valid(std::span<const double> x, std::size_t k) {
    if (k == 0) throw std::invalid_argument("moving mean needs a window of at least 1 sample");
    if (x.size() < k) return {};
    std::vector<double> out(x.size() - k + 1);
    // The sums are dot products with ones (a product with 1 is exact).
    const std::vector<double> ones(k, 1.0);
    sliding_dot_products(ones, x, out);
    const double width = static_cast<double>(k);
    for (double& v : out) v /= width;
    return out;
}

std::vector<double> medfilt(std::span<const double> x, std::size_t kernel_size) {
    if (kernel_size % 2 != 1) throw std::invalid_argument("Each element of kernel_size should be odd.");
    const std::size_t half = kernel_size / 2;
    std::vector<double> out(x.size());
    std::vector<double> window(kernel_size);
    for (std::size_t i = 0; i < x.size(); ++i) {
        for (std::size_t k = 0; k < kernel_size; ++k) {
            // Sample i - half + k, or 0 beyond either end.
            const std::size_t pos = i + k;
            window[k] = pos >= half && pos - half < x.size() ? x[pos - half] : 0.0;
        }
        // NaN ranks above every number (numpy's sort order), which also
        // keeps the ordering a strict weak one for nth_element.
        std::nth_element(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(half), window.end(),
                         [](double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); });
        out[i] = window[half];
    }
    return out;
}

}  // namespace phonetic_core::dsp

#include "phonetic_core/dsp/resample.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "phonetic_core/dsp/fft.h"
#include "phonetic_core/dsp/filter.h"
#include "phonetic_core/dsp/huge_pages.h"
#include "phonetic_core/dsp/simd_pair.h"

namespace phonetic_core::dsp {
namespace {

// Length of the full upfirdn output: ceil(((n - 1) * up + len_h) / down).
std::size_t upfirdn_length(std::size_t len_h, std::size_t n, std::size_t up, std::size_t down) {
    return ((n - 1) * up + len_h - 1) / down + 1;
}

// Samples first .. first + count - 1 of upfirdn(h, x, up, down). Each output
// sums x[n] * h[m - n * up] over n in increasing order (m = index * down),
// the order scipy accumulates in; samples past the full output are 0.
std::vector<double> upfirdn_range(std::span<const double> h, std::span<const double> x, std::size_t up,
                                  std::size_t down, std::size_t first, std::size_t count) {
    // Filter phase p holds h[p], h[p + up], h[p + 2 up], ..., stored
    // backwards (zeros first where the phase is short), so that the taps of
    // an output run forwards with n.
    const std::size_t per_phase = (h.size() + up - 1) / up;
    std::vector<double> phases(up * per_phase, 0.0);
    for (std::size_t j = 0; j < h.size(); ++j) phases[(j % up) * per_phase + (per_phase - 1 - j / up)] = h[j];

    std::vector<double> y = large_buffer(count);
    y.resize(count, 0.0);
    if (x.empty() || h.empty()) return y;
    // Output k reads x[q - per_phase + 1 .. q] (the part inside the signal)
    // against its phase, with m = (first + k) * down and q = m / up.
    auto plain = [&](std::size_t k) {
        const std::size_t m = (first + k) * down;
        const std::size_t q = m / up;
        const double* taps = phases.data() + (m % up) * per_phase;
        const std::size_t n_hi = std::min(q, x.size() - 1);
        const std::size_t n_lo = q + 1 > per_phase ? q + 1 - per_phase : 0;
        double acc = 0.0;
        for (std::size_t n = n_lo; n <= n_hi; ++n) acc += x[n] * taps[per_phase - 1 - (q - n)];
        y[k] = acc;
    };
    // Outputs whose whole window lies inside the signal (a run k_lo ..
    // k_hi - 1, as q grows with k) go in groups of eight that share a
    // phase: outputs k0, k0 + up, k0 + 2 up, ... use the same taps, and
    // their windows start `down` samples apart. Eight independent sums
    // advance together, each in its own order.
    constexpr std::size_t kGroup = 8;
    auto inside = [&](std::size_t k) {
        const std::size_t q = (first + k) * down / up;
        return q + 1 >= per_phase && q < x.size();
    };
    std::size_t k_lo = 0;
    while (k_lo < count && !inside(k_lo)) plain(k_lo++);
    std::size_t k_hi = count;
    while (k_hi > k_lo && !inside(k_hi - 1)) plain(--k_hi);
    for (std::size_t k0 = k_lo; k0 < std::min(k_lo + up, k_hi); ++k0) {
        const std::size_t m0 = (first + k0) * down;
        const double* taps = phases.data() + (m0 % up) * per_phase;
        const double* x0 = x.data() + (m0 / up + 1 - per_phase);
        const std::size_t outputs = (k_hi - k0 + up - 1) / up;
        std::size_t j = 0;
        for (; j + kGroup <= outputs; j += kGroup) {
            const double* xs[kGroup];
            for (std::size_t g = 0; g < kGroup; ++g) xs[g] = x0 + (j + g) * down;
            // Two sums to a register: the products of a tap with two
            // windows' samples in one multiplication.
            Pair acc[kGroup / 2] = {};
            for (std::size_t t = 0; t < per_phase; ++t) {
                const Pair h{taps[t], taps[t]};
#pragma GCC unroll 4
                for (std::size_t g = 0; g < kGroup / 2; ++g) acc[g] += Pair{xs[2 * g][t], xs[2 * g + 1][t]} * h;
            }
            for (std::size_t g = 0; g < kGroup / 2; ++g) {
                y[k0 + (j + 2 * g) * up] = acc[g][0];
                y[k0 + (j + 2 * g + 1) * up] = acc[g][1];
            }
        }
        for (; j < outputs; ++j) plain(k0 + j * up);
    }
    return y;
}

void check_rates(std::size_t up, std::size_t down) {
    if (up < 1 || down < 1) throw std::invalid_argument("up and down must be >= 1");
}

}  // namespace

std::vector<double> upfirdn(std::span<const double> h, std::span<const double> x, std::size_t up, std::size_t down) {
    check_rates(up, down);
    if (h.empty()) throw std::invalid_argument("h must be 1-D with non-zero length");
    return upfirdn_range(h, x, up, down, 0, x.empty() ? 0 : upfirdn_length(h.size(), x.size(), up, down));
}

std::size_t resample_poly_length(std::size_t n, std::size_t up, std::size_t down) {
    check_rates(up, down);
    const std::size_t g = std::gcd(up, down);
    up /= g;
    down /= g;
    const std::size_t total = n * up;
    return total / down + (total % down != 0 ? 1 : 0);
}

std::vector<double> resample_poly(std::span<const double> x, std::size_t up, std::size_t down,
                                  const WindowSpec& window) {
    check_rates(up, down);
    const std::size_t g = std::gcd(up, down);
    up /= g;
    down /= g;
    if (up == 1 && down == 1) return {x.begin(), x.end()};
    const std::size_t n_out = resample_poly_length(x.size(), up, down);
    if (x.empty()) return {};

    const std::size_t max_rate = std::max(up, down);
    const std::size_t half_len = kResamplePolyHalfLenFactor * max_rate;
    std::vector<double> h = firwin(2 * half_len + 1, 1.0 / static_cast<double>(max_rate), window);
    for (double& v : h) v *= static_cast<double>(up);
    // Zeros in front of the filter put its centre on an output sample; the
    // first n_pre_remove outputs are the filter's delay.
    const std::size_t n_pre_pad = down - half_len % down;
    const std::size_t n_pre_remove = (half_len + n_pre_pad) / down;
    h.insert(h.begin(), n_pre_pad, 0.0);
    return upfirdn_range(h, x, up, down, n_pre_remove, n_out);
}

std::vector<double> resample(std::span<const double> x, std::size_t num) {
    std::vector<double> out;
    resample(
        x.size(), num, [&](std::span<double> signal) { std::copy(x.begin(), x.end(), signal.begin()); },
        [&](std::span<const double> y) { out.assign(y.begin(), y.end()); });
    return out;
}

void resample(std::size_t nx, std::size_t num, const std::function<void(std::span<double>)>& fill,
              const std::function<void(std::span<const double>)>& use) {
    if (nx == 0) throw std::invalid_argument("resample: the signal is empty");
    if (num == 0) throw std::invalid_argument("Invalid number of data points (0) specified");
    const std::size_t n = std::min(num, nx);
    const std::size_t keep = n / 2 + 1;  // through the Nyquist bin, if any
    // Both transforms work in place in one buffer: the signals can be long,
    // every buffer costs fresh memory, and the bins the inverse transform
    // reads are the first ones of the forward transform, where they lie.
    InPlaceRealFft fft(std::max(nx, num));
    fill(fft.samples(nx));
    fft.forward(nx);
    const std::span<cplx> y = fft.bins(num);
    std::fill(y.begin() + static_cast<std::ptrdiff_t>(keep), y.end(), cplx(0.0, 0.0));
    if (n % 2 == 0) {
        // The shorter length's Nyquist bin stands for both of its signs.
        if (num < nx) y[n / 2] *= 2.0;
        if (nx < num) y[n / 2] *= 0.5;
    }
    fft.inverse(num);
    const std::span<double> signal = fft.samples(num);
    const double scale = static_cast<double>(num) / static_cast<double>(nx);
    for (double& v : signal) v *= scale;
    use(signal);
}

}  // namespace phonetic_core::dsp

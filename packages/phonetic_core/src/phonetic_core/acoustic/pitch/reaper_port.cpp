#include "phonetic_core/acoustic/pitch/reaper_port.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "phonetic_core/acoustic/pitch/reaper_codec.h"
#include "phonetic_core/dsp/convolve.h"
#include "phonetic_core/dsp/fft.h"
#include "phonetic_core/dsp/huge_pages.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace phonetic_core::acoustic {

namespace {

using std::numbers::pi;

// R(x): whole part of x + 0.5 (all arguments here are non-negative).
std::int64_t round_half_up(double x) { return static_cast<std::int64_t>(x + 0.5); }

// The offset Hann window used throughout; it never reaches zero.
std::vector<double> offset_hann(std::size_t n) {
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) {
        w[i] = 0.5 - 0.5 * std::cos(2.0 * pi * (static_cast<double>(i) + 0.5) / static_cast<double>(n));
    }
    return w;
}

// The zero-phase high-pass kernel, as its centre tap and the taps at
// distance d = 1 .. m-1 from the centre (the kernel is symmetric). It is
// the complement of a tapered windowed-sinc low-pass, with the centre chosen
// so that all taps sum to exactly zero.
struct SymmetricKernel {
    double centre = 0.0;
    std::vector<double> side;  // side[d], d >= 1; side[0] unused
};

SymmetricKernel highpass_kernel(double fs) {
    auto length = static_cast<std::int64_t>(fs * EpochTrackerPort::HIGHPASS_DURATION);
    if (length % 2 == 0) ++length;
    const double fc = EpochTrackerPort::HIGHPASS_CORNER / fs;
    const std::size_t m = static_cast<std::size_t>((length + 1) / 2);
    std::vector<double> h(m);
    h[0] = 2.0 * fc;
    for (std::size_t i = 1; i < m; ++i) {
        const double di = static_cast<double>(i);
        h[i] = std::sin(2.0 * pi * fc * di) / (pi * di);
    }
    // Taper from the centre (weight 1) to near 0 at the ends.
    const std::vector<double> taper = offset_hann(static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < m; ++i) h[m - 1 - i] *= taper[i];
    SymmetricKernel k;
    k.side.assign(m, 0.0);
    double sum = 0.0;
    for (std::size_t d = 1; d < m; ++d) {
        k.side[d] = -h[d];
        sum += h[d];
    }
    k.centre = 2.0 * sum;
    return k;
}

// The centred part of the full convolution with zero ends, rounded halves
// to even and clipped to 16 bits, into out (x.size() values, which any
// floating-point type holds exactly). The kernel is long (801 taps), so the
// convolution runs by overlap-save over FFT blocks of about four kernel
// lengths; the exact sums are irrational, so rounding never meets a tie.
template <class T>
void highpass_filter(std::span<const std::int16_t> x, double fs, std::span<T> out) {
    const SymmetricKernel k = highpass_kernel(fs);
    const std::size_t half = k.side.size() - 1;
    const std::size_t taps = 2 * half + 1;
    const std::size_t n = x.size();
    dsp::RealFft fft(std::bit_ceil(4 * taps));
    const std::size_t size = fft.size();
    const std::size_t valid = size - taps + 1;  // outputs per block

    const std::span<double> block = fft.signal();
    const std::span<dsp::cplx> spectrum = fft.spectrum();
    std::fill(block.begin(), block.end(), 0.0);
    block[half] = k.centre;
    for (std::size_t d = 1; d <= half; ++d) block[half - d] = block[half + d] = k.side[d];
    fft.forward();
    const std::vector<dsp::cplx> kernel_spectrum(spectrum.begin(), spectrum.end());

    // Block position p of the block starting at q holds x[q + p - half]
    // (zero outside x); its circular convolution is free of wrap-around from
    // position taps - 1 on, where position j is output q + j - (taps - 1).
    for (std::size_t q = 0; q < n; q += valid) {
        for (std::size_t p = 0; p < size; ++p) {
            const std::size_t src = q + p;  // index into x, shifted by half
            block[p] = src >= half && src - half < n ? static_cast<double>(x[src - half]) : 0.0;
        }
        fft.forward();
        for (std::size_t b = 0; b < spectrum.size(); ++b) spectrum[b] *= kernel_spectrum[b];
        fft.inverse();
        for (std::size_t j = taps - 1; j < size && q + j - (taps - 1) < n; ++j) {
            const double v = std::clamp(std::nearbyint(block[j]), -32768.0, 32767.0);
            out[q + j - (taps - 1)] = static_cast<T>(v);
        }
    }
}

// Hilbert transform over a power-of-two length: positive frequencies times
// -j, negative ones times +j, DC removed, the Nyquist bin kept. The input is
// real, so the spectrum after the rotation stays Hermitian and the real part
// of the inverse complex transform equals the inverse real transform of the
// rotated half spectrum; that halves the work. The n samples are written by
// fill(span) where the transform works on them, in place.
template <class Fill>
std::vector<float> hilbert_transform(std::size_t n, const Fill& fill) {
    const std::size_t size = std::bit_ceil(n);
    dsp::InPlaceRealFft fft(size);
    const std::span<double> buffer = fft.samples(size);
    fill(buffer.first(n));
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(n), buffer.end(), 0.0);
    fft.forward(size);
    const std::span<dsp::cplx> bins = fft.bins(size);
    bins[0] = 0.0;
    for (std::size_t k = 1; k < size / 2; ++k) bins[k] *= dsp::cplx(0.0, -1.0);
    fft.inverse(size);
    return std::vector<float>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
}

// Inverse filter A = (1, a1 .. ap) and its DC gain from one pre-emphasised,
// windowed frame of x starting at `start` (uses x[start .. start + size]).
// Everything here is single precision, each sum added in order, as the
// reference program computes it: at high orders (46 at 44.1 kHz) the
// coefficients, and with them which of two near-equal residual minima is
// the deeper, follow the precision.
struct LpcFrame {
    std::vector<float> a;
    float gain = 1.0f;
};

class LpcAnalyser {
public:
    // Autocorrelation lags summed side by side (independent sums, one per
    // lag, each in the order of the samples).
    static constexpr std::size_t LAG_BLOCK = 8;

    LpcAnalyser(std::size_t size, std::size_t order)
        : window_(size), d_(size + order + LAG_BLOCK, 0.0f), products_(order + LAG_BLOCK), r_(order + 1),
          order_(order) {
        const std::vector<double> w = offset_hann(size);
        std::copy(w.begin(), w.end(), window_.begin());
    }

    LpcFrame analyse(const std::vector<float>& x, std::size_t start) {
        const std::size_t size = window_.size();
        constexpr auto preemphasis = static_cast<float>(EpochTrackerPort::PREEMPHASIS);
        for (std::size_t i = 0; i < size; ++i) d_[i] = window_[i] * (x[start + i + 1] - preemphasis * x[start + i]);
        // products_[k] = sum over i of d[i] * d[i + k]; the zeros after the
        // frame add nothing (each sum starts at +0 and adding a zero leaves
        // it as it is), so every lag runs over the whole frame.
        for (std::size_t k0 = 0; k0 <= order_; k0 += LAG_BLOCK) {
            float sums[LAG_BLOCK] = {};
            for (std::size_t i = 0; i < size; ++i) {
                const float di = d_[i];
                const float* lagged = d_.data() + i + k0;
                for (std::size_t q = 0; q < LAG_BLOCK; ++q) sums[q] += di * lagged[q];
            }
            std::copy_n(sums, LAG_BLOCK, products_.begin() + static_cast<std::ptrdiff_t>(k0));
        }
        const float energy = products_[0];
        std::fill(r_.begin(), r_.end(), 0.0f);
        r_[0] = 1.0f;
        if (energy != 0.0f) {
            for (std::size_t k = 1; k <= order_; ++k) r_[k] = products_[k] / energy;
        }
        // White-noise conditioning at the noise floor keeps the recursion stable.
        const auto floor_factor =
            static_cast<float>(1.0 / (1.0 + std::pow(10.0, -EpochTrackerPort::NOISE_FLOOR_DB / 20.0)));
        for (std::size_t k = 1; k <= order_; ++k) r_[k] *= floor_factor;
        return levinson();
    }

private:
    LpcFrame levinson() const {
        const std::size_t p = order_;
        std::vector<float> a(p, 0.0f);
        std::vector<float> b(p, 0.0f);
        float k = -r_[1] / r_[0];
        a[0] = k;
        float e = r_[0] * (1.0f - k * k);
        for (std::size_t i = 1; i < p; ++i) {
            float s = 0.0f;
            for (std::size_t j = 0; j < i; ++j) s += a[j] * r_[i - j];
            s = -s;
            k = (s - r_[i + 1]) / e;
            std::copy_n(a.begin(), i, b.begin());
            a[i] = k;
            for (std::size_t j = 0; j < i; ++j) a[j] += k * b[i - j - 1];
            e *= 1.0f - k * k;
        }
        LpcFrame f;
        f.a.resize(p + 1);
        f.a[0] = 1.0f;
        std::copy(a.begin(), a.end(), f.a.begin() + 1);
        float sum = 0.0f;
        for (float c : f.a) sum += c;
        f.gain = sum > 0.0f ? sum : 1.0f;
        return f;
    }

    std::vector<float> window_;
    std::vector<float> d_;  // the frame, then zeros
    std::vector<float> products_;
    std::vector<float> r_;
    std::size_t order_;
};

// The sum of squares, in order (a dot product at lag 0: its running sum
// stays in a register, where an inlined loop next to calls would not).
double energy(const double* x, std::size_t n) {
    double e = 0.0;
    dsp::sliding_dot_products(std::span(x, n), std::span(x, n), std::span(&e, 1));
    return e;
}

// c[i] /= sqrt(s[i]) for i < n, two values per instruction where SSE2 is
// there (square root and division are exactly rounded either way).
void divide_by_roots(double* c, const double* s, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 2 <= n; i += 2) {
        _mm_storeu_pd(c + i, _mm_div_pd(_mm_loadu_pd(c + i), _mm_sqrt_pd(_mm_loadu_pd(s + i))));
    }
#endif
    for (; i < n; ++i) c[i] /= std::sqrt(s[i]);
}

// c[l] = the correlation of x[0 .. win) with x[first + l .. first + l + win)
// over the square root of both energies, for l < lags; all 0 when the first
// stretch has no energy. The lagged energy runs along with l (1 where it
// is not positive).
void normalised_correlation(const double* x, std::size_t win, std::size_t first, std::size_t lags, double* c) {
    const double e0 = energy(x, win);
    if (e0 == 0.0) {
        std::fill_n(c, lags, 0.0);
        return;
    }
    const double* lagged = x + first;
    dsp::sliding_dot_products(std::span(x, win), std::span(lagged, win + lags), std::span(c, lags));
    double lag_energy = energy(lagged, win);
    // A block of products of the energies first, then their square roots and
    // the divisions two lags at a time: the same operations on each value,
    // but the slow ones of two lags share an instruction.
    constexpr std::size_t kBlock = 64;
    double scale[kBlock];
    for (std::size_t l0 = 0; l0 < lags; l0 += kBlock) {
        const std::size_t count = std::min(kBlock, lags - l0);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t l = l0 + i;
            if (!(lag_energy > 0.0)) lag_energy = 1.0;
            scale[i] = e0 * lag_energy;
            lag_energy -= lagged[l] * lagged[l];
            lag_energy += lagged[l + win] * lagged[l + win];
        }
        divide_by_roots(c + l0, scale, count);
    }
}

// 1 plus the sum of (w[i] r[q * stride + i])^2 over i for each of the K
// windows q, each adding its terms in the order of i: K independent sums.
template <std::size_t K>
std::array<double, K> window_energies(const float* r, std::size_t stride, std::span<const double> w) {
    std::array<double, K> e;
    e.fill(1.0);
    for (std::size_t i = 0; i < w.size(); ++i) {
        const double wi = w[i];
#pragma GCC unroll 4
        for (std::size_t q = 0; q < K; ++q) {
            const double v = wi * r[q * stride + i];
            e[q] += v * v;
        }
    }
    return e;
}

// For each pulse a, the later pulses whose distance from it is at least
// `shortest` and below `longest` samples: pulses first[a] .. end[a] - 1,
// found with two monotone pointers (the pulses are in time order).
void pulse_ranges(const std::vector<EpochTrackerPort::Pulse>& pulses, std::int64_t shortest, std::int64_t longest,
                  std::vector<std::size_t>& first, std::vector<std::size_t>& end) {
    const std::size_t np = pulses.size();
    first.resize(np);
    end.resize(np);
    std::size_t lo = 0;
    std::size_t hi = 0;
    for (std::size_t a = 0; a < np; ++a) {
        const std::int64_t t = pulses[a].resid_index;
        lo = std::max(lo, a + 1);
        while (lo < np && pulses[lo].resid_index - t < shortest) ++lo;
        hi = std::max(hi, lo);
        while (hi < np && pulses[hi].resid_index - t < longest) ++hi;
        first[a] = lo;
        end[a] = hi;
    }
}

}  // namespace

namespace detail {

// log(a / b) for whole periods a, b, tabulated over the square of the
// tracker's period range: the lattice and the dynamic programming ask for
// the same few thousand ratios hundreds of thousands of times. Each entry is
// the same expression, so results are unchanged.
class LogRatios {
public:
    static constexpr std::int64_t MAX_SPAN = 512;  // larger ranges are not tabulated

    // Nothing tabulated: every ratio is computed when asked for.
    LogRatios() = default;
    LogRatios(std::int64_t lo, std::int64_t hi) : lo_(lo), span_(hi - lo + 1) {
        if (span_ <= 0 || span_ > MAX_SPAN) return;
        table_.reserve(static_cast<std::size_t>(span_ * span_));
        for (std::int64_t a = lo; a <= hi; ++a) {
            for (std::int64_t b = lo; b <= hi; ++b) table_.push_back(compute(a, b));
        }
    }

    double operator()(std::int64_t a, std::int64_t b) const {
        const std::int64_t i = a - lo_;
        const std::int64_t j = b - lo_;
        if (table_.empty() || i < 0 || j < 0 || i >= span_ || j >= span_) return compute(a, b);
        return table_[static_cast<std::size_t>(i * span_ + j)];
    }

private:
    static double compute(std::int64_t a, std::int64_t b) {
        return std::log(static_cast<double>(a) / static_cast<double>(b));
    }
    std::int64_t lo_ = 0;
    std::int64_t span_ = 0;
    std::vector<double> table_;
};

}  // namespace detail

using detail::LogRatios;

std::int64_t EpochTrackerPort::samples_of(double seconds) const { return round_half_up(seconds * fs_); }

std::vector<double> EpochTrackerPort::nccf(const Pulse& p) const {
    std::vector<double> source(static_cast<std::size_t>(samples_of(CORRELATION_DURATION) + first_nccf_lag_ +
                                                        n_nccf_lags_));
    std::vector<double> c(static_cast<std::size_t>(n_nccf_lags_));
    window_nccf(window_starts_[p.nccf_window], source, c);
    return c;
}

std::span<const std::int64_t> EpochTrackerPort::nccf_periods(const Pulse& p) const {
    const std::uint32_t begin = periods_start_[p.nccf_window];
    return std::span<const std::int64_t>(periods_).subspan(begin, periods_start_[p.nccf_window + 1] - begin);
}

// ---- init -------------------------------------------------------------------

bool EpochTrackerPort::init(std::span<const std::int16_t> x, double fs, double min_f0, double max_f0, bool do_highpass,
                            bool do_hilbert) {
    *this = EpochTrackerPort();
    if (!(fs > MIN_SAMPLE_RATE) || !std::isfinite(fs) || !(min_f0 < max_f0) || !(min_f0 > 0.0) ||
        !std::isfinite(max_f0)) {
        return false;
    }
    // The input must be longer than the high-pass filter.
    if (static_cast<double>(x.size()) <= std::trunc(fs * HIGHPASS_DURATION)) return false;
    // Each condition writes straight into the next one's input.
    if (do_hilbert) {
        signal_ = hilbert_transform(x.size(), [&](std::span<double> out) {
            if (do_highpass) {
                highpass_filter(x, fs, out);
            } else {
                std::copy(x.begin(), x.end(), out.begin());
            }
        });
    } else if (do_highpass) {
        signal_.resize(x.size());
        highpass_filter(x, fs, std::span<float>(signal_));
    } else {
        signal_.assign(x.begin(), x.end());
    }
    fs_ = fs;
    min_f0_ = min_f0;
    max_f0_ = max_f0;
    initialised_ = true;
    return true;
}

// ---- compute_features ---------------------------------------------------------

bool EpochTrackerPort::compute_features() {
    if (!initialised_) return false;
    have_features_ = false;
    if (!compute_level() || !compute_lpc_residual()) return false;
    fix_polarity();
    normalise_residual();
    find_pulses();
    compute_pulse_nccf();
    compute_voicing_features();
    have_features_ = true;
    return true;
}

bool EpochTrackerPort::compute_level() {
    const auto n = static_cast<std::int64_t>(signal_.size());
    const std::int64_t step = samples_of(INTERNAL_FRAME_INTERVAL);
    const std::int64_t size = samples_of(LEVEL_WINDOW);
    if (n < size || step <= 0) return false;
    const std::int64_t frames = 1 + (n - size) / step;
    // The first frame whose window is fully inside the signal; earlier frames
    // copy its value.
    std::int64_t first = size / (2 * step);
    if (first * 2 * step < size) ++first;
    if (frames < 2 || frames <= first) return false;

    const std::size_t fft_size = std::bit_ceil(static_cast<std::size_t>(size));
    const auto bin_lo = static_cast<std::size_t>(round_half_up(static_cast<double>(fft_size) * LEVEL_BAND_LOW / fs_));
    const auto bin_hi = static_cast<std::size_t>(round_half_up(static_cast<double>(fft_size) * LEVEL_BAND_HIGH / fs_));
    const double band_bins = static_cast<double>(bin_hi - bin_lo + 1);
    const std::vector<double> w = offset_hann(static_cast<std::size_t>(size));
    // Each frame is windowed into the transform's own input, whose samples
    // beyond the window stay 0 (the forward transform keeps its input).
    dsp::RealFft fft(fft_size);
    const std::span<double> frame = fft.signal();
    std::fill(frame.begin(), frame.end(), 0.0);
    const std::span<const dsp::cplx> spectrum = fft.spectrum();
    level_.assign(static_cast<std::size_t>(frames), 0.0f);
    for (std::int64_t f = first; f < frames; ++f) {
        const std::size_t start = static_cast<std::size_t>((f - first) * step);
        for (std::size_t i = 0; i < w.size(); ++i) frame[i] = w[i] * static_cast<double>(signal_[start + i]);
        fft.forward();
        double sum = 0.0;
        for (std::size_t k = bin_lo; k <= bin_hi; ++k) sum += std::norm(spectrum[k]);
        level_[static_cast<std::size_t>(f)] = static_cast<float>(20.0 * std::log10(1.0 + std::sqrt(sum / band_bins)));
    }
    std::fill_n(level_.begin(), first, level_[static_cast<std::size_t>(first)]);
    return true;
}

bool EpochTrackerPort::compute_lpc_residual() {
    const auto n = static_cast<std::int64_t>(signal_.size());
    const std::int64_t step = samples_of(LPC_FRAME_INTERVAL);
    const std::int64_t size = samples_of(LPC_FRAME_DURATION);
    const auto order = static_cast<std::int64_t>(LPC_ORDER_BASE + fs_ / 1000.0);
    const std::int64_t frames = step > 0 ? (n - size) / step : 0;
    const std::int64_t first_count = size / 2 - order;
    if (frames <= 0 || first_count <= 0) return false;

    const auto p = static_cast<std::size_t>(order);
    LpcAnalyser lpc(static_cast<std::size_t>(size), p);
    residual_.assign(signal_.size(), 0.0f);
    // Coefficients and gain move linearly from one frame's values to the
    // next across the samples, so the inverse filter has no jumps.
    LpcFrame current = lpc.analyse(signal_, 0);
    std::vector<float> delta(p + 1);
    // The coefficients of four successive samples: the running set and its
    // next three updates, each made as the sample loop makes it.
    std::vector<float> sets(4 * p + 4);
    float* const a0 = sets.data();
    float* const a1 = a0 + p + 1;
    float* const a2 = a1 + p + 1;
    float* const a3 = a2 + p + 1;
    const float* x = signal_.data();
    std::size_t m = p;
    for (std::int64_t k = 0; k < frames; ++k) {
        const LpcFrame target = lpc.analyse(signal_, static_cast<std::size_t>(k * step));
        const std::int64_t count = k == 0 ? first_count : step;
        const auto dc = static_cast<float>(count);
        for (std::size_t j = 0; j <= p; ++j) delta[j] = (target.a[j] - current.a[j]) / dc;
        const float gain_delta = (target.gain - current.gain) / dc;
        // Four samples at a time, so that their sums, each added in its own
        // order, run side by side rather than one long chain after another.
        std::int64_t c = 0;
        for (; c + 4 <= count; c += 4, m += 4) {
            for (std::size_t j = 1; j <= p; ++j) {
                a0[j] = current.a[j];
                a1[j] = a0[j] + delta[j];
                a2[j] = a1[j] + delta[j];
                a3[j] = a2[j] + delta[j];
                current.a[j] = a3[j] + delta[j];
            }
            float s0 = x[m], s1 = x[m + 1], s2 = x[m + 2], s3 = x[m + 3];
            for (std::size_t j = 1; j <= p; ++j) {
                s0 += a0[j] * x[m - j];
                s1 += a1[j] * x[m + 1 - j];
                s2 += a2[j] * x[m + 2 - j];
                s3 += a3[j] * x[m + 3 - j];
            }
            const float sums[4] = {s0, s1, s2, s3};
            for (std::size_t i = 0; i < 4; ++i) {
                residual_[m + i] = sums[i] / current.gain;
                current.gain += gain_delta;
            }
        }
        for (; c < count; ++c, ++m) {
            float sum = x[m];
            for (std::size_t j = 1; j <= p; ++j) sum += current.a[j] * x[m - j];
            for (std::size_t j = 1; j <= p; ++j) current.a[j] += delta[j];
            residual_[m] = sum / current.gain;
            current.gain += gain_delta;
        }
    }
    return true;
}

void EpochTrackerPort::fix_polarity() {
    const std::size_t n = residual_.size();
    double mean = 0.0;
    for (float v : residual_) mean += v;
    mean /= static_cast<double>(n);
    double pos_sum = 0.0;
    double neg_sum = 0.0;
    std::size_t pos_count = 0;
    std::size_t neg_count = 0;
    for (float v : residual_) {
        const double dev = v - mean;
        if (dev > 0.0) {
            pos_sum += dev * dev;
            ++pos_count;
        } else if (dev < 0.0) {
            neg_sum += dev * dev;
            ++neg_count;
        }
    }
    const double pos_rms = std::sqrt(pos_sum / static_cast<double>(std::max<std::size_t>(pos_count, 1)));
    const double neg_rms = std::sqrt(neg_sum / static_cast<double>(std::max<std::size_t>(neg_count, 1)));
    // Glottal closures show as the strongest excursions; make them point down.
    if (pos_rms > neg_rms) {
        for (float& v : residual_) v = -v;
        for (float& v : signal_) v = -v;
    }
}

void EpochTrackerPort::normalise_residual() {
    const auto n = static_cast<std::int64_t>(residual_.size());
    const std::int64_t size = samples_of(REFERENCE_DURATION);
    const std::int64_t step = samples_of(INTERNAL_FRAME_INTERVAL);
    const std::int64_t half = size / 2;
    const std::vector<double> w = offset_hann(static_cast<std::size_t>(size));
    // The gain of the window at q = k * step, for q = 0 and every later q
    // below n - size. The 1 keeps near-silent stretches from being
    // amplified. Four windows at a time: four independent sums, each adding
    // its terms in its own order.
    std::size_t windows = 1;
    for (std::int64_t q = step; q < n - size; q += step) ++windows;
    std::vector<double> gains(windows);
    const auto stride = static_cast<std::size_t>(step);
    auto gain_of = [&](double energy) { return std::sqrt(static_cast<double>(size) / energy); };
    std::size_t k = 0;
    for (; k + 4 <= windows; k += 4) {
        const std::array<double, 4> e = window_energies<4>(residual_.data() + k * stride, stride, w);
        for (std::size_t q = 0; q < 4; ++q) gains[k + q] = gain_of(e[q]);
    }
    for (; k < windows; ++k) gains[k] = gain_of(window_energies<1>(residual_.data() + k * stride, stride, w)[0]);
    norm_residual_ = residual_;
    double gain = gains[0];
    const std::int64_t head = std::min(half, n);
    for (std::int64_t i = 0; i < head; ++i) norm_residual_[static_cast<std::size_t>(i)] = static_cast<float>(norm_residual_[static_cast<std::size_t>(i)] * gain);
    std::int64_t done = head;  // samples before this index have their gain
    std::size_t next = 1;
    for (std::int64_t q = step; q < n - size; q += step) {
        const double g = gains[next++];
        const double delta = (g - gain) / static_cast<double>(step);
        for (std::int64_t i = q + half - step; i < q + half; ++i) {
            norm_residual_[static_cast<std::size_t>(i)] = static_cast<float>(norm_residual_[static_cast<std::size_t>(i)] * gain);
            gain += delta;
        }
        done = q + half;
    }
    for (std::int64_t i = done; i < n; ++i) norm_residual_[static_cast<std::size_t>(i)] = static_cast<float>(norm_residual_[static_cast<std::size_t>(i)] * gain);
}

void EpochTrackerPort::find_pulses() {
    const auto n = static_cast<std::int64_t>(norm_residual_.size());
    const std::int64_t peak_off = samples_of(PEAK_DELAY);
    const std::int64_t skew_off = samples_of(SKEW_DELAY);
    const auto last_frame = static_cast<std::int64_t>(level_.size()) - 1;
    const std::vector<float>& r = norm_residual_;
    auto at = [&](std::int64_t i) { return static_cast<double>(r[static_cast<std::size_t>(i)]); };
    pulses_.clear();
    for (std::int64_t i = peak_off; i < n - peak_off; ++i) {
        const double v = at(i);
        if (v > PULSE_THRESHOLD || !(at(i - 1) > v) || !(at(i + 1) >= v)) continue;
        if (at(i - peak_off) < v || at(i + peak_off) < v) continue;
        const double sharpness = (at(i + peak_off) + at(i - peak_off)) / 2.0 - v;
        const double skew = at(i + skew_off) - at(i - skew_off);
        double quality = PEAK_VALUE_WEIGHT * -v + PEAK_SKEW_WEIGHT * skew + PEAK_PROMINENCE_WEIGHT * sharpness;
        quality = std::max(quality, PEAK_QUALITY_FLOOR);
        Pulse p;
        p.resid_index = i;
        // The pulse's level frame, worked out in single precision as the
        // reference program does: a pulse half way between two frames goes
        // to the one its float arithmetic rounds to.
        p.frame_index = std::min<std::int64_t>(
            static_cast<std::int64_t>(static_cast<float>(i) / static_cast<float>(fs_) /
                                          static_cast<float>(INTERNAL_FRAME_INTERVAL) +
                                      0.5f),
            last_frame);
        p.peak_quality = quality;
        pulses_.push_back(std::move(p));
    }
}

void EpochTrackerPort::window_nccf(std::int64_t start, std::span<double> source, std::span<double> c) const {
    const auto win = static_cast<std::size_t>(samples_of(CORRELATION_DURATION));
    if (start < 0) {
        std::fill(c.begin(), c.end(), 0.0);
        return;
    }
    for (std::size_t i = 0; i < source.size(); ++i) {
        const auto at = static_cast<std::size_t>(start) + i;
        source[i] = RESIDUAL_WEIGHT * residual_[at] + (1.0 - RESIDUAL_WEIGHT) * static_cast<double>(signal_[at]);
    }
    normalised_correlation(source.data(), win, static_cast<std::size_t>(first_nccf_lag_), c.size(), c.data());
}

void EpochTrackerPort::compute_pulse_nccf() {
    const auto n = static_cast<std::int64_t>(signal_.size());
    first_nccf_lag_ = round_half_up(fs_ / max_f0_);
    const std::int64_t last_lag = round_half_up(fs_ / min_f0_);
    n_nccf_lags_ = std::max<std::int64_t>(last_lag - first_nccf_lag_, 0);
    const std::int64_t window = samples_of(CORRELATION_DURATION);
    const std::int64_t half = window / 2;
    const std::int64_t min_step = samples_of(CORRELATION_MIN_STEP);
    const auto lags = static_cast<std::size_t>(n_nccf_lags_);
    const std::size_t np = pulses_.size();

    // A pulse too close to the end, or whose window would start less than
    // min_step after the last computed one, shares the previous pulse's
    // window; the first pulse then has a window of zeros of its own.
    std::vector<std::int64_t> starts(np, -1);
    std::size_t windows = 0;
    std::int64_t last_start = -2 * min_step;
    for (std::size_t k = 0; k < np; ++k) {
        const std::int64_t start = std::max<std::int64_t>(pulses_[k].resid_index - half, 0);
        if (start + window + last_lag >= n || start - last_start < min_step) {
            if (k == 0) ++windows;
            continue;
        }
        starts[k] = start;
        last_start = start;
        ++windows;
    }
    window_starts_.clear();
    window_starts_.reserve(windows);
    periods_.clear();
    periods_.reserve(windows);
    period_nccf_.clear();
    period_nccf_.reserve(windows);
    periods_start_.assign(1, 0);
    periods_start_.reserve(windows + 1);

    // The lattice reads pulse a's correlation at its distance to each later
    // pulse b that is a computed lag, from L0 to below L0 + NL samples. Only
    // those values are kept, not every lag of every window.
    pulse_ranges(pulses_, first_nccf_lag_, first_nccf_lag_ + n_nccf_lags_, stretch_first_, stretch_end_);
    stretch_base_.resize(np);
    std::size_t total = 0;
    for (std::size_t a = 0; a < np; ++a) {
        stretch_base_[a] = static_cast<std::int64_t>(total) - static_cast<std::int64_t>(stretch_first_[a]);
        total += stretch_end_[a] - stretch_first_[a];
    }
    stretch_nccf_.resize(total);

    // One window's correlation at a time, over a source made afresh for it
    // (inside the signal, as start + window + last_lag < n).
    std::vector<double> source(static_cast<std::size_t>(window + last_lag));
    std::vector<double> c(lags);
    std::vector<std::int64_t> peaks;
    auto value_at = [&](std::size_t i) { return i < lags ? c[i] : 0.0; };
    for (std::size_t k = 0; k < np; ++k) {
        Pulse& p = pulses_[k];
        if (starts[k] >= 0 || k == 0) {
            p.nccf_window = static_cast<std::uint32_t>(window_starts_.size());
            window_starts_.push_back(starts[k]);
            window_nccf(starts[k], source, c);
            peaks.clear();
            if (starts[k] < 0) {
                peaks.push_back(0);  // the window of zeros
            } else {
                for (std::size_t i = 1; i + 1 < lags; ++i) {
                    if (c[i] > CORRELATION_THRESHOLD && c[i] > c[i - 1] && c[i] >= c[i + 1]) {
                        peaks.push_back(static_cast<std::int64_t>(i));
                    }
                }
                if (peaks.empty()) {
                    peaks.push_back(1);
                } else {
                    std::size_t best = 0;
                    for (std::size_t i = 1; i < peaks.size(); ++i) {
                        if (c[peaks[i]] > c[peaks[best]]) best = i;
                    }
                    std::swap(peaks[0], peaks[best]);
                }
            }
            for (std::int64_t i : peaks) {
                periods_.push_back(i + first_nccf_lag_);
                period_nccf_.push_back(value_at(static_cast<std::size_t>(i)));
            }
            periods_start_.push_back(static_cast<std::uint32_t>(periods_.size()));
        } else {
            p.nccf_window = pulses_[k - 1].nccf_window;
        }
        // c still holds this pulse's window.
        for (std::size_t b = stretch_first_[k]; b < stretch_end_[k]; ++b) {
            const std::int64_t lag = pulses_[b].resid_index - p.resid_index - first_nccf_lag_;
            stretch_nccf_[static_cast<std::size_t>(stretch_base_[k] + static_cast<std::int64_t>(b))] =
                c[static_cast<std::size_t>(lag)];
        }
    }
}

void EpochTrackerPort::compute_voicing_features() {
    const auto frames = static_cast<std::int64_t>(level_.size());
    const std::int64_t offset = round_half_up(TIME_SPAN / 2.0 / INTERNAL_FRAME_INTERVAL);
    voice_onset_prob_.assign(level_.size(), 0.0f);
    voice_offset_prob_.assign(level_.size(), 0.0f);
    for (std::int64_t f = offset; f < frames - offset; ++f) {
        const double delta =
            std::clamp(static_cast<double>(level_[static_cast<std::size_t>(f + offset)] - level_[static_cast<std::size_t>(f - offset)]) /
                           LEVEL_CHANGE_DENOMINATOR,
                       -1.0, 1.0);
        voice_onset_prob_[static_cast<std::size_t>(f)] = static_cast<float>(std::max(0.0, delta));
        voice_offset_prob_[static_cast<std::size_t>(f)] = static_cast<float>(std::max(0.0, -delta));
    }
    const auto [lo_it, hi_it] = std::minmax_element(level_.begin(), level_.end());
    const double lowest = std::max(static_cast<double>(*lo_it), MIN_LEVEL);
    const double range = std::max(static_cast<double>(*hi_it) - lowest, 1.0);
    voiced_prob_.resize(level_.size());
    for (std::size_t f = 0; f < level_.size(); ++f) voiced_prob_[f] = static_cast<float>(std::max(0.0, (level_[f] - lowest) / range));
}

// ---- track_epochs -------------------------------------------------------------

bool EpochTrackerPort::track_epochs() {
    hypotheses_.clear();
    epochs_.clear();
    for (Pulse& p : pulses_) {
        p.future.clear();
        p.past.clear();
    }
    if (!have_features_) return false;
    const LogRatios log_ratio(round_half_up(fs_ / max_f0_), round_half_up(fs_ / min_f0_));
    build_lattice(log_ratio);
    run_dynamic_programming(log_ratio);
    return backtrack(log_ratio);
}

EpochTrackerPort::StretchFit EpochTrackerPort::fit_stretch(std::size_t a, std::size_t b,
                                                           const LogRatios& log_ratio) const {
    const Pulse& pa = pulses_[a];
    // Every stretch asked about is at least the shortest period, L0, long,
    // which the index into stretch_nccf_ below relies on.
    const std::int64_t period = pulses_[b].resid_index - pa.resid_index;
    assert(period >= first_nccf_lag_);
    const std::span<const std::int64_t> periods = nccf_periods(pa);
    std::size_t closest_index = 0;
    double deviation = std::abs(log_ratio(period, periods[0]));
    for (std::size_t i = 1; i < periods.size(); ++i) {
        const double d = std::abs(log_ratio(period, periods[i]));
        if (d < deviation) {
            deviation = d;
            closest_index = i;
        }
    }
    const double c = period - first_nccf_lag_ < n_nccf_lags_
                         ? stretch_nccf_[static_cast<std::size_t>(stretch_base_[a] + static_cast<std::int64_t>(b))]
                         : period_nccf_[periods_start_[pa.nccf_window] + closest_index];
    return {periods[closest_index], deviation, c};
}

std::int64_t EpochTrackerPort::closest_nccf_period(const Hypothesis& h) const {
    return fit_stretch(h.start_peak, h.end_peak, LogRatios()).closest_period;
}

double EpochTrackerPort::unvoiced_cost(double nccf, std::size_t start) const {
    const double vp = voiced_prob_[static_cast<std::size_t>(pulses_[start].frame_index)];
    return NCCF_UNVOICED_PEAK_WEIGHT * nccf + LEVEL_WEIGHT * vp + UNVOICED_COST + REWARD;
}

// Sizes every hypothesis list before the lattice is built, so the largest
// structure of the tracker is allocated once: the voiced hypotheses of pulse
// a run from the first later pulse at least the shortest period away to the
// first one at least the longest period away. These periods are the first
// NCCF lag and the one after the last (init ensures min_f0 < max_f0, so
// R(fs / min_f0) >= R(fs / max_f0) = L0 and L0 + NL = R(fs / min_f0)), which
// makes the ranges those of the stored correlations.
void EpochTrackerPort::reserve_lattice() {
    const std::size_t np = pulses_.size();
    std::vector<std::int64_t> past_delta(np + 1, 0);
    std::size_t total = 0;
    for (std::size_t a = 0; a < np; ++a) {
        const std::size_t lo = stretch_first_[a];
        const std::size_t last = std::min(stretch_end_[a], np - 1);  // the walk stops after the first pulse >= longest
        const std::size_t count = lo < np ? last - lo + 1 : 0;
        total += count;
        pulses_[a].future.reserve(count + 2);
        if (count > 0) {
            past_delta[lo] += 1;
            past_delta[last + 1] -= 1;
        }
    }
    std::int64_t running = 0;
    for (std::size_t b = 0; b < np; ++b) {
        running += past_delta[b];
        pulses_[b].past.reserve(static_cast<std::size_t>(running) + 2);
    }
    hypotheses_.reserve(total + 2 * np);
    // Megabytes for a long recording, each page written once.
    dsp::advise_huge_pages(hypotheses_.data(), hypotheses_.capacity() * sizeof(Hypothesis));
}

void EpochTrackerPort::build_lattice(const LogRatios& log_ratio) {
    const std::int64_t shortest = round_half_up(fs_ / max_f0_);
    const std::int64_t longest = round_half_up(fs_ / min_f0_);
    reserve_lattice();
    auto add = [&](const Hypothesis& h) {
        const auto id = static_cast<std::uint32_t>(hypotheses_.size());
        pulses_[h.start_peak].future.push_back(id);
        pulses_[h.end_peak].past.push_back(id);
        hypotheses_.push_back(h);
    };
    for (std::size_t a = 0; a < pulses_.size(); ++a) {
        const Pulse& pa = pulses_[a];
        const double vp = voiced_prob_[static_cast<std::size_t>(pa.frame_index)];
        Hypothesis unvoiced;
        unvoiced.start_peak = static_cast<std::uint32_t>(a);
        bool unvoiced_has_end = false;
        double cheapest_voiced = NO_COST;
        for (std::size_t b = a + 1; b < pulses_.size(); ++b) {
            const std::int64_t period = pulses_[b].resid_index - pa.resid_index;
            if (period < shortest) continue;
            const double t = static_cast<double>(period);
            const StretchFit fit = fit_stretch(a, b, log_ratio);
            Hypothesis voiced;
            voiced.voiced = true;
            voiced.start_peak = static_cast<std::uint32_t>(a);
            voiced.end_peak = static_cast<std::uint32_t>(b);
            voiced.period = period;
            voiced.local_cost = 1.0 - fit.nccf + PERIOD_DEVIATION_WEIGHT * fit.deviation +
                                PEAK_QUALITY_WEIGHT / (pulses_[b].peak_quality + pa.peak_quality) +
                                LEVEL_WEIGHT * (1.0 - vp) + PERIOD_WEIGHT * t + REWARD;
            add(voiced);
            if (voiced.local_cost < cheapest_voiced) {
                // The unvoiced alternative spans the cheapest voiced stretch
                // made from this pulse (the first of equally cheap ones), so
                // where the signal is periodic it is about one period long
                // and costs as much as that period's correlation is high.
                cheapest_voiced = voiced.local_cost;
                unvoiced.period = period;
                unvoiced.end_peak = static_cast<std::uint32_t>(b);
                unvoiced.local_cost = unvoiced_cost(fit.nccf, a);
                unvoiced_has_end = true;
            }
            if (period >= longest) break;
        }
        if (unvoiced_has_end) add(unvoiced);

        const std::vector<std::uint32_t>& past = pulses_[a].past;
        if (past.empty()) {
            // A path may start here.
            for (std::uint32_t id : pulses_[a].future) hypotheses_[id].cost_sum = hypotheses_[id].local_cost;
            continue;
        }
        const bool has_unvoiced =
            std::any_of(past.begin(), past.end(), [&](std::uint32_t id) { return !hypotheses_[id].voiced; });
        if (has_unvoiced) continue;
        // Every way into this pulse is voiced: offer an unvoiced one from the
        // start of the cheapest, so a path can leave voicing here.
        std::uint32_t best = past[0];
        for (std::uint32_t id : past) {
            if (hypotheses_[id].local_cost < hypotheses_[best].local_cost) best = id;
        }
        const Hypothesis& v = hypotheses_[best];
        Hypothesis u;
        u.start_peak = v.start_peak;
        u.end_peak = static_cast<std::uint32_t>(a);
        u.period = v.period;
        u.local_cost = unvoiced_cost(fit_stretch(v.start_peak, a, log_ratio).nccf, v.start_peak);
        add(u);
    }
}

void EpochTrackerPort::run_dynamic_programming(const LogRatios& log_ratio) {
    // The predecessors of one pulse, gathered once for all its successors.
    struct Prev {
        double cost_sum;
        std::int64_t period;
        bool voiced;
    };
    std::vector<Prev> prevs;
    for (const Pulse& p : pulses_) {
        if (p.past.empty()) continue;
        prevs.clear();
        for (std::uint32_t id : p.past) {
            const Hypothesis& h = hypotheses_[id];
            prevs.push_back({h.cost_sum, h.period, h.voiced});
        }
        const double onset_cost = VOICE_TRANSITION_FACTOR * (1.0 - voice_onset_prob_[p.frame_index]);
        const double offset_cost = VOICE_TRANSITION_FACTOR * (1.0 - voice_offset_prob_[p.frame_index]);
        // The first of the cheapest predecessors (index 0 when none is
        // cheaper than NO_COST).
        auto best_of = [&](auto transition, double& best, std::int32_t& best_index) {
            best = NO_COST;
            best_index = 0;
            for (std::size_t i = 0; i < prevs.size(); ++i) {
                const double cost = prevs[i].cost_sum + transition(prevs[i]);
                if (cost < best) {
                    best = cost;
                    best_index = static_cast<std::int32_t>(i);
                }
            }
        };
        // Entering an unvoiced stretch costs the same whichever it is, so
        // one search serves all of them.
        bool unvoiced_searched = false;
        double unvoiced_best = NO_COST;
        std::int32_t unvoiced_index = 0;
        for (std::uint32_t fid : p.future) {
            Hypothesis& f = hypotheses_[fid];
            double best = NO_COST;
            std::int32_t best_index = 0;
            if (f.voiced) {
                best_of(
                    [&](const Prev& prev) {
                        return prev.voiced ? FREQ_TRANSITION_WEIGHT * std::abs(log_ratio(f.period, prev.period))
                                           : onset_cost;
                    },
                    best, best_index);
            } else {
                if (!unvoiced_searched) {
                    best_of([&](const Prev& prev) { return prev.voiced ? offset_cost : 0.0; }, unvoiced_best,
                            unvoiced_index);
                    unvoiced_searched = true;
                }
                best = unvoiced_best;
                best_index = unvoiced_index;
            }
            f.cost_sum = f.local_cost + best;
            f.best_prev_cand = best_index;
        }
    }
}

bool EpochTrackerPort::backtrack(const LogRatios& log_ratio) {
    if (pulses_.empty()) return false;
    std::size_t end = 0;
    for (std::size_t k = pulses_.size() - 1; k >= 1; --k) {
        if (pulses_[k].past.size() > 1) {
            end = k;
            break;
        }
    }
    if (end == 0) return false;
    const std::vector<std::uint32_t>& past = pulses_[end].past;
    std::uint32_t current = past[0];
    for (std::uint32_t id : past) {
        if (hypotheses_[id].cost_sum < hypotheses_[current].cost_sum) current = id;
    }
    while (true) {
        const Hypothesis& h = hypotheses_[current];
        Epoch e;
        e.resid_index = pulses_[h.start_peak].resid_index;
        e.voiced = h.voiced;
        const StretchFit fit = fit_stretch(h.start_peak, h.end_peak, log_ratio);
        // In single precision, as the reference program gives it.
        e.f0 = h.voiced ? static_cast<double>(static_cast<float>(fs_) / static_cast<float>(fit.closest_period)) : 0.0;
        e.nccf_value = fit.nccf;
        epochs_.push_back(e);
        if (h.best_prev_cand < 0) break;
        current = pulses_[h.start_peak].past[static_cast<std::size_t>(h.best_prev_cand)];
    }
    return true;
}

// ---- resample_and_return_results ----------------------------------------------

std::optional<EpochTrackerPort::FrameTrack> EpochTrackerPort::resample_and_return_results(double frame_interval) const {
    if (!(fs_ > 0.0) || epochs_.empty() || !(frame_interval > 0.0)) return std::nullopt;
    // Times and frame positions in single precision, as the reference
    // program works them out: a frame boundary case lands where its does.
    const auto fs = static_cast<float>(fs_);
    const auto interval = static_cast<float>(frame_interval);
    std::int64_t latest = 0;
    for (const Epoch& e : epochs_) latest = std::max(latest, e.resid_index);
    const float end_time = static_cast<float>(latest) / fs + static_cast<float>(ENDPOINT_PADDING);
    const auto frames = static_cast<std::int64_t>(end_time / interval + 0.5f);
    if (frames <= 0) return std::nullopt;
    // The frames up to a pulse's own take the earlier pulse's values (the
    // first pulse's for all but frame 0), a later pulse in the same frame
    // replaces an earlier one, and the frames after the last pulse take its
    // values. Each stretch is one fill.
    FrameTrack out;
    out.f0.resize(static_cast<std::size_t>(frames));
    out.correlation.resize(static_cast<std::size_t>(frames));
    double* const f0 = out.f0.data();
    double* const correlation = out.correlation.data();
    auto fill = [&](std::int64_t from, std::int64_t to, const Epoch& e) {
        for (std::int64_t f = from; f < to; ++f) {
            f0[f] = e.f0;
            correlation[f] = e.nccf_value;
        }
    };
    const Epoch* prev = nullptr;
    std::int64_t next = 0;  // the first frame not yet written
    for (auto it = epochs_.rbegin(); it != epochs_.rend(); ++it) {
        const float t = static_cast<float>(it->resid_index) / fs;
        const std::int64_t frame = std::min(static_cast<std::int64_t>(t / interval + 0.5f), frames - 1);
        if (prev == nullptr) {
            if (frame > 0) {
                out.f0[0] = 0.0;
                out.correlation[0] = 0.0;
                fill(1, frame, *it);
            }
        } else if (frame > next) {
            fill(next, frame, *prev);
        }
        out.f0[static_cast<std::size_t>(frame)] = it->f0;
        out.correlation[static_cast<std::size_t>(frame)] = it->nccf_value;
        next = frame + 1;
        prev = &*it;
    }
    fill(next, frames, *prev);
    return out;
}

// ---- entry --------------------------------------------------------------------

PortSamplesTrack run_port_samples(std::span<const std::int16_t> samples, double frame_interval, double min_f0,
                                  double max_f0, bool hilbert, bool no_highpass) {
    EpochTrackerPort et;
    if (!et.init(samples, static_cast<double>(REAPER_SAMPLE_RATE_HZ), min_f0, max_f0, !no_highpass, hilbert)) {
        throw std::runtime_error("init failed");
    }
    if (!et.compute_features()) throw std::runtime_error("compute_features failed");
    std::optional<EpochTrackerPort::FrameTrack> frames;
    if (et.track_epochs()) {
        frames = et.resample_and_return_results(frame_interval);
    } else {
        // No pulse path at all (digital silence has no residual pulse): the
        // signal has no voicing, so every frame of its length is unvoiced,
        // as the frames of an unvoiced stretch are.
        const float end_time = static_cast<float>(samples.size()) / static_cast<float>(REAPER_SAMPLE_RATE_HZ);
        const auto count = frame_interval > 0.0
                               ? static_cast<std::int64_t>(end_time / static_cast<float>(frame_interval) + 0.5f)
                               : std::int64_t{0};
        if (count > 0) {
            frames.emplace();
            frames->f0.assign(static_cast<std::size_t>(count), 0.0);
            frames->correlation.assign(static_cast<std::size_t>(count), 0.0);
        }
    }
    if (!frames) throw std::runtime_error("resample failed");
    PortSamplesTrack track;
    const std::size_t m = frames->f0.size();
    track.times.resize(m);
    track.voiced.resize(m);
    track.f0 = frames->f0;
    for (std::size_t i = 0; i < m; ++i) {
        track.times[i] = static_cast<double>(i) * frame_interval;
        track.voiced[i] = track.f0[i] > 0.0 ? 1 : 0;
    }
    return track;
}

}  // namespace phonetic_core::acoustic

#include "phonetic_core/acoustic/pitch/shr.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "phonetic_core/acoustic/frames/frame_cache.h"
#include "phonetic_core/dsp/fft.h"
#include "phonetic_core/dsp/windows.h"

namespace phonetic_core::acoustic {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The largest magnitude over the bins whose frequency lies in [lo, hi): 0.0
// for no bin, NaN when one of them is NaN. Only these bins' magnitudes are
// taken.
double band_peak(std::span<const dsp::cplx> spectrum, double df, double lo, double hi) {
    auto j = static_cast<std::size_t>(std::max(0.0, std::floor(lo / df) - 1.0));
    double best = 0.0;
    for (; j < spectrum.size(); ++j) {
        const double f = static_cast<double>(j) * df;
        if (!(f < hi)) break;
        if (f < lo) continue;
        const double mag = std::sqrt(std::norm(spectrum[j]));
        if (std::isnan(mag)) return kNaN;
        best = std::max(best, mag);
    }
    return best;
}

}  // namespace

std::vector<double> compute_shr(std::span<const double> y, const FrameGrid& grid, std::span<const double> F0,
                                double minf0, double maxf0, const std::function<void(double)>& progress_cb,
                                const FrameMask* voiced_mask, double /*shr_threshold*/) {
    const double fs = grid.fs();
    const double frameshift_ms = grid.frameshift_ms();
    // The window of frame i sits on the global grid, counted from the grid's first sample.
    const auto origin = static_cast<double>(grid.origin());
    const auto first = static_cast<std::int64_t>(grid.first_sample());
    const std::size_t n_frames = F0.size();
    std::vector<double> out(n_frames, kNaN);
    if (y.empty()) return out;

    double mean = 0.0;
    for (double v : y) mean += v;
    mean /= static_cast<double>(y.size());
    double peak = 0.0;
    for (double v : y) peak = std::max(peak, std::abs(v - mean));
    const double scale = peak > 0.0 ? peak : 1.0;

    const double len_d = round_half_even(SHR_FRAME_MS * fs / 1000.0);
    if (!(len_d >= 1.0)) return out;
    const auto L = static_cast<std::size_t>(len_d);
    const std::size_t N = std::bit_ceil(static_cast<std::size_t>(std::trunc(SHR_FFT_PAD_RATIO * len_d)));
    const double df = fs / static_cast<double>(N);
    std::size_t low_bins = 0;
    for (std::size_t k = 1; k <= N / 2 && static_cast<double>(k) * df < SHR_MIN_RESOLUTION_HZ; ++k) ++low_bins;
    if (low_bins < 2) return out;

    // The window divided by the scale: one product per sample instead of a
    // division.
    auto window = dsp::hamming(L);
    for (double& w : window) w /= scale;
    // The transform's own buffers: the frame goes into the first L points,
    // the zeros after it stay.
    dsp::RealFft fft(N);
    const std::span<double> seg = fft.signal();
    std::fill(seg.begin(), seg.end(), 0.0);
    const std::span<const dsp::cplx> spectrum = fft.spectrum();
    const auto len = static_cast<std::int64_t>(y.size());
    const auto half = static_cast<std::int64_t>(L / 2);
    for (std::size_t i = 0; i < n_frames; ++i) {
        if (masked_out(voiced_mask, i)) continue;
        const double centre =
            round_half_even(((origin + static_cast<double>(i)) * frameshift_ms + SHR_FRAME_MS / 2.0) * fs / 1000.0);
        std::int64_t start = std::max<std::int64_t>(0, static_cast<std::int64_t>(centre) - first - half);
        std::int64_t end = start + static_cast<std::int64_t>(L);
        if (end > len) {
            end = len;
            start = std::max<std::int64_t>(0, end - static_cast<std::int64_t>(L));
        }
        if (end - start < static_cast<std::int64_t>(L)) continue;
        const double f0 = F0[i];
        if (std::isnan(f0) || f0 < minf0 || f0 > maxf0) continue;

        for (std::size_t n = 0; n < L; ++n) seg[n] = (y[static_cast<std::size_t>(start) + n] - mean) * window[n];
        fft.forward();
        const auto peak_near = [&](double t) { return band_peak(spectrum, df, SHR_BAND_LOW * t, SHR_BAND_HIGH * t); };
        const double harm = peak_near(f0);
        const double sub = peak_near(f0 / 2.0);
        if (std::isnan(harm) || std::isnan(sub)) continue;
        out[i] = harm > 0.0 ? std::min(1.0, sub / harm) : 0.0;
        if (progress_cb) progress_cb(static_cast<double>(i) / static_cast<double>(n_frames));
    }
    return out;
}

}  // namespace phonetic_core::acoustic

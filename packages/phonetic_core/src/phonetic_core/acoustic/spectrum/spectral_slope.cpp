#include "phonetic_core/acoustic/spectrum/spectral_slope.h"

#include <cmath>
#include <limits>

#include "phonetic_core/acoustic/frames/frame_cache.h"
#include "phonetic_core/acoustic/frames/frame_grid.h"
#include "phonetic_core/dsp/stats.h"

namespace phonetic_core::acoustic {
namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMagnitudeFloor = 1e-12;

// Whether no bin of the DFT of x from bins.size() up to floor(L/2) - 1 (L =
// x.size()) can be larger in magnitude than the largest of bins 0 ..
// bins.size() - 1. By Parseval the bins not known hold L sum x^2 less the
// power of the known ones and their mirrors L - j; each unknown bin below
// L/2 has a mirror of equal magnitude, so none holds more than half of
// that. The slack, far above the rounding of these sums, keeps the answer
// safe; anything not finite answers no.
bool above_cannot_exceed(std::span<const double> x, std::span<const dsp::cplx> bins) {
    constexpr double kSlack = 1e-9;
    // Four running sums, so that the additions need not wait on each other
    // (their rounding is far inside the slack).
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
    for (; i + 4 <= x.size(); i += 4) {
        for (std::size_t q = 0; q < 4; ++q) sums[q] += x[i + q] * x[i + q];
    }
    for (; i < x.size(); ++i) sums[0] += x[i] * x[i];
    const double energy = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    double known = 0.0, peak = 0.0;
    for (std::size_t j = 0; j < bins.size(); ++j) {
        const double power = std::norm(bins[j]);
        known += j == 0 ? power : 2.0 * power;
        peak = std::max(peak, power);
    }
    const double total = static_cast<double>(x.size()) * energy;
    if (!std::isfinite(total) || !std::isfinite(known)) return false;
    return (total - known) / 2.0 + kSlack * total < peak;
}

// How many of the bins j < points pass `holds`, a test of the bin's
// frequency that passes for all bins up to some j and for none after it (the
// frequency rises with j): searched from the bin of `near` Hz, not from 0.
template <class Frequency, class Test>
std::size_t leading_bins(std::size_t points, const Frequency& frequency, double near, const Test& holds) {
    const double estimate = near / frequency(1);
    std::size_t j = estimate > 0.0 ? static_cast<std::size_t>(std::min(estimate, static_cast<double>(points))) : 0;
    while (j > 0 && !holds(frequency(j - 1))) --j;
    while (j < points && holds(frequency(j))) ++j;
    return j;
}
}  // namespace

std::vector<double> compute_spectral_slope(std::span<const double> y, const FrameGrid& grid,
                                           std::span<const double> F0, double min_f0, double max_freq,
                                           double N_periods, const FrameMask* voiced_mask,
                                           const MeasureProgress& progress) {
    const double fs = grid.fs();
    std::vector<double> out(F0.size(), kNaN);
    FrameCache cache;
    std::vector<double> seg, mag, log_f, level, log_f_of_bin;
    std::vector<dsp::cplx> spectrum;
    std::size_t tabled_len = 0;
    const double nyquist = fs / 2.0;
    const std::vector<FrameSegment> frames = frames_by_segment_length(y.size(), grid, F0, N_periods, voiced_mask);
    const FrameProgress tick(progress, frames.size());
    std::size_t done = 0;
    for (const FrameSegment& frame : frames) {
        tick(done++);
        const std::size_t i = frame.frame;
        const std::size_t len = frame.range.size();
        const std::size_t points = len / 2;
        if (points <= SLOPE_MIN_POINTS) continue;
        const double denom = static_cast<double>(points - 1);
        const auto frequency = [&](std::size_t j) { return static_cast<double>(j) * nyquist / denom; };
        // Bins from max_freq up never give a point; they can only hold the
        // maximum magnitude. Neither do bins up to min_f0.
        const std::size_t below = leading_bins(points, frequency, max_freq, [&](double f) { return f < max_freq; });
        const std::size_t first_point = std::max<std::size_t>(
            1, leading_bins(points, frequency, min_f0, [&](double f) { return !(f > min_f0); }));

        cache.windowed(y.subspan(frame.range.start, len), seg);
        dsp::ZoomDft& dft = cache.dft(len);
        dft.bins(seg, 0, below, spectrum);
        if (below < points && !above_cannot_exceed(seg, spectrum)) dft.bins(seg, 0, points, spectrum);
        dsp::magnitudes(spectrum, mag);
        double peak = 0.0;
        bool finite = true;
        for (double m : mag) {
            finite = finite && !std::isnan(m);
            peak = std::max(peak, m);
        }
        // The maximum level is that of the largest magnitude; levels are
        // only taken where a point can be kept.
        if (!finite) continue;
        const double floor_db = 20.0 * std::log10(peak + kMagnitudeFloor) - SLOPE_DYNAMIC_RANGE_DB;
        if (len != tabled_len) {
            // log10 of every bin's frequency, made once per segment length.
            tabled_len = len;
            log_f_of_bin.resize(below);
            for (std::size_t j = 1; j < below; ++j) log_f_of_bin[j] = std::log10(frequency(j));
        }
        log_f.clear();
        level.clear();
        for (std::size_t j = first_point; j < below; ++j) {
            const double m = 20.0 * log10_of(mag[j] + kMagnitudeFloor);
            if (!(m > floor_db)) continue;
            log_f.push_back(log_f_of_bin[j]);
            level.push_back(m);
        }
        if (level.size() <= SLOPE_MIN_POINTS) continue;
        out[i] = dsp::polyfit_line(log_f, level).slope;
    }
    return out;
}

}  // namespace phonetic_core::acoustic

#include "phonetic_core/acoustic/voice/hnr.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "phonetic_core/acoustic/voice/periodicity.h"

namespace phonetic_core::acoustic {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

std::string hnr_band_key(double band_hz) {
    for (std::size_t i = 0; i < std::size(HNR_DEFAULT_BANDS_HZ); ++i) {
        if (band_hz == HNR_DEFAULT_BANDS_HZ[i]) {
            static const char* const kKeys[] = {"HNR05", "HNR15", "HNR25", "HNR35"};
            return kKeys[i];
        }
    }
    return "HNR" + std::to_string(static_cast<long long>(std::trunc(band_hz)));
}

OrderedMap<std::vector<double>> compute_hnr(std::span<const double> y, double fs, double frameshift_ms,
                                            std::span<const double> F0, double N_periods,
                                            std::span<const double> bands_hz, const FrameMask* voiced_mask) {
    return compute_cpp_and_hnr(y, FrameGrid(fs, frameshift_ms), F0, N_periods, voiced_mask, false, bands_hz).hnr;
}

void hnr_of_frame(std::span<const double> log_mag, std::span<const double> cepstrum10, std::size_t L, double fs,
                  double f0, std::span<const double> bands_hz, dsp::ZoomDft& dft, HnrScratch& s,
                  std::span<double> out) {
    const auto Li = static_cast<std::int64_t>(L);
    const auto P = static_cast<std::int64_t>(round_half_even(fs / f0));
    const auto D = static_cast<std::int64_t>(round_half_even(HNR_LIFTER_FRACTION * static_cast<double>(P)));
    const auto sym = static_cast<std::int64_t>(round_half_even(static_cast<double>(L) / 2.0)) + 1;

    // The first half of the cepstrum (points up to sym - 1, the second half
    // is made from them below) ...
    s.cepstrum.resize(L);
    const auto first_half = static_cast<std::size_t>(std::min(sym, Li));
    const std::size_t direct = std::min(first_half, L / 2 + 1);
    std::copy_n(cepstrum10.begin(), direct, s.cepstrum.begin());
    for (std::size_t j = direct; j < first_half; ++j) s.cepstrum[j] = cepstrum10[L - j];
    // ... with its rahmonics zeroed ...
    const std::int64_t rahmonics = Li / (2 * std::max<std::int64_t>(P, 1));
    for (std::int64_t m = 1; m <= rahmonics; ++m) {
        const std::int64_t lo = std::max<std::int64_t>(m * P - D, 0);
        const std::int64_t hi = std::min(m * P + D, static_cast<std::int64_t>(first_half) - 1);
        for (std::int64_t j = lo; j <= hi; ++j) s.cepstrum[static_cast<std::size_t>(j)] = 0.0;
    }
    // ... copied onto the second half.
    if (sym < Li) {
        const auto mirror = s.cepstrum.begin() + sym;
        std::reverse_copy(mirror - (Li - sym), mirror, mirror);
    }

    // Only bins below the highest band edge are summed; they need the noise
    // floor of the harmonic intervals that reach below that edge, whose
    // last bin lies within one interval (hd bins) above it.
    const double hd = f0 / fs * static_cast<double>(L);
    double top_edge = 0.0;
    for (const double band : bands_hz) top_edge = std::max(top_edge, round_half_even(band / fs * static_cast<double>(L)));
    const double reach = std::min(static_cast<double>(L), top_edge + hd + 2.0);
    const std::size_t used = reach > 0.0 ? static_cast<std::size_t>(reach) : 0;

    // Noise log spectrum: the real part of the transform (even in j for a
    // real input, so bins above L/2 mirror those below).
    const std::size_t half_bins = std::min(used, L / 2 + 1);
    dft.real_bins(s.cepstrum, half_bins, s.noise_half);
    s.a.resize(used);
    s.noise.resize(used);
    s.ha.resize(used);
    for (std::size_t j = 0; j < used; ++j) {
        const std::size_t from = j <= L / 2 ? j : L - j;
        s.a[j] = log_mag[from];
        s.noise[j] = s.noise_half[from];
        s.ha[j] = s.a[j] - s.noise[j];
    }

    // Lower the noise floor in each harmonic interval by the depth of the
    // harmonic-to-noise difference there (intervals that start at or above
    // the highest band edge change nothing the bands read).
    const double half_len = static_cast<double>(L) / 2.0;
    for (double f = hd; f < half_len; f += hd) {
        const auto lo = static_cast<std::int64_t>(std::ceil(f - hd));
        if (static_cast<double>(lo) >= top_edge) break;
        const std::int64_t hi = std::min(static_cast<std::int64_t>(round_half_even(f)), Li - 1);
        if (lo > hi) continue;
        const auto first = static_cast<std::size_t>(std::max<std::int64_t>(lo, 0));
        const auto last = static_cast<std::size_t>(hi);
        const double depth = std::abs(*std::min_element(s.ha.begin() + first, s.ha.begin() + last + 1));
        for (std::size_t j = first; j <= last; ++j) s.noise[j] -= depth;
    }

    for (std::size_t b = 0; b < bands_hz.size(); ++b) {
        const double edge = round_half_even(bands_hz[b] / fs * static_cast<double>(L));
        if (!(edge > 1.0)) {
            out[b] = kNaN;
            continue;
        }
        const std::size_t end = std::min(used, static_cast<std::size_t>(edge));
        // The mean of H = A - N is already a harmonics-to-noise ratio (of log
        // magnitudes); taking the mean of N off it once more would make the
        // ratio fall by 20 dB for every 20 dB of gain.
        double sum_h = 0.0;
        for (std::size_t j = 1; j < end; ++j) sum_h += s.a[j] - s.noise[j];
        out[b] = 20.0 * sum_h / static_cast<double>(end - 1);
    }
}

}  // namespace phonetic_core::acoustic

#pragma once
// Synthetic voices for the pitch and perturbation tests: a glottal source
// (band-limited pulse train along an F0 contour, or impulses at given
// sample positions) through a cascade of formant resonators.
#include <cmath>
#include <cstddef>
#include <functional>
#include <numbers>
#include <vector>

#include "phonetic_core/dsp/filter.h"

namespace irapt_test {

// Two-pole resonator at `freq` with bandwidth `bw` (Hz), unit gain at 0 Hz.
inline std::vector<double> resonate(const std::vector<double>& x, double fs, double freq, double bw) {
    const double r = std::exp(-std::numbers::pi * bw / fs);
    const double c = 2.0 * r * std::cos(2.0 * std::numbers::pi * freq / fs);
    const std::vector<double> a{1.0, -c, r * r};
    const std::vector<double> b{1.0 - c + r * r};
    return phonetic_core::dsp::lfilter(b, a, x);
}

// An /a/-like vowel: formants at 700, 1220 and 2600 Hz.
inline std::vector<double> vowel_filter(std::vector<double> x, double fs) {
    x = resonate(x, fs, 700.0, 90.0);
    x = resonate(x, fs, 1220.0, 110.0);
    x = resonate(x, fs, 2600.0, 160.0);
    double peak = 0.0;
    for (double v : x) peak = std::max(peak, std::abs(v));
    if (peak > 0.0) {
        for (double& v : x) v *= 0.5 / peak;
    }
    return x;
}

// A band-limited pulse train whose F0 follows f0(t) (Hz, 0 = silence):
// harmonics up to 0.45 fs with falling amplitudes, summed along the
// accumulated phase.
inline std::vector<double> pulse_source(double fs, double seconds, const std::function<double(double)>& f0) {
    const auto n = static_cast<std::size_t>(std::llround(fs * seconds));
    std::vector<double> x(n, 0.0);
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double f = f0(static_cast<double>(i) / fs);
        if (f > 0.0) {
            const int harmonics = static_cast<int>(0.45 * fs / f);
            double v = 0.0;
            for (int h = 1; h <= harmonics; ++h) v += std::cos(h * phase) / std::sqrt(static_cast<double>(h));
            x[i] = v;
        }
        phase += 2.0 * std::numbers::pi * f / fs;
        if (phase > 2.0 * std::numbers::pi) phase -= 2.0 * std::numbers::pi;
    }
    return x;
}

inline std::vector<double> vowel(double fs, double seconds, const std::function<double(double)>& f0) {
    return vowel_filter(pulse_source(fs, seconds, f0), fs);
}

inline std::vector<double> steady_vowel(double fs, double seconds, double f0) {
    return vowel(fs, seconds, [f0](double) { return f0; });
}

// Impulses at the given sample positions, scaled by `gains`, through the
// vowel's resonators.
inline std::vector<double> impulse_vowel(double fs, std::size_t length, const std::vector<std::size_t>& positions,
                                         const std::vector<double>& gains) {
    std::vector<double> x(length, 0.0);
    for (std::size_t k = 0; k < positions.size() && positions[k] < length; ++k) x[positions[k]] = gains[k];
    auto y = resonate(x, fs, 700.0, 90.0);
    y = resonate(y, fs, 1220.0, 110.0);
    return resonate(y, fs, 2600.0, 160.0);
}

}  // namespace irapt_test

#pragma once
// The spectral post-filter of Klatt synthesis: reshapes synthesized speech
// in the short-time Fourier domain so that it follows per-sample targets for
// H1-H2, spectral slope (dB/kHz of the harmonic levels) and harmonics-to-
// noise ratio, then adds shimmer as random amplitude modulation.
//
//   SpectralFilter filter(16000);
//   auto y = filter.process(x, f0, h1h2, slope, hnr);  // one value per sample each
//   y = filter.apply_shimmer(y, shimmer_percent, rng);
//
// Analysis: 25 ms symmetric Hann frames every 5 ms, FFT of the next power
// of two, the signal reflected by nfft / 2 samples at both ends; synthesis by
// windowed overlap-add normalised by the median window sum.
#include <cstddef>
#include <span>
#include <vector>

#include "phonetic_core/synthesis/klatt/random.h"

namespace phonetic_core::synthesis::klatt {

inline constexpr double POST_FILTER_WINDOW_S = 0.025;
inline constexpr double POST_FILTER_OVERLAP_S = 0.020;
inline constexpr double POST_FILTER_LEVEL_FLOOR = 1e-10;
inline constexpr double H1H2_SEARCH_RATIO = 0.2;
inline constexpr double SLOPE_SEARCH_RATIO = 0.15;
inline constexpr double SLOPE_MAX_HZ = 5000.0;
inline constexpr double NOISE_GAIN_MAX_DB = 25.0;
inline constexpr double NOISE_GAIN_HNR_DB = 60.0;

struct SpectralFilterSettings {
    std::size_t nperseg;
    std::size_t noverlap;
    std::size_t hop;
    std::size_t nfft;
};

class SpectralFilter {
public:
    explicit SpectralFilter(double fs) : fs(fs) {}

    SpectralFilterSettings settings() const;
    std::vector<double> process(std::span<const double> audio, std::span<const double> f0,
                                std::span<const double> h1h2, std::span<const double> slope,
                                std::span<const double> hnr) const;
    // Multiplies sample n by 1 + u[n] x shimmer[n] / 100, u uniform in [-1, 1).
    std::vector<double> apply_shimmer(std::span<const double> audio, std::span<const double> shimmer,
                                      KlattRandom& rng) const;
    // Helpers that no synthesis path uses.
    std::vector<double> apply_jitter(std::span<const double> audio, double jitter_percent, std::span<const double> f0,
                                     KlattRandom& rng) const;
    std::vector<double> apply_agc(std::span<const double> audio, double target_rms = 0.1, double window_ms = 50.0) const;
    static std::vector<double> normalize(std::span<const double> audio);

    double fs;
};

// A contour stretched to n values: itself when it already has n, one value
// repeated, otherwise linear interpolation at n evenly spaced positions.
std::vector<double> stretch_contour(std::span<const double> contour, std::size_t n);

}  // namespace phonetic_core::synthesis::klatt

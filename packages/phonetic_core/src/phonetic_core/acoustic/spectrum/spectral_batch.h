#pragma once
// Harmonic amplitudes read from one zero-padded spectrum per voiced frame.
//
// Per frame k: the segment of N_periods periods of F0[k] (segment_for_frame,
// no window) is transformed once with N points (the finest power of two
// that reaches target_resolution Hz and holds the segment: 131072 points at
// 44.1 or 48 kHz, 32768 at 16 kHz), and every amplitude of the frame is the
// parabolically interpolated maximum of 20 log10(|X| + 1e-12) in a band
// around its harmonic:
//
//   H1, H2, H4   harmonics 1, 2, 4 of F0, bands +-0.2, 0.3, 0.4 F0
//   A1, A2, A3   the harmonic nearest F1, F2, F3, band +-0.5 F0
//   H2K, H5K     the harmonic nearest 2000 Hz and 5000 Hz, band +-0.5 F0
//
// Amplitudes are dB of the unscaled FFT magnitude (no window or length
// normalisation), so only differences between them carry meaning.
#include <array>
#include <span>
#include <utility>
#include <vector>

#include "phonetic_core/acoustic/frames/frame_grid.h"
#include "phonetic_core/acoustic/frames/progress.h"
#include "phonetic_core/ordered_map.h"

namespace phonetic_core::acoustic {

inline constexpr double DEFAULT_FFT_PAD_FACTOR = 4.0;
inline constexpr double DEFAULT_TARGET_RESOLUTION_HZ = 0.5;
inline constexpr double H2K_TARGET_HZ = 2000.0;
inline constexpr double H5K_TARGET_HZ = 5000.0;
// Half-widths of the search bands, in units of F0.
inline constexpr double H1_BAND_F0 = 0.2;
inline constexpr double H2_BAND_F0 = 0.3;
inline constexpr double H4_BAND_F0 = 0.4;
inline constexpr double NEAREST_HARMONIC_BAND_F0 = 0.5;
// Added to a magnitude before its logarithm, so that silence gives a large
// negative level rather than minus infinity.
inline constexpr double MAGNITUDE_FLOOR = 1e-12;

// The result keys of compute_spectral_features_batch, in order.
inline constexpr std::array<const char*, 8> HARMONIC_AMPLITUDE_KEYS{"H1", "H2", "H4", "A1", "A2", "A3", "H2K", "H5K"};

// The number of the harmonic of f0 nearest freq: max(1, round(freq / f0)),
// halves to even.
double nearest_harmonic_number(double freq, double f0);

// The eight amplitudes (keys HARMONIC_AMPLITUDE_KEYS), one value per element
// of F0, NaN where the frame is masked (voiced_mask false), unvoiced (F0 NaN
// or not above 0) or its segment leaves the signal; A1..A3 are NaN where
// their formant is NaN or not above 0. When target_resolution is 0 the FFT
// length is the smallest power of two holding fft_pad_factor times the
// segment. Fails with std::out_of_range when F1, F2 or F3 is shorter than F0.
// On the frames of a grid; `progress` is told the share of the frames done.
OrderedMap<std::vector<double>> compute_spectral_features_batch(
    std::span<const double> y, const FrameGrid& grid, std::span<const double> F0, std::span<const double> F1,
    std::span<const double> F2, std::span<const double> F3, double N_periods, const FrameMask* voiced_mask = nullptr,
    double fft_pad_factor = DEFAULT_FFT_PAD_FACTOR, double target_resolution = DEFAULT_TARGET_RESOLUTION_HZ,
    const MeasureProgress& progress = {});

// The vertex of the parabola through (x[i-1], y[i-1]), (x[i], y[i]),
// (x[i+1], y[i+1]) for evenly spaced x: (value, position). At the first or
// last index, or when the three points are collinear, (y[i], x[i]). Fails
// with std::out_of_range when i is not an index of y and x.
std::pair<double, double> parabolic_interpolation(std::span<const double> y, std::span<const double> x, std::size_t i);

}  // namespace phonetic_core::acoustic

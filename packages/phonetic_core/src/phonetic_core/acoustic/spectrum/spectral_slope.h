#pragma once
// Spectral slope: the regression slope of the log magnitude spectrum of a
// period-synchronous segment against log10 frequency, in dB per decade.
#include <span>
#include <vector>

#include "phonetic_core/acoustic/frames/frame_grid.h"
#include "phonetic_core/acoustic/frames/progress.h"

namespace phonetic_core::acoustic {

inline constexpr double DEFAULT_SLOPE_MIN_F0_HZ = 40.0;
inline constexpr double DEFAULT_SLOPE_MAX_FREQ_HZ = 5000.0;
inline constexpr double DEFAULT_SLOPE_N_PERIODS = 5.0;
// Points more than this far below the spectrum's maximum are left out.
inline constexpr double SLOPE_DYNAMIC_RANGE_DB = 50.0;
// A slope needs more points than this.
inline constexpr std::size_t SLOPE_MIN_POINTS = 10;

// Per frame i of the grid: the segment of N_periods periods of F0[i] (segment_for_frame)
// under a Hamming window; M[j] = 20 log10(|Y[j]| + 1e-12) for j < floor(L/2)
// of its L-point FFT, placed at floor(L/2) evenly spaced frequencies from 0
// to fs/2 inclusive; the points with min_f0 < f < max_freq and M above
// max(M) - 50 dB, when more than 10, give the least-squares slope of M
// against log10(f). NaN for masked frames, missing F0, segments that leave
// the signal and too few points.
std::vector<double> compute_spectral_slope(std::span<const double> y, const FrameGrid& grid,
                                           std::span<const double> F0,
                                           double min_f0 = DEFAULT_SLOPE_MIN_F0_HZ,
                                           double max_freq = DEFAULT_SLOPE_MAX_FREQ_HZ,
                                           double N_periods = DEFAULT_SLOPE_N_PERIODS,
                                           const FrameMask* voiced_mask = nullptr,
                                           const MeasureProgress& progress = {});

}  // namespace phonetic_core::acoustic

#pragma once
// Strength of excitation at glottal epochs by zero-frequency filtering.
//
// The signal is brought to 10 kHz, differenced and passed twice through a
// pair of poles at z = 0.999 (a near-integrator at 0 Hz), with the slow
// trend removed after each pass by a centred moving mean about 1.5 mean
// periods wide. Epochs are the downward zero crossings of the result; the
// strength of each is the negative regression slope there.
//
//   auto [soe, epochs] = compute_soe(y, fs, 5.0, F0, n_frames);
//
// Several F0 sources of one recording share the signal at 10 kHz:
//
//   const auto x = soe_rate_signal(y, fs);
//   auto a = compute_soe_at_rate(x, 5.0, f0_a, n_frames);
//   auto b = compute_soe_at_rate(x, 5.0, f0_b, n_frames);
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "phonetic_core/acoustic/frames/frame_grid.h"

namespace phonetic_core::acoustic {

inline constexpr double SOE_RATE_HZ = 10000.0;
// Pole radius of the zero-frequency resonator.
inline constexpr double ZFF_POLE = 0.999;
// The trend-removal half-width is the mean period divided by this.
inline constexpr double ZFF_TREND_PERIOD_DIVISOR = 1.5;
// Mean period (samples at 10 kHz) used when the F0 values average 0 or less.
inline constexpr double SOE_FALLBACK_PERIOD = 100.0;
// The filtered signal is scaled to this peak before epochs are read.
inline constexpr double ZFF_PEAK = 0.95;
// Half-width of the regression that measures the slope at an epoch.
inline constexpr std::size_t SOE_DELTA_HALF_WIDTH = 2;

struct SoeResult {
    std::vector<double> soe;            // per frame; NaN where no epoch falls
    std::vector<std::int64_t> epochs;   // sample indices at 10 kHz, increasing
};

// x filtered to zero frequency with mean period n0 (samples): difference,
// resonator, trend removal, resonator, trend removal with half-width
// round(n0 / 1.5). Fails with std::invalid_argument when x is shorter than
// the moving-mean span.
std::vector<double> zff(std::span<const double> x, double n0);

// x minus its centred moving mean over 2N + 1 samples (samples beyond the
// ends count as 0, the sum always divided by 2N + 1); x itself when N <= 0.
// Fails with std::invalid_argument when x is shorter than 2N + 1 samples.
std::vector<double> remove_trend(std::span<const double> x, std::int64_t N);

// Per sample, the regression slope sum_{t=1..D} t (x[n+t] - x[n-t]) /
// (2 sum t^2), indices beyond the ends taking the end values.
std::vector<double> get_delta(std::span<const double> x, std::size_t D);

// The strength of excitation per frame (target_len frames; an epoch at
// sample n belongs to frame round(n / 10000 / (frameshift_ms / 1000)), a
// later epoch of the same frame overwriting an earlier one) and the epochs.
// The mean period comes from the mean of the F0 values that are not NaN.
// All NaN with no epochs when no F0 value is left or the resampling fails;
// fails with std::invalid_argument when the signal at 10 kHz is too short to
// remove its trend.
SoeResult compute_soe(std::span<const double> y, double fs, double frameshift_ms, std::span<const double> F0,
                      std::size_t target_len);

// The signal y of rate fs at SOE_RATE_HZ (itself at that rate), or nothing
// when the resampler refuses the rate (not a whole number of Hz).
std::optional<std::vector<double>> soe_rate_signal(std::span<const double> y, double fs);

// compute_soe on a signal soe_rate_signal made, on the frames of a grid (at
// the recording's rate fs; x is at SOE_RATE_HZ and begins at the grid's
// first sample): the same result for soe_rate_signal(y, fs) and a grid from
// frame 0 as compute_soe for y and fs.
SoeResult compute_soe_at_rate(const std::optional<std::vector<double>>& x, const FrameGrid& grid,
                              std::span<const double> F0, std::size_t target_len);

}  // namespace phonetic_core::acoustic

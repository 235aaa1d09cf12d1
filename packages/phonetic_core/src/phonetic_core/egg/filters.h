#pragma once
// The two zero-phase Butterworth filters of the EGG analysis.
//
// The normalised cutoff cutoff / (rate / 2) is clipped into [1e-6, 0.999999]
// (a cutoff at or past a limit is moved inside, not refused). The plain form
// runs the transfer function forwards and backwards, the stable form the
// same filter as second-order sections; both extend the signal at each end
// by odd reflection of 3 * (order + 1) samples and start each pass from the
// steady state scaled to the first value it sees. A signal not longer than
// the extension, or a non-finite result of the stable form, fails with
// "filter_failed".
//
//   auto hp = apply_highpass_filter(x, 25.0, 44100);
//   auto lp = apply_lowpass_filter(hp, 1000.0, 44100, 4, /*stable=*/true);
#include <cstdint>
#include <span>
#include <vector>

namespace phonetic_core::egg {

inline constexpr int FILTER_ORDER = 4;
inline constexpr double MIN_NORMALISED_CUTOFF = 1e-6;
inline constexpr double MAX_NORMALISED_CUTOFF = 0.999999;

// Samples of odd extension at each end for a filter of the given order.
inline constexpr std::size_t filter_extension(int order) { return 3 * static_cast<std::size_t>(order + 1); }

std::vector<double> apply_highpass_filter(std::span<const double> x, double cutoff_hz, std::int64_t rate,
                                          int order = FILTER_ORDER, bool stable = false);
std::vector<double> apply_lowpass_filter(std::span<const double> x, double cutoff_hz, std::int64_t rate,
                                         int order = FILTER_ORDER, bool stable = false);

}  // namespace phonetic_core::egg

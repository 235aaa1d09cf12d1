#pragma once
// The automatic gain on the way to a sound device: brings a sound's peak
// to −1 dBFS, never by more than 32 times. Synthesis, capture and exports
// are never changed by it.
#include <span>

namespace phonetic_core {

inline constexpr double AUDITION_PEAK = 0.8912509381337456;  // 10^(−1/20)
inline constexpr double MAX_AUDITION_GAIN = 32.0;
inline constexpr double SILENT_PEAK = 0.00001;

// 1 when disabled, when the peak is not finite or at most SILENT_PEAK;
// otherwise min(MAX_AUDITION_GAIN, AUDITION_PEAK / peak).
double peak_gain(double peak, bool enabled = true);
// The largest absolute sample value; 0 for no samples.
double sample_peak(std::span<const double> samples);

}  // namespace phonetic_core

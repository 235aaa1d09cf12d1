#pragma once
// Resampling of phonation input to the working rate and F0 tracks on the
// 1 ms grid.
//
//   std::vector<double> x = resample_audio(audio, 44100, 11025);   // polyphase, 1/4
//   std::vector<double> f0 = track_to_millisecond_grid(times, hz, x.size() / 11025.0);
#include <span>
#include <vector>

namespace phonetic_core::manipulation {

// Equal rates: a copy. Otherwise the rational polyphase resampler (Kaiser
// beta 5, 20 * max(up, down) + 1 taps), ceil(n * up / down) samples.
std::vector<double> resample_audio(std::span<const double> audio, long source_rate, long target_rate);

// Values at k / 1000 s for k = 0 .. ceil(duration * 1000): the finite points
// above 0 joined by straight lines, 0 before the first and after the last.
// Unequal lengths: PhonationError "F0 时间轴和值的长度不一致。".
std::vector<double> track_to_millisecond_grid(std::span<const double> times_sec, std::span<const double> values_hz,
                                              double duration_sec);

// Length of the 1 ms grid of n samples at 11025 Hz: ceil(n / 11025 * 1000) + 1.
std::size_t millisecond_grid_length(std::size_t samples);

}  // namespace phonetic_core::manipulation

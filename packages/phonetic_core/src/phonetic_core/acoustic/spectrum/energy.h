#pragma once
// Frame intensity and RMS amplitude.
//
// Samples are read as sound pressure in pascals (1.0 = 1 Pa), so intensity
// is a level in dB re (20 uPa)^2 on that nominal scale: an uncalibrated
// recording gets a consistent, not an absolute, level.
//
//   auto intensity = compute_energy(y, fs, 5.0, n_frames, 40.0);
#include <cstddef>
#include <span>
#include <vector>

#include "phonetic_core/acoustic/frames/frame_grid.h"

namespace phonetic_core::acoustic {

// -10 * log10((2e-5)^2): the dB of a mean square of 1 Pa^2 re (20 uPa)^2.
inline constexpr double INTENSITY_REFERENCE_DB = 93.97940008672037;
inline constexpr double DEFAULT_ENERGY_WINDOW_MS = 20.0;
inline constexpr double DEFAULT_RMS_WINDOW_MS = 20.0;
inline constexpr const char* RMS_EMPTY_FRAME_TEXT = "frameshift_ms 和 window_ms 必须产生至少一个采样点";

// Intensity of the grid's count() frames in dB. W = round(fs / 1000 * window_ms)
// samples; frame k's window is y[max(0, m - W/2) .. min(len, m + W/2) - 1]
// around its sample m (2 * floor(W/2) samples inside the signal, cut, never
// padded, at the ends). NaN for an empty window or a mean square of 0.
std::vector<double> compute_energy(std::span<const double> y, const FrameGrid& grid,
                                   double energy_window_ms = DEFAULT_ENERGY_WINDOW_MS);

// The root mean square over the same windows (NaN for an empty one). Fails
// with std::invalid_argument(RMS_EMPTY_FRAME_TEXT) when the hop or the
// rounded window holds no sample.
std::vector<double> compute_rms(std::span<const double> y, double fs, double frameshift_ms, std::size_t n_frames,
                                double window_ms = DEFAULT_RMS_WINDOW_MS);

}  // namespace phonetic_core::acoustic

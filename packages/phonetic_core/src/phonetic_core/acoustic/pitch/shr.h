#pragma once
// Subharmonic-to-harmonic ratio: the spectral peak near F0/2 over the peak
// near F0, capped at 1.
//
// The signal is centred and scaled to a peak of 1. Frame i analyses the 40 ms
// that start at its grid time (centre i * frameshift_ms + 20 ms, moved inside
// the signal at its end) under a Hamming window, zero-padded to the smallest
// power of two of at least 1.5 times the window (4096 points at 44.1 kHz).
// A peak is the largest magnitude of the bins in [0.9 t, 1.1 t).
#include <functional>
#include <span>
#include <vector>

#include "phonetic_core/acoustic/frames/frame_grid.h"

namespace phonetic_core::acoustic {

inline constexpr double SHR_FRAME_MS = 40.0;
inline constexpr double SHR_FFT_PAD_RATIO = 1.5;
// Search band around a target frequency t: [0.9 t, 1.1 t).
inline constexpr double SHR_BAND_LOW = 0.9;
inline constexpr double SHR_BAND_HIGH = 1.1;
// The transform must resolve at least two bins below this frequency.
inline constexpr double SHR_MIN_RESOLUTION_HZ = 1250.0;
inline constexpr double DEFAULT_SHR_THRESHOLD = 0.0;

// One value per element of F0 (frame i of the grid), from 0 to 1: 0.0 where the harmonic band holds
// no energy; NaN where the frame is masked, its F0 is NaN or outside
// [minf0, maxf0], the signal is shorter than 40 ms, or the frame holds a NaN
// sample. progress_cb, when given, gets i / F0.size() after each frame that
// reaches a ratio. shr_threshold is accepted and not used.
std::vector<double> compute_shr(std::span<const double> y, const FrameGrid& grid, std::span<const double> F0,
                                double minf0, double maxf0, const std::function<void(double)>& progress_cb = {},
                                const FrameMask* voiced_mask = nullptr, double shr_threshold = DEFAULT_SHR_THRESHOLD);

}  // namespace phonetic_core::acoustic

#pragma once
// Which frames the period-based measures analyse.
//
//   auto silent = compute_silence_mask(intensity);            // true = silent
//   auto voiced = compute_voiced_mask(F0, &silent);           // true = voiced
//
// The voiced mask (F0 above 0 and the frame not silent) gates the harmonic
// amplitudes, CPP, HNR, SHR and the spectral slope of each F0 source.
#include <span>

#include "phonetic_core/acoustic/frames/frame_grid.h"

namespace phonetic_core::acoustic {

inline constexpr double DEFAULT_SILENCE_THRESHOLD = 0.03;
// The smallest threshold ratio used (-180 dB): a ratio of 0 still leaves a
// finite limit.
inline constexpr double MIN_SILENCE_THRESHOLD_RATIO = 1e-9;
inline constexpr double DEFAULT_ZCR_WINDOW_MS = 25.0;
inline constexpr double DEFAULT_ZCR_THRESHOLD_HZ = 3000.0;
inline constexpr double DEFAULT_ZCR_NOISE_FLOOR_RATIO = 0.01;

// The level (dB) below which a frame is silent: reference_db plus
// 20 * log10(max(1e-9, threshold_ratio)); for 0.03 that is 30.4576 dB below.
double silence_limit_db(double reference_db, double threshold_ratio = DEFAULT_SILENCE_THRESHOLD);

// Silent: below the limit under the loudest frame (NaN ignored), or NaN.
// Every frame is silent when all are NaN; an empty intensity gives an empty
// mask.
FrameMask compute_silence_mask(std::span<const double> intensity, double threshold_ratio = DEFAULT_SILENCE_THRESHOLD);

// The same rule against a reference level of another recording (or of a
// whole recording, for a block of it): silent when not finite or below
// silence_limit_db(reference_db, threshold_ratio).
FrameMask compute_silence_mask_against(std::span<const double> intensity, double reference_db,
                                       double threshold_ratio = DEFAULT_SILENCE_THRESHOLD);

// Voiced: F0 above 0 (NaN is not) and, with a silence mask, not silent.
// Where the two differ in length only the first min(lengths) frames are
// compared: extra F0 frames keep their voicing.
FrameMask compute_voiced_mask(std::span<const double> F0, const FrameMask* silence_mask = nullptr);

// A voicing decision from energy and zero crossings on its own frame layout:
// frame i covers samples i*S .. i*S + L - 1 with L = round(window_ms * fs /
// 1000) and S = round(frameshift_ms * fs / 1000) (the rounded hop
// accumulates), floor((len - L) / S) + 1 frames. A frame is voiced unless its
// Hamming-windowed energy (after removing its mean) is at most
// noise_floor_ratio times the largest frame energy, or its zero-crossing rate
// is at least zcr_threshold per second. A frame holding a NaN sample is not
// voiced. Fails with std::invalid_argument when the hop or the window holds
// no sample.
FrameMask compute_zcr_voicing_mask(std::span<const double> y, double fs, double frameshift_ms,
                                   double window_ms = DEFAULT_ZCR_WINDOW_MS,
                                   double zcr_threshold = DEFAULT_ZCR_THRESHOLD_HZ,
                                   double noise_floor_ratio = DEFAULT_ZCR_NOISE_FLOOR_RATIO);

}  // namespace phonetic_core::acoustic

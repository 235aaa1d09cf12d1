#pragma once
// Harmonics-to-noise ratio in low-frequency bands, by cepstral liftering.
//
// Per frame: N_periods periods of F0 (segment_for_frame) under a Hamming
// window, L-point FFT, A = log10(|Y| + 1e-12). The rahmonics of the cepstrum
// of A are zeroed (+-10 % of a period around each multiple of the period),
// what remains, made even again and transformed back, is the noise log
// spectrum N, lowered in each harmonic interval by the depth of A - N there.
// For each band b, HNR = 20 mean(A - N) over bins 1 .. E - 1 with E =
// round(b / fs * L): a ratio of magnitudes, so independent of the gain.
#include <span>
#include <string>
#include <vector>

#include "phonetic_core/acoustic/frames/frame_cache.h"
#include "phonetic_core/acoustic/frames/frame_grid.h"
#include "phonetic_core/ordered_map.h"

namespace phonetic_core::acoustic {

inline constexpr double HNR_DEFAULT_BANDS_HZ[] = {500.0, 1500.0, 2500.0, 3500.0};
// Half-width of the zeroed region around each rahmonic, as a fraction of a
// period.
inline constexpr double HNR_LIFTER_FRACTION = 0.1;

// The key of a band: "HNR05", "HNR15", "HNR25", "HNR35" for the default
// bands, "HNR" followed by the whole number of Hz for any other.
std::string hnr_band_key(double band_hz);

// One array per band (keys hnr_band_key, in band order), one value per
// element of F0; NaN where the frame is masked, unvoiced or its segment
// leaves the signal, and in a band whose edge bin E is 1 or less.
OrderedMap<std::vector<double>> compute_hnr(std::span<const double> y, double fs, double frameshift_ms,
                                            std::span<const double> F0, double N_periods,
                                            std::span<const double> bands_hz = HNR_DEFAULT_BANDS_HZ,
                                            const FrameMask* voiced_mask = nullptr);

// Working buffers of hnr_of_frame, kept across frames.
struct HnrScratch {
    std::vector<double> cepstrum, noise_half, a, noise, ha;
};

// The HNR of one frame of L samples at F0 f0 into out[b] for each band:
// log_mag holds A for bins 0 .. floor(L/2), cepstrum10 points 0 ..
// floor(L/2) of the L-point inverse transform of A (which is even, so they
// hold all of it). dft must be the DFT of L points.
void hnr_of_frame(std::span<const double> log_mag, std::span<const double> cepstrum10, std::size_t L, double fs,
                  double f0, std::span<const double> bands_hz, dsp::ZoomDft& dft, HnrScratch& scratch,
                  std::span<double> out);

}  // namespace phonetic_core::acoustic

#pragma once
// Cepstral peak prominence: how far the cepstral peak at the pitch period
// stands above the cepstrum's regression line, in dB.
//
// Per frame: N_periods periods of F0 (segment_for_frame) under a Hamming
// window, L-point FFT, real cepstrum of ln(|Y| + 1e-12), c_dB = 10 log10(c^2 +
// 1e-12) over the first floor(L/2) quefrencies. From 1 ms on, local maxima
// closer than two periods are merged (the higher survives, the first on a
// tie) and the one nearest the pitch period is taken; CPP is its c_dB minus
// the least-squares line of c_dB over the searched quefrencies.
#include <span>
#include <vector>

#include "phonetic_core/acoustic/frames/frame_grid.h"

namespace phonetic_core::acoustic {

// The search starts at this quefrency (ms): round(fs / 1000) samples
// (cpp_search_start).
inline constexpr double CPP_MIN_QUEFRENCY_MS = 1.0;
// Added to c^2 before its logarithm.
inline constexpr double CPP_POWER_FLOOR = 1e-12;
// Peaks closer than this many pitch periods are merged.
inline constexpr double CPP_PEAK_MERGE_PERIODS = 2.0;

// The first quefrency (samples) the peak search reads at rate fs; the
// largest std::size_t, past every cepstrum, for a rate that gives no index
// (NaN, negative or beyond the range).
std::size_t cpp_search_start(double fs);

// One value per element of F0; NaN where the frame is masked, unvoiced, its
// segment leaves the signal or no cepstral peak is found.
std::vector<double> compute_cpp(std::span<const double> y, double fs, double frameshift_ms,
                                std::span<const double> F0, double N_periods, const FrameMask* voiced_mask = nullptr);

// The CPP of one frame from its c_dB (the first floor(L/2) quefrencies) at
// F0 f0; NaN when the search range holds no peak.
double cpp_from_cepstrum(std::span<const double> c_db, double fs, double f0);

}  // namespace phonetic_core::acoustic

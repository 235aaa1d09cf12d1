#pragma once
// CPP and HNR of one F0 source in one pass. Both analyse the same segment
// (N_periods periods of F0 under a Hamming window) through the same log
// magnitude spectrum and cepstrum, so each voiced frame is windowed and
// transformed once for both:
//
//   auto r = compute_cpp_and_hnr(y, fs, 5.0, f0, 3, &voiced, true, HNR_DEFAULT_BANDS_HZ);
//   r.cpp;              // as compute_cpp
//   r.hnr.at("HNR05");  // as compute_hnr
#include <span>
#include <vector>

#include "phonetic_core/acoustic/frames/frame_grid.h"
#include "phonetic_core/acoustic/frames/progress.h"
#include "phonetic_core/ordered_map.h"

namespace phonetic_core::acoustic {

struct CppHnrResult {
    std::vector<double> cpp;                // empty unless asked for
    OrderedMap<std::vector<double>> hnr;    // one array per band asked for
};

// On the frames of a grid; `progress` is told the share of the frames done.
CppHnrResult compute_cpp_and_hnr(std::span<const double> y, const FrameGrid& grid, std::span<const double> F0,
                                 double N_periods, const FrameMask* voiced_mask, bool want_cpp,
                                 std::span<const double> hnr_bands_hz, const MeasureProgress& progress = {});

}  // namespace phonetic_core::acoustic

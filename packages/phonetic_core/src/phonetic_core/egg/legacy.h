#pragma once
// The whole-recording EGG calculations: events and GCI F0 on a prepared
// result, quotients and events of a region, and the rises and falls of the
// acoustic F0 track.
//
//   EGGAnalysisResult r = prepare(samples, fs, config);
//   LegacyCalculations::analyze_events(r, config);   // gci/goi/peaks, GCI F0
//   auto q = LegacyCalculations::calculate_cq_sq_segment(r, 0.5, 1.5, config);
#include <optional>
#include <span>
#include <vector>

#include "phonetic_core/egg/config.h"
#include "phonetic_core/egg/errors.h"
#include "phonetic_core/egg/events.h"
#include "phonetic_core/egg/metrics.h"
#include "phonetic_core/egg/model.h"

namespace phonetic_core::egg {

// GCI F0 outlier filter: |F0 - median| at or above this many MADs.
inline constexpr double MAD_OUTLIER_FACTOR = 3.0;
// The limit when the MAD is 0: max(MIN_OUTLIER_LIMIT, 3 x standard deviation).
inline constexpr double MIN_OUTLIER_LIMIT = 1e-12;
// F0 values below this (Hz) are always retained.
inline constexpr double ALWAYS_RETAINED_BELOW_HZ = 100.0;
// Glottal movement: slopes beyond this (Hz/s), events of one kind at least
// this far apart (s).
inline constexpr double MOVEMENT_SLOPE_HZ_PER_S = 1000.0;
inline constexpr double MOVEMENT_MIN_SPACING_S = 0.1;
// Region margins (s) of the quotient and event regions.
inline constexpr double CQ_REGION_MARGIN_S = 0.1;
inline constexpr double EVENTS_REGION_MARGIN_S = 0.05;

// One value per consecutive GCI pair.
struct GciF0 {
    std::vector<double> times;    // cycle midpoints, s
    std::vector<double> values;   // 1 / period, Hz
    std::vector<bool> retained;   // kept by the outlier filter
};

// Every cycle's F0 and whether the outlier filter keeps it.
GciF0 gci_f0_cycles(std::span<const double> gci);

// The finder's settings as analyze_events uses them.
FinderSettings finder_settings(const EGGConfig& config, const CancelFlag* cancel);

class LegacyCalculations {
public:
    // Fills the events and the GCI F0; leaves the record unchanged without a
    // processed EGG or with the flag set, and stores nothing when the flag is
    // set during the search.
    static EGGAnalysisResult& analyze_events(EGGAnalysisResult& result, const EGGConfig& config,
                                             const CancelFlag* cancel = nullptr);
    // CQ and SQ of [start, end] widened by 0.1 s; absent for an empty region.
    static std::optional<CycleQuotients> calculate_cq_sq_segment(const EGGAnalysisResult& result, double start,
                                                                 double end, const EGGConfig& config,
                                                                 bool use_raw_signal = false,
                                                                 const CancelFlag* cancel = nullptr);
    // Events of [start, end] widened by 0.05 s, taken from the raw EGG.
    static EventTimes get_events_segment(const EGGAnalysisResult& result, double start, double end,
                                         const EGGConfig& config, bool use_raw_signal = false,
                                         const CancelFlag* cancel = nullptr);
    // Sets gci_f0_times and gci_f0_values (absent below 2 GCIs).
    static void calculate_gci_f0(EGGAnalysisResult& result);
    // Sets glottal_movement_events from the acoustic F0 track.
    static void detect_glottal_movement(EGGAnalysisResult& result);
};

}  // namespace phonetic_core::egg

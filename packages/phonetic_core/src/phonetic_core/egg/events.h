#pragma once
// Glottal closing instants (GCI), opening instants (GOI) and EGG peaks on a
// prepared EGG signal.
//
// Peaks are found either over the whole signal with a fixed prominence or,
// with local prominence, in overlapping windows whose prominence follows the
// window's amplitude; valleys always over the whole signal. For each peak
// the GCI lies on the rise before it and the GOI on the fall after it:
//   "slope"  the steepest one-sample rise (fall) between the neighbouring
//            valley and the peak;
//   "scale"  the fractional sample where the signal crosses a quarter of the
//            valley-to-peak amplitude (needs a valley on that side; for the
//            opening, the lowest valley before the next peak, so that a
//            ripple of the low-pass filter on the contact plateau is not
//            taken for the opening).
//
//   EventTimes e = find_gci_goi_peak_min_criterion(x, fs, {.gci_method = "scale"});
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "phonetic_core/egg/config.h"
#include "phonetic_core/egg/errors.h"

namespace phonetic_core::egg {

// The search span of a peak without a valley on that side (s).
inline constexpr double EVENT_FALLBACK_SEARCH_S = 0.005;
// Local prominence: this fraction of the window's largest magnitude.
inline constexpr double LOCAL_PROMINENCE_FRACTION = 0.6;
inline constexpr double DEFAULT_LOCAL_WINDOW_S = 0.2;
inline constexpr double DEFAULT_LOCAL_HOP_S = 0.1;
inline constexpr double FINDER_MIN_F0 = 50.0;
inline constexpr double FINDER_MAX_F0 = 500.0;
// Two samples closer than this count as equal in a crossing.
inline constexpr double CROSSING_FLAT = 1e-12;

struct FinderSettings {
    double min_f0 = FINDER_MIN_F0;  // no effect: only max_f0 sets the distance
    double max_f0 = FINDER_MAX_F0;
    double criterion_level = LEGACY_CRITERION_LEVEL;  // no effect: fixed at 0.25
    double peak_prominence = 0.01;
    double valley_prominence = 0.01;
    bool use_local_prominence = false;
    double local_window_s = DEFAULT_LOCAL_WINDOW_S;
    double local_hop_s = DEFAULT_LOCAL_HOP_S;
    double min_auto_prom = 0.01;
    std::string gci_method = std::string(METHOD_SLOPE);
    std::string goi_method = std::string(METHOD_SLOPE);
    const CancelFlag* cancel = nullptr;
};

// Times in seconds from the signal's first sample.
struct EventTimes {
    std::vector<double> gci;
    std::vector<double> goi;
    std::vector<double> peaks;
};

// Fails with "event_detection_failed" when peak finding fails, "egg_cancelled"
// when the flag is found set.
EventTimes find_gci_goi_peak_min_criterion(std::span<const double> x, std::int64_t rate,
                                           const FinderSettings& settings = {});

}  // namespace phonetic_core::egg

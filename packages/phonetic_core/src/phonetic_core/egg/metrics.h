#pragma once
// Per-cycle contact and speed quotients from glottal events.
//
// Cycle k runs from GCI k to GCI k + 1 and starts at GCI k. Its contact
// quotient is (GOI - GCI) / period, kept only inside (CQ_MIN, CQ_MAX); its
// "SQ" is the signed, normalised asymmetry (decontacting - contacting) /
// contact duration around the single EGG peak of the contact phase (no SQ
// when the phase holds two peaks).
#include <span>
#include <vector>

namespace phonetic_core::egg {

inline constexpr double CQ_MIN = 0.05;
inline constexpr double CQ_MAX = 0.95;
// Durations at or below this (s) are treated as empty.
inline constexpr double MIN_DURATION_S = 1e-9;

struct CycleQuotients {
    std::vector<double> times;  // cycle start times (its GCI), s
    std::vector<double> cq;     // NaN where undefined
    std::vector<double> sq;     // NaN where undefined
};

// Fewer than 2 GCIs: empty. No GOI or no peak: the first n - 1 GCIs as
// received, with NaN quotients.
CycleQuotients calculate_cq_sq(std::span<const double> gci, std::span<const double> goi,
                               std::span<const double> peaks);

}  // namespace phonetic_core::egg

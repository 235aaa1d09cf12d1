#pragma once
// Simplified closed-phase inverse filtering: an estimate of the glottal flow
// derivative of a voiced region from its audio and its glottal closing
// instants (GCIs).
//
// Stages, in order:
//   1. pre-emphasis y[n] = x[n] - alpha x[n - 1];
//   2. one LPC vector of order p from the short window just after each GCI
//      (the closed phase, when the tract is excited least by the glottis);
//   3. the vocal-tract polynomial, the mean of those vectors;
//   4. a first-order spectral-tilt polynomial of the whole region;
//   5. y filtered with the tract polynomial as zeros and the tilt polynomial
//      as poles, then de-emphasised.
//
//   auto e = apply_simplified_cp_inverse_filtering(audio, 44100, gcis);
//   if (!e) ...  // fewer than 3 usable closed-phase windows, or no finite result
//
// Nothing here prints: a caller that wants to know why no estimate was
// formed passes a note sink.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "phonetic_core/egg/errors.h"

namespace phonetic_core::egg {

inline constexpr double CLOSED_PHASE_DURATION_MS = 3.0;
inline constexpr std::size_t MIN_SEGMENTS_FOR_AVG = 3;
inline constexpr std::size_t TILT_ORDER = 1;
inline constexpr double PRE_EMPHASIS_ALPHA = 0.97;

// Receives one line saying why an estimate was not formed, or which default
// the filter chose.
using InverseNote = std::function<void(std::string_view)>;

struct InverseFilterSettings {
    std::optional<std::int64_t> lp_order;  // absent: default_lp_order(rate)
    double closed_phase_duration_ms = CLOSED_PHASE_DURATION_MS;
    std::size_t min_segments_for_avg = MIN_SEGMENTS_FOR_AVG;
    std::size_t tilt_order = TILT_ORDER;
    double pre_emphasis_alpha = PRE_EMPHASIS_ALPHA;
};

// Whole part of rate / 1000, plus 6: 50 at 44,100 Hz, 22 at 16,000 Hz.
std::int64_t default_lp_order(std::int64_t rate);

// Lags 0 .. order of sum_n y[n] y[n + k]; lags at or beyond y.size() are 0.
std::vector<double> autocorrelation(std::span<const double> y, std::size_t order);

// The estimate, as long as the audio, or nothing when it cannot be formed.
// Only a set cancel flag throws (EggCancelled); a failure inside one
// closed-phase window drops that window.
std::optional<std::vector<double>> apply_simplified_cp_inverse_filtering(
    std::span<const double> audio, std::int64_t rate, std::span<const double> gci_times,
    const InverseFilterSettings& settings = {}, const CancelFlag* cancel = nullptr, const InverseNote& note = {});

}  // namespace phonetic_core::egg

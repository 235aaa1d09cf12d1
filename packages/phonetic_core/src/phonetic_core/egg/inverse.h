#pragma once
// The checked entry of the closed-phase inverse filter (inverse_legacy.h):
// validates its arguments, runs the filter and refuses a missing or
// non-finite estimate.
//
//   std::vector<double> dg = inverse_filter(audio, fs, gci_times);
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "phonetic_core/egg/errors.h"
#include "phonetic_core/egg/inverse_legacy.h"

namespace phonetic_core::egg {

// GCI times in seconds from the audio's first sample. Fails with EggError:
// "egg_cancelled", "invalid_sample_rate", "invalid_signal" (empty or
// non-finite audio, non-finite GCIs), "invalid_gci_grid" (a GCI below 0, at
// or past the audio's end, or before its predecessor), "invalid_inverse_order"
// (an order below 1), "inverse_unavailable" (no finite estimate).
std::vector<double> inverse_filter(std::span<const double> audio, std::int64_t rate,
                                   std::span<const double> gci_times, std::optional<std::int64_t> lp_order = {},
                                   const CancelFlag* cancel = nullptr, const InverseNote& note = {});

// The comparison the inverse-filter view draws: the spectra of the audio,
// its inverse-filtered estimate and the processed EGG of one region, and
// the three signals' excerpts around the region's middle.
//
// Each spectrum: the signal padded with zeros to max(N, 44,100) points,
// times a periodic Hamming window of that length, its DFT kept from 0 to
// 5,000 Hz inclusive, as 20 log10(|X| + 1e-12) dB with a floor 80 dB below
// the spectrum's own maximum. The excerpts span 50 ms in all around sample
// N / 2 (half = (whole part of 0.05 rate) / 2 on each side, cut at the
// region's ends); their times are (n - N / 2) / rate.
inline constexpr std::size_t COMPARISON_MIN_POINTS = 44'100;
inline constexpr double COMPARISON_MAX_HZ = 5000.0;
inline constexpr double COMPARISON_FLOOR_DB = 80.0;
inline constexpr double COMPARISON_EPSILON = 1e-12;
inline constexpr double COMPARISON_EXCERPT_S = 0.05;

struct InverseComparison {
    std::vector<double> frequencies_hz;
    std::vector<double> audio_db, inverse_db, egg_db;
    std::vector<double> relative_times_s;
    std::vector<double> audio_values, inverse_values, egg_values;
};

// Fails with "invalid_sample_rate", and "invalid_signal" when the three
// signals are empty or of different lengths.
InverseComparison inverse_comparison(std::span<const double> audio, std::span<const double> estimate,
                                     std::span<const double> egg, std::int64_t rate);

// A truth value is not an order.
template <class B>
    requires std::same_as<B, bool>
std::vector<double> inverse_filter(std::span<const double>, std::int64_t, std::span<const double>, B,
                                   const CancelFlag* = nullptr, const InverseNote& = {}) = delete;

}  // namespace phonetic_core::egg

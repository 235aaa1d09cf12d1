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

// A truth value is not an order.
template <class B>
    requires std::same_as<B, bool>
std::vector<double> inverse_filter(std::span<const double>, std::int64_t, std::span<const double>, B,
                                   const CancelFlag* = nullptr, const InverseNote& = {}) = delete;

}  // namespace phonetic_core::egg

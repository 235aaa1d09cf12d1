#pragma once
// Whole-recording preparation: a decoded two-channel array (EGG, acoustic)
// becomes an EGGAnalysisResult holding the scaled channels and the
// processed EGG the event finder works on.
//
// Scaling: integer samples become 32-bit floats divided by the largest value
// of their type (int16 by 32767, uint8 by 255 without removing its offset);
// float samples are cast to 32-bit floats ("signal_float32_overflow" beyond
// its range). Each non-silent channel is then scaled to peak at 0.7. The
// processed EGG is the EGG minus its least-squares line over sample index,
// high-pass then low-pass filtered (plain form, order 4).
#include <cstdint>
#include <span>
#include <vector>

#include "phonetic_core/egg/config.h"
#include "phonetic_core/egg/errors.h"
#include "phonetic_core/egg/model.h"
#include "phonetic_core/models/audio.h"

namespace phonetic_core::egg {

// Every channel is scaled to this peak.
inline constexpr float CHANNEL_PEAK = 0.7f;

// Fails with an EggError: "filter_cutoff", "requires_two_channels",
// "invalid_signal", "signal_float32_overflow", "filter_failed",
// "egg_cancelled". The EGG is column 0 and the acoustic signal column 1,
// swapped by flip_channels.
EGGAnalysisResult prepare(const models::SampleArray& samples, std::int64_t rate, const EGGConfig& config,
                          bool flip_channels = false, const CancelFlag* cancel = nullptr);

// The samples of x minus their least-squares straight line over the index,
// as 32-bit float values.
std::vector<double> detrend_float32(std::span<const double> x);

}  // namespace phonetic_core::egg

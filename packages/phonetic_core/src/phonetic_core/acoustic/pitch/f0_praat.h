#pragma once
// The Praat F0 track (pF0): Praat's pitch analysis of the whole recording,
// every channel included, with Praat's own frame times.
#include <string>
#include <vector>

#include "phonetic_core/models/audio.h"
#include "phonetic_core/models/acoustic.h"
#include "phonetic_core/praat/sound.h"

namespace phonetic_core::acoustic {

// The method used when none (or an empty text) is given.
inline constexpr const char* DEFAULT_PRAAT_F0_METHOD = "cc";

// Time step frameshift_ms / 1000 s, pitch floor min_f0, ceiling max_f0;
// method "cc" (cross-correlation) or "ac" (autocorrelation), any case; every
// other setting at Praat's standard value. Values not above 0 become NaN.
// Fails with std::invalid_argument("不支持的 Praat F0 方法: <method>") for
// another method; Praat's own failures (a sound too short for the floor)
// pass through as std::runtime_error.
models::PitchTrack compute_praat_f0_track(const models::AudioInput& audio, double frameshift_ms, double min_f0,
                                          double max_f0, const std::string& method = DEFAULT_PRAAT_F0_METHOD);

// The same on the recording as a Praat sound (AudioInput::praat_sound), for
// callers that hand one sound to several analyses.
models::PitchTrack compute_praat_f0_track(const praat::Sound& sound, double frameshift_ms, double min_f0,
                                          double max_f0, const std::string& method = DEFAULT_PRAAT_F0_METHOD);

// The values of compute_praat_f0_track.
std::vector<double> compute_praat_f0(const models::AudioInput& audio, double frameshift_ms, double min_f0,
                                     double max_f0, const std::string& method = DEFAULT_PRAAT_F0_METHOD);

}  // namespace phonetic_core::acoustic

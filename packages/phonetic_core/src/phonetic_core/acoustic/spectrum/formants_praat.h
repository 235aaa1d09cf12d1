#pragma once
// The Burg formant tracks pF1..pF4 and pB1..pB4 on the frame grid.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "phonetic_core/models/audio.h"
#include "phonetic_core/ordered_map.h"
#include "phonetic_core/praat/sound.h"

namespace phonetic_core::acoustic {

inline constexpr double DEFAULT_PRAAT_MAX_FORMANT = 6000.0;  // Hz
inline constexpr std::int64_t DEFAULT_PRAAT_NUM_FORMANTS = 5;
inline constexpr double DEFAULT_PRAAT_WINDOW_LENGTH_S = 0.025;
inline constexpr double DEFAULT_PRAAT_PRE_EMPHASIS = 50.0;  // Hz

// Candidates below this are no first formant at all.
inline constexpr double FORMANT_SLOT_FLOOR_HZ = 200.0;
// Upper limits of slots 1..4, fixed whatever the maximum formant.
inline constexpr std::array<double, 4> FORMANT_SLOT_LIMITS_HZ{1200.0, 3200.0, 4600.0, 6000.0};

struct FormantCandidate {
    double frequency;  // Hz
    double bandwidth;  // Hz; NaN when undefined
};

// The four slots filled in order from the candidates (ascending formant
// number): a candidate below 200 Hz is discarded before slot 1; a candidate
// above a slot's limit leaves that slot empty and is tried for the next one.
std::array<std::optional<FormantCandidate>, 4> assign_formant_slots(const std::vector<FormantCandidate>& candidates);

// Praat's To Formant (burg) on the recording (every channel), queried at
// t = i x frameshift_ms / 1000 for i < n, n being pf0's length when given,
// else round(duration / time step). Keys pF1, pB1, ..., pF4, pB4; NaN where
// a slot holds nothing.
OrderedMap<std::vector<double>> compute_praat_formants(const models::AudioInput& audio, double frameshift_ms,
                                                       double max_formant = DEFAULT_PRAAT_MAX_FORMANT,
                                                       std::int64_t num_formants = DEFAULT_PRAAT_NUM_FORMANTS,
                                                       double window_length_s = DEFAULT_PRAAT_WINDOW_LENGTH_S,
                                                       double pre_emphasis = DEFAULT_PRAAT_PRE_EMPHASIS,
                                                       const std::optional<std::vector<double>>& pf0 = std::nullopt);
// The same on the recording as a Praat sound (AudioInput::praat_sound), for
// callers that hand one sound to several analyses.
OrderedMap<std::vector<double>> compute_praat_formants(const praat::Sound& sound, double frameshift_ms,
                                                       double max_formant = DEFAULT_PRAAT_MAX_FORMANT,
                                                       std::int64_t num_formants = DEFAULT_PRAAT_NUM_FORMANTS,
                                                       double window_length_s = DEFAULT_PRAAT_WINDOW_LENGTH_S,
                                                       double pre_emphasis = DEFAULT_PRAAT_PRE_EMPHASIS,
                                                       const std::optional<std::vector<double>>& pf0 = std::nullopt);

}  // namespace phonetic_core::acoustic

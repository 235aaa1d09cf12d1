#pragma once
// The whole-file transform of pitch manipulation: speed by overlap-add
// lengthening, then the pitch tier multiplied by a ratio and shifted by a
// number of Hertz, resynthesised by overlap-add.
//
//   Output out = transform(runner, source, 2.0, 1.0, 0.0);   // twice as fast
#include <string_view>

#include "phonetic_core/manipulation/m08_synthesis.h"

namespace phonetic_core::manipulation {

inline constexpr std::string_view HERTZ = "Hertz";

// Changes only what differs from its neutral value beyond CHANGE_TOLERANCE;
// with nothing changed the sound comes back as Praat stores it.
Output transform(PraatRunner& runner, const Sound& snd, double speed = 1.0, double pitch_ratio = 1.0,
                 double pitch_hz = 0.0, std::string_view hz_unit = HERTZ);

const PraatScript& transform_script();

}  // namespace phonetic_core::manipulation

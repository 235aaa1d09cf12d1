#pragma once
// The F0 contour of every step of a generated phonation continuum, from the
// job's metadata document alone (no audio, no pitch tracking): the F0
// continuum that generation used, sampled for drawing.
//
//   nlohmann::json shown = synthesis_f0_display(metadata);
//   // {"kind": "synthesis-control-f0", "alignment": "normalize",
//   //  "curves": [{"name": "step01", "axis": [...], "values": [...]}, ...]}
//
// A malformed document: PhonationError "m07_display_snapshot"; a missing
// key: the lookup's own failure.
#include <nlohmann/json.hpp>

namespace phonetic_core::manipulation {

inline constexpr std::size_t MAX_DISPLAY_POINTS = 600;

nlohmann::json synthesis_f0_display(const nlohmann::json& metadata);

}  // namespace phonetic_core::manipulation

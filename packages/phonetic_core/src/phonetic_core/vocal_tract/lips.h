#pragma once
// Independent lip offsets (cm): forward/back and up/down of the upper and
// the lower lip, relative to what LP and LD of the tract vector give. The
// validator throws std::invalid_argument with the user-facing text.
#include <array>

#include <nlohmann/json.hpp>

namespace phonetic_core::vocal_tract {

inline constexpr std::array<const char*, 4> LIP_KEYS = {"upper_lip_x", "upper_lip_y", "lower_lip_x", "lower_lip_y"};
inline constexpr double LIP_LIMIT_CM = 0.8;
using LipOffsets = std::array<double, 4>;
LipOffsets validate_lip_shape(const nlohmann::json& value);

}  // namespace phonetic_core::vocal_tract

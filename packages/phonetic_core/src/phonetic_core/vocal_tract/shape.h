#pragma once
// Local tongue offsets (cm) of the tongue surface and underside; only the
// first two reach the geometry library. The validator converts numbers,
// truth values and numeric text and throws std::invalid_argument with the
// user-facing text.
#include <array>

#include <nlohmann/json.hpp>

namespace phonetic_core::vocal_tract {

using TongueOffsets = std::array<double, 4>;
inline constexpr std::array<double, 4> TONGUE_SHAPE_LIMITS = {0.5, 0.8, 0.5, 0.4};  // ± per position
TongueOffsets validate_tongue_shape(const nlohmann::json& value);

}  // namespace phonetic_core::vocal_tract

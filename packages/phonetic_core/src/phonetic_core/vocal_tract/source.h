#pragma once
// Glottal source settings (pascals, millimetres, square millimetres,
// decibels) with their presets, limits and interpolation. Validators throw
// std::invalid_argument with the user-facing text.
//
// Typical use:
//   SourceSettings s = validate_source(body["source"]);   // null: voiced
#include <array>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace phonetic_core::vocal_tract {

struct SourceSettings {
    std::string mode = "voiced";
    double pressure_pa = 800.0;
    double opening_mm = 0.2;
    double posterior_gap_mm2 = 3.0;
    double vibration = 1.0;
    double audition_gain_db = 0.0;
    bool operator==(const SourceSettings&) const = default;
};

struct SourceLimit {
    const char* key;
    double minimum;
    double maximum;
};
// The five values in key order with their limits.
inline constexpr std::array<SourceLimit, 5> SOURCE_LIMITS = {{
    {"pressure_pa", 0.0, 1600.0},
    {"opening_mm", 0.0, 3.0},
    {"posterior_gap_mm2", 0.0, 25.0},
    {"vibration", 0.0, 1.0},
    {"audition_gain_db", 0.0, 24.0},
}};
// "voiced", "voiceless", "whisper" (in that order).
const std::array<std::pair<const char*, SourceSettings>, 3>& source_presets();
SourceSettings source_preset(const std::string& mode);  // "transition" gives the voiced values

SourceSettings validate_source(const nlohmann::json& value);
SourceSettings interpolate_source(const nlohmann::json& a, const nlohmann::json& b, double t);
nlohmann::ordered_json to_json(const SourceSettings& s);

}  // namespace phonetic_core::vocal_tract

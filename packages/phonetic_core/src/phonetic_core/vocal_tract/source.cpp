/*
 * Builds source settings from named presets, checks user input against them and blends two
 * settings over time. Validation starts from the preset of the requested mode and overlays the
 * keys present, so partial input is legal. Interpolation validates both ends first. The numeric
 * loops pair SOURCE_LIMITS with the fields by index.
 */
#include "phonetic_core/vocal_tract/source.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "phonetic_core/vocal_tract/json_values.h"

namespace phonetic_core::vocal_tract {

using namespace detail;

namespace {

// The case order must match SOURCE_LIMITS, or a value would be checked against one field's limits
// and stored in another.
double& field(SourceSettings& s, std::size_t i) {
    switch (i) {
        case 0: return s.pressure_pa;
        case 1: return s.opening_mm;
        case 2: return s.posterior_gap_mm2;
        case 3: return s.vibration;
        default: return s.audition_gain_db;
    }
}

// Casting away const is harmless here because the reference is only read and the value returned as
// a copy.
double field(const SourceSettings& s, std::size_t i) { return field(const_cast<SourceSettings&>(s), i); }

}  // namespace

// Index 0 serves as the default for null input and as the base of "transition", so voiced must
// stay first.
const std::array<std::pair<const char*, SourceSettings>, 3>& source_presets() {
    static const std::array<std::pair<const char*, SourceSettings>, 3> presets = {{
        {"voiced", {"voiced", 800.0, 0.2, 3.0, 1.0, 0.0}},
        {"voiceless", {"voiceless", 800.0, 1.2, 6.0, 0.0, 0.0}},
        {"whisper", {"whisper", 800.0, 0.05, 4.0, 0.0, 24.0}},
    }};
    return presets;
}

SourceSettings source_preset(const std::string& mode) {
    for (const auto& [name, s] : source_presets())
        if (mode == name) return s;
    if (mode == "transition") {
        SourceSettings s = source_presets()[0].second;
        s.mode = "transition";
        return s;
    }
    refuse("未知声源模式");
}

SourceSettings validate_source(const nlohmann::json& value) {
    if (value.is_null()) return source_presets()[0].second;
    if (!value.is_object()) refuse("无效的声源控制");
    std::string mode = "voiced";
    if (auto it = value.find("mode"); it != value.end()) {
        if (!it->is_string()) refuse("未知声源模式");
        mode = it->get<std::string>();
    }
    SourceSettings s = source_preset(mode);
    s.mode = mode;
    // Absent keys keep the preset's value; limits are inclusive.
    for (std::size_t i = 0; i < SOURCE_LIMITS.size(); ++i) {
        const SourceLimit& lim = SOURCE_LIMITS[i];
        auto it = value.find(lim.key);
        if (it == value.end()) continue;
        const auto x = loose_number(*it);
        if (!x || !std::isfinite(*x) || *x < lim.minimum || *x > lim.maximum)
            refuse(std::string("无效的声源参数：") + lim.key);
        field(s, i) = *x;
    }
    // Tested after the overlay, so an explicit vibration of 0.1 with "whisper" is refused while an
    // omitted one stays at the preset's 0.
    if ((mode == "voiceless" || mode == "whisper") && s.vibration != 0.0) refuse("清声与耳语模式不能包含周期振动");
    return s;
}

SourceSettings interpolate_source(const nlohmann::json& a_value, const nlohmann::json& b_value, double t) {
    const SourceSettings a = validate_source(a_value);
    const SourceSettings b = validate_source(b_value);
    if (t <= 0.0) return a;
    if (t >= 1.0) return b;
    SourceSettings out = a;
    // Between unlike modes the blend needs a mode that allows partial vibration: voiced to whisper
    // at t = 0.25 gives vibration 0.75, opening 0.1625 mm and gain 6 dB.
    out.mode = a.mode == b.mode ? a.mode : "transition";
    for (std::size_t i = 0; i < SOURCE_LIMITS.size(); ++i) {
        const double x = field(a, i), y = field(b, i);
        // The clamp keeps rounding from pushing a blended value outside its two end values.
        field(out, i) = std::clamp(x + (y - x) * t, std::min(x, y), std::max(x, y));
    }
    return out;
}

nlohmann::ordered_json to_json(const SourceSettings& s) {
    nlohmann::ordered_json j;
    j["mode"] = s.mode;
    j["pressure_pa"] = s.pressure_pa;
    j["opening_mm"] = s.opening_mm;
    j["posterior_gap_mm2"] = s.posterior_gap_mm2;
    j["vibration"] = s.vibration;
    j["audition_gain_db"] = s.audition_gain_db;
    return j;
}

}  // namespace phonetic_core::vocal_tract

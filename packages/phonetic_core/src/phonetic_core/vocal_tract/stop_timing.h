#pragma once
// Stop gestures: the closure, release, aspiration and voice onset of a
// plosive placed inside its keyframe, their validation and default.
#include <optional>

#include <nlohmann/json.hpp>

namespace phonetic_core::vocal_tract {

inline constexpr const char* STOP_TIMING_METHOD = "m10/stop-timing/2";
inline constexpr double VOICING_RAMP_SECONDS = 0.002;

struct StopTiming {
    double closure = 0.0;
    double release = 0.0;
    double aspiration = 0.0;
    double vot = 0.0;
};

StopTiming default_stop_timing(double duration);
// Null for a null value; otherwise the checked record (std::invalid_argument
// with the user-facing text).
std::optional<StopTiming> validate_stop_timing(const nlohmann::json& value, double duration);
nlohmann::ordered_json to_json(const StopTiming& s);

}  // namespace phonetic_core::vocal_tract

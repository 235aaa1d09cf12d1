#pragma once
// Stop gestures: the closure, release, aspiration and voice onset of a
// plosive placed inside its keyframe, their validation and default.
#include <optional>
#include <set>
#include <utility>
#include <vector>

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

// The gesture governing a time of validated keyframes: the stop keyframe,
// its target (the first later keyframe that is no aspiration keyframe),
// the time since the stop keyframe's start and the span's length.
struct GestureAt {
    std::size_t stop = 0;
    std::size_t target = 0;
    double since_start = 0.0;
    double span = 0.0;
};
std::optional<GestureAt> gesture_at(const nlohmann::ordered_json& frames, double seconds);

// Times the renderer cuts its blocks at (keyframe bounds, release start and
// end, voice onset and onset + 2 ms of every gesture) and the fine
// intervals (release, voicing ramp) in keyframe order.
struct TimingEvents {
    std::set<double> times;
    std::vector<std::pair<double, double>> fine;
};
TimingEvents timing_events(const nlohmann::ordered_json& frames);

}  // namespace phonetic_core::vocal_tract

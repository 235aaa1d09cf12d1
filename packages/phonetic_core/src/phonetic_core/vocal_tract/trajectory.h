#pragma once
// Keyframe sequences: validation of configuration and aspiration
// keyframes and of the pitch and pressure curves, and sampling a sequence
// at any time into the pose the synthesizer plays. Pure functions; the
// keyframes given are never changed.
//
// Typical use:
//   auto frames = validate_frames(engine, body["frames"]);          // playback rules
//   SampledPose p = sample_trajectory(frames, 0.25, pitch, pressure);
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/vocal_tract/perturbation.h"
#include "phonetic_core/vocal_tract/source.h"

namespace phonetic_core::vocal_tract {

class Engine;

inline constexpr double MAX_SEQUENCE_SECONDS = 60.0;
inline constexpr std::size_t MAX_CURVE_POINTS = 201;

struct SampledPose {
    std::vector<double> params;
    double lip_width = 1.0;
    double f0 = 150.0;
    bool manual_root = false;
    std::optional<SourceSettings> source;
    std::optional<double> larynx_height;
    std::optional<std::array<double, 4>> tongue_shape;
    std::optional<std::array<double, 4>> lip_shape;
    bool silent = false;
    bool aspiration = false;
    std::string stop_phase;
    // Added by the later stages: the source perturbation and the control
    // keys that global controls or regional features had to clamp.
    std::optional<Perturbation> perturbation;
    std::optional<std::vector<std::string>> global_limited;
};

using Curve = std::vector<std::array<double, 2>>;

nlohmann::ordered_json validate_frames(const Engine& engine, const nlohmann::json& frames, bool for_storage = false);
Curve validate_pitch_curve(const nlohmann::json& curve);
Curve validate_pressure_curve(const nlohmann::json& curve);
double bounded_lerp(double a, double b, double t);
std::vector<double> bounded_lerp(const std::vector<double>& a, const std::vector<double>& b, double t);
double total_duration(const nlohmann::ordered_json& frames);

SampledPose sample_frame(const nlohmann::ordered_json& frames, double seconds);
SampledPose sample_trajectory(const nlohmann::ordered_json& frames, double seconds, const Curve& pitch,
                              const Curve& pressure);

}  // namespace phonetic_core::vocal_tract

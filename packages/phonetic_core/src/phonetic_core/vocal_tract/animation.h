#pragma once
// Animation precompute: everything a keyframe sequence needs before it is
// played, so that playback itself synthesizes nothing and sound and
// pictures stay in step. The audio of the whole sequence from the tube
// synthesizer, a second track with the pitch-level audition gains, the
// pause envelope, a compressed geometry picture every 1/30 s and an F0
// timeline for the pitch display.
//
// Typical use:
//   std::atomic<bool> cancel{false};
//   AnimationInputs in; in.pitch_curve = body["pitch_curve"]; in.cancel = &cancel;
//   PreparedAnimation a = prepare_animation(engine, body["frames"], section, in);
//   nlohmann::ordered_json state = picture_state(a.pictures[0]);
//
// Failures: std::invalid_argument with the user-facing text ("已取消生成"
// when `cancel` was found raised); engine failures pass through.
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace phonetic_core::vocal_tract {

class Engine;

inline constexpr int PICTURES_PER_SECOND = 30;
inline constexpr int ANIMATION_BLOCK = 960;
inline constexpr int ANIMATION_FINE_BLOCK = 48;
inline constexpr std::size_t EDGE_FADE_SAMPLES = 480;
inline constexpr std::size_t PAUSE_FADE_SAMPLES = 240;
inline constexpr std::size_t TIMELINE_KNOTS = 401;
inline constexpr double ANCHOR_F0_STEP_HZ = 20.0;
inline constexpr const char* CANCELLED_RENDER = "已取消生成";

struct AnimationInputs {
    bool pictures_enabled = true;
    nlohmann::json pitch_curve;      // null: none
    nlohmann::json pressure_curve;   // null: none
    nlohmann::json global_controls;  // null: none
    nlohmann::json features;         // null: none
    const std::atomic<bool>* cancel = nullptr;
};

struct PreparedAnimation {
    nlohmann::ordered_json frames;
    double duration = 0.0;
    std::vector<double> audio;
    std::vector<double> audition_audio;
    std::vector<double> envelope;
    std::vector<std::string> pictures;  // each picture's state as compress_picture packs it
    std::vector<double> times;
    nlohmann::ordered_json timeline = nlohmann::ordered_json::array();
};

PreparedAnimation prepare_animation(Engine& engine, const nlohmann::json& keyframes, std::optional<int> section,
                                    const AnimationInputs& inputs = {});

// Compression of one picture's state and its way back.
std::string compress_picture(const nlohmann::ordered_json& state);
nlohmann::ordered_json picture_state(const std::string& compressed);

// x rounded to the nearest integer, a half to the even neighbour.
long long round_half_even(double x);

}  // namespace phonetic_core::vocal_tract

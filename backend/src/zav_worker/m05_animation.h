#pragma once
// The lip animation: the landmarks of a lip analysis's frame rows drawn as an
// anti-aliased line drawing on white and written as an MP4 (H.264, with the
// recording's audio as AAC when given) or a GIF, resampled to 30 frames per
// second. A visualisation only: the frame rows' own times stay the
// measurement, and the returned record says so.
//
//   AnimationOptions options;
//   options.quality = "high";
//   options.audio = folder / "audio_recording.wav";
//   ordered_json record = export_animation(folder / "frames.jsonl", folder / "animation.mp4", manifest, options);
//
// Refusals are M05Failure with the code as text: "m05_animation_config",
// "m05_animation_exists", "m05_variable_dimensions_animation",
// "m05_empty_animation", "m05_animation_audio_format", "m05_animation_budget",
// "m05_cancelled"; a stop test may also raise a failure of its own. A partly
// written output is left for the caller.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_worker {

inline constexpr int ANIMATION_FPS = 30;
inline constexpr std::int64_t ANIMATION_MAX_BYTES = 128'000'000;
inline constexpr double ANIMATION_MAX_OFFSET_S = 2.0;
inline constexpr double ANIMATION_FIT_MARGIN = 0.94;
inline constexpr int ANIMATION_AUDIO_BLOCK = 1'024;
inline constexpr std::string_view ANIMATION_WARNING =
    "Animation time is visualization only; original per-frame timestamps remain authoritative";

struct AnimationProfile {
    std::string_view quality;
    int long_edge;
    int crf;
};
inline constexpr AnimationProfile ANIMATION_PROFILES[] = {{"high", 1080, 20}, {"standard", 720, 24}, {"small", 540, 28}};

struct AnimationOptions {
    std::string quality = "standard";
    std::string format = "mp4";  // or "gif"
    double offset = 0.0;         // seconds added to the lip times
    std::optional<std::filesystem::path> audio{};  // 16-bit PCM WAV
    std::function<bool()> stop{};
    std::int64_t max_bytes = ANIMATION_MAX_BYTES;
    bool fit_face = false;
    bool full_mesh = false;
    // The face mesh's neighbour lists, indexed by landmark (the `neighbors`
    // of the installation's metric-spec.json); needed for the full mesh.
    std::vector<std::vector<int>> neighbors{};
};

// The `neighbors` member of a metric-spec.json. M05Failure
// "m05_animation_config" when it cannot be read.
std::vector<std::vector<int>> read_mesh_neighbors(const std::filesystem::path& metric_spec);

// Width and height of the picture for a source of w x h at a profile.
std::pair<int, int> animation_size(int width, int height, int long_edge);

nlohmann::ordered_json export_animation(const std::filesystem::path& frames, const std::filesystem::path& output,
                                        const nlohmann::ordered_json& metadata,
                                        const AnimationOptions& options = {});

}  // namespace zav_worker

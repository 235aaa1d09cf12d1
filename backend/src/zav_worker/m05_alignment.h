#pragma once
// The lip-audio offset suggestion of a finished analysis: the lip opening of
// the frame stream correlated with the exported audio's loudness envelope.
// A suggestion only: stored in the manifest and preview, never applied.
//
//   ojson s = suggest_offset(results_dir, metadata);  // metadata["audio"]["present"]
#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

namespace zav_worker {

inline constexpr std::int64_t M05_SUGGESTION_MAX_SAMPLES = 6'000'000;

// {available: false, reason: "no_audio" | "suggestion_sample_budget" (with
// limit_samples) | "legacy_estimator_requires_mono" (with channels)}, or
// {available: true, offset_seconds, method, applied: false, warning,
// audio_samples, lip_frames}.
nlohmann::ordered_json suggest_offset(const std::filesystem::path& folder, const nlohmann::ordered_json& metadata);

}  // namespace zav_worker

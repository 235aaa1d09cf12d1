#pragma once
// Timestamp-audited audio export of a video's first audio stream.
//
// The stream is decoded to interleaved 16-bit PCM (`audio_recording.wav`, at
// the stream's own rate, mono or stereo) whose sample 0 lies at the
// presentation time of the first decoded audio frame, the anchor of the lip
// frame rows. Beside it `audio-timing.jsonl` records, per decoded block,
// where its timestamp put it and where it was written.
//
// Clock policies: "container_pts" keeps every block where its timestamp puts
// it, filling forward jumps beyond the rounding tolerance with silence;
// "decoded_samples" concatenates the blocks and only records the residuals.
//
//   auto [summary, files] = extract_audio(input, results_dir);
//
// Failures are M05Failure with the code as text ("m05_audio_format_limit",
// "m05_audio_output_budget", "m05_audio_overlapping_samples", ...); what was
// written stays on disk.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_worker {

inline constexpr std::int64_t M05_AUDIO_MAX_BYTES = 128'000'000;
inline constexpr int M05_AUDIO_MIN_RATE = 8'000;
inline constexpr int M05_AUDIO_MAX_RATE = 192'000;
inline constexpr int M05_AUDIO_MAX_CHANNELS = 2;
inline constexpr std::size_t M05_SILENCE_PIECE_BYTES = 65'536;
inline constexpr std::string_view M05_AUDIO_WAV = "audio_recording.wav";
inline constexpr std::string_view M05_AUDIO_TIMING = "audio-timing.jsonl";
inline constexpr std::string_view CLOCK_CONTAINER_PTS = "container_pts";
inline constexpr std::string_view CLOCK_DECODED_SAMPLES = "decoded_samples";

struct AudioExport {
    nlohmann::ordered_json summary;  // {"present": false} without audio
    std::vector<std::string> files;  // the WAV and the timeline, or none
};

AudioExport extract_audio(const std::filesystem::path& source, const std::filesystem::path& output_folder,
                          const std::function<bool()>& stop = {}, std::int64_t max_bytes = M05_AUDIO_MAX_BYTES,
                          std::string_view clock_policy = CLOCK_CONTAINER_PTS);

}  // namespace zav_worker

#pragma once
// The source preview of spectrogram-to-audio jobs: the gray picture a job
// would start from (decoded, straightened and inverted, or the spectrogram
// of a recording in the audio-draw mode) with its facts and, when automatic
// parameters are on, the built-in prediction. The decoding runs in a
// short-lived child of this executable that holds everything in memory
// (entry module "zav_worker.spec2wav_preview", Linux entry
// "spec2wav_preview"), one preview per service process at a time, with
// answers memoised for a minute per owner scope.
//
// Child protocol (standard input and output, argument "--preview"):
//   child -> parent  its process id, a line feed (before it reads anything)
//   parent -> child  one JSON line {"size", "config"} (at most 1,000,000
//                    bytes with its line end), then `size` source bytes
//   child -> parent  the preview fields, or {"error": public code}; an
//                    answer over 12,000,000 bytes is not written (exit 2)
//
//   Json fields = spectrogram_audio_preview::preview_source(store, "local", request);
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_worker/store.h"

namespace zav_worker::spectrogram_audio_preview {

inline constexpr std::string_view MODULE = "zav_worker.spec2wav_preview";
inline constexpr std::string_view LINUX_ENTRY = "spec2wav_preview";
inline constexpr std::string_view ARGUMENT = "--preview";
inline constexpr std::string_view KIND = "spec2wav";

inline constexpr std::size_t HEADER_MAX_BYTES = 1'000'000;
inline constexpr std::int64_t PAYLOAD_MAX_BYTES = 64'000'000;
inline constexpr std::int64_t PICTURE_MAX_BYTES = 16'000'000;
inline constexpr std::int64_t INPUT_LIMIT_BYTES = 65'000'000;
inline constexpr std::size_t ANSWER_MAX_BYTES = 12'000'000;
inline constexpr std::int64_t OUTPUT_LIMIT_BYTES = 12'000'064;
inline constexpr std::int64_t PROCESS_BYTES = 1'000'000'000;
inline constexpr double DEFAULT_TIMEOUT_SECONDS = 40.0;
inline constexpr std::size_t PID_MAX_DIGITS = 20;
inline constexpr std::size_t READ_BLOCK_BYTES = 262'144;
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_REFUSED = 2;

// The header line (with its line feed) for `size` source bytes and a config.
std::string header_line(std::size_t size, const nlohmann::ordered_json& config);

// The child's answer from its whole output: the process-id line, then the
// JSON. PreviewError preview_resource_failed 503 for a malformed output;
// the child's `error` code 422.
nlohmann::ordered_json parse_output(std::string_view output);

// The preview fields of source bytes under a full config, memoised under
// the kind "spec2wav". PreviewError spectrogram_budget 422 (no bytes, more
// than 64,000,000, a header over 1,000,000 bytes), preview_timeout 503,
// preview_resource_failed 503, preview_platform_unverified 503 off Linux,
// the child's codes 422.
nlohmann::ordered_json render(std::span<const std::uint8_t> payload, const nlohmann::ordered_json& config,
                              double timeout_seconds = DEFAULT_TIMEOUT_SECONDS);

// The route's work: the request (a Spec2WavRequest) checked, its source
// read from the store and rendered, the reference checked again.
// JobError task_service_unavailable 503; PreviewError preview_busy 429,
// spectrogram_budget 422, input_unavailable 409 and those of render; the
// port's refusals of the reference.
nlohmann::ordered_json preview_source(JobStore& store, const std::string& owner, const nlohmann::ordered_json& body);

// The entry: "--preview" runs the child; anything else exits EXIT_REFUSED.
int spectrogram_audio_preview_main(const std::vector<std::string>& argv);

}  // namespace zav_worker::spectrogram_audio_preview

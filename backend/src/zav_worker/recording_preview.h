#pragma once
// The server's recording display preview: the Praat-style display spectrum
// (phonetic_core/recording/praat_display.h) of frames start..end of one
// channel of a WAV payload, computed in a bounded child (worker module
// "zav_worker.recording_preview", fixed Linux entry "recording_preview",
// argument "--preview").
//
// Child input: one JSON line {size, start, end, channel, width} (at most
// 8,192 bytes), then exactly `size` payload bytes. Child output: its process
// id and a line feed, then one JSON answer: the display record without
// `rows` and `pixels`, followed by `columns` and `pixels_base64` (the grey
// bytes column after column, each from the lowest frequency up), or
// {"error": "invalid_spectrogram_input"}.
//
//   Json answer = recording_preview::render(wav, 0, 48000, 0, 640);
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_worker::recording_preview {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view MODULE = "zav_worker.recording_preview";
inline constexpr std::string_view LINUX_ENTRY = "recording_preview";
inline constexpr std::string_view ARGUMENT = "--preview";
inline constexpr std::string_view KIND = "recording";
inline constexpr std::size_t HEADER_MAX_BYTES = 8'192;
inline constexpr std::int64_t PAYLOAD_MAX_BYTES = 100'000'000;
inline constexpr std::int64_t INPUT_LIMIT_BYTES = 100'010'000;
inline constexpr std::int64_t OUTPUT_LIMIT_BYTES = 512'000;
inline constexpr std::int64_t PROCESS_BYTES = 800'000'000;
inline constexpr double TIMEOUT_SECONDS = 30.0;
inline constexpr std::int64_t DEFAULT_WIDTH = 640;
inline constexpr std::size_t PID_MAX_DIGITS = 20;
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_REFUSED = 2;
inline constexpr const char* SELECTION_INVALID = "录音预览选区无效";
inline constexpr std::string_view INVALID_INPUT = "invalid_spectrogram_input";

// The answer for a payload in this process (recording_child::load's limits
// and texts; SELECTION_INVALID unless 0 <= start < end <= frames).
Json display(std::span<const std::uint8_t> payload, std::int64_t start, std::int64_t end, std::int64_t channel,
             std::int64_t width);

// The answer computed by the bounded child, memoized within the caller's
// preview scope. PreviewError preview_too_large (413) for a payload over
// PAYLOAD_MAX_BYTES, recording_server_unavailable (503) off Linux,
// invalid_spectrogram_input (422) for the child's refusal and
// preview_resource_failed (503) for any failure of the run.
Json render(std::span<const std::uint8_t> payload, std::int64_t start, std::int64_t end, std::int64_t channel,
            std::int64_t width = DEFAULT_WIDTH);

int recording_preview_main(const std::vector<std::string>& argv);

}  // namespace zav_worker::recording_preview

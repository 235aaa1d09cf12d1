#pragma once
// The display preview: a spectrogram of one window of a WAV recording,
// computed in a child of this executable (entry module
// "zav_worker.spectrogram_preview"), and the process-wide preview slot that
// lets the preview routes run one preview at a time.
//
// One-shot child protocol (no arguments):
//   child -> parent  its process id, a line feed
//   parent -> child  one JSON header line {"size", "channel", "start", "end", "width"}, then `size` WAV bytes
//   child -> parent  the reply object (no line feed), then it exits 0; a reply
//                    over PREVIEW_REPLY_MAX_BYTES exits 2 without output
// Interactive child ("--interactive"): the same header lines in a loop;
// `size` 0 reuses the recording decoded last; each reply is preceded by its
// length in decimal and a line feed; the end of input ends it.
// A reply is the display spectrogram without its raw power and with
// `pixels_base64`, or {"error": <code>}.
//
//   PreviewSlot slot;                                 // PreviewError preview_busy 429 when taken
//   nlohmann::ordered_json view = render(wav, 0, 1.0, 2.0, 800);
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/models/audio.h"
#include "phonetic_core/spectrogram.h"
#include "zav_contracts/coded_error.h"

namespace zav_worker {

inline constexpr std::string_view SPECTROGRAM_PREVIEW_MODULE = "zav_worker.spectrogram_preview";
inline constexpr std::string_view INTERACTIVE_ARGUMENT = "--interactive";
// The fixed Linux entry of the runtime profile and its request argument
// (the one-shot child).
inline constexpr std::string_view SPECTROGRAM_LINUX_ENTRY = "spectrogram";
inline constexpr std::string_view PREVIEW_REQUEST_ARGUMENT = "--preview";

// The largest WAV payload of a display preview.
inline constexpr std::size_t PREVIEW_MAX_BYTES = 64'000'000;
inline constexpr std::size_t PREVIEW_HEADER_MAX_BYTES = 8'192;
inline constexpr std::size_t PREVIEW_REPLY_MAX_BYTES = 512'000;
// The reply plus the child's process-id line.
inline constexpr std::size_t PREVIEW_OUTPUT_MAX_BYTES = 512'064;
inline constexpr std::size_t PREVIEW_PID_MAX_DIGITS = 20;
inline constexpr std::int64_t PREVIEW_MAX_SAMPLES = 32'000'000;
inline constexpr std::int64_t PREVIEW_MAX_CHANNELS = 32;
inline constexpr std::int64_t PREVIEW_CHILD_MEMORY_BYTES = 1'073'741'824;
inline constexpr std::int64_t PREVIEW_DEFAULT_WIDTH = 800;
inline constexpr double PREVIEW_DEFAULT_TIMEOUT_SECONDS = 20.0;
inline constexpr int PREVIEW_CHILD_EXIT_OK = 0;
inline constexpr int PREVIEW_CHILD_EXIT_REFUSED = 2;

// The failure of every preview: a public code and an HTTP status (422 unless given).
class PreviewError : public CodedError {
public:
    explicit PreviewError(std::string code, int status = http_status::UNPROCESSABLE)
        : CodedError(std::move(code), status) {}
};

// Takes the process-wide preview slot without waiting, frees it on leaving;
// a taken slot fails at once with PreviewError preview_busy 429.
class PreviewSlot {
public:
    PreviewSlot();
    ~PreviewSlot();
    PreviewSlot(const PreviewSlot&) = delete;
    PreviewSlot& operator=(const PreviewSlot&) = delete;
};

// The header line (ending in a line feed) for `size` WAV bytes.
std::string preview_header(std::size_t size, std::int64_t channel, double start, double end, std::int64_t width);

// The child's computation for one header (the `size` member already taken
// out) on a decoded recording: the reply object, members in the display
// order. Fails with std::invalid_argument for a bad member or window.
// `analysis` names where Praat's To Spectrogram comes from (the browser's
// bridge); by default the library's own.
nlohmann::ordered_json spectrogram_reply(const phonetic_core::models::AudioInput& audio,
                                         const nlohmann::ordered_json& request,
                                         const phonetic_core::SpectrogramAnalysis* analysis = nullptr);

// Parses a one-shot child's whole output: a line of 1 to
// PREVIEW_PID_MAX_DIGITS digits, then the JSON reply. An `error` reply
// fails with PreviewError <code> 422; anything else malformed, or output
// over PREVIEW_OUTPUT_MAX_BYTES, with preview_resource_failed 503.
nlohmann::ordered_json parse_preview_output(std::string_view output);

// The spectrogram display of a WAV payload in one child per call: on Linux
// the runtime profile's entry "spectrogram" under the bounded runner
// (run_profile_entry), with 1,073,741,824 bytes of memory; memoized under the
// kind "spectrogram" (preview_cache.h: cached only inside an owner scope).
// PreviewError preview_too_large 413 above PREVIEW_MAX_BYTES (before any
// child starts), invalid_spectrogram_input 422 for a header over
// PREVIEW_HEADER_MAX_BYTES, preview_timeout 503 when the child runs past
// `timeout_seconds` (it is killed), preview_resource_failed 503 for start-up,
// protocol, exit status, reply size or a runtime profile that does not load,
// and the child's own codes with 422. `payload_sha256`, when given, is the
// WAV's SHA-256 in lower-case hex as the caller already holds it: the memo's
// key takes it instead of hashing the bytes again.
nlohmann::ordered_json render(std::span<const std::uint8_t> wav, std::int64_t channel, double start, double end,
                              std::int64_t width = PREVIEW_DEFAULT_WIDTH,
                              double timeout_seconds = PREVIEW_DEFAULT_TIMEOUT_SECONDS,
                              std::string_view payload_sha256 = {});

// The entry: no argument (or PREVIEW_REQUEST_ARGUMENT) runs the one-shot child, "--interactive" the
// interactive one; any other argument list answers PREVIEW_CHILD_EXIT_REFUSED.
int spectrogram_preview_main(const std::vector<std::string>& argv);

}  // namespace zav_worker

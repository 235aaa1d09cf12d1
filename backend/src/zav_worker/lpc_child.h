#pragma once
// The LPC child (worker module "zav_worker.lpc_child", child entry "lpc"):
// the spectrum of one selection of one recording, computed inside a bounded
// child process and returned as one prepared bundle of kind "prepared_lpc"
// holding lpc.zav.json, lpc_SPECTRUM.png and lpc_AUDIO.wav, in that order.
//
// Command line: the request file, then the output channel (a path the child
// opens for writing: "/dev/fd/<n>" under the Linux runner).
//
// Request file: one JSON header line (at most 16,384 bytes) with `config`
// (the analysis snapshot of the settings), `sha256` and `audio_size` of the
// audio, `textgrid_sha256` (or null) and `input_name`; then the audio bytes
// and the TextGrid bytes, back to back.
//
// Output: the bundle, or on any failure the error record with the failure's
// job code (failure_code). The exit status is 0 in both cases, 2 when the
// output channel cannot be opened or written.
//
//   auto bundle = lpc_child::prepare(audio, settings, "vowel a.wav", grid, my_runtime_check);
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/lpc.h"

namespace zav_worker::lpc_child {

inline constexpr std::string_view MODULE = "zav_worker.lpc_child";
inline constexpr std::string_view ENTRY = "lpc";
inline constexpr std::string_view BUNDLE_KIND = "prepared_lpc";
inline constexpr std::string_view METHOD_VERSION = "v2-lpc-autocorrelation/1";

// Child bounds.
inline constexpr std::int64_t INPUT_BYTES = 64'000'000;
inline constexpr std::int64_t GRID_BYTES = 2'000'000;
inline constexpr std::int64_t OUTPUT_BYTES = 8'000'000;
inline constexpr std::size_t HEADER_MAX_BYTES = 16'384;
inline constexpr std::int64_t MAX_FRAMES = 8'000'000;
inline constexpr std::int64_t MAX_CHANNELS = 8;
inline constexpr std::int64_t MIN_RATE_HZ = 8000;
inline constexpr std::int64_t MAX_RATE_HZ = 96000;
inline constexpr std::size_t LABEL_MAX_CHARS = 200;
inline constexpr std::size_t READ_BLOCK_BYTES = 1'048'576;
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_UNREPORTED = 2;

// The identity record of the runtime the computation ran in; it fails when
// the runtime is not the pinned one.
using RuntimeCheck = std::function<nlohmann::ordered_json()>;

// The bundle of one analysis, in this order: the runtime check (by default
// the Linux runtime's fingerprint); the settings as LpcTaskConfig; audio of
// 1 to 64,000,000 bytes (lpc_input_budget); a RIFF WAVE of unsigned 8-bit,
// signed 16-, 24- or 32-bit PCM or 32- or 64-bit float (invalid_audio); 1 to
// 8,000,000 frames and 1 to 8 channels (lpc_input_budget); 8,000 to 96,000
// Hz (lpc_sample_rate); the selection [trunc(start rate), trunc(end rate))
// inside the file (lpc_invalid_roi) and at most 48,000 samples
// (lpc_roi_budget); finite samples (invalid_audio); a channel the file has
// (lpc_invalid_channel); the TextGrid (invalid_textgrid,
// missing_or_invalid_tier, lpc_textgrid_range, lpc_label_budget); the fonts
// (font_unavailable); then the spectrum (its LPCError passes out as such)
// and the files; a bundle above 8,000,000 bytes is analysis_output_limit.
std::vector<std::uint8_t> prepare(std::span<const std::uint8_t> audio, const nlohmann::ordered_json& settings,
                                  const std::string& input_name = "audio.wav",
                                  std::optional<std::span<const std::uint8_t>> textgrid = std::nullopt,
                                  const RuntimeCheck& runtime_check = {});

// The LPC spectrum of the selection alone: prepare's checks of the settings,
// the recording, the selection and the channel (with their codes), then the
// same science; no TextGrid, fonts or files. The page's live envelope.
phonetic_core::lpc::LPCResult selection_spectrum(std::span<const std::uint8_t> audio,
                                                 const nlohmann::ordered_json& settings);

// The job error code of a failure of prepare: an LPCError by the child's
// table (invalid_audio and nonfinite_audio -> invalid_audio,
// invalid_sample_rate -> lpc_sample_rate, invalid_roi -> lpc_invalid_roi,
// roi_too_large -> lpc_roi_budget, solver_failed -> lpc_solver_failed,
// segment_too_short -> lpc_segment_too_short), a runtime mismatch ->
// lpc_runtime_mismatch, anything else by the acoustic error catalogue.
std::string failure_code(const std::exception_ptr& failure);

// The bundle for the request file at `request`: prepare's, or the error
// record of failure_code.
std::vector<std::uint8_t> run_request(const std::filesystem::path& request, const RuntimeCheck& runtime_check = {});

// The request file of one analysis: the header line (the analysis settings
// as given, the digests and size of the inputs, the input name), the audio,
// then the TextGrid when there is one. std::length_error when the header
// would pass HEADER_MAX_BYTES.
std::vector<std::uint8_t> request_file(const nlohmann::json& settings, std::span<const std::uint8_t> audio,
                                       std::optional<std::span<const std::uint8_t>> textgrid,
                                       const std::string& input_name);

// Whether a bundle's manifest belongs to the request made from these inputs
// (its kind, the audio digest, the TextGrid digest or null) and lists
// exactly the three result files in their order.
bool bundle_matches(const nlohmann::ordered_json& manifest, const std::string& audio_sha256,
                    const nlohmann::json& textgrid_sha256);

// The module entry: argv = {module, request path, output path}.
int lpc_child_main(const std::vector<std::string>& argv);

}  // namespace zav_worker::lpc_child

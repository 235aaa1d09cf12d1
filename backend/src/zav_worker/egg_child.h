#pragma once
// The EGG child (worker module "zav_worker.egg_child", child entry "egg"):
// one EGG analysis of a stereo recording (EGG and audio) inside a bounded
// child process, returned as one prepared bundle of kind "prepared_egg".
//
// Command line: the request file, then the output channel (a path the child
// opens for writing: "/dev/fd/<n>" under the Linux runner). Standard output
// carries nothing: the runner sends it to the error stream, and every
// diagnostic of the child goes to standard error.
//
// Request file: one JSON header line (at most HEADER_MAX_BYTES, line feed
// included) with `config` (an EggTaskConfig), `sha256` (of the source),
// `input_name`, and either `source_path` (the desktop: the source copy in the
// local file store, read from disk, long recordings block by block) or
// nothing of that and the recording's bytes after the header (the server, at
// most INPUT_BYTES). `native_scratch` and `reaper_binary` may name the
// native REAPER slot and program.
//
// Output: the bundle (egg.zav.json first, then the files of expected_names
// in that order), or on any failure the error record of its public code.
// The exit status is 0 in both cases, 2 only when not even the error record
// could be written.
//
//   egg_child::Source source{.bytes = wav};
//   Bytes bundle = egg_child::prepare(source, config, "take.wav", runtime);   // in-process
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/egg/f0.h"

namespace zav_worker::egg_recording {
class Recording;
}

namespace zav_worker::egg_child {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view MODULE = "zav_worker.egg_child";
inline constexpr std::string_view ENTRY = "egg";
inline constexpr std::string_view PREPARED_KIND = "prepared_egg";
inline constexpr std::string_view METADATA_NAME = "egg.zav.json";
inline constexpr std::string_view DEFAULT_INPUT_NAME = "egg.wav";
inline constexpr std::string_view METADATA_SCHEMA = "m03/1";

inline constexpr std::size_t HEADER_MAX_BYTES = 16'384;
// A recording analysed whole (bytes in the request, or a short file).
inline constexpr std::int64_t INPUT_BYTES = 64'000'000;
inline constexpr std::int64_t MAX_SAMPLES = 5'760'000;
inline constexpr double MAX_SECONDS = 120;
inline constexpr std::int64_t MAX_INVERSE_SAMPLES = 960'000;
inline constexpr std::int64_t MIN_RATE_HZ = 8000;
inline constexpr std::int64_t MAX_RATE_HZ = 96000;
// The largest bundle of a long recording, and of any other.
inline constexpr std::int64_t LONG_BUNDLE_BYTES = 256'000'000;
inline constexpr std::int64_t BUNDLE_BYTES = 64'000'000;
// The native REAPER program's slot (its 16 kHz input WAV) and time.
inline constexpr std::int64_t NATIVE_SCRATCH_BYTES = 4'000'000;
inline constexpr double NATIVE_REAPER_SECONDS = 25;
inline constexpr double NORMALIZED_PEAK = 0.7;
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_UNREPORTED = 2;

inline constexpr std::string_view INPUT_CHANGED = "Input changed";
inline constexpr std::string_view INVALID_EGG_REQUEST = "Invalid EGG request";

// Where the recording comes from: its bytes, or an open long recording.
// `sha256`, when set, is the source file's digest where `bytes` are not the
// file's own (a RIFX or RF64 file handed on as RIFF).
struct Source {
    Bytes bytes;
    egg_recording::Recording* recording = nullptr;
    std::string sha256 = {};
};

// The bundle of one analysis (the metadata first). `runtime` is the
// fingerprint of the science runtime, written into the metadata; `reaper`
// the REAPER engine, or none. Failures are raised as they come (the caller
// maps them with public_code).
Bytes prepare(const Source& source, const Json& config, std::string_view input_name, const Json& runtime,
              const phonetic_core::egg::ReaperEngine* reaper = nullptr);

// The public code of a failure of the child: the core's EGG codes by the
// child's table, everything else by the public error mapping.
std::string public_code(const std::exception_ptr& failure);

// Reads the request file and answers the bundle bytes (the error record of
// the failure's public code when it fails).
Bytes run_request(const std::filesystem::path& request);

// The module entry: argv = {module, request path, output path}.
int egg_child_main(const std::vector<std::string>& argv);

}  // namespace zav_worker::egg_child

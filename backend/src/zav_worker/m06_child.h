#pragma once
// The Klatt synthesis child (worker module "zav_worker.m06_child", fixed
// entry "m06"): performs one action of a speech-synthesis job on its
// parameter file (and recording) and answers with one 32-bit prepared bundle.
//
// Command line: the request file, then the output channel.
// Request file: one JSON line {parameters (the parameter file's text),
// action, seed, input_sha256 [, native_scratch, reaper_binary]}, LF, then
// the raw audio bytes (none unless the action is "extract").
//
// Outputs, in order: "synthesis.wav" (synthesize only: mono 16-bit PCM at
// the configuration's rate), "m06.zav.json" (the job metadata, ", " and
// ": ", UTF-8), "parameters.csv" (the final configuration).
//
//   BundleFiles files = m06_child::compute(header, raw);
//   std::string bundle = m06_child::answer(request_bytes);
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/synthesis/klatt/engine.h"
#include "zav_worker/prepared_bundle32.h"

namespace zav_worker::m06_child {

inline constexpr std::string_view MODULE = "zav_worker.m06_child";
inline constexpr std::string_view ENTRY = "m06";
inline constexpr std::string_view BUNDLE_KIND = "prepared_m06";
inline constexpr std::string_view WAV_NAME = "synthesis.wav";
inline constexpr std::string_view METADATA_NAME = "m06.zav.json";
inline constexpr std::string_view PARAMETERS_NAME = "parameters.csv";
inline constexpr std::string_view METADATA_SCHEMA = "m06/1";
inline constexpr std::string_view EXECUTION_FAILED = "m06_execution_failed";
inline constexpr std::size_t MAX_CODE_CHARS = 80;
inline constexpr std::size_t MAX_REQUEST_BYTES = 16'000'000;
inline constexpr double MAX_JOB_SECONDS = 10.0;
inline constexpr double MAX_JOB_SAMPLES = 480'000;
inline constexpr std::int64_t MAX_AUDIO_CHANNELS = 8;
inline constexpr std::int64_t NATIVE_SCRATCH_BYTES = 400'000;
inline constexpr double REAPER_SECONDS = 30.0;
inline constexpr std::int64_t REAPER_INPUT_BYTES = 400'000;
inline constexpr std::int64_t REAPER_OUTPUT_BYTES = 2'000'000;
inline constexpr std::int64_t REAPER_PROCESS_BYTES = 1'000'000'000;
// Display rasters: window lengths (ms), size caps, highest frequency kept.
inline constexpr int RASTER_WINDOWS_MS[] = {5, 10, 20, 40};
inline constexpr std::size_t RASTER_MAX_WIDTH = 1000;
inline constexpr std::size_t RASTER_MAX_HEIGHT = 256;
inline constexpr double RASTER_FMAX_HZ = 5500.0;
inline constexpr double RASTER_TUKEY_ALPHA = 0.25;

// A REAPER tracker and the digest of its registered program.
struct ReaperSlot {
    phonetic_core::synthesis::klatt::ReaperTracker tracker;
    std::string sha256;
};

// The output file names of an action, in order.
std::vector<std::string> expected_files(std::string_view action);

// The outputs of one request. Failures carry their code as text (a Klatt
// refusal, m06_admission_budget, m06_input_changed, m06_audio_decode_failed,
// m06_input_budget, m06_invalid_action) or none (anything else).
BundleFiles compute(const nlohmann::json& header, std::string_view raw, const ReaperSlot* reaper = nullptr);

// The display rasters keyed "5", "10", "20", "40".
nlohmann::ordered_json spectrograms(std::span<const double> audio, double rate);

// The public code of a failure text: up to its first ":", kept when it
// begins "m06_" and is shorter than 80 characters.
std::string public_code(std::string_view text);

// The request file's bytes.
std::string request_file(std::string_view parameters, std::string_view action, std::uint32_t seed,
                         std::string_view audio, const std::optional<std::string>& native_scratch = std::nullopt,
                         const std::optional<std::string>& reaper_binary = std::nullopt);

// The bundle answering one request file's bytes (never throws).
std::string answer(std::string_view request);

int m06_child_main(const std::vector<std::string>& argv);

}  // namespace zav_worker::m06_child

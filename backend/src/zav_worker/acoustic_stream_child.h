#pragma once
// The streaming analysis child (worker module
// "zav_worker.acoustic_stream_child", Linux entry "acoustic_stream"): the
// analysis of a long recording (up to 30 minutes) in bounded memory.
//
// Command line: one argument, the working folder the executor prepared. The
// child and its executor talk only through files of that folder:
//
//   input.wav, <role>.bin   the inputs (executor)
//   request.json            config, index, operation, layer, audio_name,
//                           audio_sha256, reaper_binary (executor)
//   status.json             the latest progress (child)
//   response.json           {"success": true, "files": [...]} or
//                           {"success": false, "error": code, "type": kind} (child)
//   diagnostic.json         on failure: type and traceback (child)
//   result.xlsx, result.zav.sqlite, result.zav.json   the results (child)
//   m01-*                   the child's scratch and temporary files
//
// The analysis reads input.wav block by block from disk, runs the bounded
// block pipeline over it and writes each block into the parameter bundle as
// it comes, so neither the recording nor its table is ever whole in memory.
// A file named "cancel" in the folder stops the child at its next check.
// Every JSON file is replaced whole (atomic_json), never edited in place.
// The exit status carries no meaning except EXIT_UNREPORTED: not even
// response.json could be written.
//
//   write_request(folder, ...);                          // the executor's side
//   acoustic_stream_child_main({module, folder});        // in the child
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_worker/io/limits.h"

namespace zav_worker {

inline constexpr std::string_view ACOUSTIC_STREAM_CHILD_MODULE = "zav_worker.acoustic_stream_child";
inline constexpr std::string_view ACOUSTIC_STREAM_ENTRY = "acoustic_stream";

// Files of the working folder.
inline constexpr std::string_view STREAM_AUDIO_FILE = "input.wav";
inline constexpr std::string_view STREAM_REQUEST_FILE = "request.json";
inline constexpr std::string_view STREAM_STATUS_FILE = "status.json";
inline constexpr std::string_view STREAM_RESPONSE_FILE = "response.json";
inline constexpr std::string_view STREAM_DIAGNOSTIC_FILE = "diagnostic.json";
inline constexpr std::string_view STREAM_CANCEL_FILE = "cancel";
inline constexpr std::string_view STREAM_XLSX_FILE = "result.xlsx";
inline constexpr std::string_view STREAM_BUNDLE_FILE = "result.zav.sqlite";
inline constexpr std::string_view STREAM_DOCUMENT_FILE = "result.zav.json";
// Suffix of every input other than the audio ("textgrid.bin", ...).
inline constexpr std::string_view STREAM_INPUT_SUFFIX = ".bin";
// Suffix that replaces a JSON file's last suffix while it is written.
inline constexpr std::string_view NEXT_SUFFIX = ".next";

// atomic_json: a replace refused for lack of permission is retried this
// many times, this long apart.
inline constexpr int ATOMIC_REPLACE_RETRIES = 50;
inline constexpr double ATOMIC_REPLACE_RETRY_SECONDS = 0.02;

// Progress of the whole run: first + span x the stage's fraction.
struct StreamStage {
    std::string_view stage;
    double first;
    double span;
};
inline constexpr StreamStage STREAM_STAGES[] = {
    {"scan", 0.02, 0.08},
    {"egg", 0.10, 0.15},
    {"analysis", 0.25, 0.50},
    {"xlsx", 0.75, 0.18},
};
// status.json is rewritten at most this often (a stage's end is always written).
inline constexpr double STATUS_INTERVAL_SECONDS = 0.2;

// Bounds of the child's own reading.
inline constexpr std::size_t STREAM_REQUEST_MAX_BYTES = 1'000'000;
// The child's limits for its REAPER adapter and scratch.
inline constexpr std::int64_t STREAM_REAPER_INPUT_BYTES = 128'000'000;
inline constexpr std::int64_t STREAM_REAPER_SAMPLES = 32'000'000;
inline constexpr std::int64_t STREAM_REAPER_OUTPUT_BYTES = 128'000'000;
inline constexpr std::int64_t STREAM_REAPER_PROCESS_BYTES = 1'500'000'000;
inline constexpr double STREAM_REAPER_TIMEOUT_SECONDS = 180.0;
inline constexpr std::int64_t STREAM_SCRATCH_BYTES = 128'000'000;
// Levels of a failure's chain written to diagnostic.json.
inline constexpr std::size_t DIAGNOSTIC_LEVELS = 6;

inline constexpr int STREAM_CHILD_EXIT_OK = 0;
inline constexpr int STREAM_CHILD_EXIT_UNREPORTED = 2;

// The text the child fails with when it finds the cancel file.
inline constexpr std::string_view STREAM_CANCELLED = "cancelled";
inline constexpr std::string_view INVALID_STREAM_REQUEST = "Invalid streaming request";
// Source identifier added to the result's list when EGG ran.
inline constexpr std::string_view PENDING_EGG_SOURCE = "PENDING-EGG";

// The limits of the child's REAPER adapter.
const io::Limits& stream_reaper_limits();

// Writes `value` as JSON (UTF-8, ", " and ": ", NaN and infinities refused)
// to `path` through a next file (its last suffix replaced by ".next") that
// then replaces it. A replace refused for lack of permission is retried
// ATOMIC_REPLACE_RETRIES times; the next refusal fails.
void atomic_json(const std::filesystem::path& path, const nlohmann::ordered_json& value);

// The progress of the whole run for a stage's fraction, or a negative value
// for a stage outside STREAM_STAGES.
double stream_progress(std::string_view stage, double fraction);

// Runs the request of `folder` and answers the names of the result files in
// publication order. Failures propagate.
std::vector<std::string> run_stream_request(const std::filesystem::path& folder);

// The code a failure of the child reports: its text when that begins with
// "m01_", else its public code.
std::string stream_failure_code(const std::exception& error);

// The module entry: argv = {module, folder}. Always ends by writing
// response.json (and diagnostic.json on failure).
int acoustic_stream_child_main(const std::vector<std::string>& argv);

}  // namespace zav_worker

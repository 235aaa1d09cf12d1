#pragma once
// The analysis child (worker module "zav_worker.science_child", child entry
// "acoustic"): one one-file acoustic analysis inside a bounded child process.
//
// Command line: the request file, then the output channel (a path the child
// opens for writing: "/dev/fd/<n>" under the Linux runner).
//
// Request file: one JSON header line (at most ANALYSIS_HEADER_MAX_BYTES,
// line feed included) with `request` (an AcousticRequest without its
// operation), `inputs` (the job's input assets in order), `native_scratch`
// (the reserved WAV slot for the native REAPER program) and `reaper_binary`;
// then the bytes of every input, back to back, in the order of `inputs`.
//
// Output: a prepared bundle of kind "prepared_analysis" holding result.xlsx,
// result.zav.sqlite and result.zav.json (in that order) and the audio's
// SHA-256; or, on any failure, the error record with the failure's public
// code. The exit status is 0 in both cases, 2 when not even the error record
// could be written.
//
//   AnalysisOutcome out = run_analysis_request(file_bytes);   // in-process, for tests
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zav_worker/acoustic_result.h"
#include "zav_worker/io/limits.h"

namespace zav_worker {

inline constexpr std::string_view SCIENCE_CHILD_MODULE = "zav_worker.science_child";
inline constexpr std::string_view ANALYSIS_ENTRY = "acoustic";
inline constexpr std::string_view PREPARED_ANALYSIS_KIND = "prepared_analysis";
inline constexpr std::string_view RESULT_DOCUMENT_NAME = "result.zav.json";

inline constexpr std::size_t ANALYSIS_HEADER_MAX_BYTES = 16'384;
// The analysis child's limits. The executor bounds the child's process with
// the same output, memory and time (acoustic_executor.h).
inline constexpr std::int64_t ANALYSIS_INPUT_BYTES = 64'000'000;
inline constexpr std::int64_t ANALYSIS_OUTPUT_BYTES = 64'000'000;
inline constexpr std::int64_t ANALYSIS_PROCESS_BYTES = 1'000'000'000;
inline constexpr double ANALYSIS_TIMEOUT_SECONDS = 240.0;
// The reserved slot of the native REAPER program's input WAV (the executor
// reserves it in the job's scratch at this size).
inline constexpr std::int64_t NATIVE_SCRATCH_BYTES = 16'000'000;
// Longest serialised result document.
inline constexpr std::size_t MAX_RESULT_DOCUMENT_BYTES = 16'000'000;
// Payloads reach the output channel in writes of this size.
inline constexpr std::size_t ANALYSIS_WRITE_BLOCK_BYTES = 65'536;
inline constexpr int SCIENCE_CHILD_EXIT_OK = 0;
inline constexpr int SCIENCE_CHILD_EXIT_UNREPORTED = 2;

inline constexpr std::string_view INPUT_CHANGED = "Input changed";
inline constexpr std::string_view TRAILING_INPUT = "Trailing input";
inline constexpr std::string_view INVALID_ANALYSIS_REQUEST = "Invalid analysis request";
inline constexpr std::string_view SCIENTIFIC_INPUT_BUDGET = "scientific_input_budget";
inline constexpr std::string_view SCIENTIFIC_RESULT_BUDGET = "scientific_result_budget";
inline constexpr std::string_view SCIENTIFIC_OUTPUT_BUDGET = "scientific_output_budget";
inline constexpr std::string_view NATIVE_PROGRAM_MISSING = "Native REAPER program missing";

// The limits of decoding and export in the analysis child.
const io::Limits& analysis_limits();

// The three result files of one analysis, each with its SHA-256.
struct AnalysisOutputs {
    std::vector<std::uint8_t> xlsx;
    std::vector<std::uint8_t> sqlite;
    std::vector<std::uint8_t> document;
    std::string xlsx_sha256;
    std::string sqlite_sha256;
    std::string document_sha256;
};

// The export table of `result` first (its cell bound is the first refusal),
// then the result document (compact JSON, at most MAX_RESULT_DOCUMENT_BYTES),
// then the export pair; each file's digest is taken as it is made, so the
// manifest does not read the files again. The child stays single-threaded.
AnalysisOutputs analysis_outputs(const phonetic_core::models::AnalysisResult& result,
                                 const phonetic_core::models::AudioInput& audio, const Json& request,
                                 const Json& snapshots, const std::optional<std::string>& native_sha256,
                                 const io::Limits& limits);

// Runs the request file at `request` and answers the bundle bytes (the
// error record of the failure's public code when it fails).
std::vector<std::uint8_t> run_analysis_request(const std::filesystem::path& request);

// The module entry: argv = {module, request path, output path}.
int science_child_main(const std::vector<std::string>& argv);

}  // namespace zav_worker

#pragma once
// The export pair built in a bounded child of its own (Windows hosts), and
// the child's framing.
//
// Host side (export_pair): the table goes into a request file in the host's
// scratch (compact JSON {"table": ..., "limits": ...}, named by 32 lower-case
// hex digits + ".json"); the child "zav_worker.io.export_worker" is started
// with the request path and a pipe name "\\.\pipe\zav-m01-" + 32 lower-case
// hex digits, builds and verifies the pair and writes it to the pipe:
//
//   u64 LE  length of the XLSX bytes
//   u64 LE  length of the SQLite bytes
//   the XLSX bytes, the SQLite bytes, nothing after them
//
// in writes of at most EXPORT_PIPE_WRITE_BYTES. The host collects the pipe
// through a PipeCollector (the Windows owned-child pipe collection) and splits
// the payload. No job of the system takes this path; children that are
// already bounded call build_pair directly.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/models/acoustic.h"
#include "phonetic_core/models/dataframe.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/io/parameter_exports.h"
#include "zav_worker/io/scratch.h"

namespace zav_worker::io {

inline constexpr std::string_view EXPORT_WORKER_MODULE = "zav_worker.io.export_worker";
inline constexpr std::string_view EXPORT_PIPE_PREFIX = "\\\\.\\pipe\\zav-m01-";
inline constexpr std::size_t EXPORT_NAME_HEX_DIGITS = 32;
inline constexpr std::string_view EXPORT_REQUEST_SUFFIX = ".json";
inline constexpr std::size_t EXPORT_PIPE_WRITE_BYTES = 4096;
inline constexpr std::int64_t MAX_EXPORT_REQUEST_BYTES = 16'000'000;
inline constexpr std::size_t EXPORT_FRAME_HEADER_BYTES = 16;
inline constexpr int EXPORT_WORKER_FAILED = 1;

inline constexpr std::string_view INVALID_WORKER_ARGUMENTS = "Invalid export worker arguments";
inline constexpr std::string_view INVALID_OWNED_REQUEST = "Invalid owned request";
inline constexpr std::string_view INVALID_OWNED_PIPE = "Invalid owned pipe";
inline constexpr std::string_view REQUEST_EXCEEDS_ENVELOPE = "Request exceeds worker envelope";
inline constexpr std::string_view CLOSED_EXPORT_PIPE = "Closed export pipe";
inline constexpr std::string_view INCOMPLETE_EXPORT_PAIR = "Incomplete export pair";
inline constexpr std::string_view EXPORT_PLATFORM_UNAVAILABLE = "scientific_platform_unavailable";

// True for 32 lower-case hex digits followed by ".json".
bool is_export_request_name(std::string_view file_name);
// True for EXPORT_PIPE_PREFIX followed by 32 lower-case hex digits.
bool is_export_pipe_name(std::string_view pipe_name);
// A new pipe name (random hex).
std::string new_export_pipe_name();

// The request's bytes: compact JSON written row by row into a buffer capped at
// `limits.input_bytes()` (LimitError output_bytes_exceeded), polling `stop`
// between rows (Cancelled).
std::string export_request(const ExportTable& table, const Limits& limits, const std::function<bool()>& stop = {});
// The Limits record of a request's `limits` object (every field by name).
Limits limits_from_json(const nlohmann::json& value);
nlohmann::ordered_json limits_to_json(const Limits& limits);

// The framed stream of a pair, and the pair of a collected payload
// (FormatError INCOMPLETE_EXPORT_PAIR unless exactly 16 + both lengths).
std::vector<std::uint8_t> frame_pair(const ExportPair& pair);
ExportPair split_pair(std::span<const std::uint8_t> payload, const ExportTable& table);

// Writes to an open pipe: answers how many bytes it wrote (0: the pipe is closed).
using PipeWrite = std::function<std::size_t(std::span<const std::uint8_t> bytes)>;
// Writes `bytes` in pieces of at most EXPORT_PIPE_WRITE_BYTES, each repeated
// until all of it is written; a write of nothing fails with CLOSED_EXPORT_PIPE.
void write_pipe(std::span<const std::uint8_t> bytes, const PipeWrite& write);

// The child's work with its pipe opener: checks the arguments (request path,
// pipe name) against `working_directory`, reads and builds, writes the stream.
// Fails with FormatError / LimitError; export_worker_main turns any failure
// into a non-zero exit.
using PipeOpener = std::function<PipeWrite(const std::string& pipe_name)>;
void run_export_worker(const std::vector<std::string>& arguments, const std::filesystem::path& working_directory,
                       const PipeOpener& open_pipe);
// The entry of the fixed worker module; `argv` is the module name followed by
// the request path and the pipe name. Answers 0 or EXPORT_WORKER_FAILED. The
// pipe exists on Windows only; elsewhere the entry always fails.
int export_worker_main(const std::vector<std::string>& argv);

// The host's collection of one owned child's pipe: runs `command` in
// `working_directory` and answers every byte the child wrote to `pipe_name`
// within the limits, polling `stop`, telling `on_started` the process id.
using PipeCollector = std::function<std::vector<std::uint8_t>(
    const std::vector<std::string>& command, const std::filesystem::path& working_directory,
    const std::string& pipe_name, const Limits& limits, const std::function<bool()>& stop,
    const std::function<void(long)>& on_started)>;

struct ExportRun {
    Limits limits{};
    std::function<bool()> stop{};
    std::function<void(long)> on_started{};
};

// table_from_frame, then the build in the export worker; the request file is
// removed in every case. Without a collector (hosts other than Windows, where
// the owned pipe does not exist) it fails with
// AcousticFailure "scientific_platform_unavailable".
ExportPair export_pair(const phonetic_core::models::DataFrame& frame, Scratch& scratch, const PipeCollector& collect,
                       const ExportRun& run = {});
// export_pair of an analysis result's table with the catalogue labels as headers.
ExportPair export_analysis(const phonetic_core::models::AnalysisResult& result, Scratch& scratch,
                           const PipeCollector& collect, const ExportRun& run = {});

}  // namespace zav_worker::io

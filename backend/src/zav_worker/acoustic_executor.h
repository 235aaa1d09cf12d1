#pragma once
// The one-file science job executor: one claimed acoustic analysis,
// segmentation or LPC analysis from claim to completion.
//
// It reads the job's inputs through the job-resources port (checking each
// size and SHA-256), writes the child's request file into the job's managed
// scratch, runs one fixed science child in a bounded process, checks the
// child's prepared bundle against the input it was given, publishes each
// result file through the port and completes the job, or fails it with one
// public code. A heartbeat thread keeps the lease alive meanwhile and stops
// the run when the job is cancelled or no longer this worker's.
//
//   execute_acoustic_claim(store, row, worker_id, stop);   // outcome: the job's state
//
// `collect_scientific` is the one place that starts a fixed science child on
// this platform and answers what the child wrote to its output channel.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zav_worker/db/value.h"
#include "zav_worker/executor_heartbeat.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/native/admission.h"
#include "zav_worker/stop_event.h"

namespace zav_worker {

class JobStore;

// Progress reported at start, once the inputs are verified, once the results
// are ready to be written.
inline constexpr double PROGRESS_STARTED = 0.01;
inline constexpr double PROGRESS_INPUTS_READ = 0.1;
inline constexpr double PROGRESS_RESULTS_READY = 0.85;
// Inputs are read and results written in blocks of the port's block size
// (JobResourcesPort::block_bytes: the store the executor talks to).
// All results of one job together.
inline constexpr std::int64_t MAX_RESULT_BYTES = 64'000'000;
// The phonology child's bounds.
inline constexpr std::int64_t M14_CHILD_INPUT_BYTES = 2'000'000;
inline constexpr std::int64_t M14_CHILD_OUTPUT_BYTES = 16'000'000;
inline constexpr std::int64_t M14_CHILD_PROCESS_BYTES = 512'000'000;
inline constexpr double M14_CHILD_SECONDS = 60;
// A science child's output, memory and (analysis) time are bounded by the
// analysis child's own limits (ANALYSIS_OUTPUT_BYTES, ANALYSIS_PROCESS_BYTES,
// ANALYSIS_TIMEOUT_SECONDS, science_child.h); a segment child runs shorter.
inline constexpr double SEGMENT_CHILD_SECONDS = 60.0;
// The LPC child's time and memory; its output is bounded by the child's own
// bundle bound (lpc_child::OUTPUT_BYTES).
inline constexpr double LPC_CHILD_SECONDS = 30.0;
inline constexpr std::int64_t LPC_CHILD_PROCESS_BYTES = 2'000'000'000;
// The native REAPER program's input slot, of NATIVE_SCRATCH_BYTES.
inline constexpr std::string_view NATIVE_SCRATCH_SLOT = "native-scratch.wav";
// What the request names as the REAPER program when the port holds none: a
// text that names no file.
inline constexpr std::string_view NO_REAPER_BINARY = "";
inline constexpr std::string_view SEGMENTS_DOCUMENT_NAME = "segments.zav.json";
// The pitch manipulation child: its native WAV slot, time and memory; its
// output is the framed stream, bounded by the stream's own total.
inline constexpr std::string_view M08_NATIVE_SLOT = "m08-native.wav";
inline constexpr std::int64_t M08_NATIVE_SLOT_BYTES = 64'000'000;
inline constexpr double M08_CHILD_SECONDS = 120.0;
inline constexpr std::int64_t M08_CHILD_PROCESS_BYTES = 1'000'000'000;

inline constexpr std::string_view SOURCE_MISMATCH = "source_mismatch";
inline constexpr std::string_view INPUT_UNAVAILABLE_CODE = "input_unavailable";
inline constexpr std::string_view OUTPUT_BUDGET_EXCEEDED = "output_budget_exceeded";
inline constexpr std::string_view SCIENTIFIC_PLATFORM_UNAVAILABLE = "scientific_platform_unavailable";

// One run of a fixed science child.
struct ScienceRun {
    std::string_view entry;             // "acoustic", "segment", ...
    std::filesystem::path request;      // the request file
    std::filesystem::path cwd;          // the scratch root
    const io::Limits& limits;
    std::function<bool()> stop;         // polled; true abandons the run
    std::function<void(pid_t)> on_started{};
    native::Evidence* evidence = nullptr;
    // Each output block as it arrives; the answer is then empty.
    std::function<void(std::string_view)> on_chunk{};
};

// Starts the child on this platform and answers its output bytes: on Linux
// through the runtime profile's bounded runner. Fails with
// SCIENTIFIC_PLATFORM_UNAVAILABLE (an AcousticFailure) where no runner exists.
std::vector<std::uint8_t> collect_scientific(const ScienceRun& run);

// The limits of a child run of `operation`.
io::Limits child_limits(std::string_view operation);

// Runs one claimed job; the outcome is the job's state in the store. An
// extended analysis, or a segmentation of a bundle parent, takes the
// streaming executor instead (acoustic_stream_executor.h).
void execute_acoustic_claim(JobStore& store, const db::Row& row, const std::string& worker_id, const StopEvent& stop,
                            const std::function<void(pid_t)>& on_started = {},
                            native::Evidence* process_evidence = nullptr);

}  // namespace zav_worker

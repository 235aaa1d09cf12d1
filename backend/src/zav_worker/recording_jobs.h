#pragma once
// Server recording jobs (operation "recording_audio"): admission of one
// recording action on WAV assets of a web workspace's project, and its
// execution in the bounded recording child (recording_child.h) with the
// outputs "录音-<action>.wav" (every action but "noise") and "录音处理.json"
// published through the job-resources port.
//
//   Json view = recording_jobs::submit(store, owner, body);   // POST /api/v1/jobs/m16/create
//   recording_jobs::execute_claim(store, claimed_row, worker_id, stop);   // the worker's dispatch
//
// The child's output frame holds a 4-byte length, a header of at most
// 10,000 bytes and a WAV of at most 100,000,000 bytes, so the child may write
// 100,010,004 bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "zav_worker/stop_event.h"

namespace db {
class Row;
}

namespace zav_worker {
class JobStore;
struct Readmission;
}

namespace zav_worker::recording_jobs {

using Json = nlohmann::json;

inline constexpr std::string_view OPERATION = "recording_audio";
inline constexpr std::string_view UNAVAILABLE = "recording_server_unavailable";
inline constexpr std::string_view INVALID_INPUT = "recording_invalid_input";
inline constexpr std::string_view METADATA_NAME = "录音处理.json";
inline constexpr std::int64_t MAX_INPUT_BYTES = 100'000'000;
inline constexpr std::int64_t MAX_WAV_BYTES = 100'000'000;
inline constexpr std::int64_t WAV_ESTIMATE_ALLOWANCE = 1'024;
inline constexpr std::int64_t METADATA_BYTES = 4'096;
inline constexpr std::size_t MAX_HEADER_BYTES = 10'000;
inline constexpr std::int64_t SCRATCH_BUDGET = 201'000'000;
inline constexpr std::int64_t CHILD_OUTPUT_BYTES = 4 + 10'000 + 100'000'000;
static_assert(CHILD_OUTPUT_BYTES >= 4 + static_cast<std::int64_t>(MAX_HEADER_BYTES) + MAX_WAV_BYTES,
              "the child's output limit must hold the largest frame");
inline constexpr std::int64_t CHILD_PROCESS_BYTES = 800'000'000;
inline constexpr double CHILD_SECONDS = 120;
inline constexpr double PROGRESS_STARTED = 0.01;
inline constexpr double PROGRESS_INPUTS_READ = 0.15;
inline constexpr double PROGRESS_CHILD_DONE = 0.9;

// The WAV output's name for an action.
std::string wav_name(std::string_view action);

// Validates the body as a RecordingRequest (422 invalid_request through the
// caller's mapping); then, unless the store has a server admission port with
// web workspaces and the job scratch of the science back end, on Linux, and
// the Linux capability check reports "recording_audio" ready, JobError
// recording_server_unavailable (503); then admits through the port.
Json submit(JobStore& store, const std::string& owner, const Json& body,
            const std::optional<std::string>& retry_of = std::nullopt);

// The store's retry of a failed, interrupted or cancelled recording job:
// submit again under the retry's key, with retry_of set.
Json readmit(JobStore& store, const Readmission& call);

// The parts of a child's output frame: its header and the bytes after it.
// Fails (std::runtime_error) for fewer than 4 bytes, a length of 0 or over
// MAX_HEADER_BYTES or past the end, or a header that is not a JSON object.
std::pair<Json, std::span<const std::uint8_t>> split_frame(std::span<const std::uint8_t> output);

// Runs a claimed job to its end through the port (completed or failed).
void execute_claim(JobStore& store, const db::Row& row, const std::string& worker_id, const StopEvent& stop);

}  // namespace zav_worker::recording_jobs

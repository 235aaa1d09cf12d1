#pragma once
// The lip analysis executor: one claimed "lip_analysis" job from claim to
// completion.
//
// It copies the video from the job-resources port into a private attempt
// folder, `<scratch root>/m05-attempts/<job>-<generation>-<32 hex digits>`,
// writes the child's request.json there, runs the lip child (m05_child.h,
// Linux entry "lip") as a bounded process with the folder as its working
// directory, follows it through status.json, reads its response.json, and
// publishes the files of `results/` through the port, every call fenced by
// the job's identity. A heartbeat thread renews the lease meanwhile; the
// worker's stop event or a lost job ends the child at once.
//
//   m05_executor::execute_claim(store, row, worker_id, stop);   // outcome: the job's state
//
// Failures are recorded through the port's `fail` with one public code (the
// lip catalogue, M05_ERRORS, plus "cancelled", "quota_exceeded",
// "output_budget_exceeded" and "input_unavailable"), and described in the
// folder's failure.json; partial results stay in the folder for inspection.
// After a success the input copy is deleted (the published results hold
// everything); the folders themselves are swept by local retention
// (sweep_attempt_folders), which keeps the newest and every active job's.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zav_worker/db/value.h"
#include "zav_worker/native/admission.h"
#include "zav_worker/stop_event.h"

namespace zav_worker {
class JobStore;
}

namespace zav_worker::m05_executor {

inline constexpr std::string_view ATTEMPTS_FOLDER = "m05-attempts";
inline constexpr std::string_view CHILD_ENTRY = "lip";
inline constexpr std::int64_t BLOCK_BYTES = 262'144;
inline constexpr std::int64_t MIN_FREE_BYTES = 1'500'000'000;
inline constexpr std::int64_t FOLDER_BUDGET_BYTES = 700'000'000;
inline constexpr std::int64_t RESULT_BUDGET_BYTES = 512'000'000;
inline constexpr std::int64_t PROCESS_BUDGET_BYTES = 2'147'483'648;
inline constexpr double CHILD_SECONDS = 1800;
inline constexpr double POLL_SECONDS = 0.1;
inline constexpr std::size_t MAX_RESPONSE_BYTES = 65'536;
inline constexpr std::size_t MAX_STATUS_BYTES = 65'536;
inline constexpr std::size_t MAX_CODE_CHARS = 100;
inline constexpr std::size_t MAX_DIAGNOSTIC_CHARS = 1000;
// Progress while the child runs, and once its results are being published.
inline constexpr double PROGRESS_CHILD = 0.1;
inline constexpr double PROGRESS_PUBLISHING = 0.9;

inline constexpr std::string_view REQUEST_FILE = "request.json";
inline constexpr std::string_view STATUS_FILE = "status.json";
inline constexpr std::string_view RESPONSE_FILE = "response.json";
inline constexpr std::string_view FAILURE_FILE = "failure.json";
inline constexpr std::string_view RESULTS_FOLDER = "results";
inline constexpr std::string_view RESOURCES_FILE = "resources.json";

// Attempt folders a sweep keeps in any case (the newest by modification
// time), and the age past which the others go.
inline constexpr std::size_t KEEP_ATTEMPTS = 8;
inline constexpr double KEEP_ATTEMPT_SECONDS = 7 * 86'400.0;

// The limits the executor holds a run to; tests pass smaller ones.
struct Limits {
    double child_seconds = CHILD_SECONDS;
    std::int64_t folder_bytes = FOLDER_BUDGET_BYTES;
    std::int64_t min_free_bytes = MIN_FREE_BYTES;
    std::int64_t result_bytes = RESULT_BUDGET_BYTES;
};

// The public code of a failure's text: kept when it begins with "m05_" and
// is shorter than 100 characters, or is one of "cancelled",
// "quota_exceeded", "output_budget_exceeded", "input_unavailable"; else
// "m05_execution_failed".
std::string public_code(std::string_view text);

// The job code of a child's failure answer (`error`, `type`): "MemoryError"
// is m05_memory_budget; otherwise the error with "m05_" put in front unless
// it has it, and m05_execution_failed outside the lip catalogue.
std::string child_code(const std::string& error, const std::string& type);

// Total bytes of the regular files below `folder`, recursively; entries that
// vanish during the walk are skipped, links are not followed.
std::int64_t sampled_disk_bytes(const std::filesystem::path& folder);

// Runs one claimed job; the outcome is the job's state in the store.
void execute_claim(JobStore& store, const db::Row& row, const std::string& worker_id, const StopEvent& stop,
                   const std::function<void(pid_t)>& on_started = {}, native::Evidence* evidence = nullptr,
                   const Limits& limits = {});

struct AttemptSweep {
    std::int64_t removed = 0;
    std::int64_t failed = 0;
};

// Removes attempt folders under `<scratch_root>/m05-attempts` that are older
// than KEEP_ATTEMPT_SECONDS at `now` (epoch seconds) or beyond the newest
// KEEP_ATTEMPTS, never the newest one and never one whose job `active` says
// is still queued or running. Only entries named as the executor names them are touched; a
// link anywhere leaves the entry alone (counted as failed).
AttemptSweep sweep_attempt_folders(const std::filesystem::path& scratch_root, double now,
                                   const std::function<bool(const std::string& job_id)>& active);

}  // namespace zav_worker::m05_executor

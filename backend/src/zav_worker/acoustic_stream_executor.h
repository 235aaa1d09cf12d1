#pragma once
// The streaming executor: one claimed extended analysis (a long recording,
// up to 30 minutes) or one segmentation of an m01-bundle/2 parent result,
// from claim to completion, without ever holding the recording or its
// results in memory.
//
// It copies the job's inputs through the job-resources port into a private
// working folder (`<scratch root>/.m1/<16 hex digits>`), writes the child's
// request there, runs the streaming child (acoustic_stream_child.h) as a
// bounded child process with the folder as its working directory, follows
// its progress through status.json, and publishes the result files from the
// folder in blocks of STREAM_BLOCK_BYTES (or the port's smaller block). A
// heartbeat thread renews the lease meanwhile; the stop event or a lost job
// ends the child at once.
//
//   execute_stream_claim(store, row, worker_id, stop);   // outcome: the job's state
//
// It catches every failure itself and records one public code through the
// port's `fail` (writing failure.json beside the run's other JSON files);
// only a failure of `fail` itself reaches the caller. Whatever happened, the
// audio, tables, workbooks and segment files are deleted from the folder
// afterwards and resources.json records the run's resource figures; the
// folder keeps its JSON files as a record of the run.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "zav_worker/db/value.h"
#include "zav_worker/native/admission.h"
#include "zav_worker/stop_event.h"

namespace zav_worker {

class JobStore;

// Working folders live in this folder of the port's scratch root, named by
// this many hexadecimal digits of a random UUID.
inline constexpr std::string_view STREAM_FOLDERS = ".m1";
inline constexpr std::size_t STREAM_FOLDER_NAME_CHARS = 16;
// The child: its memory limit and the run's wall-clock limit.
inline constexpr std::int64_t STREAM_CHILD_MEMORY_BYTES = 2'147'483'648;
inline constexpr double STREAM_WALL_SECONDS = 21'600;
// The child writes nothing to its standard output; this bounds what it may.
inline constexpr std::int64_t STREAM_CHILD_STDOUT_BYTES = 65'536;
// Free space: at start the inputs' total plus this, during the run this.
inline constexpr std::int64_t STREAM_START_FREE_BYTES = 1'000'000'000;
inline constexpr std::int64_t STREAM_RUN_FREE_BYTES = 512'000'000;
// Regular files directly in the folder during the run; the results.
inline constexpr std::int64_t STREAM_FOLDER_BYTES = 6'000'000'000;
inline constexpr std::int64_t STREAM_RESULT_BYTES = 5'000'000'000;
inline constexpr std::size_t STREAM_MAX_RESULT_FILES = 3001;
// Blocks of input copies and of publication, at most: never more than the
// port's own block (JobResourcesPort::block_bytes).
inline constexpr std::int64_t STREAM_BLOCK_BYTES = 1'048'576;
// Polls of the running child, and the least time between disk checks.
inline constexpr double STREAM_POLL_SECONDS = 0.2;
inline constexpr double STREAM_DISK_CHECK_SECONDS = 3.0;
// Progress: at start; the child's progress is capped at the second value;
// publication adds up to the span.
inline constexpr double STREAM_PROGRESS_START = 0.005;
inline constexpr double STREAM_PROGRESS_CHILD_CAP = 0.94;
inline constexpr double STREAM_PROGRESS_PUBLISH_SPAN = 0.059;
// The largest status.json, response.json or result document the executor reads.
inline constexpr std::size_t STREAM_ANSWER_MAX_BYTES = 1'000'000;
// Disk-space failures carry this status.
inline constexpr int INSUFFICIENT_STORAGE = 507;

inline constexpr std::string_view STREAM_FAILURE_FILE = "failure.json";
inline constexpr std::string_view STREAM_RESOURCES_FILE = "resources.json";
inline constexpr std::string_view M01_RUNTIME_NOT_ADMITTED = "m01_runtime_not_admitted";
inline constexpr std::string_view M01_PROCESS_FAILED = "m01_process_failed";
inline constexpr std::string_view DISK_SPACE_LOW = "disk_space_low";
inline constexpr std::string_view DEADLINE_EXCEEDED = "deadline_exceeded";
inline constexpr std::string_view STREAM_INPUT_UNAVAILABLE = "input_unavailable";

// The run's limits; the defaults are the constants above. Callers that
// must see a limit reached within a test's time (a six-hour deadline, a
// nearly full disk) pass smaller ones.
struct StreamLimits {
    double wall_seconds = STREAM_WALL_SECONDS;
    std::int64_t start_free_bytes = STREAM_START_FREE_BYTES;
    std::int64_t run_free_bytes = STREAM_RUN_FREE_BYTES;
    std::int64_t folder_bytes = STREAM_FOLDER_BYTES;
    std::int64_t result_bytes = STREAM_RESULT_BYTES;
};

// Retention of the working folders under `<scratch root>/.m1`. A folder
// whose last change (its own modification time: every file the run
// creates, replaces or deletes changes it) lies more than
// STREAM_ABANDONED_SECONDS back belongs to no live run, since a run ends
// within its wall-clock limit; its payloads (the audio, tables, workbooks,
// segment files and m01- scratch a crashed worker left behind) are deleted
// as the executor's own clean-up would have. A folder unchanged for
// STREAM_RECORD_DAYS goes whole, its JSON record included.
inline constexpr double STREAM_ABANDONED_SECONDS = STREAM_WALL_SECONDS + 3'600;
inline constexpr double STREAM_RECORD_DAYS = 7;
// Logged by the worker's retention thread when the sweep failed.
inline constexpr std::string_view STREAM_SWEEP_FAILED_EVENT = "stream_folder_sweep_failed";

struct StreamFolderSweep {
    std::int64_t folders_removed = 0;   // records past STREAM_RECORD_DAYS
    std::int64_t payloads_cleaned = 0;  // abandoned folders whose payloads went
    std::int64_t bytes = 0;             // bytes of regular files deleted
    std::int64_t failed = 0;            // folders left (a link, a deletion refused)
};

// One sweep of the working folders of `scratch_root` at `now` (epoch
// seconds). Only folders named as the executor names them are looked at; a
// link anywhere in a folder leaves that folder alone (counted as failed).
// A missing `.m1` folder is an empty sweep; `.m1` itself being a link fails.
StreamFolderSweep sweep_stream_folders(const std::filesystem::path& scratch_root, double now);

// Whether a claimed job's snapshot belongs to the streaming path: an
// acoustic analysis whose configuration carries the extended block, or any
// job marked bounded_bundle.
bool streaming_job(const nlohmann::ordered_json& snapshot);

// Runs one claimed job; the outcome is the job's state in the store.
// `on_started` receives the child's process id; `evidence` (when given) the
// run's resource figures.
void execute_stream_claim(JobStore& store, const db::Row& row, const std::string& worker_id, const StopEvent& stop,
                          const std::function<void(pid_t)>& on_started = {}, native::Evidence* evidence = nullptr,
                          const StreamLimits& limits = {});

}  // namespace zav_worker

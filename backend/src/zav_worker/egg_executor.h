#pragma once
// The EGG job executor: one claimed "egg_analysis" job from claim to
// completion.
//
// On the desktop's store the source recording (up to 2 GB) is streamed in
// 1 MiB blocks through the job-resources port into a temporary output of
// the job ("egg-source.wav"), and the EGG child (egg_child.h) reads that
// copy itself; on the server the recording's bytes (at most 64 MB, as
// admission made sure) follow the request header in the request file, each
// block of the file store written there as it is read and hashed (the
// worker never holds the recording whole). The
// child runs bounded; its prepared bundle must name the source's digest and
// exactly the files of expected_names; each file is then published as a
// sealed result, fenced by (job, worker, generation), and the job completes.
// A heartbeat thread renews the lease meanwhile and stops the run when the
// job is cancelled or no longer this worker's.
//
//   egg_executor::execute_claim(store, claimed_row, worker_id, stop);   // outcome: the job's state
//
// Progress: 0.01 at the start, up to 0.10 while the source is copied, from
// 0.90 to 0.999 while the results are written.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "zav_worker/db/value.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/native/admission.h"
#include "zav_worker/stop_event.h"

namespace zav_worker {
class JobStore;
}

namespace zav_worker::egg_executor {

inline constexpr std::int64_t MAX_SOURCE_BYTES = 2'000'000'000;
inline constexpr std::int64_t COPY_BLOCK_BYTES = 1'048'576;
inline constexpr std::string_view SOURCE_SLOT = "egg-source.wav";
inline constexpr std::string_view NATIVE_SLOT = "egg-native.wav";
inline constexpr std::int64_t NATIVE_SLOT_BYTES = 4'000'000;  // egg_child::NATIVE_SCRATCH_BYTES
// The child's bounds: time, process memory and output (by bundle revision).
inline constexpr double CHILD_SECONDS = 1800;
inline constexpr std::int64_t CHILD_PROCESS_BYTES = 3'000'000'000;
inline constexpr std::int64_t DESKTOP_OUTPUT_BYTES = 256'000'000;
inline constexpr std::int64_t SERVER_OUTPUT_BYTES = 64'000'000;
inline constexpr double PROGRESS_START = 0.01;
inline constexpr double PROGRESS_COPY_SPAN = 0.09;
inline constexpr double PROGRESS_PUBLISH_START = 0.9;
inline constexpr double PROGRESS_PUBLISH_SPAN = 0.099;

// The limits of the child of a job whose snapshot config names
// `bundle_revision` ("m03/2" on the desktop, none on the server).
io::Limits child_limits(bool desktop_revision);

// Runs one claimed job; the outcome is the job's state in the store.
void execute_claim(JobStore& store, const db::Row& row, const std::string& worker_id, const StopEvent& stop,
                   const std::function<void(pid_t)>& on_started = {}, native::Evidence* evidence = nullptr);

}  // namespace zav_worker::egg_executor

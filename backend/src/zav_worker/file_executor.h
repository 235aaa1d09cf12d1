#pragma once
// The executor of the server's file jobs: storage_check (probe files through
// the whole output path), archive_zip (the inputs packed into one ZIP) and
// extract_zip (one ZIP unpacked into one output per file). The worker's
// dispatch sends every operation without an executor of its own here.
//
//   execute_file_claim(store, claimed_row, worker_id, stop);   // outcome: the job's state
//
// Everything goes through the server file pipeline (files.h); each port call
// fences the job, so a job that lost its lease can neither write nor
// complete. Failures reach the port's fail() with their code (archive_rejected
// for a damaged or refused ZIP, execution_failed for an operating-system
// failure), which removes the unpublished outputs.
#include <string>
#include <string_view>

#include "zav_worker/db/value.h"
#include "zav_worker/stop_event.h"

namespace zav_worker {

class JobStore;

// The probe outputs of storage_check: "存储流程检查-<n>.bin".
inline constexpr std::string_view PROBE_OUTPUT_PREFIX = "存储流程检查-";
inline constexpr std::string_view PROBE_OUTPUT_SUFFIX = ".bin";
inline constexpr int SERVER_EXPORT_UNAVAILABLE_STATUS = 503;
inline constexpr int UNSUPPORTED_FILE_OPERATION_STATUS = 422;

// Byte `offset` of probe file n (from 1): (offset + n - 1) mod 256.
unsigned char probe_byte(std::int64_t offset, std::int64_t n);

// Runs one claimed file job to its end. `step_delay` (seconds, a pacing aid
// of the worker's tests) is waited on the stop event before each probe block.
void execute_file_claim(JobStore& store, const db::Row& claim, const std::string& worker_id, const StopEvent& stop,
                        double step_delay = 0.0);

}  // namespace zav_worker

#pragma once
// Admission of pitch manipulation jobs: one validated M08Request becomes
// one queued job of operation "pitch_manipulation", under the capability,
// idempotency, project, capacity and input rules every job of the store
// follows.
//
//   Json job = m08_task::submit(store, "local", request);   // the job's public view (201)
//   store.attach_admission(m08_task::OPERATION, m08_task::readmit);
//
// The request digest is the SHA-256 of the canonical JSON of the validated
// request without its idempotency key, with retry_of added. Everything from
// the idempotency lookup to the queued event runs in one batch transaction
// of the store's job-resources port.
//
// Snapshot: operation, schema_version, project_id, retry_of, core_version,
// adapter_version, source_ids ["SRC-PRAAT"], input_refs {audio},
// input_assets, config {inputs, analysis (every field written out),
// max_output_bytes}.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zav_contracts/coded_error.h"
#include "zav_worker/store.h"

namespace zav_worker::m08_task {

inline constexpr std::string_view OPERATION = "pitch_manipulation";
inline constexpr double RUN_SECONDS = 300;
inline constexpr std::int64_t OUTPUT_BUDGET_BYTES = 200'000'000;
inline constexpr std::string_view PRAAT_SOURCE = "SRC-PRAAT";

// Whether this host can run pitch manipulation jobs on Windows or macOS;
// this build carries no pinned Windows or macOS runtime, so false there
// (and on every other platform).
bool windows_capability(JobStore& store);

// Admits the request for `owner` and answers the job's public view.
// Failures: zav_api::ValidationError; JobError task_service_unavailable 503,
// m08_runtime_unavailable 503, m08_platform_unverified 503,
// idempotency_conflict 409, project_not_found 404, job_limit_reached 409;
// the port's input refusals.
Json submit(JobStore& store, const std::string& owner, const Json& body,
            const std::optional<std::string>& retry_of = std::nullopt);

Json readmit(JobStore& store, const Readmission& call);

}  // namespace zav_worker::m08_task

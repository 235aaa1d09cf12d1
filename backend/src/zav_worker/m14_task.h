#pragma once
// Admission of phonology jobs: one validated M14Request becomes one queued
// job of operation "phonology_induction", under the owner, project,
// capacity, input and idempotency rules every job of the store follows, and
// the capability test that decides whether this host runs such jobs.
//
//   if (m14_task::capability(store)) Json job = m14_task::submit(store, owner, body);   // 201
//
// The request digest is the SHA-256 of the canonical JSON of the validated
// request without its idempotency key (with the retried job's id for a
// retry). Snapshot: operation, schema_version, project_id, retry_of (null,
// or the retried job's id), core_version, adapter_version, source_ids
// ["PENDING-PHONOLOGY"], input_refs {table}, input_assets, config {inputs,
// analysis (the M14Config with every field filled), max_output_bytes}.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zav_contracts/coded_error.h"
#include "zav_worker/store.h"

namespace zav_worker::m14_task {

inline constexpr std::string_view OPERATION = "phonology_induction";
inline constexpr double RUN_SECONDS = 300;
inline constexpr std::int64_t OUTPUT_BUDGET_BYTES = 32'000'000;
inline constexpr std::string_view PENDING_SOURCE = "PENDING-PHONOLOGY";
inline constexpr std::string_view RUNTIME_UNAVAILABLE = "m14_runtime_unavailable";

// Whether this host can run phonology jobs: on Linux when the Linux runtime
// reports the operation eligible; elsewhere no (the Windows and macOS
// runtimes are not part of this build).
bool capability(const JobStore& store);

// Admits the request and answers the job's public view. Failures:
// zav_api::ValidationError; JobError m14_runtime_unavailable 503,
// task_service_unavailable 503, idempotency_conflict 409, project_not_found
// 404, job_limit_reached 409, and the port's input refusals. `retry_of`
// links the new job to the one it retries.
Json submit(JobStore& store, const std::string& owner, const Json& body,
            const std::optional<std::string>& retry_of = std::nullopt);

// The store's re-admission of a retried phonology job: the same table
// reference and settings under the retry's key (the table must still be
// stored with its digest).
Json readmit(JobStore& store, const Readmission& call);

}  // namespace zav_worker::m14_task

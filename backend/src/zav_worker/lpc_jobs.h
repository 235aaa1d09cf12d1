#pragma once
// Admission of LPC analyses: one validated LpcRequest becomes one queued job
// of operation "lpc_analysis", under the owner, project, capacity, input and
// idempotency rules every job of the store follows.
//
//   Json job = lpc_jobs::submit(store, "local", request);   // the job's public view (201)
//   store.attach_admission(lpc_jobs::OPERATION, lpc_jobs::readmit);   // retries come back here
//
// The request digest is the SHA-256 of the canonical JSON of
// request_payload(): the validated request without its idempotency key, with
// retry_of, and with config replaced by its analysis snapshot (a null
// analysis_channel left out). The same owner and key with an equal digest
// answer the existing job whatever its state; with another digest
// idempotency_conflict.
//
// Everything from the idempotency lookup to the queued event runs in one
// batch transaction of the store's job-resources port (on the desktop it also
// holds the local store's file lock), so two equal requests make one job and
// any refusal leaves the store unchanged.
//
// Snapshot (canonical JSON in the job row): operation, schema_version,
// project_id, retry_of, core_version, adapter_version, source_ids,
// input_refs {audio, textgrid}, input_assets (audio first, none for an
// absent TextGrid), config {inputs, analysis, max_output_bytes}.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zav_contracts/coded_error.h"
#include "zav_worker/store.h"

namespace zav_worker::lpc_jobs {

inline constexpr std::string_view OPERATION = "lpc_analysis";
// The job's deadline, seconds after creation.
inline constexpr double RUN_SECONDS = 300;
// The job's output budget at the port.
inline constexpr std::int64_t OUTPUT_BUDGET_BYTES = 80'000'000;
inline constexpr std::string_view PENDING_SOURCE = "PENDING-LPC";
inline constexpr std::string_view PRAAT_SOURCE = "SRC-PRAAT";

// The request view whose digest identifies a request: `request` is validated
// as LpcRequest first (zav_api::ValidationError).
Json request_payload(const Json& request, const std::optional<std::string>& retry_of = std::nullopt);
// Its digest: 64 lower-case hexadecimal digits.
std::string request_digest(const Json& request, const std::optional<std::string>& retry_of = std::nullopt);

// Admits the request (an LpcRequest as a mapping) for `owner` and answers the
// job's public view. Failures: zav_api::ValidationError; JobError
// task_service_unavailable 503 (no port), idempotency_conflict 409,
// project_not_found 404, job_limit_reached 409, account_queue_full /
// server_queue_full 429; the port's input refusals (input_unavailable 409
// among them).
Json submit(JobStore& store, const std::string& owner, const Json& body,
            const std::optional<std::string>& retry_of = std::nullopt);

// The store's admission for retries of "lpc_analysis" (see attach_admission).
Json readmit(JobStore& store, const Readmission& call);

}  // namespace zav_worker::lpc_jobs

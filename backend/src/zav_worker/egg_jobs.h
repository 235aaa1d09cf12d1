#pragma once
// Admission of EGG analyses: one validated EggRequest becomes one queued job
// of operation "egg_analysis", under the owner, project, capacity, input and
// idempotency rules every job of the store follows.
//
//   SQLiteJobStore store(path);
//   LocalAcousticFiles files(store, root);                 // the job-resources port
//   Json job = egg_jobs::submit(store, "local", request);   // the job's public view (201)
//   store.attach_admission(egg_jobs::OPERATION, egg_jobs::readmit);   // retries come back here
//
// The request digest is the SHA-256 of the canonical JSON of
// request_payload(): the validated request without its idempotency key, with
// retry_of, and without the settings that cannot change the analysis (the
// micro window outside "preview", the legacy F0 policy with REAPER off, null
// F0 bounds). The same owner and key with an equal digest answer the
// existing job whatever its state; with another digest idempotency_conflict.
//
// Everything from the idempotency lookup to the queued event runs in one
// batch transaction of the store's job-resources port (on the desktop it also
// holds the local store's file lock), so two equal requests make one job and
// any refusal leaves the store unchanged.
//
// Snapshot (canonical JSON in the job row): operation, schema_version,
// project_id, retry_of, core_version, adapter_version, source_ids,
// input_refs {audio}, input_assets, config {inputs, analysis (the whole
// EggTaskConfig), max_output_bytes [, egg_bundle_revision on SQLite]}.
//
// The server runs EGG jobs with the recording's bytes in the request file,
// which the child takes only up to BYTES_SOURCE_MAX_BYTES, 5,760,000
// frames and 120 s; a longer recording is refused at admission
// (egg_input_budget, NEEDS_DESKTOP) rather than failing after the queue.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zav_contracts/coded_error.h"
#include "zav_worker/store.h"

namespace zav_worker::egg_jobs {

inline constexpr std::string_view OPERATION = "egg_analysis";
// Deadlines, seconds after creation (enforced once the job runs).
inline constexpr double LOCAL_RUN_SECONDS = 3600;
inline constexpr double SERVER_RUN_SECONDS = 600;
// Output budgets: on the desktop the source's size (its temporary copy) plus
// this margin; on the server a fixed amount.
inline constexpr std::int64_t LOCAL_OUTPUT_MARGIN_BYTES = 320'000'000;
inline constexpr std::int64_t SERVER_OUTPUT_BYTES = 160'000'000;
// The bundle revision desktop jobs publish under.
inline constexpr std::string_view BUNDLE_REVISION = "m03/2";
// The sources every EGG job cites, and the one added when REAPER runs.
inline constexpr std::string_view PENDING_SOURCE = "PENDING-EGG";
inline constexpr std::string_view PRAAT_SOURCE = "SRC-PRAAT";
inline constexpr std::string_view REAPER_SOURCE = "SRC-REAPER";
// What a recording sent to the child as bytes may hold.
inline constexpr std::int64_t BYTES_SOURCE_MAX_BYTES = 64'000'000;
inline constexpr std::int64_t BYTES_SOURCE_MAX_FRAMES = 5'760'000;
inline constexpr double BYTES_SOURCE_MAX_SECONDS = 120;
inline constexpr std::string_view INPUT_BUDGET = "egg_input_budget";
inline constexpr std::string_view NEEDS_DESKTOP =
    "This recording is too long or too large for analysis on the server; analyse it in the desktop program";

// The request view whose digest identifies a request: `request` is validated
// as EggRequest first (zav_api::ValidationError).
Json request_payload(const Json& request, const std::optional<std::string>& retry_of = std::nullopt);
// Its digest: 64 lower-case hexadecimal digits.
std::string request_digest(const Json& request, const std::optional<std::string>& retry_of = std::nullopt);

// Admits the request (an EggRequest as a mapping) for `owner` and answers the
// job's public view. Failures: zav_api::ValidationError; JobError
// task_service_unavailable 503 (no port), idempotency_conflict 409,
// project_not_found 404, job_limit_reached 409, account_queue_full /
// server_queue_full 429; the port's input refusals (input_unavailable 409
// among them); CodedError egg_input_budget 422 on the server.
Json submit(JobStore& store, const std::string& owner, const Json& body,
            const std::optional<std::string>& retry_of = std::nullopt);

// The store's admission for retries of "egg_analysis" (see attach_admission).
Json readmit(JobStore& store, const Readmission& call);

}  // namespace zav_worker::egg_jobs

#pragma once
// Forced-alignment jobs: the catalogue that tells the page what can run
// here, and the admission of one validated M11Request as a queued
// "mfa_alignment" job.
//
// Alignment runs on a desktop whose registered aligner runtime passed its
// self-test on this machine. Until one has, a job is admitted but waits
// (execution route "remote_pending", waiting reason
// "m11_waiting_verified_node") and no worker claims it; a passing self-test
// releases the waiting jobs to run here (release_waiting).
//
//   Json catalogue = m11_task::catalog(true);
//   Json job = m11_task::submit(store, owner, body);   // 201
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zav_worker/store.h"

namespace zav_worker::m11_task {

inline constexpr std::string_view OPERATION = "mfa_alignment";
inline constexpr std::string_view DESKTOP_ROUTE = "desktop-local";
inline constexpr std::string_view WAITING_ROUTE = "remote_pending";
inline constexpr std::string_view WAITING_REASON = "m11_waiting_verified_node";
inline constexpr std::string_view WEB_DISABLED = "m11_web_disabled";
inline constexpr std::int64_t MAX_INPUT_BYTES = 64'000'000;
inline constexpr std::int64_t OUTPUT_BUDGET_BYTES = 64'000'000;
inline constexpr std::size_t MAX_CORPUS_NAME_BYTES = 110;
// How long a job may wait for a verified runtime.
inline constexpr double WAIT_SECONDS = 259'200;
// From claim to publication: a fingerprint of a multi-gigabyte runtime (or
// its cached re-check), the corpus and model copies, the bounded run of at
// most 180 s, and the publication of up to 64 MB.
inline constexpr double RUN_SECONDS = 900;

// The catalogue reply: runtimes and models of the registry on the local
// service, the web-disabled reply elsewhere (no registry read).
Json catalog(bool local);

// Whether this host runs alignments now (a verified runtime is registered).
bool execution_available();

// Admits the request; the job's public view. Failures: ValidationError;
// JobError m11_web_disabled 403, task_service_unavailable 503,
// m11_component_not_registered and the selection codes 409,
// m11_unsafe_path / m11_input_name_budget / m11_duplicate_input 422,
// idempotency_conflict 409, project_not_found 404, job_limit_reached 409,
// input_unavailable 409, m11_input_budget 413.
Json submit(JobStore& store, const std::string& owner, const Json& body,
            const std::optional<std::string>& retry_of = std::nullopt);

// The store's admission for retries of "mfa_alignment" (see attach_admission).
Json readmit(JobStore& store, const Readmission& call);

// Turns the queued jobs that wait for a verified runtime into jobs this
// host runs (route "desktop-local", a fresh run deadline); the number
// released. Called once a self-test passed.
std::int64_t release_waiting(JobStore& store);

}  // namespace zav_worker::m11_task

#pragma once
// Admission of lip video analysis jobs: one validated M05Request naming an
// uploaded video becomes one queued job of operation "lip_analysis".
//
//   Json record = m05_task::catalog(&store, true);     // the availability record
//   Json job = m05_task::submit(store, "local", body); // the job's public view (201)
//   Json again = m05_task::repeat(store, "local", job_id, config);
//
// Lip analysis is desktop-local: it is admitted only on the SQLite job store
// with its local file store, for the fixed local owner and project, and on
// this build only on Linux, where the runtime validation must list
// "lip_analysis" and the tracker's runtime lock file must verify
// (m05_runtime.h). PostgreSQL and remote execution stay closed.
//
// The stored request is the validated M05Request without its idempotency
// key, every default written out, plus retry_of; its SHA-256 over the
// canonical JSON text is the request hash. Snapshot: operation,
// schema_version "m05/1", project_id, retry_of, core_version,
// adapter_version, source_ids ["SRC-MEDIAPIPE"], input_refs {video},
// input_assets (the one video), request, execution_route "desktop-local",
// config {inputs, max_output_bytes 512,000,000}; deadline 1800 s.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zav_contracts/coded_error.h"
#include "zav_worker/store.h"

namespace zav_worker::m05_task {

inline constexpr std::string_view OPERATION = "lip_analysis";
inline constexpr double RUN_SECONDS = 1800;
inline constexpr std::int64_t INPUT_BUDGET_BYTES = 128'000'000;
inline constexpr std::int64_t OUTPUT_BUDGET_BYTES = 512'000'000;
inline constexpr std::int64_t PROCESS_BUDGET_BYTES = 2'147'483'648;
inline constexpr std::string_view TRACKER_SOURCE = "SRC-MEDIAPIPE";
inline constexpr std::string_view EXECUTION_ROUTE = "desktop-local";
inline constexpr std::string_view NOT_ADMITTED = "m05_runtime_not_admitted";
inline constexpr std::string_view INPUT_BUDGET = "m05_input_budget";
inline constexpr std::string_view VIDEO_ROLE = "video";
inline constexpr std::string_view NO_ANIMATION = "none";

// The availability record, keys in order: schema_version, available,
// backend (the tracker in use), reason (null or m05_runtime_not_admitted),
// remote_available false, input_bytes, output_bytes, process_bytes.
// Available only when `local`, the store is SQLite with a job-resources port
// and this host admits the operation (see above).
Json catalog(const JobStore* store, bool local);
bool available(const JobStore* store, bool local);

// Admits the request and answers the job's public view. Failures:
// zav_api::ValidationError; JobError task_service_unavailable 503, m05_runtime_not_admitted 409,
// idempotency_conflict 409, project_not_found 404, job_limit_reached 409,
// input_unavailable 404/409, m05_input_budget 413.
Json submit(JobStore& store, const std::string& owner, const Json& body,
            const std::optional<std::string>& retry_of = std::nullopt);

// The video of a succeeded lip job of `owner` analysed again with `config`
// (an M05Config) under a fresh idempotency key; job_not_found 404 otherwise.
Json repeat(JobStore& store, const std::string& owner, const std::string& job_id, const Json& config);

// The store's retry: submit again with retry_of.
Json readmit(JobStore& store, const Readmission& call);

}  // namespace zav_worker::m05_task

#pragma once
// Admission of phonation-synthesis jobs: one validated M07Request on a pair
// of WAV recordings becomes one queued job of operation
// "phonation_synthesis". "apply" and "generate" name an earlier succeeded
// analyze or apply job of the same pair and analysis settings, whose
// "analysis.m07.json" becomes the job's third input.
//
//   if (m07_task::capability(store)) Json job = m07_task::submit(store, owner, body);   // 201
//
// Snapshot: operation, schema_version "m07/1", project_id, retry_of,
// core_version, adapter_version, source_ids, input_refs {source, target
// [, analysis]}, input_assets (roles source, target [, analysis]; a pair of
// one asset is kept twice), config {inputs (distinct ids), analysis (the
// stored request once more), estimate, max_output_bytes}.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zav_contracts/coded_error.h"
#include "zav_worker/store.h"

namespace zav_worker::m07_task {

inline constexpr std::string_view OPERATION = "phonation_synthesis";
inline constexpr double RUN_SECONDS = 300;
inline constexpr std::int64_t OUTPUT_BUDGET_BYTES = 128'000'000;
inline constexpr std::int64_t INPUT_BUDGET_BYTES = 8'000'000;
inline constexpr std::int64_t MAX_SAMPLES_PER_INPUT = 110'250;
inline constexpr std::int64_t PROCESS_BYTES = 1'000'000'000;
inline constexpr std::string_view SNAPSHOT_NAME = "analysis.m07.json";
inline constexpr std::string_view ANALYSIS_ROLE = "m07_analysis";
inline constexpr std::string_view PLATFORM_UNVERIFIED = "m07_platform_unverified";
inline constexpr std::string_view REAPER_UNAVAILABLE = "m07_reaper_unavailable";
inline constexpr std::string_view INPUT_BUDGET = "m07_input_budget";
inline constexpr std::string_view ANALYSIS_UNAVAILABLE = "m07_analysis_unavailable";
inline constexpr std::string_view ANALYSIS_STALE = "m07_analysis_stale";
inline constexpr std::string_view METHOD_SOURCE = "SRC-ZAV-LPC-RESIDUAL";
inline constexpr std::string_view CONTINUUM_SOURCE = "SRC-ZAV-PHONATION-CONTINUUM";
inline constexpr std::string_view PRAAT_SOURCE = "SRC-PRAAT";
inline constexpr std::string_view REAPER_SOURCE = "SRC-REAPER";

// The four source identifiers of every phonation job.
Json source_ids();

// Whether this host runs phonation jobs: on Linux when the Linux runtime's
// validation admits "phonation_synthesis"; elsewhere no.
bool capability(const JobStore& store);

// Admits the request and answers the job's public view. Failures:
// zav_api::ValidationError (the request's rule codes among them);
// JobError m07_platform_unverified 503, m07_reaper_unavailable 503,
// task_service_unavailable 503, idempotency_conflict 409,
// project_not_found 404, job_limit_reached 409, m07_input_budget 413,
// m07_analysis_unavailable 409, m07_analysis_stale 409, and the port's
// input refusals.
Json submit(JobStore& store, const std::string& owner, const Json& body,
            const std::optional<std::string>& retry_of = std::nullopt);

// The store's retry: submit again with retry_of.
Json readmit(JobStore& store, const Readmission& call);

}  // namespace zav_worker::m07_task

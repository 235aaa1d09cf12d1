#pragma once
// Admission of Klatt speech-synthesis jobs: one validated M06Request
// ("generate", "synthesize" or "extract" on an uploaded parameter file, and
// a recording for "extract") becomes one queued job of operation
// "speech_synthesis".
//
//   if (m06_task::capability(store)) Json job = m06_task::submit(store, owner, body);   // 201
//
// The request digest is the SHA-256 of the canonical JSON of the validated
// request without its idempotency key, with "retry_of". Snapshot:
// operation, schema_version "m06/1", project_id, retry_of, core_version,
// adapter_version, source_ids (the synthesizer's source, the Klatt 1980
// paper, SRC-PRAAT), input_refs {table, audio?}, input_assets, config
// {inputs, action, seed (a fresh unsigned 32-bit value from the secure
// random source on every admission, retries included), max_output_bytes}.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zav_contracts/coded_error.h"
#include "zav_worker/store.h"

namespace zav_worker::m06_task {

inline constexpr std::string_view OPERATION = "speech_synthesis";
inline constexpr double RUN_SECONDS = 300;
inline constexpr std::int64_t OUTPUT_BUDGET_BYTES = 64'000'000;
inline constexpr std::int64_t INPUT_BUDGET_BYTES = 8'000'000;
inline constexpr std::string_view PLATFORM_UNVERIFIED = "m06_platform_unverified";
inline constexpr std::string_view INPUT_BUDGET = "m06_input_budget";
inline constexpr std::string_view SYNTHESIZER_SOURCE = "SRC-ZAV-TDKLATT";
inline constexpr std::string_view PAPER_SOURCE = "SRC-KLATT-1980";
inline constexpr std::string_view PRAAT_SOURCE = "SRC-PRAAT";
inline constexpr std::string_view REAPER_SOURCE = "SRC-REAPER";

// Whether this host runs Klatt jobs: on Linux when the Linux runtime's
// validation admits "speech_synthesis"; the Windows and macOS checks need
// runtimes that are not part of this build, so there the answer is no.
bool capability(const JobStore& store);

// Admits the request and answers the job's public view. Failures:
// zav_api::ValidationError (m06_audio_action_mismatch among them);
// JobError m06_platform_unverified 503, task_service_unavailable 503,
// idempotency_conflict 409, project_not_found 404, job_limit_reached 409,
// m06_input_budget 413, and the port's input refusals.
Json submit(JobStore& store, const std::string& owner, const Json& body,
            const std::optional<std::string>& retry_of = std::nullopt);

// The store's retry: submit again with retry_of.
Json readmit(JobStore& store, const Readmission& call);

// A fresh seed from the secure random source.
std::uint32_t draw_seed();

}  // namespace zav_worker::m06_task

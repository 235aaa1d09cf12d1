#pragma once
// Admission of spectrogram-to-audio jobs: one validated Spec2WavRequest
// becomes one queued job of operation "spectrogram_to_audio", bound to its
// source (the picture, or the recording in the audio-draw mode) and, for a
// bulky stroke list, to a drawing input (spectrogram_audio_drawing).
//
//   Json job = spectrogram_audio_jobs::submit(store, "local", request);   // the public view (201)
//   store.attach_admission(spectrogram_audio_jobs::OPERATION, spectrogram_audio_jobs::readmit);
//
// Request digest: SHA-256 of the canonical JSON of the request without its
// idempotency key, with config replaced by its snapshot, with retry_of and,
// only when given, drawing_ref. A snapshot whose canonical JSON passes
// INLINE_SNAPSHOT_BYTES moves its strokes into a drawing input first (after
// a transaction that answers an existing job under the same key and checks
// the source and capacity), so the job snapshot's analysis holds an empty
// stroke list and input_refs holds spectral_drawing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zav_worker/store.h"

namespace zav_worker::spectrogram_audio_jobs {

inline constexpr std::string_view OPERATION = "spectrogram_to_audio";
inline constexpr double RUN_SECONDS = 300;
inline constexpr std::int64_t OUTPUT_BUDGET_BYTES = 96'000'000;
inline constexpr std::size_t INLINE_SNAPSHOT_BYTES = 8000;
// The child's bounds at the executor.
inline constexpr double CHILD_SECONDS = 240.0;
inline constexpr std::int64_t CHILD_PROCESS_BYTES = 1'000'000'000;
inline constexpr std::int64_t CHILD_NEURAL_PROCESS_BYTES = 3'000'000'000;

Json request_payload(const Json& request, const std::optional<std::string>& retry_of = std::nullopt,
                     const std::optional<Json>& drawing_ref = std::nullopt);
std::string request_digest(const Json& request, const std::optional<std::string>& retry_of = std::nullopt,
                           const std::optional<Json>& drawing_ref = std::nullopt);

// Failures: zav_api::ValidationError; JobError task_service_unavailable 503,
// m09_runtime_unavailable 503 and m09_vocoder_missing 503 (Linux, the
// vocoder or the neural pipeline asked without an installed component),
// idempotency_conflict 409, project_not_found 404, job_limit_reached 409,
// spectrogram_budget 422 (a drawing over 1,000,000 bytes); the port's input
// refusals.
Json submit(JobStore& store, const std::string& owner, const Json& body,
            const std::optional<std::string>& retry_of = std::nullopt,
            const std::optional<Json>& drawing_ref = std::nullopt);

Json readmit(JobStore& store, const Readmission& call);

}  // namespace zav_worker::spectrogram_audio_jobs

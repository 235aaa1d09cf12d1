#pragma once
// Drawing inputs of spectrogram-to-audio jobs: a stroke list too bulky for
// the job snapshot is stored once as an immutable input (role
// "spectral_drawing", named "<sha256>.m09-drawing.json" after its content,
// the canonical JSON of the stroke list), and put back into the
// configuration before the child runs. Identical drawings share one input.
//
//   Json ref = spectrogram_audio_drawing::persist(store, owner, project, snapshot["strokes"]);
//   Json full = spectrogram_audio_drawing::expand(job_analysis, drawing_bytes);   // the child's config
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zav_worker/store.h"

namespace zav_worker::spectrogram_audio_drawing {

inline constexpr std::string_view ROLE = "spectral_drawing";
inline constexpr std::string_view SUFFIX = ".m09-drawing.json";
inline constexpr std::int64_t MAX_BYTES = 1'000'000;

// The drawing's content and name.
std::string content(const Json& strokes);
std::string name_of(std::string_view content);

// Stores a stroke list and answers its reference {"asset_id", "sha256"}.
// JobError spectrogram_budget 422 outside 1..1,000,000 bytes;
// task_service_unavailable 503 where the store keeps no local inputs.
Json persist(JobStore& store, const std::string& owner, const std::string& project, const Json& strokes);

// The snapshot of `config` with the drawing's strokes in place of its own
// (validated as Spec2WavConfig). JobError spectrogram_budget outside
// 1..1,000,000 bytes; zav_api::ValidationError for strokes that do not
// validate; the JSON parser's failure for bytes that are no JSON.
Json expand(const Json& config, std::span<const std::uint8_t> raw);

}  // namespace zav_worker::spectrogram_audio_drawing

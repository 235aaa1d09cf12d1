#pragma once
// Lip measurements on the audio time axis.
//
// Lip times are made relative to the audio: an anchored recording (absolute
// video-clock timestamps plus the video-clock time of the first audio frame,
// or a companion start) keeps any audio/video delay measured at recording
// time; a legacy recording with relative times only is shifted to start at 0.
// The user's manual offset is kept apart in the axis and added only when the
// metrics are placed on acoustic frame times.
//
//   auto axis = resolve_lip_time_axis(recording, companion_start);   // may throw
//   auto cols = interpolate_lip(&recording, frame_times, 0, companion_start);
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "phonetic_core/models/associations.h"
#include "phonetic_core/ordered_map.h"

namespace phonetic_core::acoustic {

// Two lip timestamps closer than this count as one.
inline constexpr double LIP_DUPLICATE_TOLERANCE_S = 1e-9;
inline constexpr const char* ANCHORED_AUDIO_START = "anchored_audio_start";

struct LipTimeAxis {
    std::vector<double> times;          // s, audio-relative, strictly increasing, without the manual offset
    std::vector<std::size_t> indices;   // the video frame each time came from
    std::size_t sample_count = 0;       // timestamps before any was dropped
    double manual_offset = 0.0;         // s, kept apart
};

// Fails with std::invalid_argument: "Lip recording must be a dictionary" (no
// recording), "Lip offset must be finite", "Lip timestamps are not sufficient"
// (fewer than two usable times).
LipTimeAxis resolve_lip_time_axis(const models::LipRecording* data,
                                  std::optional<double> companion_start = std::nullopt);

// LipArea, LipWidth, LipOpen, LipCirc (those present with sample_count
// values) interpolated linearly at target_times, bridging NaN metric values;
// NaN outside the valid span. An unresolvable time axis gives an empty map:
// a damaged lip companion never fails an analysis.
OrderedMap<std::vector<double>> interpolate_lip(const models::LipRecording* data,
                                                const std::vector<double>& target_times, std::int64_t smooth_win = 0,
                                                std::optional<double> companion_start = std::nullopt);

// The lip columns' smoothing: a centred mean (floor(w/2) before, floor((w-1)/2)
// after) within runs of non-NaN values; runs shorter than w stay unchanged.
std::vector<double> smooth_lip_column(const std::vector<double>& values, std::int64_t window);

}  // namespace phonetic_core::acoustic

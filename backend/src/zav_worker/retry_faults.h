#pragma once
// Which failed jobs a retry can change.
//
// A failure of the job's input itself (a recording that does not decode or
// is too long for its path, a missing or unusable tier, a sampling rate or
// channel layout the operation refuses) ends the same way however often the
// job runs again. Resource, time-out and every other failure may end
// otherwise. Job and batch-item views carry the answer as `retryable`.
//
//   view["retryable"] = retry_can_change(state, error_code);
#include <optional>
#include <string>
#include <string_view>

#include "zav_worker/code_set.h"

namespace zav_worker {

inline constexpr CodeSet<24> INPUT_FAULT_ERRORS{{
    "analysis_sample_limit", "egg_sample_rate", "egg_stereo_required", "invalid_audio", "invalid_lip",
    "invalid_segment_input", "invalid_spectrogram_audio", "invalid_textgrid", "legacy_parameter_invalid",
    "legacy_parameter_time_mismatch", "lpc_invalid_channel", "lpc_sample_rate", "lpc_segment_too_short",
    "lpc_textgrid_range", "m01_channel_invalid", "m01_duration_limit", "m01_invalid_source",
    "m06_audio_decode_failed", "m08_audio_decode_failed", "m08_nonfinite_audio", "missing_or_invalid_tier",
    "no_labelled_segments", "no_parameter_frames", "parent_result_source_mismatch",
}};

// False only for a job in state "failed" whose code is an input fault.
inline bool retry_can_change(std::string_view state, const std::optional<std::string>& error_code) {
    return state != "failed" || !error_code || !INPUT_FAULT_ERRORS.contains(*error_code);
}

}  // namespace zav_worker

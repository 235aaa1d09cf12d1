#pragma once
// The public failure codes of lip analysis jobs, a catalogue of their own
// beside ACOUSTIC_ERRORS (acoustic_errors.h). A lip job ends with one of
// these, or with a code of the job machinery; the job-resources port records
// any other code as "execution_failed".
#include "zav_worker/code_set.h"

namespace zav_worker {

inline constexpr CodeSet<24> M05_ERRORS{{
    "m05_runtime_not_admitted",
    "m05_disk_space",
    "m05_disk_budget",
    "m05_input_changed",
    "m05_incomplete_input",
    "m05_memory_budget",
    "m05_timeout",
    "m05_process_crashed",
    "m05_response_missing",
    "m05_output_budget",
    "m05_execution_failed",
    "m05_legacy_runtime_version_mismatch",
    "m05_legacy_model_hash_mismatch",
    "m05_resolution_budget_exceeded",
    "m05_frame_budget_exceeded",
    "m05_duration_budget_exceeded",
    "m05_missing_decoded_pts",
    "m05_nonmonotonic_decoded_pts",
    "m05_unsupported_display_rotation",
    "m05_unsupported_display_reflection",
    "m05_audio_format_limit",
    "m05_audio_output_budget",
    "m05_audio_overlapping_samples",
    "m05_animation_budget",
}};

}  // namespace zav_worker

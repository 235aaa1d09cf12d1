#pragma once
// Phonation-synthesis job wire models: the analysis and generation settings,
// edited F0 control points, the create request and the result manifest.
//
// M07Request: schema_version "m07/1", project_id, idempotency_key, action
// ("analyze", "apply" or "generate"), source and target (WAV inputs),
// analysis (M07Analysis), generation (M07Generation), analysis_job_id (the
// earlier analyze or apply job; exactly for "apply" and "generate"),
// alignment ("normalize" or "onset"), point_count (20..200), controls
// (exactly for "apply"), continuum_type (1, 2 or 3), reverse_direction and
// the batch fields, carried into the metadata uninterpreted.
#include <string_view>

#include "zav_contracts/wire_model.h"

namespace zav_api {

inline constexpr std::string_view M07_SCHEMA_VERSION = "m07/1";
// The wire text of the Praat F0 backend, as the page sends it.
inline constexpr std::string_view M07_PRAAT_BACKEND = "praat";
inline constexpr std::string_view M07_REAPER_BACKEND = "reaper";
inline constexpr std::string_view M07_INVALID_ANALYSIS = "m07_invalid_analysis_parameters";
inline constexpr std::string_view M07_INVALID_BATCH_GROUP = "m07_invalid_batch_group";
inline constexpr std::string_view M07_ANALYSIS_REQUIRED = "m07_analysis_required";
inline constexpr std::string_view M07_CONTROLS_REQUIRED = "m07_controls_required";
inline constexpr std::string_view M07_INVALID_CONTROLS = "m07_invalid_controls";
inline constexpr std::string_view M07_NONFINITE_PARAMETER = "m07_nonfinite_parameter";
inline constexpr std::string_view M07_INVALID_TIME_ORDER = "m07_invalid_time_order";
inline constexpr std::string_view M07_INVALID_F0 = "m07_invalid_f0";

const WireModel& M07Analysis();
const WireModel& M07Generation();
const WireModel& M07Controls();
const WireModel& M07Request();

// The manifest of phonation_synthesis jobs (kind "managed_m07_files", 2 to 55 files).
const WireModel& M07Manifest();

}  // namespace zav_api

#pragma once
// Pitch-manipulation job wire models: the request and its configuration,
// the result-management bodies and the result manifest.
//
// M08Config's after-checks fail validation with the rule's code as the
// reason, in this order: m08_nonfinite, m08_invalid_range,
// m08_range_required, m08_curve_required, m08_controls_required.
#include <array>
#include <cstddef>
#include <string_view>

#include "zav_contracts/wire_model.h"

namespace zav_api {

inline constexpr std::size_t M08_MAX_FILES = 258;
inline constexpr std::size_t M08_MAX_RESULT_IDS = 256;
inline constexpr std::string_view M08_SCHEMA_VERSION = "m08/1";
inline constexpr std::size_t M08_MAX_CURVE_VALUES = 200'000;
inline constexpr std::size_t M08_MAX_POINTS = 64;
inline constexpr std::size_t M08_MAX_POINT_FREQS = 256;
inline constexpr std::array<std::string_view, 4> M08_ACTIONS{"preview", "synthesize", "transform", "linear"};
inline constexpr std::array<std::string_view, 4> M08_POINT_MODES{"full", "order", "reverse", "constant"};

const WireModel& M08Point();
const WireModel& M08Config();
const WireModel& M08Request();
// History call: project_id and source.
const WireModel& M08Source();
// Save, remove and rename calls: project_id, source, ids (1 to 256), names
// (at most 256, default empty).
const WireModel& M08Manage();

// The manifest of pitch_manipulation jobs (kind "managed_m08_files", 1 to 258
// files) with `saved` (at most 256 texts), `deleted` (at most 256 result ids)
// and `aliases` (result id -> display name), each empty by default.
const WireModel& M08Manifest();

}  // namespace zav_api

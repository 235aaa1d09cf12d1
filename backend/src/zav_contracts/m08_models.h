#pragma once
// Pitch-manipulation job wire models: the result manifest.
#include <cstddef>

#include "zav_contracts/wire_model.h"

namespace zav_api {

inline constexpr std::size_t M08_MAX_FILES = 258;
inline constexpr std::size_t M08_MAX_RESULT_IDS = 256;

// The manifest of pitch_manipulation jobs (kind "managed_m08_files", 1 to 258
// files) with `saved` (at most 256 texts), `deleted` (at most 256 result ids)
// and `aliases` (result id -> display name), each empty by default.
const WireModel& M08Manifest();

}  // namespace zav_api

#pragma once
// Forced-alignment job wire models: the result manifest.
#include <string_view>

#include "zav_contracts/wire_model.h"

namespace zav_api {

inline constexpr std::string_view M11_PROVENANCE_NAME = "m11-provenance.json";
inline constexpr std::string_view TEXTGRID_SUFFIX = ".TextGrid";

// The manifest of mfa_alignment jobs (kind "managed_m11_files", 2 to 102
// files). Rule "m11_incomplete_output": the names differ and include
// "m11-provenance.json" and at least one name ending in ".TextGrid".
const WireModel& M11Manifest();

}  // namespace zav_api

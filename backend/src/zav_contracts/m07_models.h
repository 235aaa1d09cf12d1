#pragma once
// Phonation-synthesis job wire models: the result manifest.
#include "zav_contracts/wire_model.h"

namespace zav_api {

// The manifest of phonation_synthesis jobs (kind "managed_m07_files", 2 to 55 files).
const WireModel& M07Manifest();

}  // namespace zav_api

#pragma once
// Speech-synthesis job wire models: the result manifest.
#include "zav_contracts/wire_model.h"

namespace zav_api {

// The manifest of speech_synthesis jobs (kind "managed_m06_files", 2 to 4 files).
const WireModel& M06Manifest();

}  // namespace zav_api

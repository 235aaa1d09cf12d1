#pragma once
// Speech-synthesis job wire models: the request and the result manifest.
//
// M06Request: schema_version "m06/1", project_id, idempotency_key, action
// ("generate", "synthesize" or "extract"), parameters (the uploaded
// parameter file) and audio (the recording, given exactly for "extract";
// otherwise the rule M06_AUDIO_ACTION_MISMATCH refuses the body).
#include <string_view>

#include "zav_contracts/wire_model.h"

namespace zav_api {

inline constexpr std::string_view M06_SCHEMA_VERSION = "m06/1";
inline constexpr std::string_view M06_AUDIO_ACTION_MISMATCH = "m06_audio_action_mismatch";

const WireModel& M06Request();

// The manifest of speech_synthesis jobs (kind "managed_m06_files", 2 to 4 files).
const WireModel& M06Manifest();

}  // namespace zav_api

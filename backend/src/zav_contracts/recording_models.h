#pragma once
// The server recording job's request: one action on a recording asset (and
// optionally a reference asset), with the desktop's frame indices and
// defaults so that a server result equals the desktop's.
//
//   Json request = RecordingRequest().validate(body);   // ValidationError
//   Json config = RecordingConfig().validate(body["config"]);   // every field present
#include <array>
#include <cstdint>
#include <string_view>

#include "zav_contracts/wire_model.h"

namespace zav_api {

inline constexpr std::string_view RECORDING_JOB_OPERATION = "recording_audio";
inline constexpr std::array<std::string_view, 8> RECORDING_ACTIONS{"noise", "denoise", "gain",  "keep",
                                                                   "delete", "cut",     "paste", "export"};
inline constexpr std::array<std::string_view, 3> RECORDING_ROLES{"microphone", "egg", "other"};
inline constexpr std::array<std::string_view, 3> RECORDING_SUBTYPES{"FLOAT", "PCM_24", "PCM_16"};
inline constexpr std::size_t RECORDING_MAX_CHANNELS = 8;
inline constexpr std::int64_t RECORDING_MAX_OUTPUT_BYTES = 310'000'000;
inline constexpr double RECORDING_MIN_STRENGTH = 0.1;
inline constexpr double RECORDING_MAX_STRENGTH = 2.0;
inline constexpr double RECORDING_MIN_GAIN_DB = -60.0;
inline constexpr double RECORDING_MAX_GAIN_DB = 24.0;

// Cross-field rules, checked in this order.
inline constexpr std::string_view RECORDING_INPUT_REFERENCES = "input references";
inline constexpr std::string_view RECORDING_INPUT_HASHES = "input hashes";
inline constexpr std::string_view RECORDING_REFERENCE_REQUIRED = "reference required";
inline constexpr std::string_view RECORDING_CHANNELS_RULE = "channels";

// inputs (1 or 2 identifiers), hashes (input id -> SHA-256), action, start
// (0), end (null: the recording's end), reference_start (0), reference_end
// (null), channel (0..7, 0), roles (1..8 roles), reference_roles (null),
// channels (at most 8, empty), strength (0.1..2, 1.0), gain_db (-60..24,
// 0.0), subtype ("FLOAT"), max_output_bytes (1..310,000,000).
const WireModel& RecordingConfig();

// project_id, idempotency_key, operation ("recording_audio"), config.
const WireModel& RecordingRequest();

}  // namespace zav_api

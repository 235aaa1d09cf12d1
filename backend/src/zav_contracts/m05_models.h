#pragma once
// Lip-analysis job wire models: the method settings, the submission, the
// chunked video upload and the result manifest.
#include <array>
#include <cstdint>
#include <string_view>

#include "zav_contracts/wire_model.h"

namespace zav_api {

// A lip job's output budget, also the largest of its result files.
inline constexpr std::int64_t M05_FILE_MAX_BYTES = 512'000'000;
inline constexpr std::array<std::string_view, 5> M05_REQUIRED_NAMES{
    "frames.jsonl", "preview.json", "manifest.json", "measurements.csv", "legacy-compatibility.csv"};

inline constexpr std::string_view M05_SCHEMA_VERSION = "m05/1";
inline constexpr std::int64_t M05_UPLOAD_MAX_BYTES = 128'000'000;
inline constexpr std::size_t M05_UPLOAD_NAME_MAX_CHARS = 220;
inline constexpr std::size_t M05_BLOCK_BYTES = 262'144;
// The Base64 length of one full block.
inline constexpr std::size_t M05_BLOCK_BASE64_CHARS = 349'528;

// filter_enabled (true), cutoff_hz (15.0; 1 to 240), animation ("none",
// "mp4", "gif"), quality ("high", "standard", "small"; "standard"), offset
// (0.0; -2 to 2 seconds).
const WireModel& M05Config();
// schema_version "m05/1", project_id, idempotency_key, video (an asset
// reference), config (all defaults when absent).
const WireModel& M05Request();
// The start of a chunked upload: name (1 to 220 characters), size (1 to
// 128,000,000 bytes).
const WireModel& M05Upload();
// One upload block: offset (0 to 128,000,000), base64 (at most 349,528
// characters).
const WireModel& M05Block();

// A managed result file of a lip job (sizes 1 to 512,000,000 bytes).
const WireModel& M05ManagedFile();
// The manifest of lip_analysis jobs (kind "managed_m05_files", 5 to 12
// files). Rule "m05_incomplete_output": the names differ and include
// M05_REQUIRED_NAMES.
const WireModel& M05Manifest();

}  // namespace zav_api

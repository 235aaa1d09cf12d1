#pragma once
// Lip-analysis job wire models: the result manifest.
#include <array>
#include <cstdint>
#include <string_view>

#include "zav_contracts/wire_model.h"

namespace zav_api {

// A lip job's output budget, also the largest of its result files.
inline constexpr std::int64_t M05_FILE_MAX_BYTES = 512'000'000;
inline constexpr std::array<std::string_view, 5> M05_REQUIRED_NAMES{
    "frames.jsonl", "preview.json", "manifest.json", "measurements.csv", "legacy-compatibility.csv"};

// A managed result file of a lip job (sizes 1 to 512,000,000 bytes).
const WireModel& M05ManagedFile();
// The manifest of lip_analysis jobs (kind "managed_m05_files", 5 to 12
// files). Rule "m05_incomplete_output": the names differ and include
// M05_REQUIRED_NAMES.
const WireModel& M05Manifest();

}  // namespace zav_api

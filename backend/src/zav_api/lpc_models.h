#pragma once
// LPC job wire models: the result names, the spectrum block of the result
// metadata and the result manifest.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zav_api/wire_model.h"

namespace zav_api {

// The three result names of an LPC job.
inline constexpr std::array<std::string_view, 3> LPC_NAMES{"lpc.zav.json", "lpc_SPECTRUM.png", "lpc_AUDIO.wav"};
inline constexpr std::int64_t LPC_RESULT_BUDGET_BYTES = 8'000'000;
// Points of the LPC spectrum's frequency axis and magnitudes.
inline constexpr std::size_t LPC_SPECTRUM_POINTS = 1024;
inline constexpr std::string_view INVALID_SPECTRUM_AXES = "Invalid spectrum axes";

// The spectrum block of an LPC result's metadata: frequencies_hz and
// magnitude_db (exactly 1024 reals each), amp_min_db, amp_max_db. Rule
// "Invalid spectrum axes": amp_min_db < amp_max_db, the first frequency is
// exactly 0 and the frequencies rise strictly.
const WireModel& LpcSpectrumData();

// The manifest of lpc_analysis jobs (kind "managed_lpc_files", exactly 3
// files). Rule "Incomplete LPC export": the names are LPC_NAMES, the ids
// differ, the sizes add up to at most 8,000,000 bytes.
const WireModel& LpcManifest();

}  // namespace zav_api

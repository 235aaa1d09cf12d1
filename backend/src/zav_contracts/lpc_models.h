#pragma once
// LPC job wire models (format "m04/1"): the settings of one analysis, the job
// request, the result names, the spectrum block of the result metadata and
// the result manifest. Nothing here needs the science library, so the
// service validates requests without loading numerical code.
//
//   Json request = LpcRequest().validate(body);                 // ValidationError
//   Json analysis = lpc_analysis_snapshot(request["config"]);   // hashed and stored
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zav_contracts/wire_model.h"

namespace zav_api {

inline constexpr std::string_view LPC_SCHEMA_VERSION = "m04/1";

// ---- Settings and request
// Bounds (inclusive unless the name says otherwise); the numerical ones are
// those of the science library's LPCConfig, so settings that pass here always
// make a valid LPCConfig.
inline constexpr double LPC_ROI_MAX_S = 1000.0;
inline constexpr std::int64_t LPC_ORDER_MIN = 1;
inline constexpr std::int64_t LPC_ORDER_MAX = 200;
inline constexpr std::int64_t LPC_ORDER_DEFAULT = 50;
inline constexpr double LPC_FREQ_MAX_MIN_HZ = 100.0;
inline constexpr double LPC_FREQ_MAX_MAX_HZ = 48000.0;
inline constexpr double LPC_FREQ_MAX_DEFAULT_HZ = 8000.0;
inline constexpr double LPC_AMP_MIN_DB = -200.0;
inline constexpr double LPC_AMP_MAX_DB = 100.0;
inline constexpr double LPC_AMP_MIN_DEFAULT_DB = -5.0;
inline constexpr double LPC_AMP_MAX_DEFAULT_DB = 35.0;
inline constexpr std::int64_t LPC_CHANNEL_MAX = 7;
inline constexpr std::size_t LPC_TIER_NAME_MAX_CHARS = 180;
inline constexpr std::string_view LPC_RANGES_RULE = "ROI and display bounds must increase";
inline constexpr std::string_view LPC_TIER_RULE = "Tier selection requires TextGrid";

// roi_start (0..1000 s, default 0), roi_end (above 0, at most 1000 s,
// required), order (1..200, default 50), freq_max_hz (100..48000, default
// 8000), amp_min_db and amp_max_db (-200..100, defaults -5 and 35),
// dynamic_y (false), analysis_channel (0..7 or null: the mean of all
// channels), tier_name (1..180 characters or null), font (a
// FigureFontSnapshot, its defaults). Rule: roi_start < roi_end and
// amp_min_db < amp_max_db, else "ROI and display bounds must increase".
const WireModel& LpcTaskConfig();

// schema_version ("m04/1"), project_id, idempotency_key, audio (an
// AcousticAssetRef), textgrid (an AcousticAssetRef or null), config (an
// LpcTaskConfig). Rule: a tier_name needs a textgrid, else "Tier selection
// requires TextGrid".
const WireModel& LpcRequest();

// The settings as admission hashes and stores them: the LpcTaskConfig dump
// of `config` (validated here) without analysis_channel when that is null,
// so that a request naming no channel hashes as one made before the field
// existed. Throws ValidationError.
Json lpc_analysis_snapshot(const Json& config);

// ---- Results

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

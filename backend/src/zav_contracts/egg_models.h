#pragma once
// EGG job wire models: the settings of one analysis and the job request, the
// published file names, the result manifest and the display payloads of the
// interactive preview and the inverse-filter view.
//
//   Json config = EggTaskConfig().validate(body["config"]);   // ValidationError
//   for (auto name : expected_names(config)) ...              // bundle order
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zav_contracts/wire_model.h"

namespace zav_api {

inline constexpr std::array<std::string_view, 4> EGG_MODES{"single", "batch", "inverse", "preview"};
inline constexpr std::string_view EGG_SCHEMA_VERSION = "m03/1";

// ---- Settings of one analysis (EggTaskConfig)

inline constexpr std::array<std::string_view, 2> EGG_SIGNAL_MODES{"raw", "filtered"};
inline constexpr std::array<std::string_view, 2> EGG_EVENT_METHODS{"slope", "scale"};
inline constexpr std::string_view EGG_F0_LEGACY = "legacy/1";
inline constexpr std::string_view EGG_F0_AUDIO = "audio-f0/2";
inline constexpr std::array<std::string_view, 2> EGG_F0_POLICIES{EGG_F0_LEGACY, EGG_F0_AUDIO};
inline constexpr std::string_view EGG_EXPORT_POLICY = "sample-aligned/1";
// Field bounds (inclusive unless the name says otherwise).
inline constexpr double EGG_MICRO_CENTER_MAX_S = 1800.0;
inline constexpr double EGG_MICRO_WIDTH_MIN_MS = 5.0;
inline constexpr double EGG_MICRO_WIDTH_MAX_MS = 5000.0;
inline constexpr double EGG_MICRO_WIDTH_DEFAULT_MS = 50.0;
inline constexpr double EGG_ROI_MAX_S = 86'400.0;
inline constexpr double EGG_PROMINENCE_MAX = 10.0;
inline constexpr double EGG_PROMINENCE_DEFAULT = 0.01;
inline constexpr double EGG_CUTOFF_BELOW_HZ = 48'000.0;
inline constexpr double EGG_HIGHPASS_DEFAULT_HZ = 25.0;
inline constexpr double EGG_LOWPASS_DEFAULT_HZ = 1000.0;
inline constexpr double EGG_SPEC_WINDOW_MIN_MS = 5.0;
inline constexpr double EGG_SPEC_WINDOW_MAX_MS = 50.0;
inline constexpr double EGG_SPEC_WINDOW_DEFAULT_MS = 20.0;
inline constexpr double EGG_SPEC_DB_MIN = -160.0;
inline constexpr double EGG_SPEC_DB_MAX = 20.0;
inline constexpr double EGG_SPEC_VMIN_DEFAULT_DB = -70.0;
inline constexpr double EGG_SPEC_VMAX_DEFAULT_DB = -10.0;
inline constexpr double EGG_F0_BOUND_MIN_HZ = 10.0;
inline constexpr double EGG_F0_BOUND_MAX_HZ = 2000.0;
inline constexpr double EGG_SILENCE_THRESHOLD_DEFAULT = 0.01;
inline constexpr std::int64_t EGG_LP_ORDER_MAX = 256;
// Default F0 search bounds of each policy, taken when a bound is null.
inline constexpr double EGG_LEGACY_F0_FLOOR_HZ = 75.0;
inline constexpr double EGG_LEGACY_F0_CEILING_HZ = 600.0;
inline constexpr double EGG_AUDIO_F0_FLOOR_HZ = 30.0;
inline constexpr double EGG_AUDIO_F0_CEILING_HZ = 800.0;
// The longest region an inverse analysis takes.
inline constexpr double EGG_INVERSE_MAX_ROI_S = 10.0;

// The refusals of the configuration's range rules, in the order they are tested.
inline constexpr std::string_view EGG_REAPER_NEEDS_AUDIO_F0 = "REAPER requires audio-f0/2";
inline constexpr std::string_view EGG_F0_BOUNDS_ORDER = "F0 floor must be lower than ceiling";
inline constexpr std::string_view EGG_MICRO_PREVIEW_ONLY = "Micro viewport only applies to preview";
inline constexpr std::string_view EGG_FILTER_OR_SPECTRAL_RANGE = "Invalid filter or spectral range";
inline constexpr std::string_view EGG_ROI_RANGE = "Specify a nonempty ROI or the whole file";
inline constexpr std::string_view EGG_BATCH_WHOLE_FILE = "Batch analysis uses the complete filtered file";
inline constexpr std::string_view EGG_INVERSE_ROI = "Inverse filtering requires an explicit ROI of at most ten seconds";
inline constexpr std::string_view EGG_LP_ORDER_INVERSE_ONLY = "LP order only applies to inverse filtering";
inline constexpr std::array<std::string_view, 8> EGG_RANGE_RULES{
    EGG_REAPER_NEEDS_AUDIO_F0, EGG_F0_BOUNDS_ORDER, EGG_MICRO_PREVIEW_ONLY, EGG_FILTER_OR_SPECTRAL_RANGE,
    EGG_ROI_RANGE,             EGG_BATCH_WHOLE_FILE, EGG_INVERSE_ROI,       EGG_LP_ORDER_INVERSE_ONLY};

// The settings of one EGG analysis (every field optional; see the field table
// in egg_models.cpp). After the field checks the one model rule `ranges`
// refuses with the first of EGG_RANGE_RULES that applies.
const WireModel& EggTaskConfig();

// The first refusal of the range rules for a dump of EggTaskConfig's fields,
// or nothing: the model rule itself, open to the page's own checks.
std::optional<std::string_view> egg_config_ranges(const Json& config);

struct EggF0Bounds {
    double floor_hz;
    double ceiling_hz;
};
// The F0 search bounds of a validated configuration: f0_min_hz / f0_max_hz,
// each null one replaced by its policy's default.
EggF0Bounds effective_f0_bounds(const Json& config);

// The body of an EGG job request: schema_version ("m03/1"), project_id,
// idempotency_key, audio (an AcousticAssetRef) and config (required).
const WireModel& EggRequest();
inline constexpr std::int64_t EGG_FILE_MAX_BYTES = 256'000'000;
// The largest file other than the CSV table.
inline constexpr std::int64_t EGG_DISPLAY_MAX_BYTES = 64'000'000;
inline constexpr std::int64_t EGG_M03_2_BUDGET_BYTES = 256'000'000;
inline constexpr std::int64_t EGG_M03_1_BUDGET_BYTES = 64'000'000;
// Display payloads.
inline constexpr std::size_t EGG_SERIES_MAX_POINTS = 120'000;
inline constexpr std::size_t EGG_PREVIEW_MAX_EVENTS = 10'000;
inline constexpr std::size_t EGG_PREVIEW_MAX_MOVEMENTS = 1000;
inline constexpr std::int64_t EGG_MICRO_STRIDE_MAX = 64;
inline constexpr std::size_t EGG_INVERSE_MAX_POINTS = 30'000;
inline constexpr std::size_t EGG_INVERSE_MAX_FULL_POINTS = 960'000;
inline constexpr std::int64_t EGG_INVERSE_MIN_RATE_HZ = 8000;
inline constexpr std::int64_t EGG_INVERSE_MAX_RATE_HZ = 96000;
inline constexpr std::int64_t EGG_INVERSE_MAX_LP_ORDER = 256;
inline constexpr std::string_view EGG_PREVIEW_SCHEMA = "egg-preview/1";
inline constexpr std::string_view EGG_DISPLAY_POLICY = "legacy-roi-extent; grayscale-raster-only";
inline constexpr std::string_view EGG_MICRO_WAVE_POLICY = "raw-100ms-padding-filter-crop";
inline constexpr std::string_view EGG_MICRO_EVENT_POLICY = "raw-50ms-padding";
inline constexpr std::string_view EGG_INVERSE_SCHEMA = "egg-inverse-view/1";
inline constexpr std::string_view EGG_SPECTRAL_POLICY = "pad-44100-periodic-hamming-fft-80db-floor";
inline constexpr std::string_view UNALIGNED_SERIES = "Unaligned series";

// The names an analysis of `mode` publishes, in bundle order: "egg.zav.json"
// then, for "preview", "egg_AUDIO.wav" and "egg_PSD.png"; for "inverse",
// "egg_ORIG.wav" and "egg_IF.wav"; otherwise "egg_DATA.csv", followed by the
// three figures when the mode is "single" or generate_images is set.
std::vector<std::string_view> expected_names(std::string_view mode, bool generate_images);
// The same for a validated EggTaskConfig: what the child bundles, the
// executor checks and the manifest completes, all from this one list.
std::vector<std::string_view> expected_names(const Json& config);

// An AcousticManagedFile of up to 256,000,000 bytes whose non-CSV files stay
// within 64,000,000 ("EGG display/audio file exceeds budget").
const WireModel& EggManagedFile();
// The manifest of egg_analysis jobs (kind "managed_egg_files", format_revision
// "m03/1" or "m03/2", 2 to 5 files). Rule "Incomplete EGG export": the sorted
// names are the set of one mode, the ids differ, and the sizes stay within
// 256,000,000 ("m03/2") or 64,000,000 ("m03/1") bytes.
const WireModel& EggManifest();

// One display series: times (reals) and values (reals or null), at most
// 120,000 each; rule "Unaligned series" when their lengths differ.
const WireModel& EggSeries();
// The interactive preview's payload ("egg-preview/1"): quotient and F0
// series of the region, the micro-window waveforms and events, the
// spectrogram raster's extent and shapes, the fixed policy texts.
const WireModel& EggPreviewData();
// The inverse-filter view of an "inverse" analysis ("egg-inverse-view/1"):
// the three spectra, the central excerpts, the whole region's EGG and counts.
const WireModel& EggInverseData();

}  // namespace zav_api

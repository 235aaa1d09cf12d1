#pragma once
// EGG job wire models: the published file names, the result manifest and the
// display payloads of the interactive preview and the inverse-filter view.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "zav_api/wire_model.h"

namespace zav_api {

inline constexpr std::array<std::string_view, 4> EGG_MODES{"single", "batch", "inverse", "preview"};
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

#pragma once
// Display models of the preview routes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zav_contracts/wire_model.h"

namespace zav_api {

// The display refuses a larger grid than 1,002 by 252.
inline constexpr std::int64_t SPECTROGRAM_PREVIEW_MAX_WIDTH = 1'002;
inline constexpr std::int64_t SPECTROGRAM_PREVIEW_MAX_HEIGHT = 252;
inline constexpr std::size_t SPECTROGRAM_PIXELS_MAX_CHARS = 400'000;

inline constexpr std::size_t TEXTGRID_PREVIEW_MAX_TIERS = 64;
inline constexpr std::size_t TEXTGRID_PREVIEW_MAX_INTERVALS = 100'000;

// One interval of a previewed tier: xmin, xmax (seconds), text.
const WireModel& PreviewInterval();
// name, intervals (at most 100,000).
const WireModel& PreviewTier();
// A stored TextGrid's interval tiers: asset_id (lower-case UUID), sha256
// (of the file's bytes), tiers (at most 64, in file order).
const WireModel& TextGridPreview();

// The spectrogram of one span of a recording: sha256 of the audio bytes;
// start, end, frequency_max; the axes x1, dx, y1, dy; width (1 to 1,002) and
// height (1 to 252); pixels_base64 (one byte per pixel, 0 strongest, rows
// from the lowest frequency, at most 400,000 characters); backend,
// praat_version, binding_version; the settings window_length,
// dynamic_range, preemphasis and time_step.
const WireModel& SpectrogramPreview();

}  // namespace zav_api

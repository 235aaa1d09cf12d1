#pragma once
// The opt-in extended block of an acoustic configuration, which switches an
// analysis to the streaming path over long recordings, and the
// parameter-window request of the display.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zav_contracts/wire_model.h"

namespace zav_api {

inline constexpr std::string_view EXTENDED_REVISION = "bounded/1";
// The only duration limit an extended analysis accepts, in seconds.
inline constexpr std::int64_t EXTENDED_MAX_DURATION_S = 1800;
inline constexpr std::int64_t MAX_CHANNEL_INDEX = 7;
inline constexpr std::size_t MAX_CHANNEL_OVERRIDES = 1000;
inline constexpr std::size_t MAX_OVERRIDE_KEY_CHARS = 220;

// The EGG channel of a joint bounded analysis. Rule: "Highpass must be below lowpass".
const WireModel& JointEggSettings();
// revision, max_duration_s (1800), audio_channel (0..7 or null), egg
// (JointEggSettings or null), channel_overrides (text -> channel). Rules:
// "Audio and EGG require distinct channels"; "Invalid channel override".
const WireModel& AcousticExtended();

inline constexpr double VIEW_MAX_SECONDS = 1800;
inline constexpr std::int64_t VIEW_MIN_WIDTH = 32;
inline constexpr std::int64_t VIEW_MAX_WIDTH = 4000;
inline constexpr std::int64_t VIEW_DEFAULT_WIDTH = 1200;
inline constexpr std::size_t VIEW_MAX_PARAMETERS = 128;

// start (0..1800, default 0), end (above 0, at most 1800; required), width
// (32..4000, default 1200), parameters (at most 128 texts).
const WireModel& ParameterView();
// asset_id and view (a ParameterView or null, default null).
const WireModel& ParameterWindowRequest();

}  // namespace zav_api

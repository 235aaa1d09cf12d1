#pragma once
// The fonts pinned for a job's figures and the font preflight answer.
#include <cstddef>
#include <string_view>

#include "zav_contracts/wire_model.h"

namespace zav_api {

inline constexpr std::size_t FAMILY_MAX_CHARS = 100;
inline constexpr std::size_t FONT_FAMILY_REPORT_MAX_CHARS = 200;
inline constexpr std::string_view IPA_FONT = "Doulos SIL";
inline constexpr double FONT_MIN_SIZE_PX = 10.0;
inline constexpr double FONT_MAX_SIZE_PX = 24.0;
inline constexpr double FONT_DEFAULT_SIZE_PX = 12.0;

// A font family name: 1 to 100 characters, none a control character
// U+0000..U+001F, a quotation mark, an apostrophe, a backslash, a slash, a
// semicolon, a brace or an angle bracket (spaces and non-ASCII letters pass).
Type Family();

// schema_version "font/1", zh (default "Microsoft YaHei"), latin (default
// "Segoe UI"), ipa ("Doulos SIL" only), size_px (10 to 24, default 12),
// fallback_policy ("strict", the default, or "portable").
const WireModel& FigureFontSnapshot();
// role ("zh", "latin" or "ipa"), requested, available, family (at most 200
// characters, or null), sha256 (or null).
const WireModel& FontCheckItem();
// available and exactly three FontCheckItems.
const WireModel& FontPreflight();

}  // namespace zav_api

#pragma once
// The figure fonts the page hands to its in-browser host: for one role of
// the figure-font check ("zh", "latin" or "ipa"), the bytes of the file this
// machine's font lookup serves for the family that check reported, and only
// when their SHA-256 is the digest the check reported. The page names a role,
// a family and a digest, never a path: a family is looked up by name
// (an exact match, no fallback), the IPA role is always the one Doulos SIL
// file, and anything else answers nothing.
//
//   auto bytes = pinned_figure_font("latin", "DejaVu Sans", sha256_hex);
#include <optional>
#include <string>
#include <string_view>

#include "zav_worker/fonts.h"

namespace zav_desktop {

std::optional<std::string> pinned_figure_font(std::string_view role, std::string_view family, std::string_view sha256,
                                              std::string_view ipa_file = zav_worker::IPA_FONT_FILE);

}  // namespace zav_desktop

#pragma once
// The fonts of job figures: which file serves each role of a
// FigureFontSnapshot in this process, proven by the family name stored in
// the file and the file's SHA-256.
//
// Roles, in order: "zh" (the snapshot's Chinese family), "latin" (its Latin
// family) and "ipa" (always the Doulos SIL file). Under the "portable" policy
// a family fontconfig cannot find falls back to the role's PORTABLE_FONTS in
// order; "strict" takes the requested family or nothing.
//
//   nlohmann::ordered_json result = check_fonts(snapshot);   // FontPreflight
//   nlohmann::ordered_json evidence = resolve_fonts(snapshot);  // or AcousticFailure font_unavailable
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_worker {

inline constexpr std::array<std::string_view, 6> PORTABLE_ZH_FONTS{
    "Noto Sans CJK SC", "Noto Sans SC", "Source Han Sans SC", "Microsoft YaHei", "PingFang SC", "SimSun"};
inline constexpr std::array<std::string_view, 5> PORTABLE_LATIN_FONTS{
    "DejaVu Sans", "Liberation Sans", "Noto Sans", "Arial", "Segoe UI"};

#ifdef __EMSCRIPTEN__
// In the browser the front end writes the font files it fetched (pinned by
// their SHA-256) into this folder of the module's file system; find_face
// looks there by the family names stored in the files.
inline constexpr std::string_view BROWSER_FONT_FOLDER = "/fonts";
inline constexpr std::string_view IPA_FONT_FILE = "/fonts/DoulosSIL-Regular.ttf";
#else
// The IPA font file: Debian's fonts-sil-doulos installs it here.
inline constexpr std::string_view IPA_FONT_FILE = "/usr/share/fonts/truetype/doulos/DoulosSIL-Regular.ttf";
#endif
inline constexpr std::string_view IPA_FONT_FAMILY = "Doulos SIL";
inline constexpr std::string_view FONT_EVIDENCE_SCHEMA = "font/1";
inline constexpr std::string_view FONT_UNAVAILABLE = "font_unavailable";
// A font file is read whole for its digest; no real face is larger.
inline constexpr std::size_t MAX_FONT_FILE_BYTES = 64u << 20;

struct FontFace {
    std::string path;
    int index = 0;  // face within a collection (.ttc)
};

// The first family among `requested` and, when `portable`, the role's
// fallbacks (each tried once) for which fontconfig has a file of exactly that
// family rather than its default; nothing when none is found.
std::optional<FontFace> find_face(std::string_view requested, std::string_view role, bool portable);

// Whether `role` ("zh" or "latin") of a validated snapshot is looked up with
// the role's fallbacks: always under the "portable" policy; under "strict"
// only while the role still holds the snapshot's default family. The
// defaults are Windows families that name no font the user chose; where
// they are missing the role's fallbacks (on Linux the Noto CJK and DejaVu
// families the packages install) stand in for them, and the check still
// records the default as requested beside the stand-in's own family. A
// family the user names is held to the policy.
bool role_falls_back(const nlohmann::ordered_json& snapshot, std::string_view role);

// The check result of a snapshot (validated as FigureFontSnapshot first):
// {"available", "fonts": [three FontCheckItem records zh, latin, ipa]}.
// `ipa_file` names the IPA font file (IPA_FONT_FILE unless a caller points
// elsewhere).
nlohmann::ordered_json check_fonts(const nlohmann::ordered_json& snapshot, std::string_view ipa_file = IPA_FONT_FILE);

// The font evidence: schema_version, size_px, then zh, latin and ipa, each
// {requested, family, sha256}. AcousticFailure font_unavailable when any
// role is unavailable.
nlohmann::ordered_json resolve_fonts(const nlohmann::ordered_json& snapshot, std::string_view ipa_file = IPA_FONT_FILE);

}  // namespace zav_worker

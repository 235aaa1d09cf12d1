#include "zav_worker/fonts.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "zav_contracts/font_models.h"
#include "zav_worker/native/digest_cache.h"

namespace zav_worker {
namespace {

using Json = nlohmann::ordered_json;

// fontconfig's current configuration is process-wide; its calls here are
// serialised. It is never released (no FcFini): pango's font map holds
// fontconfig objects until the process ends, and FcFini with any of them
// alive aborts on fontconfig's own assertion, so a process that resolved
// fonts and then drew a figure would crash on its way out. The leak checker
// is told about these caches beside the figure module's library loader.
std::mutex& fontconfig_lock() {
    static std::mutex m;
    return m;
}

bool same_family(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return FcToLower(static_cast<FcChar8>(x)) == FcToLower(static_cast<FcChar8>(y));
    });
}

// fontconfig's best match for a family, kept only when one of the matched
// face's family names is that family (fontconfig otherwise answers with its
// default font).
std::optional<FontFace> exact_match(const std::string& family) {
    std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(FcPatternCreate(), &FcPatternDestroy);
    if (!pattern) return std::nullopt;
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> match(FcFontMatch(nullptr, pattern.get(), &result),
                                                                   &FcPatternDestroy);
    if (!match || result != FcResultMatch) return std::nullopt;
    bool exact = false;
    FcChar8* name = nullptr;
    for (int i = 0; FcPatternGetString(match.get(), FC_FAMILY, i, &name) == FcResultMatch; ++i) {
        if (same_family(reinterpret_cast<const char*>(name), family)) exact = true;
    }
    FcChar8* file = nullptr;
    if (!exact || FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch) return std::nullopt;
    int index = 0;
    FcPatternGetInteger(match.get(), FC_INDEX, 0, &index);
    return FontFace{reinterpret_cast<const char*>(file), index};
}

struct FaceReport {
    std::string family;
    std::string sha256;
};

// Opens the face with FreeType and digests the whole file; nothing when
// either fails.
std::optional<FaceReport> open_face(const FontFace& face) {
    // The digest comes from the runtime's digest cache: a font the runtime
    // profile lists was verified when the child started and is not read
    // again; another is hashed once per process, block by block. FreeType
    // then reads only the tables it needs from the file itself.
    std::error_code ec;
    const auto size = std::filesystem::file_size(face.path, ec);
    if (ec || size == 0 || size > MAX_FONT_FILE_BYTES) return std::nullopt;
    std::string digest;
    try {
        digest = native::process_digest_cache().verified_digest(face.path);
    } catch (const std::exception&) {
        return std::nullopt;
    }

    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) return std::nullopt;
    std::unique_ptr<FT_LibraryRec_, decltype(&FT_Done_FreeType)> owned_library(library, &FT_Done_FreeType);
    FT_Face ft = nullptr;
    if (FT_New_Face(library, face.path.c_str(), face.index, &ft) != 0) return std::nullopt;
    std::unique_ptr<FT_FaceRec_, decltype(&FT_Done_Face)> owned_face(ft, &FT_Done_Face);
    if (ft->family_name == nullptr) return std::nullopt;
    // The file must still be the one hashed.
    if (native::process_digest_cache().verified_digest(face.path) != digest) return std::nullopt;
    return FaceReport{ft->family_name, digest};
}

Json record(std::string_view role, const std::string& requested, const std::optional<FaceReport>& found) {
    Json item = Json::object();
    item["role"] = role;
    item["requested"] = requested;
    item["available"] = found.has_value();
    item["family"] = found ? Json(found->family) : Json(nullptr);
    item["sha256"] = found ? Json(found->sha256) : Json(nullptr);
    return item;
}

}  // namespace

std::optional<FontFace> find_face(std::string_view requested, std::string_view role, bool portable) {
    std::vector<std::string> candidates{std::string(requested)};
    if (portable) {
        if (role == "zh") candidates.insert(candidates.end(), PORTABLE_ZH_FONTS.begin(), PORTABLE_ZH_FONTS.end());
        if (role == "latin") candidates.insert(candidates.end(), PORTABLE_LATIN_FONTS.begin(), PORTABLE_LATIN_FONTS.end());
    }
    std::vector<std::string> tried;
    const std::lock_guard<std::mutex> guard(fontconfig_lock());
    for (const std::string& family : candidates) {
        if (std::find(tried.begin(), tried.end(), family) != tried.end()) continue;
        tried.push_back(family);
        if (auto face = exact_match(family)) return face;
    }
    return std::nullopt;
}

Json check_fonts(const Json& snapshot_in, std::string_view ipa_file) {
    const Json snapshot = zav_api::FigureFontSnapshot().validate(snapshot_in);
    const std::string ipa_path(ipa_file);
    // Digests of font files are shared with the user's other short-lived
    // processes, so a font outside the runtime profile is hashed once, not
    // once per child. Without a usable runtime folder each process hashes
    // for itself.
    std::optional<native::SharedDigests> shared;
    try {
        shared.emplace(native::process_digest_cache());
    } catch (const std::exception&) {
    }
    bool ipa_registered = false;
    {
        const std::lock_guard<std::mutex> guard(fontconfig_lock());
        ipa_registered = FcConfigAppFontAddFile(nullptr, reinterpret_cast<const FcChar8*>(ipa_path.c_str())) == FcTrue;
    }
    Json fonts = Json::array();
    for (const std::string_view role : {"zh", "latin"}) {
        const std::string requested = snapshot.at(std::string(role)).get<std::string>();
        std::optional<FaceReport> found;
        if (const auto face = find_face(requested, role, role_falls_back(snapshot, role))) found = open_face(*face);
        fonts.push_back(record(role, requested, found));
    }
    std::optional<FaceReport> ipa;
    if (ipa_registered) ipa = open_face(FontFace{ipa_path, 0});
    fonts.push_back(record("ipa", std::string(IPA_FONT_FAMILY), ipa));
    bool all = true;
    for (const Json& item : fonts) all = all && item.at("available").get<bool>();
    Json out = Json::object();
    out["available"] = all;
    out["fonts"] = std::move(fonts);
    return out;
}

}  // namespace zav_worker

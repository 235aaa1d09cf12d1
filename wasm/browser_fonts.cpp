// The fonts of figures in the browser: there is no fontconfig, so the files
// the front end wrote into BROWSER_FONT_FOLDER are the whole font set. Each
// face is known by the family names stored in its own name table; a file
// serves a family when one of its faces carries that name (letter case aside),
// and the family it reports is the one a font library reports for that face
// (the typographic family when the file has one, else the family). Records
// are those of the native fonts module; resolve_fonts (font_evidence.cpp)
// serves both builds.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "phonetic_core/sha256.h"
#include "zav_contracts/font_models.h"
#include "zav_worker/fonts.h"

namespace zav_worker {
namespace {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

std::optional<Bytes> read_font_file(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size == 0 || size > MAX_FONT_FILE_BYTES) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    Bytes bytes(static_cast<std::size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) return std::nullopt;
    return bytes;
}

std::uint32_t be(const Bytes& b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
    return v;
}

// Offsets of the faces of a font file (one, or those of a collection).
std::vector<std::size_t> face_offsets(const Bytes& b) {
    if (b.size() < 12) return {};
    if (be(b, 0, 4) == 0x74746366) {  // "ttcf"
        const std::uint32_t n = be(b, 8, 4);
        std::vector<std::size_t> out;
        for (std::uint32_t i = 0; i < n && 12 + 4 * static_cast<std::size_t>(i) + 4 <= b.size(); ++i) {
            out.push_back(be(b, 12 + 4 * static_cast<std::size_t>(i), 4));
        }
        return out;
    }
    return {0};
}

// A name string of a record: UTF-16BE (Windows and Unicode platforms) to
// UTF-8, or a Macintosh Roman name when it is plain ASCII.
std::optional<std::string> name_text(const Bytes& b, std::size_t at, std::size_t length, std::uint32_t platform) {
    if (at + length > b.size()) return std::nullopt;
    std::string out;
    if (platform == 1) {
        for (std::size_t i = 0; i < length; ++i) {
            if (b[at + i] >= 0x80) return std::nullopt;
            out.push_back(static_cast<char>(b[at + i]));
        }
        return out;
    }
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        std::uint32_t c = be(b, at + i, 2);
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < length) {
            const std::uint32_t low = be(b, at + i + 2, 2);
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

struct FaceNames {
    std::vector<std::string> all;  // every family and typographic family name
    std::string reported;          // typographic family, else family (English first)
};

// What one font file holds: the names of each face and the file's digest.
// Files are read once per content: an entry stands while the file keeps its
// size and modification time (the page rewrites a file to change it).
struct FileFacts {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type written{};
    std::vector<std::optional<FaceNames>> faces;
    std::string sha256;
};

const FileFacts* facts_of(const std::string& path);

// The family names of the face at `offset`; nothing when the file is not
// a font or has no family name.
std::optional<FaceNames> face_names(const Bytes& b, std::size_t offset) {
    try {
        const std::uint32_t tables = be(b, offset + 4, 2);
        std::optional<std::size_t> name_at;
        for (std::uint32_t t = 0; t < tables; ++t) {
            const std::size_t record = offset + 12 + 16 * static_cast<std::size_t>(t);
            if (be(b, record, 4) == 0x6E616D65) name_at = be(b, record + 8, 4);  // "name"
        }
        if (!name_at) return std::nullopt;
        const std::size_t n = be(b, *name_at + 2, 2);
        const std::size_t strings = *name_at + be(b, *name_at + 4, 2);
        FaceNames out;
        // The best record for family (1) and typographic family (16): Windows
        // English, then any Windows or Unicode one, then Macintosh English.
        std::optional<std::string> best[2];
        int best_rank[2] = {99, 99};
        for (std::size_t r = 0; r < n; ++r) {
            const std::size_t at = *name_at + 6 + 12 * r;
            const std::uint32_t platform = be(b, at, 2), language = be(b, at + 4, 2), id = be(b, at + 6, 2);
            if (id != 1 && id != 16) continue;
            const auto text = name_text(b, strings + be(b, at + 10, 2), be(b, at + 8, 2), platform);
            if (!text || text->empty()) continue;
            if (std::find(out.all.begin(), out.all.end(), *text) == out.all.end()) out.all.push_back(*text);
            const int rank = platform == 3 && language == 0x409 ? 0 : platform == 3 || platform == 0 ? 1 : 2;
            const int slot = id == 16 ? 0 : 1;
            if (rank < best_rank[slot]) {
                best_rank[slot] = rank;
                best[slot] = *text;
            }
        }
        if (!best[0] && !best[1]) return std::nullopt;
        out.reported = best[0] ? *best[0] : *best[1];
        return out;
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
}

bool same_family(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

struct FaceReport {
    std::string family;
    std::string sha256;
};

const FileFacts* facts_of(const std::string& path) {
    static auto& known = *new std::map<std::string, FileFacts>();
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return nullptr;
    const auto written = std::filesystem::last_write_time(path, ec);
    if (ec) return nullptr;
    if (const auto it = known.find(path); it != known.end() && it->second.size == size && it->second.written == written) {
        return &it->second;
    }
    known.erase(path);
    const auto bytes = read_font_file(path);
    if (!bytes) return nullptr;
    FileFacts facts;
    facts.size = size;
    facts.written = written;
    for (const std::size_t offset : face_offsets(*bytes)) facts.faces.push_back(face_names(*bytes, offset));
    phonetic_core::Sha256 digest;
    digest.update(*bytes);
    facts.sha256 = digest.hex_digest();
    return &known.emplace(path, std::move(facts)).first->second;
}

std::optional<FaceReport> open_face(const FontFace& face) {
    const FileFacts* facts = facts_of(face.path);
    if (facts == nullptr || face.index < 0 || static_cast<std::size_t>(face.index) >= facts->faces.size()) {
        return std::nullopt;
    }
    const auto& names = facts->faces[static_cast<std::size_t>(face.index)];
    if (!names) return std::nullopt;
    return FaceReport{names->reported, facts->sha256};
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

// Every face in the font folder, in path order.
std::optional<FontFace> face_in_folder(const std::string& family) {
    std::vector<std::string> paths;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(BROWSER_FONT_FOLDER), ec)) {
        if (entry.is_regular_file(ec)) paths.push_back(entry.path().string());
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
        const FileFacts* facts = facts_of(path);
        if (facts == nullptr) continue;
        for (std::size_t i = 0; i < facts->faces.size(); ++i) {
            const auto& names = facts->faces[i];
            if (!names) continue;
            for (const auto& name : names->all) {
                if (same_family(name, family)) return FontFace{path, static_cast<int>(i)};
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<FontFace> find_face(std::string_view requested, std::string_view role, bool portable) {
    std::vector<std::string> candidates{std::string(requested)};
    if (portable) {
        if (role == "zh") candidates.insert(candidates.end(), PORTABLE_ZH_FONTS.begin(), PORTABLE_ZH_FONTS.end());
        if (role == "latin") candidates.insert(candidates.end(), PORTABLE_LATIN_FONTS.begin(), PORTABLE_LATIN_FONTS.end());
    }
    std::vector<std::string> tried;
    for (const std::string& family : candidates) {
        if (std::find(tried.begin(), tried.end(), family) != tried.end()) continue;
        tried.push_back(family);
        if (auto face = face_in_folder(family)) return face;
    }
    return std::nullopt;
}

Json check_fonts(const Json& snapshot_in, std::string_view ipa_file) {
    const Json snapshot = zav_api::FigureFontSnapshot().validate(snapshot_in);
    Json fonts = Json::array();
    for (const std::string_view role : {"zh", "latin"}) {
        const std::string requested = snapshot.at(std::string(role)).get<std::string>();
        std::optional<FaceReport> found;
        if (const auto face = find_face(requested, role, role_falls_back(snapshot, role))) found = open_face(*face);
        fonts.push_back(record(role, requested, found));
    }
    fonts.push_back(record("ipa", std::string(IPA_FONT_FAMILY), open_face(FontFace{std::string(ipa_file), 0})));
    bool all = true;
    for (const Json& item : fonts) all = all && item.at("available").get<bool>();
    Json out = Json::object();
    out["available"] = all;
    out["fonts"] = std::move(fonts);
    return out;
}

}  // namespace zav_worker

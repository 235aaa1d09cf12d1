/*
 * Checks run from cheap to costly: the digest's form, the role and family, the file's type and
 * size, and only then the read and the hash. Any failed check answers nullopt without telling
 * which one. The bytes returned are the very ones that were hashed, so a later change to the file
 * cannot affect them.
 */
#include "zav_desktop/figure_fonts.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "phonetic_core/sha256.h"
#include "zav_contracts/font_models.h"

namespace zav_desktop {

namespace {

// Uppercase digits are refused too, since the digest is later compared as plain text.
bool lower_hex_digest(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The family passes the same rules as the snapshot's families.
bool valid_family(std::string_view role, std::string_view family) {
    // The validator reports a refusal by throwing, which becomes false here.
    try {
        nlohmann::ordered_json snapshot = nlohmann::ordered_json::object();
        snapshot[std::string(role)] = std::string(family);
        zav_api::FigureFontSnapshot().validate(snapshot);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> read_whole(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    const auto size = std::filesystem::file_size(path, ec);
    // The size is bounded before the buffer is allocated; an empty file counts as no font.
    if (ec || size == 0 || size > zav_worker::MAX_FONT_FILE_BYTES) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    // A file that shrank after its size was taken fails this read.
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return std::nullopt;
    // A file that grew since its size was taken is not the file checked.
    if (in.peek() != std::ifstream::traits_type::eof()) return std::nullopt;
    return bytes;
}

}  // namespace

std::optional<std::string> pinned_figure_font(std::string_view role, std::string_view family, std::string_view sha256,
                                              std::string_view ipa_file) {
    if (!lower_hex_digest(sha256)) return std::nullopt;
    std::string path;
    if (role == "ipa") {
        // The IPA role ignores `family`; only the digest has to match.
        path = std::string(ipa_file);
    } else if (role == "zh" || role == "latin") {
        if (!valid_family(role, family)) return std::nullopt;
        const auto face = zav_worker::find_face(family, role, false);
        if (!face) return std::nullopt;
        path = face->path;
    } else {
        return std::nullopt;
    }
    auto bytes = read_whole(path);
    if (!bytes) return std::nullopt;
    phonetic_core::Sha256 digest;
    digest.update(std::string_view(*bytes));
    if (digest.hex_digest() != sha256) return std::nullopt;
    return bytes;
}

}  // namespace zav_desktop

// The figure fonts the window hands to the page's in-browser host: the file
// of the native check's family, only under the digest that check reported.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "phonetic_core/sha256.h"
#include "zav_desktop/figure_fonts.h"
#include "zav_worker/fonts.h"

namespace zav_desktop {
namespace {

// Checks that pinned_figure_font gives out a font's bytes only when the role, the family and the
// digest fit what check_fonts reports on the same machine. Both tests take their digests from a
// live check_fonts call, so no hash is written down here, but the fonts must be installed. The
// first test hashes the returned bytes for each reported row and compares some with the file on
// disk; the second starts from a request that works and spoils it.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PinnedFigureFont, ServesTheCheckedFileOfEachRoleUnderItsDigest) {
    const nlohmann::ordered_json check =
        zav_worker::check_fonts({{"zh", "Noto Sans CJK SC"}, {"latin", "DejaVu Sans"}});
    ASSERT_TRUE(check.at("available").get<bool>()) << check.dump() << " (fonts-noto-cjk, fonts-dejavu, fonts-sil-doulos)";
    for (const auto& row : check.at("fonts")) {
        const std::string role = row.at("role");
        const std::string family = row.at("family");
        const std::string sha = row.at("sha256");
        const auto bytes = pinned_figure_font(role, family, sha);
        ASSERT_TRUE(bytes.has_value()) << role;
        phonetic_core::Sha256 digest;
        digest.update(std::string_view(*bytes));
        EXPECT_EQ(digest.hex_digest(), sha) << role;
        // The ipa and latin bytes are also compared with a file located separately; zh is held to
        // its digest alone.
        if (role == "ipa") {
            EXPECT_EQ(*bytes, file_bytes(std::string(zav_worker::IPA_FONT_FILE)));
        }
        if (role == "latin") {
            const auto face = zav_worker::find_face(family, role, false);
            ASSERT_TRUE(face.has_value());
            EXPECT_EQ(*bytes, file_bytes(face->path));
        }

        // Another digest, the same file: nothing.
        std::string other = sha;
        // The new first digit is still lower-case hex and the length stays the same, so only the
        // mismatch can cause the refusal: 0a… becomes 1a…, 9a… becomes 0a….
        other[0] = other[0] == '0' ? '1' : '0';
        EXPECT_FALSE(pinned_figure_font(role, family, other).has_value()) << role;
    }
}

TEST(PinnedFigureFont, RefusesEverythingButARoleAFamilyNameAndALowerCaseDigest) {
    const nlohmann::ordered_json check = zav_worker::check_fonts({{"latin", "DejaVu Sans"}});
    // Rows are taken by position: latin is at 1 and ipa at 2, though only latin was asked for.
    const std::string sha = check.at("fonts").at(1).at("sha256");
    // Without this success first, the refusals below could pass merely because the font cannot be
    // served at all.
    ASSERT_TRUE(pinned_figure_font("latin", "DejaVu Sans", sha).has_value());
    std::string upper = sha;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* role;
        std::string family;
        std::string sha256;
    };
    const std::vector<Case> cases = {
        {"serif", "DejaVu Sans", sha},                       // no such role
        {"", "DejaVu Sans", sha},
        {"latin", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", sha},  // a path is no family
        {"latin", "../DejaVu Sans", sha},
        {"latin", "", sha},
        {"latin", "No Such Family Zq", sha},                 // no fallback by the page's asking
        {"latin", "DejaVu Sans", upper},
        {"latin", "DejaVu Sans", sha.substr(1)},
        {"latin", "DejaVu Sans", ""},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(pinned_figure_font(c.role, c.family, c.sha256).has_value()) << c.role << " " << c.family;
    }
    // The IPA role is the one Doulos SIL file whatever family is named.
    const nlohmann::ordered_json ipa = check.at("fonts").at(2);
    ASSERT_TRUE(ipa.at("available").get<bool>());
    EXPECT_TRUE(pinned_figure_font("ipa", "anything", ipa.at("sha256").get<std::string>()).has_value());
    // The digest is the real IPA font's, so naming another file in the fourth argument must give
    // nothing.
    EXPECT_FALSE(pinned_figure_font("ipa", "", ipa.at("sha256").get<std::string>(), "/etc/hostname").has_value());
}

}  // namespace
}  // namespace zav_desktop

// Figure fonts on this machine's Debian fonts: fonts-noto-cjk, fonts-dejavu
// and fonts-sil-doulos (scripts/packages.txt installs them).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "zav_worker/acoustic_errors.h"
#include "zav_worker/fonts.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace zav_worker;

// The digest as the sha256sum program computes it, not through our code.
std::string sha256sum(const std::string& path) {
    std::string out;
    FILE* p = popen(("sha256sum '" + path + "'").c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 128> buf{};
    if (std::fgets(buf.data(), buf.size(), p) != nullptr) out = std::string(buf.data()).substr(0, 64);
    pclose(p);
    return out;
}

Json snapshot(const std::string& zh, const std::string& latin, const std::string& policy) {
    return Json{{"schema_version", "font/1"}, {"zh", zh}, {"latin", latin}, {"ipa", "Doulos SIL"},
                {"size_px", 12.0}, {"fallback_policy", policy}};
}

TEST(Fonts, StrictNamesTheInstalledFilesAndTheirDigests) {
    const Json r = check_fonts(snapshot("Noto Sans CJK SC", "DejaVu Sans", "strict"));
    ASSERT_EQ(r.at("fonts").size(), 3u);
    EXPECT_TRUE(r.at("available").get<bool>());
    const std::array<std::string, 3> roles{"zh", "latin", "ipa"};
    const std::array<std::string, 3> families{"Noto Sans CJK SC", "DejaVu Sans", "Doulos SIL"};
    const std::array<std::string, 3> files{"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
                                           "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                           std::string(IPA_FONT_FILE)};
    for (std::size_t i = 0; i < 3; ++i) {
        const Json& item = r.at("fonts").at(i);
        SCOPED_TRACE(roles[i]);
        EXPECT_EQ(item.at("role"), roles[i]);
        EXPECT_EQ(item.at("requested"), families[i]);
        EXPECT_EQ(item.at("family"), families[i]);
        EXPECT_TRUE(item.at("available").get<bool>());
        ASSERT_TRUE(std::filesystem::exists(files[i])) << files[i];
        EXPECT_EQ(item.at("sha256"), sha256sum(files[i]));
    }
    const Json evidence = resolve_fonts(snapshot("Noto Sans CJK SC", "DejaVu Sans", "strict"));
    EXPECT_EQ(evidence.dump(),
              Json({{"schema_version", "font/1"},
                    {"size_px", 12.0},
                    {"zh", {{"requested", families[0]}, {"family", families[0]}, {"sha256", sha256sum(files[0])}}},
                    {"latin", {{"requested", families[1]}, {"family", families[1]}, {"sha256", sha256sum(files[1])}}},
                    {"ipa", {{"requested", families[2]}, {"family", families[2]}, {"sha256", sha256sum(files[2])}}}})
                  .dump());
}

TEST(Fonts, MissingFamilyStrictIsUnavailablePortableFallsBackInOrder) {
    // Families the user names that no Debian machine has (SimSun and Arial
    // are among the fallbacks, so the strict check must not reach them).
    const Json strict = check_fonts(snapshot("SimSun", "Arial", "strict"));
    EXPECT_FALSE(strict.at("available").get<bool>());
    for (int i : {0, 1}) {
        const Json& item = strict.at("fonts").at(i);
        EXPECT_FALSE(item.at("available").get<bool>());
        EXPECT_TRUE(item.at("family").is_null());
        EXPECT_TRUE(item.at("sha256").is_null());
    }
    EXPECT_TRUE(strict.at("fonts").at(2).at("available").get<bool>());
    EXPECT_THROW(resolve_fonts(snapshot("SimSun", "Arial", "strict")), AcousticFailure);

    const Json portable = check_fonts(snapshot("Microsoft YaHei", "Segoe UI", "portable"));
    EXPECT_TRUE(portable.at("available").get<bool>());
    EXPECT_EQ(portable.at("fonts").at(0).at("requested"), "Microsoft YaHei");
    EXPECT_EQ(portable.at("fonts").at(0).at("family"), "Noto Sans CJK SC");
    EXPECT_EQ(portable.at("fonts").at(1).at("requested"), "Segoe UI");
    EXPECT_EQ(portable.at("fonts").at(1).at("family"), "DejaVu Sans");
    // A family that is one of the fallbacks itself.
    const auto face = find_face("DejaVu Sans", "latin", true);
    ASSERT_TRUE(face.has_value());
    EXPECT_EQ(face->path, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    EXPECT_FALSE(find_face("No Such Family Anywhere", "latin", false).has_value());
}

// The default snapshot names the Windows families, which this machine does
// not have: they stand for the platform's fonts, so a job with the default
// settings draws with the installed Noto CJK and DejaVu families, recorded
// beside the defaults it was asked for. Only a named family is strict.
TEST(Fonts, DefaultFamiliesResolveToTheInstalledOnesEvenUnderStrict) {
    for (const Json& given : {Json::object(), snapshot("Microsoft YaHei", "Segoe UI", "strict")}) {
        SCOPED_TRACE(given.dump());
        const Json evidence = resolve_fonts(given);
        EXPECT_EQ(evidence.at("zh").at("requested"), "Microsoft YaHei");
        EXPECT_EQ(evidence.at("zh").at("family"), "Noto Sans CJK SC");
        EXPECT_EQ(evidence.at("zh").at("sha256"), sha256sum("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"));
        EXPECT_EQ(evidence.at("latin").at("requested"), "Segoe UI");
        EXPECT_EQ(evidence.at("latin").at("family"), "DejaVu Sans");
    }
    // One role named, the other left at its default: the named one is strict.
    const Json mixed = check_fonts(snapshot("SimSun", "Segoe UI", "strict"));
    EXPECT_FALSE(mixed.at("fonts").at(0).at("available").get<bool>());
    EXPECT_EQ(mixed.at("fonts").at(1).at("family"), "DejaVu Sans");
    EXPECT_THROW(resolve_fonts(snapshot("Microsoft YaHei", "Arial", "strict")), AcousticFailure);
}

TEST(Fonts, MissingOrDamagedIpaFileIsUnavailable) {
    const auto dir = std::filesystem::temp_directory_path() / ("zav_fonts_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string damaged = (dir / "DoulosSIL-Regular.ttf").string();
    std::ofstream(damaged) << "not a font";
    for (const std::string& file : {damaged, (dir / "missing.ttf").string()}) {
        SCOPED_TRACE(file);
        const Json r = check_fonts(snapshot("Noto Sans CJK SC", "DejaVu Sans", "portable"), file);
        EXPECT_FALSE(r.at("available").get<bool>());
        EXPECT_FALSE(r.at("fonts").at(2).at("available").get<bool>());
        EXPECT_TRUE(r.at("fonts").at(2).at("sha256").is_null());
        EXPECT_TRUE(r.at("fonts").at(0).at("available").get<bool>());
        try {
            resolve_fonts(snapshot("Noto Sans CJK SC", "DejaVu Sans", "portable"), file);
            ADD_FAILURE() << "resolve_fonts accepted an unavailable IPA font";
        } catch (const AcousticFailure& e) {
            EXPECT_EQ(e.code(), "font_unavailable");
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

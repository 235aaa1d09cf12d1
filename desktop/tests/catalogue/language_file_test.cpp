// The language preference file language.json.
#include <gtest/gtest.h>

#include "support/desktop_support.h"
#include "zav_desktop/native_i18n.h"

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::TempDir;
using desktop_test::write_file;

namespace zav_desktop {
namespace {

TEST(LanguageFile, TheFirstChoiceCreatesFolderAndFile) {
    TempDir dir;
    const fs::path path = dir / "root" / "language.json";
    NativeLocale locale(path);
    EXPECT_EQ(locale.locale(), "zh-CN");
    const auto selection = locale.select("en");
    EXPECT_EQ(selection.locale, "en");
    EXPECT_TRUE(selection.saved);
    EXPECT_EQ(read_file(path), "{\"schema\": \"zav-native-language/1\", \"locale\": \"en\"}\n");
    EXPECT_EQ(NativeLocale(path).locale(), "en");
    // Nothing but the file is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "root"), fs::directory_iterator()), 1);
}

TEST(LanguageFile, AnUnchangedFileIsNotRewrittenAnEditedOneIs) {
    TempDir dir;
    const fs::path path = dir / "language.json";
    NativeLocale locale(path);
    locale.select("ja");
    const auto inode = fs::hard_link_count(path);
    const auto identity = preference_identity(path);
    EXPECT_TRUE(locale.select("ja").saved);
    EXPECT_EQ(preference_identity(path), identity);
    EXPECT_EQ(fs::hard_link_count(path), inode);

    write_file(path, R"({"locale": "ja", "note": "edited by hand"})");
    EXPECT_TRUE(locale.select("ja").saved);
    EXPECT_EQ(read_file(path), "{\"schema\": \"zav-native-language/1\", \"locale\": \"ja\"}\n");
    fs::remove(path);
    EXPECT_TRUE(locale.select("ja").saved);
    EXPECT_TRUE(fs::exists(path));
}

TEST(LanguageFile, UnusableFilesLeaveTheDefault) {
    TempDir dir;
    const fs::path path = dir / "language.json";
    const std::string valid = R"({"locale": "en"})";
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {valid, "en"},
        {R"({"schema": "other", "locale": "ja", "x": [1]})", "ja"},
        {R"({"locale": "fr"})", "zh-CN"},
        {R"(["en"])", "zh-CN"},
        {"{\"locale\": \"en\", \"bad\": \"\xff\"}", "zh-CN"},
        {"not json", "zh-CN"},
        {valid + std::string(16'384 - valid.size(), ' '), "en"},
        {valid + std::string(16'385 - valid.size(), ' '), "zh-CN"},
    };
    for (const auto& c : cases) {
        write_file(path, c.text);
        EXPECT_EQ(NativeLocale(path).locale(), c.expected) << c.text.size() << " " << c.text.substr(0, 40);
    }
}

TEST(LanguageFile, ALinkIsNeitherReadNorReplaced) {
    TempDir dir;
    write_file(dir / "elsewhere.json", R"({"locale": "en"})");
    fs::create_symlink(dir / "elsewhere.json", dir / "language.json");
    NativeLocale locale(dir / "language.json");
    EXPECT_EQ(locale.locale(), "zh-CN");
    const auto selection = locale.select("ja");
    EXPECT_FALSE(selection.saved);
    EXPECT_EQ(locale.locale(), "ja");  // in force for the window all the same
    EXPECT_TRUE(fs::is_symlink(dir / "language.json"));
    EXPECT_EQ(read_file(dir / "elsewhere.json"), R"({"locale": "en"})");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(LanguageFile, WithoutAPathNothingIsWritten) {
    NativeLocale locale;
    EXPECT_TRUE(locale.select("en").saved);
    EXPECT_EQ(locale.locale(), "en");
    EXPECT_EQ(NativeLocale::supported(), (std::vector<std::string>{"zh-CN", "en", "ja"}));
}

}  // namespace
}  // namespace zav_desktop

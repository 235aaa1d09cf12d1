// The language preference file language.json, the page settings beside it and the folders chosen last.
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

// The page's settings live beside the language and come back at the next start.
TEST(PageSettingsFile, KeptBesideTheLanguageAndReadBackAtTheNextStart) {
    TempDir dir;
    const fs::path path = dir / "root" / "page_settings.json";
    const nlohmann::json settings = {{"form", {{"min_f0", "75,5"}, {"max_f0", 400}}}, {"keys", {"pF0", "CPP_pF0"}}};
    {
        PagePreferences page(path);
        EXPECT_EQ(page.value(), nlohmann::json::object());
        EXPECT_TRUE(page.save(settings));
        EXPECT_EQ(page.value(), settings);
    }
    EXPECT_EQ(PagePreferences(path).value(), settings);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "root"), fs::directory_iterator()), 1);

    // refused values change nothing, in memory or on disk
    PagePreferences page(path);
    nlohmann::json deep = 1;
    for (int i = 0; i < MAX_PAGE_SETTINGS_DEPTH + 1; ++i) deep = nlohmann::json::array({deep});
    for (const nlohmann::json& bad : {nlohmann::json::array({1}), nlohmann::json("x"), nlohmann::json({{"deep", deep}}),
                                      nlohmann::json({{"long", std::string(MAX_LANGUAGE_FILE_BYTES, 'a')}})}) {
        EXPECT_THROW(page.save(bad), std::invalid_argument) << bad.dump().substr(0, 40);
    }
    EXPECT_EQ(page.value(), settings);
    EXPECT_EQ(PagePreferences(path).value(), settings);
}

TEST(PageSettingsFile, UnusableFilesGiveNoSettings) {
    TempDir dir;
    const fs::path path = dir / "page_settings.json";
    const std::vector<std::pair<std::string, nlohmann::json>> cases = {
        {R"({"schema": "zav-page-settings/1", "settings": {"keys": ["pF0"]}})", {{"keys", {"pF0"}}}},
        {R"({"schema": "other", "settings": {"keys": ["pF0"]}})", nlohmann::json::object()},
        {R"({"schema": "zav-page-settings/1", "settings": ["pF0"]})", nlohmann::json::object()},
        {R"({"schema": "zav-page-settings/1", "settings": {"a": [[[[[1]]]]]}})", nlohmann::json::object()},
        {"not json", nlohmann::json::object()},
    };
    for (const auto& [text, expected] : cases) {
        write_file(path, text);
        EXPECT_EQ(PagePreferences(path).value(), expected) << text;
    }
    write_file(dir / "elsewhere.json", cases[0].first);
    fs::remove(path);
    fs::create_symlink(dir / "elsewhere.json", path);
    PagePreferences linked(path);
    EXPECT_EQ(linked.value(), nlohmann::json::object());
    EXPECT_FALSE(linked.save({{"keys", {"pF0"}}}));
    EXPECT_EQ(read_file(dir / "elsewhere.json"), cases[0].first);
}

TEST(ChosenFoldersFile, TheLastFolderOfEachPurposeComesBackAtTheNextStart) {
    TempDir dir;
    const fs::path path = dir / "root" / "chosen-folders.json";
    {
        ChosenFolders folders(path);
        EXPECT_FALSE(folders.folder("input"));
        EXPECT_TRUE(folders.remember("input", "/data/recordings one"));
        EXPECT_TRUE(folders.remember("output", "/data/out"));
        EXPECT_TRUE(folders.remember("input", "/data/录音"));
    }
    ChosenFolders again(path);
    EXPECT_EQ(again.folder("input"), fs::path("/data/录音"));
    EXPECT_EQ(again.folder("output"), fs::path("/data/out"));
    EXPECT_FALSE(again.folder("association"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "root"), fs::directory_iterator()), 1);

    // A file that is not ours, or holds anything but absolute paths, keeps nothing of that.
    const std::vector<std::pair<std::string, std::optional<fs::path>>> cases = {
        {R"({"schema": "zav-chosen-folders/1", "folders": {"input": "/a"}})", fs::path("/a")},
        {R"({"schema": "zav-chosen-folders/1", "folders": {"input": "relative/a"}})", std::nullopt},
        {R"({"schema": "zav-chosen-folders/1", "folders": {"input": 3}})", std::nullopt},
        {R"({"schema": "zav-page-settings/1", "folders": {"input": "/a"}})", std::nullopt},
        {"[", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        write_file(path, text);
        EXPECT_EQ(ChosenFolders(path).folder("input"), expected) << text;
    }
    // A link is neither read nor replaced; without a path nothing is written.
    write_file(dir / "elsewhere.json", cases[0].first);
    fs::remove(path);
    fs::create_symlink(dir / "elsewhere.json", path);
    ChosenFolders linked(path);
    EXPECT_FALSE(linked.folder("input"));
    EXPECT_FALSE(linked.remember("input", "/b"));
    EXPECT_EQ(read_file(dir / "elsewhere.json"), cases[0].first);
    ChosenFolders memory(std::nullopt);
    EXPECT_TRUE(memory.remember("input", "/c"));
    EXPECT_EQ(memory.folder("input"), fs::path("/c"));
}

}  // namespace
}  // namespace zav_desktop

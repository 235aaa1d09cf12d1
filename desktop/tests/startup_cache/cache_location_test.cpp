// Cache locations: the kind of copy, the portable folder and its record.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/desktop_support.h"
#include "zav_contracts/json_text.h"
#include "zav_desktop/cache_location.h"

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::TempDir;
using desktop_test::write_file;

namespace zav_desktop {
namespace {

// Turns a refusal into its text, so a test can compare the what() of a thrown std::exception with
// the expected constant. An action that returns normally gives "(no failure)", which matches none
// of those constants and so fails the comparison.
template <typename F>
std::string failure_text(F&& action) {
    try {
        action();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "(no failure)";
}

// A user data root and a program folder of their own for each test.
class CacheLocation : public ::testing::Test {
protected:
    // The folders are derived from process-wide environment variables, so both ZAV_ variables are
    // cleared and the data root is moved into the temporary folder before each test. Values left
    // by the calling shell would otherwise decide the outcome. setenv copies its argument, so the
    // temporary path string may go away afterwards.
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (temp_ / "share").c_str(), 1);
        ::unsetenv("ZAV_CACHE_DIRECTORY");
        ::unsetenv("ZAV_CACHE_MODE");
        fs::create_directories(temp_ / "program");
        // The install marker is looked for beside this file, which is why the program gets a
        // folder of its own and not the temporary root.
        program_ = temp_ / "program" / "Corvane";
        write_file(program_, "launcher");
    }
    void TearDown() override {
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("ZAV_CACHE_DIRECTORY");
        ::unsetenv("ZAV_CACHE_MODE");
    }
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    // The "<unset>" text also keeps an unset variable apart from one set to an empty value.
    static std::string variable(const char* name) {
        const char* value = std::getenv(name);
        return value ? value : "<unset>";
    }

    // GoogleTest builds a new fixture object for each test, so no record or cache folder carries
    // over from one test to the next.
    TempDir temp_;
    fs::path program_;
};

// Follows a first launch from the question to the files it leaves, then a second launch that must
// find them. The user picks a parent folder x, and the folder put to use is x/Corvane-cache.
TEST_F(CacheLocation, AChooserAnswerIsRecordedAsItsCorvaneCacheFolder) {
    const fs::path x = temp_ / "x";
    fs::create_directories(x);
    std::vector<std::string> reasons;
    const ChooseDirectory choose = [&](const std::string& reason) -> std::optional<fs::path> {
        reasons.push_back(reason);
        return x;
    };
    ASSERT_TRUE(configure_launcher(program_, {}, choose));
    // Exactly one question was asked, and its reason was empty because nothing had been refused
    // yet.
    EXPECT_EQ(reasons, (std::vector<std::string>{""}));
    EXPECT_EQ(variable("ZAV_CACHE_MODE"), "portable");
    EXPECT_EQ(variable("ZAV_CACHE_DIRECTORY"), (x / "Corvane-cache").string());
    // The marker is compared byte for byte, so added spaces or a final line break would fail here.
    // Later checks accept a folder by this marker.
    EXPECT_EQ(read_file(x / "Corvane-cache" / "cache-directory.json"), "{\"schema\":\"zav-portable-cache/1\"}");
    // Read with key order kept, because equality of ordered_json values also depends on the order
    // of the keys.
    const auto record = zav_worker::read_ordered_json(read_file(temp_ / "share/Corvane/v3/portable-cache.json"));
    EXPECT_EQ(record, nlohmann::ordered_json({{"schema", "zav-portable-cache/1"},
                                              {"directory", (x / "Corvane-cache").string()},
                                              {"previousDirectories", nlohmann::ordered_json::array()}}));
    // With a portable folder in force, all three working folders hang below it and none lies in
    // the user data root.
    EXPECT_EQ(startup_directory(), x / "Corvane-cache" / "startup-cache");
    EXPECT_EQ(browser_directory(), x / "Corvane-cache" / "browser-cache");
    EXPECT_EQ(update_directory(), x / "Corvane-cache" / "updates");

    // The next launch finds the record and never asks.
    ASSERT_TRUE(configure_launcher(program_, {}, [&](const std::string&) -> std::optional<fs::path> {
        // ADD_FAILURE marks the test as failed but does not stop it, so the chooser still has to
        // return; the empty answer then counts as cancelling.
        ADD_FAILURE() << "asked again";
        return std::nullopt;
    }));
    EXPECT_EQ(variable("ZAV_CACHE_DIRECTORY"), (x / "Corvane-cache").string());
}

// Each answer is used once, in order, and a refused one supplies the reason shown with the next
// question. Four bad answers therefore lead to five questions, the fifth of which is answered
// well.
TEST_F(CacheLocation, RefusalsAreShownAsTheReasonAndTheUserIsAskedAgain) {
    // A Corvane-cache folder that already holds a foreign file and no marker must not be adopted,
    // since its content would then be treated as cache.
    const fs::path busy = temp_ / "busy" / "Corvane-cache";
    fs::create_directories(busy);
    write_file(busy / "photo.jpg", "x");
    // Here the name Corvane-cache is taken by a regular file, so no folder can be made at that
    // path.
    const fs::path file_parent = temp_ / "file";
    fs::create_directories(file_parent);
    write_file(file_parent / "Corvane-cache", "a file");
    // The answer is already a cache folder by name, so no second Corvane-cache level is added
    // below it.
    const fs::path good = temp_ / "good" / "CORVANE-CACHE";  // any letter case is used as it is
    fs::create_directories(good);
    // The third answer is the user data root itself, where the record is kept, and the fourth is
    // relative. The closing nullopt is not reached when the fifth answer is accepted; it would
    // turn a wrongly refused fifth answer into a cancel.
    std::vector<std::optional<fs::path>> answers = {busy.parent_path(), file_parent, temp_ / "share/Corvane/v3",
                                                    fs::path("relative/folder"), good, std::nullopt};
    std::vector<std::string> reasons;
    std::size_t next = 0;
    ASSERT_TRUE(configure_launcher(program_, {}, [&](const std::string& reason) {
        // The reason is stored before the answer is taken, so reasons[i] belongs to answers[i].
        // at() throws if more questions come than there are answers, which ends a loop that would
        // otherwise keep asking.
        reasons.push_back(reason);
        return answers.at(next++);
    }));
    EXPECT_EQ(reasons, (std::vector<std::string>{"", std::string(FOLDER_NOT_EMPTY), std::string(PATH_OCCUPIED),
                                                 std::string(RESEARCH_OVERLAP), std::string(ABSOLUTE_PATH_REQUIRED)}));
    EXPECT_EQ(variable("ZAV_CACHE_DIRECTORY"), good.string());

    // Cancelling writes nothing and answers false.
    fs::remove(temp_ / "share/Corvane/v3/portable-cache.json");
    ::unsetenv("ZAV_CACHE_DIRECTORY");
    // The record and the variable were removed just before, so no remembered folder can stand in
    // for the missing answer.
    EXPECT_FALSE(configure_launcher(program_, {}, [](const std::string&) { return std::nullopt; }));
    EXPECT_FALSE(fs::exists(temp_ / "share/Corvane/v3/portable-cache.json"));
}

// The same unreadable record shows up in two ways: read_directory throws its text, while
// configure_launcher catches the problem and gives that text as the reason of its first question.
TEST_F(CacheLocation, AnOversizedRecordIsUnreadableAndTheNewChoiceReplacesIt) {
    fs::create_directories(temp_ / "share/Corvane/v3");
    // 8193 is 8192 + 1, a record one byte past a round 8 KiB.
    write_file(temp_ / "share/Corvane/v3/portable-cache.json", std::string(8193, ' '));
    EXPECT_EQ(failure_text([] { read_directory(); }), std::string(RECORD_UNREADABLE));
    // The starting text differs from the expected reason, so a chooser that was not called cannot
    // pass the check below.
    std::string first_reason = "(not asked)";
    ASSERT_TRUE(configure_launcher(program_, {}, [&](const std::string& reason) {
        first_reason = reason;
        return std::optional<fs::path>(temp_ / "new");
    }));
    EXPECT_EQ(first_reason, std::string(RECORD_UNREADABLE));
    // The folder "new" did not exist before it was chosen, and the bad record did not block
    // writing the new one.
    EXPECT_EQ(read_directory(), temp_ / "new" / "Corvane-cache");
}

// The list of earlier folders is checked twice: when a new choice is recorded, and when
// previous_directories reads it back.
TEST_F(CacheLocation, PreviousFoldersAreKeptAndOneBadEntryEmptiesTheList) {
    // Builds a chooser that answers with a folder below the temporary root. The name is captured
    // by value because the returned lambda outlives the parameter it came from.
    const auto choose_in = [&](const std::string& name) {
        return [this, name](const std::string&) { return std::optional<fs::path>(temp_ / name); };
    };
    ASSERT_TRUE(configure_launcher(program_, {}, choose_in("a")));
    // The recorded folder becomes unusable (foreign content): asked again.
    write_file(temp_ / "a" / "Corvane-cache" / "cache-directory.json", "{\"schema\":\"other\"}");
    ASSERT_TRUE(configure_launcher(program_, {}, choose_in("b")));
    auto record = zav_worker::read_json(read_file(configuration_path()));
    EXPECT_EQ(record["previousDirectories"], nlohmann::json::array()) << "an invalid folder is not kept";
    // Restoring the marker makes folder "a" a valid cache folder again, so the hand-edited record
    // below tests the reading of the list and not the state of the folder.
    write_file(temp_ / "a" / "Corvane-cache" / "cache-directory.json", "{\"schema\":\"zav-portable-cache/1\"}");
    record["previousDirectories"] = {(temp_ / "a" / "Corvane-cache").string()};
    write_file(configuration_path(), record.dump());
    EXPECT_EQ(previous_directories(), (std::vector<fs::path>{temp_ / "a" / "Corvane-cache"}));
    // Folder "a" is still valid, yet [a, /not/a/cache] reads back as an empty list and not as [a]:
    // one bad entry discards the others with it.
    record["previousDirectories"] = {(temp_ / "a" / "Corvane-cache").string(), "/not/a/cache"};
    write_file(configuration_path(), record.dump());
    EXPECT_TRUE(previous_directories().empty());
}

// Two kinds of launch must go through without a question: a copy with an install marker beside the
// program, and a run started with --zav-apply-update.
TEST_F(CacheLocation, InstalledCopiesAndTheUpdateHelperNeverAsk) {
    const auto never = [](const std::string&) -> std::optional<fs::path> {
        ADD_FAILURE() << "asked";
        return std::nullopt;
    };
    write_file(temp_ / "program" / ".zav-installed.json", R"({"schema":"zav-install/1","kind":"installer"})");
    ::setenv("ZAV_CACHE_DIRECTORY", "/somewhere/Corvane-cache", 1);
    ASSERT_TRUE(configure_launcher(program_, {}, never));
    // A portable folder inherited through the environment must not apply to an installed copy, so
    // the launcher sets the mode and removes the directory variable.
    EXPECT_EQ(variable("ZAV_CACHE_MODE"), "installer");
    EXPECT_EQ(variable("ZAV_CACHE_DIRECTORY"), "<unset>");
    // An installed copy uses two neighbouring roots: the start-up cache lies below Corvane/v3, the
    // browser cache below Corvane-v3/workbench.
    EXPECT_EQ(startup_directory(), temp_ / "share/Corvane/v3/startup-cache");
    EXPECT_EQ(browser_directory(), temp_ / "share/Corvane-v3/workbench/http-cache");

    // One marker has a key too many, the other is 4097 = 4096 + 1 blanks. Both are reported as an
    // error; a damaged marker does not quietly turn the copy into a portable one.
    for (const std::string& bad :
         std::vector<std::string>{R"({"schema":"zav-install/1","kind":"installer","x":1})", std::string(4097, ' ')}) {
        write_file(temp_ / "program" / ".zav-installed.json", bad);
        EXPECT_EQ(failure_text([&] { distribution_kind(program_); }), std::string(INVALID_INSTALL_MARKER));
    }
    // Without this the last bad marker would still be beside the program for the helper launch
    // below.
    fs::remove(temp_ / "program" / ".zav-installed.json");

    ::setenv("ZAV_CACHE_MODE", "portable", 1);
    ::setenv("ZAV_CACHE_DIRECTORY", (temp_ / "helper" / "Corvane-cache").c_str(), 1);
    // The helper takes its folder from the environment and prepares it, marker included, but
    // leaves the user's recorded choice alone.
    ASSERT_TRUE(configure_launcher(program_, {"--zav-apply-update", "x"}, never));
    EXPECT_TRUE(fs::exists(temp_ / "helper" / "Corvane-cache" / "cache-directory.json"));
    EXPECT_FALSE(fs::exists(configuration_path())) << "the helper records nothing";
}

TEST_F(CacheLocation, StatusAndOpeningNameOnlyTheProgramsOwnFolders) {
    // The chooser answers with the temporary root itself, so the current folder is Corvane-cache
    // directly below it, next to the "share" data root.
    ASSERT_TRUE(configure_launcher(program_, {}, [&](const std::string&) { return std::optional<fs::path>(temp_.path()); }));
    auto status = location_status();
    EXPECT_EQ(status["path"], (temp_ / "Corvane-cache").string());
    EXPECT_EQ(status["custom"], true);
    EXPECT_TRUE(status["legacy_path"].is_null());
    // This opener would report success, so the refusal can only come from the former folder being
    // absent.
    EXPECT_EQ(failure_text([] { open_directory(true, [](const fs::path&) { return true; }); }),
              std::string(LEGACY_MISSING));
    fs::create_directories(temp_ / "share/Corvane/v3/startup-cache");
    status = location_status();
    EXPECT_EQ(status["legacy_path"], (temp_ / "share/Corvane/v3/startup-cache").string());
    std::vector<fs::path> opened;
    // Stands in for the file manager and notes each folder it is given, which lets the test check
    // the paths and their order without opening anything.
    const OpenFolder open = [&](const fs::path& folder) {
        opened.push_back(folder);
        return true;
    };
    // The first argument selects the folder: true means the former start-up cache in the data
    // root, false the folder in use.
    EXPECT_EQ(open_directory(true, open).dump(), "{\"opened\":true}");
    EXPECT_EQ(open_directory(false, open).dump(), "{\"opened\":true}");
    EXPECT_EQ(opened, (std::vector<fs::path>{temp_ / "share/Corvane/v3/startup-cache", temp_ / "Corvane-cache"}));
    // An opener that answers false becomes an exception, not a result with "opened" set to false.
    EXPECT_EQ(failure_text([] { open_directory(false, [](const fs::path&) { return false; }); }),
              std::string(OPEN_FAILED));
    // The folder is still the recorded one but is gone from disk, so opening must check that it
    // exists before calling the opener.
    fs::remove_all(temp_ / "Corvane-cache");
    EXPECT_EQ(failure_text([&] { open_directory(false, open); }), std::string(CURRENT_MISSING));
}

}  // namespace
}  // namespace zav_desktop

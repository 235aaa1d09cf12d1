/*
 * Checks how the per-user data folder is worked out on Linux, macOS and Windows, and where the
 * Windows workbench storage goes. Platform, environment and home are passed in as plain values, so
 * the rules of all three systems can be checked on one host.
 */
#include "zav_desktop/platform_paths.h"

#include <gtest/gtest.h>

namespace zav_desktop {
namespace {

TEST(UserDataRoot, FollowsEachPlatformsRule) {
    struct Case {
        std::string platform;
        Environment environment;
        std::string home;
        std::string expected;
    };
    // An override counts when it is an absolute path. A relative or empty one falls back to the
    // folder under home, and macOS takes no notice of XDG_DATA_HOME.
    const std::vector<Case> cases = {
        {"linux", {}, "/home/a", "/home/a/.local/share/Corvane/v3"},
        {"linux", {{"XDG_DATA_HOME", "/data/x"}}, "/home/a", "/data/x/Corvane/v3"},
        {"linux", {{"XDG_DATA_HOME", "relative/x"}}, "/home/a", "/home/a/.local/share/Corvane/v3"},
        {"linux", {{"XDG_DATA_HOME", ""}}, "/home/a", "/home/a/.local/share/Corvane/v3"},
        {"macos", {{"XDG_DATA_HOME", "/data/x"}}, "/Users/a", "/Users/a/Library/Application Support/Corvane/v3"},
        {"windows", {{"LOCALAPPDATA", "D:\\Local"}}, "C:\\Users\\a", "D:\\Local\\Corvane\\v3"},
        {"windows", {{"LOCALAPPDATA", "Local"}}, "C:\\Users\\a", "C:\\Users\\a\\AppData\\Local\\Corvane\\v3"},
        {"windows", {{"LOCALAPPDATA", ""}}, "C:\\Users\\a", "C:\\Users\\a\\AppData\\Local\\Corvane\\v3"},
        {"windows", {}, "C:\\Users\\a", "C:\\Users\\a\\AppData\\Local\\Corvane\\v3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(user_data_root(c.platform, c.environment, c.home).string(), c.expected)
            << c.platform << " " << c.home;
    }
}

TEST(UserDataRoot, RefusesOtherPlatforms) {
    // Caught by hand instead of with EXPECT_THROW, so that the message can be compared.
    try {
        user_data_root("freebsd", Environment{}, "/home/a");
        FAIL() << "a BSD has no user data root";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupported desktop platform");
    }
}

// The version joins the folder name here, making a sibling of the data root's parent, not a child.
TEST(WindowsWorkbenchStorage, SitsBesideTheProductFolder) {
    EXPECT_EQ(windows_workbench_storage(Environment{{"LOCALAPPDATA", "D:\\Local"}}, "C:\\Users\\a").string(),
              "D:\\Local\\Corvane-v3\\workbench");
    EXPECT_EQ(windows_workbench_storage(Environment{}, "C:\\Users\\a").string(),
              "C:\\Users\\a\\AppData\\Local\\Corvane-v3\\workbench");
}

}  // namespace
}  // namespace zav_desktop

// Former cache locations with more files than inspection counts.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/desktop_support.h"
#include "zav_desktop/cache_location.h"
#include "zav_desktop/legacy_cache.h"
#include "zav_desktop/startup_cache.h"

namespace fs = std::filesystem;

namespace zav_desktop {
namespace {

TEST(FormerCacheSize, AFolderOverTheFileBudgetReportsAnIncompleteSize) {
    desktop_test::TempDir temp;
    ::setenv("XDG_DATA_HOME", (temp / "share").c_str(), 1);
    const fs::path data = temp / "share" / "Corvane" / "v3";
    { auto scope = maintenance(data / "startup-cache"); }
    const fs::path many = data / "startup-cache" / "staging" / "0123456789abcdef0123456789abcdef";
    fs::create_directories(many);
    for (int i = 0; i < 100'001; ++i) desktop_test::write_file(many / std::to_string(i), "a");
    const fs::path portable = validate_directory(temp / "now" / "Corvane-cache", true);
    ::setenv("ZAV_CACHE_DIRECTORY", portable.c_str(), 1);
    const auto rows = inspect_candidates();
    ::unsetenv("ZAV_CACHE_DIRECTORY");
    ::unsetenv("XDG_DATA_HOME");
    ASSERT_EQ(rows["candidates"].size(), 1u);
    const auto& row = rows["candidates"][0];
    EXPECT_EQ(row["size_complete"], false);
    EXPECT_EQ(row["can_clean"], true);
    EXPECT_GT(row["bytes"].get<int>(), 0);
    EXPECT_LE(row["bytes"].get<int>(), 100'000 + 64) << "counting stops at the budget";
}

}  // namespace
}  // namespace zav_desktop

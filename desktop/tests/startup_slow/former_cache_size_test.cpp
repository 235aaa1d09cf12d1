// Former cache locations with more files than inspection counts, and the
// start-up cache's lease count through the program's status role.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace zav_desktop {
namespace {

// Holds a lease on `root` until killed; answers once it is held.
pid_t lease_holder(const fs::path& root) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        auto scope = maintenance(root);
        FileLock held = lease(scope.root());
        scope.release();
        (void)!::write(ready[1], "1", 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    (void)!::read(ready[0], &byte, 1);
    ::close(ready[0]);
    return pid;
}

TEST(StartupCacheStatus, CountsHeldLeasesAndDeletesTheStaleOnesOfKilledHolders) {
    desktop_test::TempDir temp;
    const fs::path root = temp / "share" / "Corvane" / "v3" / "startup-cache";
    const std::map<std::string, std::optional<std::string>> environment = {
        {"XDG_DATA_HOME", (temp / "share").string()}, {"ZAV_CACHE_DIRECTORY", std::nullopt}};
    auto status = desktop_test::run_program({desktop_test::zav_binary(), "--startup-cache-status"}, environment);
    EXPECT_EQ(status.output, "{\"complete\":true,\"active\":0}\n") << status.errors;
    const pid_t one = lease_holder(root);
    const pid_t two = lease_holder(root);
    status = desktop_test::run_program({desktop_test::zav_binary(), "--startup-cache-status"}, environment);
    EXPECT_EQ(status.output, "{\"complete\":false,\"active\":2}\n") << status.errors;
    ::kill(one, SIGKILL);
    ::waitpid(one, nullptr, 0);
    status = desktop_test::run_program({desktop_test::zav_binary(), "--startup-cache-status"}, environment);
    EXPECT_EQ(status.output, "{\"complete\":false,\"active\":1}\n") << status.errors;
    int files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root / "leases")) ++files;
    EXPECT_EQ(files, 1) << "the killed holder's stale lease file was deleted";
    EXPECT_FALSE(clear_if_idle(root).complete);
    ::kill(two, SIGKILL);
    ::waitpid(two, nullptr, 0);
    EXPECT_TRUE(clear_if_idle(root).complete);
    EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace zav_desktop

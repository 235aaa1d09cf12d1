// A service child that never reports ready: the start gives up after its
// wait and the child is shut down, terminated and finally killed.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "support/desktop_support.h"
#include "zav_desktop/local_service.h"

namespace zav_desktop {
namespace {

TEST(SilentService, FailsAfterTheReadyWaitAndIsReaped) {
    ::setenv("FAKE_SERVICE_MODE", "silent", 1);
    LocalService::Options options;
    options.executable = desktop_test::fake_service_binary();
    LocalService service("/tmp/jobs.sqlite3", options);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(service.start(), HttpTimeout);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ::unsetenv("FAKE_SERVICE_MODE");
    // 15 s for the line, 10 s after "shutdown", 5 s after the terminate
    // request it ignores, then the kill.
    EXPECT_GE(waited, READY_WAIT_SECONDS + SHUTDOWN_WAIT_SECONDS + TERMINATE_WAIT_SECONDS - 0.5);
    EXPECT_LT(waited, READY_WAIT_SECONDS + SHUTDOWN_WAIT_SECONDS + TERMINATE_WAIT_SECONDS + KILL_WAIT_SECONDS);
    ASSERT_TRUE(service.exit_code());
    EXPECT_EQ(*service.exit_code(), -SIGKILL);
}

}  // namespace
}  // namespace zav_desktop

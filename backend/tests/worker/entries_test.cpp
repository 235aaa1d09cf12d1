// The fixed worker entries: the module list, the child command line, the
// in-process dispatch, and the executable's --zav-worker switch.
#include "zav_worker/entries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/programs.h"

using namespace zav_worker;

namespace {

// How long a started program may take to end: the sanitizer build starts
// the whole executable several times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr double CHILD_EXIT_SECONDS = 30;
#else
constexpr double CHILD_EXIT_SECONDS = 5;
#endif

TEST(WorkerEntries, ListsTwentySevenDistinctModules) {
    const std::set<std::string_view> distinct(MODULES.begin(), MODULES.end());
    EXPECT_EQ(distinct.size(), 27u);
    EXPECT_TRUE(is_worker_module("zav_worker.vocal_mp4"));
    EXPECT_TRUE(is_worker_module("zav_worker.recording_preview"));
    EXPECT_TRUE(is_worker_module("zav_worker.recording_child"));
    EXPECT_TRUE(is_worker_module("zav_desktop.recording_process"));
    EXPECT_TRUE(is_worker_module("zav_worker.m05_child"));
    EXPECT_TRUE(is_worker_module("zav_worker.m05_media_export"));
    EXPECT_TRUE(is_worker_module("zav_worker.egg_child"));
    EXPECT_TRUE(is_worker_module("zav_worker.lpc_child"));
    EXPECT_TRUE(is_worker_module("zav_worker.egg_interactive_child"));
    EXPECT_TRUE(is_worker_module("zav_worker.cli"));
    EXPECT_TRUE(is_worker_module("zav_worker.core_child"));
    EXPECT_FALSE(is_worker_module("zav_worker"));
    EXPECT_FALSE(is_worker_module("zav_worker.core_child "));
}

TEST(WorkerEntries, CommandRunsThisExecutableWithTheWorkerSwitch) {
    const auto argv = command("zav_worker.core_child", {"a", "b"});
    const std::vector<std::string> expected{std::filesystem::read_symlink("/proc/self/exe").string(), "--zav-worker",
                                            "zav_worker.core_child", "a", "b"};
    EXPECT_EQ(argv, expected);
}

TEST(WorkerEntries, RefusesModulesOutsideTheList) {
    for (const char* module : {"zav_worker.other", "", "os.system"}) {
        EXPECT_THROW(
            {
                try {
                    command(module);
                } catch (const std::invalid_argument& e) {
                    EXPECT_STREQ(e.what(), "Unsupported worker entry");
                    throw;
                }
            },
            std::invalid_argument);
        EXPECT_THROW(dispatch(module, {}), std::invalid_argument);
    }
}

TEST(WorkerSwitch, ExitsWithStatusTwoWithoutAKnownModule) {
    struct Case {
        std::vector<std::string> argv;
        int status;
    };
    const std::string zav = test_support::zav_binary();
    const std::vector<Case> cases = {
        {{zav, "--zav-worker"}, 2},
        {{zav, "--zav-worker", "zav_worker.unknown"}, 2},
        {{zav, "--zav-worker", "ZAV_WORKER.CLI"}, 2},
        // The hosted vocal-tract child without its resource folder.
        {{zav, "--zav-worker", "zav_worker.vocal_child"}, 2},
    };
    for (const auto& c : cases) {
        test_support::RunningProgram program(c.argv);
        program.close_input();
        EXPECT_EQ(program.exit_within(CHILD_EXIT_SECONDS), c.status) << c.argv.back();
    }
}

}  // namespace

// The count a child's RLIMIT_NPROC is built on: the user's threads, which
// is what the kernel counts against that limit, not only its processes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "zav_worker/native/posix.h"

TEST(UserTaskCount, CountsEveryThreadOfTheUsersProcesses) {
    const rlim_t before = zav_worker::native::user_task_count();
    std::mutex lock;
    std::condition_variable release;
    bool done = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < 120; ++i) {
        threads.emplace_back([&] {
            std::unique_lock held(lock);
            release.wait(held, [&] { return done; });
        });
    }
    const rlim_t during = zav_worker::native::user_task_count();
    {
        std::lock_guard held(lock);
        done = true;
    }
    release.notify_all();
    for (auto& t : threads) t.join();
    // Other processes of the user may come and go meanwhile; 120 threads of
    // one process are far beyond that noise and were one process before.
    EXPECT_GE(during, before + 100);
}

// A user who already runs many threads (a desktop session) still gets
// threads in a bounded child: an encoder that starts eight of them runs.
// The test drops to the user nobody in a child process of its own, since
// the limit applies to other users than root only.
TEST(UserTaskCount, AChildOfAUserWithManyThreadsCanStartThreads) {
    ASSERT_EQ(::getuid(), 0u) << "this test runs as root and drops to nobody";
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("zav-nproc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        std::mutex lock;
        std::condition_variable release;
        bool done = false;
        std::vector<std::thread> threads;
        for (int i = 0; i < 150; ++i) {
            threads.emplace_back([&] {
                std::unique_lock held(lock);
                release.wait(held, [&] { return done; });
            });
        }
        int status = 0;
        try {
            zav_worker::native::run_bounded(
                {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                 "testsrc2=size=640x480:rate=25:duration=1", "-c:v", "libx264", "-threads", "8", "-f", "null", "-"},
                {}, folder, zav_worker::io::Limits({.timeout_seconds = 60.0}));
        } catch (const std::exception&) {
            status = 1;
        }
        {
            std::lock_guard held(lock);
            done = true;
        }
        release.notify_all();
        for (auto& t : threads) t.join();
        ::_exit(status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the encoder could not start its threads under the child's task limit";
}

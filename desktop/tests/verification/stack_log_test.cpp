// The thread-stack log of unattended checks: every thread's stack on
// demand, by the watchdog at its period until stopped, and on a fatal fault.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/wait.h>

#include "support/desktop_support.h"
#include "zav_desktop/stack_log.h"

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::TempDir;
using namespace std::chrono_literals;

namespace {

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Two named threads that wait until released.
class Sleepers {
public:
    Sleepers() {
        for (int i = 0; i < 2; ++i) {
            threads_.emplace_back([this, i] {
                pthread_setname_np(pthread_self(), i == 0 ? "probe-one" : "probe-two");
                ++started_;
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return released_; });
            });
        }
        while (started_ < 2) std::this_thread::sleep_for(1ms);
    }
    ~Sleepers() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool released_ = false;
    std::atomic<int> started_{0};
    std::vector<std::thread> threads_;
};

TEST(StackLog, ADumpHoldsEveryThreadsOwnStack) {
    TempDir dir;
    const fs::path file = dir / "thread-stacks.log";
    Sleepers sleepers;
    {
        zav_desktop::StackLog log(file, 1h);
        log.dump("On request");
        // One log at a time per process.
        EXPECT_THROW(zav_desktop::StackLog(dir / "other.log"), std::logic_error);
    }
    const std::string text = read_file(file);
    EXPECT_EQ(occurrences(text, "--- On request"), 1U) << text;
    EXPECT_NE(text.find("(probe-one):\n"), std::string::npos) << text;
    EXPECT_NE(text.find("(probe-two):\n"), std::string::npos) << text;
    // Each sleeper answered with frames of its own (a frame line names the
    // binary or a library), never "no answer".
    const std::size_t one = text.find("(probe-one):\n");
    const std::size_t after = text.find("Thread ", one + 1);
    const std::string block = text.substr(one, after == std::string::npos ? std::string::npos : after - one);
    EXPECT_NE(block.find("[0x"), std::string::npos) << block;
    EXPECT_EQ(text.find("no answer"), std::string::npos) << text;
}

TEST(StackLog, TheWatchdogRepeatsUntilStopped) {
    TempDir dir;
    const fs::path file = dir / "thread-stacks.log";
    zav_desktop::StackLog log(file, 40ms);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (occurrences(read_file(file), "--- Watchdog") < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    log.stop();
    const std::string stopped = read_file(file);
    EXPECT_GE(occurrences(stopped, "--- Watchdog"), 3U);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(read_file(file), stopped);
    log.stop();
}

// The fault ends the process by its signal; under AddressSanitizer the
// handler it passes the fault on to is the sanitizer's, which reports it and
// exits with a failure status instead.
bool ended_by_the_fault(int status) {
#if defined(__SANITIZE_ADDRESS__)
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return true;
#endif
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
}

TEST(StackLogDeathTest, AFatalFaultWritesTheStacksAndStillEndsTheProcess) {
    // Forked where it stands, so that the child writes into this test's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir dir;
    const fs::path file = dir / "thread-stacks.log";
    EXPECT_EXIT(
        {
            zav_desktop::StackLog log(file, 1h);
            std::thread other([] {
                pthread_setname_np(pthread_self(), "bystander");
                std::this_thread::sleep_for(1h);
            });
            std::this_thread::sleep_for(50ms);
            ::raise(SIGSEGV);
            other.join();
        },
        ended_by_the_fault, "");
    const std::string text = read_file(file);
    EXPECT_NE(text.find("--- Fatal signal 11"), std::string::npos) << text;
    EXPECT_NE(text.find("(bystander):\n"), std::string::npos) << text;
}

}  // namespace

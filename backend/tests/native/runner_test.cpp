// The bounded runner with real child processes: limits, time, output,
// input, cancellation and the cleanup of whole process groups.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "native/native_fixture.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/native/admission.h"
#include "zav_worker/native/posix.h"

namespace {

using namespace zav_worker;
using namespace zav_worker::native;
using native_test::ScopedEnv;
using native_test::TempDir;

// Drives the bounded runner with small shell scripts and checks what a caller gets: the output, or
// an exception with a fixed reason, plus an evidence record filled in both cases. The fixture
// gives each test a private folder that serves as working and runtime directory. Callbacks hand
// over process ids and output while a run is going on, so a test can check afterwards that those
// processes are gone.
constexpr const char* SH = "/bin/sh";

class RunnerTest : public ::testing::Test {
protected:
    // Declared first because `runtime` is built from it; it is also destroyed after it.
    TempDir dir;
    ScopedEnv profile{"ZAV_RESOURCE_PROFILE", "desktop-local"};
    ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().string()};

    std::string run(const std::string& script, std::string_view payload = {}, const io::Limits& limits = {},
                    BoundedOptions options = {}) {
        // Tests that pass options for a callback still get the fixture's record. The options are a
        // copy, so the caller's own stay unchanged.
        if (options.evidence == nullptr) options.evidence = &evidence;
        return run_bounded({SH, "-c", script}, payload, dir.path(), limits, options);
    }
    Evidence evidence;
};

// No identity can be read for a process id once its process has ended and been collected.
bool gone(pid_t pid) { return !process_identity(pid).has_value(); }

template <class Error>
std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.what();
    }
    return "no failure";
}

TEST_F(RunnerTest, PayloadRoundTripsAndEvidenceNamesTheRunner) {
    // Far more than a Linux pipe holds by default (64 KiB), so input and output must move in turn:
    // `cat` stops reading once its own output is not taken. The running alphabet would reveal a
    // lost or swapped piece.
    std::string payload(300'000, 'x');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    pid_t started = -1;
    const std::string out = run("cat", payload, {}, {.on_started = [&](pid_t pid) { started = pid; }});
    EXPECT_EQ(out, payload);
    EXPECT_EQ(evidence["runner"], "process-group");
    EXPECT_EQ(evidence["cleaned"], true);
    EXPECT_EQ(evidence["returncode"], 0);
    EXPECT_EQ(evidence["main_pid"], started);
    EXPECT_EQ(evidence["admission_profile"], "desktop-local");
    EXPECT_TRUE(owned_unit_name(evidence["unit"].get<std::string>()));
    EXPECT_EQ(evidence["configured_memory_bytes"], io::DEFAULT_PROCESS_BYTES);
}

TEST_F(RunnerTest, ChildSeesItsOwnProcessAndFixedEnvironment) {
    pid_t started = -1;
    // `$$` is the shell's own id. Its match with the reported id shows that the callback names the
    // program itself and not a helper around it.
    const std::string out =
        run("echo $$ $OMP_NUM_THREADS $OPENBLAS_NUM_THREADS $MKL_NUM_THREADS $ZAV_RESOURCE_PROFILE; ulimit -n", {}, {},
            {.on_started = [&](pid_t pid) { started = pid; }, .environment = {"ZAV_EXTRA=1"}});
    EXPECT_EQ(out, std::to_string(started) + " 1 1 1 desktop-local\n" + std::to_string(CHILD_OPEN_FILES) + "\n");
}

// `cat` returns only at the end of its input; if the input stayed open, "done" would never be
// printed.
TEST_F(RunnerTest, EmptyPayloadClosesInputAtOnce) { EXPECT_EQ(run("cat; echo done"), "done\n"); }

TEST_F(RunnerTest, MemoryOverLimitIsReportedAsSuch) {
    // `dd` asks for a single buffer of 256 MiB, about four times this limit.
    const io::Limits limits({.process_bytes = std::int64_t{64'000'000}});
    EXPECT_EQ(failure_of<io::LimitError>([&] { run("dd if=/dev/zero of=/dev/null bs=256M count=1 2>/dev/null", {}, limits); }),
              "process_memory_exceeded");
    EXPECT_EQ(evidence["cleaned"], true);
    // Only half the limit is asked for, so the check does not depend on a sample above the full 64
    // MB.
    EXPECT_GT(evidence["memory_peak_bytes"].get<std::int64_t>(), 32'000'000);
}

TEST_F(RunnerTest, WallClockTimeoutEndsTheRun) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of<io::LimitError>([&] { run("sleep 30", {}, io::Limits({.timeout_seconds = 0.5})); }),
              "native_timeout");
    // Ten times the timeout allows for a slow machine, yet stays far below the 30 seconds of the
    // script.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    EXPECT_EQ(evidence["cleaned"], true);
}

TEST_F(RunnerTest, GrandchildIgnoringTermAndEscapedSessionAreBothEnded) {
    std::string pids;
    // The first process stays in the group but ignores TERM, and `exec` keeps it ignored. The
    // second moves to a new session with setsid, so a signal to the original group does not reach
    // it.
    const std::string script =
        "sh -c 'trap \"\" TERM; exec sleep 60' & echo $!; "
        "setsid sh -c 'echo $$; trap \"\" TERM; exec sleep 60' & sleep 60";
    // The run ends in an exception and returns no output, so the ids have to be collected piece by
    // piece through on_chunk.
    EXPECT_EQ(failure_of<io::LimitError>([&] {
                  run(script, {}, io::Limits({.timeout_seconds = 1.0}),
                      {.on_chunk = [&](std::string_view piece) { pids.append(piece); }});
              }),
              "native_timeout");
    // Both have written their process ids once the time-out ends the run.
    std::istringstream lines(pids);
    int count = 0;
    for (pid_t pid; lines >> pid; ++count) EXPECT_TRUE(gone(pid)) << pid;
    // Without this count, a run that printed nothing would pass the loop above unchecked.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(evidence["cleaned"], true);
}

TEST_F(RunnerTest, OutputOverBudgetIsRefused) {
    EXPECT_EQ(failure_of<io::LimitError>(
                  [&] { run("head -c 100000 /dev/zero", {}, io::Limits({.output_bytes = std::int64_t{1000}})); }),
              "output_bytes_exceeded");
    // Exactly the budget passes.
    EXPECT_EQ(run("head -c 1000 /dev/zero", {}, io::Limits({.output_bytes = std::int64_t{1000}})).size(), 1000u);
}

TEST_F(RunnerTest, InputLeftUnreadIsIncomplete) {
    // More than the pipe can hold, so bytes are still unsent when the shell exits. The run fails
    // although the exit code is 0.
    const std::string payload(2'000'000, 'p');
    EXPECT_EQ(failure_of<io::FormatError>([&] { run("exit 0", payload); }), "incomplete_process_input");
    // One byte less than the payload is enough for a refusal.
    EXPECT_EQ(failure_of<io::LimitError>(
                  [&] { run("cat", payload, io::Limits({.input_bytes = std::int64_t{1'999'999}})); }),
              "input_bytes_exceeded");
}

TEST_F(RunnerTest, CancellationMidRunStopsTheGroup) {
    const auto start = std::chrono::steady_clock::now();
    pid_t main_pid = -1;
    // Turns true 300 ms after the start, so the child is already running when the cancellation
    // arrives.
    const auto stop = [&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300); };
    EXPECT_THROW(run("sleep 30", {}, {}, {.stop = stop, .on_started = [&](pid_t pid) { main_pid = pid; }}),
                 io::Cancelled);
    EXPECT_TRUE(gone(main_pid));
    // Already cancelled: nothing starts.
    bool started = false;
    EXPECT_THROW(run("true", {}, {}, {.stop = [] { return true; }, .on_started = [&](pid_t) { started = true; }}),
                 io::Cancelled);
    EXPECT_FALSE(started);
}

TEST_F(RunnerTest, ExitCodesAndRefusedCommandLines) {
    EXPECT_EQ(failure_of<io::FormatError>([&] { run("exit 3"); }), "native_exit_3");
    // Death by a signal is reported as the negative signal number, here 9 for KILL.
    EXPECT_EQ(failure_of<io::FormatError>([&] { run("kill -9 $$"); }), "native_exit_-9");
    // A bare program name is refused, not searched for in PATH.
    EXPECT_EQ(failure_of<std::invalid_argument>([&] { run_bounded({"sh", "-c", "true"}, {}, dir.path(), {}); }),
              EXPLICIT_EXECUTABLE_REQUIRED);
    EXPECT_EQ(failure_of<std::invalid_argument>(
                  [&] { run_bounded({SH, "-c", "true"}, {}, dir.path() / "missing", {}); }),
              WORKING_DIRECTORY_REQUIRED);
}

TEST_F(RunnerTest, ServerProfileCapsMemoryAndPassesTheLane) {
    // Takes precedence over the fixture's desktop profile until the end of this test.
    ScopedEnv server{"ZAV_RESOURCE_PROFILE", "server-small"};
    const std::string out = run("echo $ZAV_RESOURCE_PROFILE", {}, io::Limits({.process_bytes = std::int64_t{2'147'483'648}}));
    EXPECT_EQ(out, "server-small\n");
    // The script asked for 2,147,483,648 bytes; the evidence shows the profile's cap in its place.
    EXPECT_EQ(evidence["configured_memory_bytes"], SERVER_SMALL_MEMORY_BYTES);
    EXPECT_EQ(evidence["admission_profile"], "server-small");
    // No other run is waiting in this test, so the 1 is the arriving run itself.
    EXPECT_EQ(evidence["queue_depth_on_arrival"], 1);
    EXPECT_TRUE(evidence.contains("queue_wait_seconds"));
    EXPECT_EQ(evidence["cleaned"], true);
}

TEST_F(RunnerTest, FixedStdioEntriesAreTheListedOnesOnly) {
    // The entry is refused by name, whatever the remaining arguments are.
    EXPECT_EQ(failure_of<std::invalid_argument>(
                  [&] { run_fixed_module("zav_worker.core_child", {}, dir.path(), {}); }),
              UNSUPPORTED_STDIO_ENTRY);
}

}  // namespace

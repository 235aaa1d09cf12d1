// Child processes, line reading on descriptors and the owner-watch thread.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "zav_worker/entries.h"
#include "zav_worker/native/child_process.h"
#include "zav_worker/native/descriptors.h"
#include "zav_worker/owner_watch.h"

using namespace zav_worker;
using native::LineRead;

namespace {

// Both ends of a pipe, closed when the test ends.
struct TestPipe {
    int fds[2] = {-1, -1};
    TestPipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    ~TestPipe() {
        close_write();
        ::close(fds[0]);
    }
    void write(std::string_view text) { native::write_all(fds[1], text); }
    void close_write() {
        if (fds[1] >= 0) ::close(fds[1]);
        fds[1] = -1;
    }
    int read_fd() const { return fds[0]; }
};

TEST(LineReader, SplitsAtLineFeedsAndLimitsLikeReadline) {
    TestPipe pipe;
    pipe.write("ab\ncdef\ngh");
    pipe.close_write();
    native::LineReader lines(pipe.read_fd());
    struct Step {
        std::size_t limit;
        LineRead::Kind kind;
        const char* text;
    };
    const Step steps[] = {
        {3, LineRead::Kind::line, "ab\n"}, {3, LineRead::Kind::line, "cde"}, {10, LineRead::Kind::line, "f\n"},
        {10, LineRead::Kind::end, "gh"},   {10, LineRead::Kind::end, ""},
    };
    for (const auto& step : steps) {
        const LineRead read = lines.read_line(step.limit);
        EXPECT_EQ(read.kind, step.kind) << step.text;
        EXPECT_EQ(read.text, step.text);
    }
}

TEST(LineReader, ExactBytesAfterALineKeepTheirLineFeeds) {
    TestPipe pipe;
    // Larger than a pipe's buffer, with line feeds inside: written from a thread.
    std::string payload(300'000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7) % 251);
    std::thread writer([&] {
        pipe.write("{\"size\":300000}\n" + payload.substr(0, 100));
        pipe.write(payload.substr(100) + "tail");
        pipe.close_write();
    });
    native::LineReader lines(pipe.read_fd());
    EXPECT_EQ(lines.read_line(8192).text, "{\"size\":300000}\n");
    EXPECT_EQ(lines.read_exact(payload.size()), payload);
    EXPECT_EQ(lines.read_exact(10), "tail");  // the input ends first: fewer bytes
    EXPECT_EQ(lines.read_exact(10), "");
    EXPECT_EQ(lines.read_line(10).kind, LineRead::Kind::end);
    writer.join();
}

TEST(LineReader, TimeoutAndWakeLeaveTheBufferedBytes) {
    TestPipe pipe;
    native::WakePipe wake;
    native::LineReader lines(pipe.read_fd());
    pipe.write("abc");
    EXPECT_EQ(lines.read_line(100, -1, 0.05).kind, LineRead::Kind::timeout);
    wake.notify();
    EXPECT_EQ(lines.read_line(100, wake.read_fd()).kind, LineRead::Kind::woken);
    pipe.write("\n");
    const LineRead read = lines.read_line(100, -1, 1.0);
    EXPECT_EQ(read.kind, LineRead::Kind::line);
    EXPECT_EQ(read.text, "abc\n");
}

TEST(ChildProcess, ReportsExitStatusesLikePopen) {
    struct Case {
        const char* script;
        int code;
    };
    const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -KILL $$", -SIGKILL}, {"kill -TERM $$", -SIGTERM}};
    for (const auto& c : cases) {
        native::ChildProcess child({"/bin/sh", "-c", c.script}, {});
        EXPECT_EQ(child.wait_for(5), c.code) << c.script;
        EXPECT_EQ(child.returncode(), c.code);
    }
}

TEST(ChildProcess, StartsWithDefaultSignalDispositions) {
    // The parent ignores SIGPIPE; a child writing to a closed pipe must still
    // die of it rather than carry on.
    const auto old = ::signal(SIGPIPE, SIG_IGN);
    native::ChildProcess child({"/bin/sh", "-c", "read line; echo written"}, {});
    child.close_output();
    native::write_all(child.input_fd(), "go\n");
    EXPECT_EQ(child.wait_for(5), -SIGPIPE);
    ::signal(SIGPIPE, old);
}

TEST(ChildProcess, RefusesAMissingExecutable) {
    EXPECT_THROW(native::ChildProcess({"/nonexistent/program"}, {}), std::system_error);
}

TEST(StopChild, TerminatesARunningChildAndClosesItsPipes) {
    native::ChildProcess child({"/bin/sh", "-c", "exec sleep 30"}, {});
    const auto started = std::chrono::steady_clock::now();
    stop_child(child);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(child.returncode(), -SIGTERM);
    EXPECT_EQ(child.input_fd(), -1);
    EXPECT_EQ(child.output_fd(), -1);
    // A child that already ended only has its pipes closed.
    native::ChildProcess done({"/bin/sh", "-c", "exit 4"}, {});
    done.wait_for(5);
    stop_child(done);
    EXPECT_EQ(done.returncode(), 4);
    EXPECT_EQ(done.input_fd(), -1);
}

TEST(OwnerWatch, FiresAtALineOrAtEndOfInputButNotWhenDismissed) {
    enum class Owner { writes_line, closes, stays };
    for (const Owner owner : {Owner::writes_line, Owner::closes, Owner::stays}) {
        TestPipe pipe;
        std::atomic<bool> gone = false;
        {
            OwnerWatch watch(native::LineReader(pipe.read_fd()), [&] { gone = true; });
            pipe.write("partial");  // not yet a line
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(gone);
            if (owner == Owner::writes_line) pipe.write(" line\n");
            if (owner == Owner::closes) pipe.close_write();
            for (int i = 0; i < 200 && !gone && owner != Owner::stays; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        EXPECT_EQ(gone.load(), owner != Owner::stays);
    }
}

TEST(OwnerWatch, SeesALineBufferedBehindTheFirstOne) {
    TestPipe pipe;
    pipe.write("{\"kind\": \"sqlite\"}\nstop\n");
    native::LineReader lines(pipe.read_fd());
    ASSERT_EQ(lines.read_line(1000).text, "{\"kind\": \"sqlite\"}\n");
    std::atomic<bool> gone = false;
    {
        OwnerWatch watch(std::move(lines), [&] { gone = true; });
        for (int i = 0; i < 200 && !gone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
}

}  // namespace

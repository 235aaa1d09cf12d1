// The collection loop of pipe children, driven by a scripted child.
#include <gtest/gtest.h>

#include <deque>

#include "zav_worker/native/collect.h"

namespace {

using namespace zav_worker;
using namespace zav_worker::native;

// A child whose pipe answers a fixed script of reads, and which has exited
// with `exit_code` once `runs_for` polls have seen it running.
struct Script {
    // Taken from the front, one for each read; an empty string stands for a read that finds
    // nothing yet.
    std::deque<std::string> reads;
    int runs_for = 0;
    std::uint32_t exit_code = 0;
    bool peak_fails = false;
    // What the loop did.
    int polls = 0;
    int closes = 0;
    // The size the loop asked for at each read, in order, including reads that found nothing.
    std::vector<std::size_t> asked;
};

// Keeps its counters in the caller's Script, because the loop owns the child and destroys it; the
// tests look at polls, closes and sizes after the child is gone. The Script must therefore outlive
// the loop.
class ScriptedChild final : public PipeChild {
public:
    explicit ScriptedChild(Script& script) : s_(script) {}
    std::uint32_t pid() const override { return 4242; }
    PipeChunk read(std::size_t size) override {
        s_.asked.push_back(size);
        if (s_.reads.empty()) return {};
        // The asked size is recorded but not enforced: a scripted chunk is handed over whole even
        // if it is longer, which is how a test can push the loop past its output budget.
        std::string next = std::move(s_.reads.front());
        s_.reads.pop_front();
        return {next, false};
    }
    std::optional<std::uint32_t> poll() override {
        ++s_.polls;
        // The count goes up before the comparison, so runs_for = 1 answers "running" once and the
        // exit code from the second poll on; 0 means exited from the start.
        if (s_.polls <= s_.runs_for) return std::nullopt;
        return s_.exit_code;
    }
    std::uint64_t memory_peak() override {
        if (s_.peak_fails) throw std::runtime_error("query failed");
        return 12345;
    }
    bool close() override {
        ++s_.closes;
        return true;
    }

private:
    Script& s_;
};

// The returned callable holds the script by reference, so the script has to stay alive and in
// place until the loop returns.
auto starter(Script& script) {
    return [&script] { return std::unique_ptr<PipeChild>(std::make_unique<ScriptedChild>(script)); };
}

// The ten-second default is long enough that only the cases passing a short timeout are meant to
// run into it. The process_bytes value comes back in the evidence as configured_memory_bytes.
io::Limits limits(std::int64_t output_bytes, double timeout = 10.0) {
    return io::Limits(io::LimitOverrides{.output_bytes = output_bytes, .process_bytes = std::int64_t{1'000'000},
                                         .timeout_seconds = timeout});
}

TEST(CollectLoop, CollectsUntilTheSecondEmptyReadAfterAZeroExit) {
    Script script;
    // The loop reads "ab", finds nothing, polls (running), reads "cd", finds nothing, polls
    // (exited with 0), then reads and polls once more before it ends. That last read is for bytes
    // written just before the exit, which stopping at the first sight of it would lose.
    script.reads = {"ab", "", "cd"};  // bytes arrive after the first empty read
    script.runs_for = 1;
    ProcessEvidence evidence;
    std::uint32_t started = 0;
    const Collected out =
        collect_loop(starter(script), limits(100), {.on_started = [&](std::uint32_t pid) { started = pid; },
                                                    .evidence = &evidence});
    EXPECT_EQ(out.bytes, "abcd");
    EXPECT_EQ(out.pid, 4242u);
    EXPECT_EQ(started, 4242u);
    EXPECT_EQ(script.closes, 1);
    // Polls only after empty reads: the running one, then exit seen twice.
    EXPECT_EQ(script.polls, 3);
    EXPECT_EQ(evidence.main_pid, 4242u);
    EXPECT_EQ(evidence.memory_peak_bytes, 12345u);
    EXPECT_EQ(evidence.configured_memory_bytes, 1'000'000u);
    EXPECT_TRUE(evidence.elapsed_seconds.has_value());
    EXPECT_EQ(evidence.cleaned, true);
}

TEST(CollectLoop, ReadsAtMostOneBytePastTheRemainingBudget) {
    Script script;
    script.reads = {std::string(4096, 'x'), std::string(4000, 'y')};
    const Collected out = collect_loop(starter(script), limits(10'000));
    EXPECT_EQ(out.bytes.size(), 8096u);
    // Stops the test here if there were fewer reads, since the lines below index into the list.
    ASSERT_GE(script.asked.size(), 3u);
    EXPECT_EQ(script.asked[0], 4096u);
    EXPECT_EQ(script.asked[1], 4096u);
    // After 4096 + 4000 = 8096 bytes, 1904 of the 10,000 are left, so the loop asks for 1905. The
    // one extra byte is enough to show that the child wrote too much. The earlier requests are
    // capped at 4096 because more than that was still allowed.
    EXPECT_EQ(script.asked[2], 10'000u - 8096u + 1);
}

TEST(CollectLoop, ChunksGoToTheCallbackInsteadOfTheBuffer) {
    Script script;
    script.reads = {"one", "two"};
    std::string seen;
    const Collected out =
        collect_loop(starter(script), limits(100), {.on_chunk = [&](std::string_view chunk) { seen += chunk; }});
    EXPECT_EQ(seen, "onetwo");
    EXPECT_TRUE(out.bytes.empty());
}

TEST(CollectLoop, FailuresAlwaysCloseTheChild) {
    struct Case {
        const char* code;
        Script script;
        io::Limits bounds;
        std::function<bool()> stop;
    };
    Script exit_three;
    exit_three.exit_code = 3;
    Script too_much;
    // 60 bytes fit into the limit of 100, the next 60 make 120 and break it.
    too_much.reads = {std::string(60, 'x'), std::string(60, 'x')};
    Script forever;
    forever.runs_for = 1'000'000;
    Script stopped;
    stopped.runs_for = 1'000'000;
    int stop_calls = 0;
    std::vector<Case> cases;
    cases.push_back({"native_exit_3", exit_three, limits(100), {}});
    cases.push_back({"output_bytes_exceeded", too_much, limits(100), {}});
    cases.push_back({"native_timeout", forever, limits(100, 0.05), {}});
    // Answers true from the fourth call on, so the cancellation comes after the child has started;
    // a stop before the start has its own test below, where there is nothing to close.
    cases.push_back({"cancelled", stopped, limits(100), [&] { return ++stop_calls > 3; }});
    // Taken by reference, not by copy: the child writes its counters into this very script, and
    // they are read after the loop has thrown.
    for (auto& c : cases) {
        ProcessEvidence evidence;
        // The timeout case also has its memory query fail, to show that this second error neither
        // replaces "native_timeout" nor prevents the close.
        c.script.peak_fails = std::string(c.code) == "native_timeout";
        try {
            collect_loop(starter(c.script), c.bounds, {.stop = c.stop, .evidence = &evidence});
            ADD_FAILURE() << c.code << ": no failure";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), c.code);
        }
        EXPECT_EQ(c.script.closes, 1) << c.code;
        EXPECT_EQ(evidence.cleaned, true) << c.code;
        // A failed query leaves the pid unset along with the peak, so the evidence holds no
        // half-filled measurement, only the mark that the probe failed.
        if (c.script.peak_fails) {
            EXPECT_TRUE(evidence.memory_probe_failed);
            EXPECT_FALSE(evidence.main_pid.has_value());
            EXPECT_FALSE(evidence.memory_peak_bytes.has_value());
        } else {
            EXPECT_FALSE(evidence.memory_probe_failed) << c.code;
            EXPECT_EQ(evidence.main_pid, 4242u) << c.code;
        }
    }
}

// Callers tell the kinds apart by exception type: a non-zero exit is a FormatError, a timeout a
// LimitError.
TEST(CollectLoop, ExitKindsMatchThePublicMapping) {
    Script exit_three;
    exit_three.exit_code = 3;
    EXPECT_THROW(collect_loop(starter(exit_three), limits(100)), io::FormatError);
    Script forever;
    forever.runs_for = 1'000'000;
    EXPECT_THROW(collect_loop(starter(forever), limits(100, 0.02)), io::LimitError);
}

TEST(CollectLoop, StopBeforeTheStartStartsNothing) {
    bool started = false;
    // Would return a null child if it were called; the flag shows that the loop asks the stop
    // function before it calls this.
    const auto start = [&]() -> std::unique_ptr<PipeChild> {
        started = true;
        return nullptr;
    };
    EXPECT_THROW(collect_loop(start, limits(100), {.stop = [] { return true; }}), io::Cancelled);
    EXPECT_FALSE(started);
}

}  // namespace

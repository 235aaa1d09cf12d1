// The capture pipeline on the synthetic device and on blocks fed directly:
// chunk layout, the recovery record, probes, callback-side failures that
// keep the earlier audio, writer-side stops, previews and their events.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "zav_desktop/recording/capture.h"
#include "zav_desktop/recording/devices.h"
#include "zav_desktop/recording/synthetic_backend.h"

namespace {

using namespace zav_desktop::recording;
namespace pr = phonetic_core::recording;

// Gives each test a fresh temporary project, a synthetic backend and a config validated against
// that backend. A test then either feeds blocks itself, with start(false), numbered() and submit
// while drain() holds the pace, or calls start() and lets the synthetic device deliver them.
class RecordingCapture : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the X's in place, so the pattern has to be a writable array.
        char pattern[] = "/tmp/zav-capture-XXXXXX";
        base_ = mkdtemp(pattern);
        project_ = std::make_unique<Project>(base_ / "p", true);
        config_ = validate_config({{"device", devices(backend_)[0].id}}, backend_);
    }
    void TearDown() override {
        // The project is closed before its folder goes. Captures are locals of the test bodies and
        // are already destroyed here.
        project_.reset();
        fs::remove_all(base_);
    }

    // 1,024-frame stereo blocks numbered by their first frame.
    static std::vector<float> numbered(std::int64_t first, std::size_t frames = 1024) {
        std::vector<float> b(frames * 2);
        for (std::size_t i = 0; i < frames; ++i) {
            // The value follows the absolute frame number: frame 131070 gives 70 / 2000 = 0.035.
            // The ramp repeats every 1000 frames, not every 1024, so a lost or swapped block
            // shifts the values. They stay below 0.5 and so clear of clipping, and the negated
            // second channel shows up exchanged channels.
            b[2 * i] = static_cast<float>(((first + static_cast<std::int64_t>(i)) % 1000) / 2000.0);
            b[2 * i + 1] = -b[2 * i];
        }
        return b;
    }

    // Lets the writer catch up every 16 blocks, so that the queue of 64
    // never fills while a chunk is synced.
    // Waits until `ready` holds, for at most 20 s.
    static bool eventually(const std::function<bool()>& ready) {
        // The condition is tested before the clock, so one that already holds returns true without
        // a sleep. Callers also accept done() in their conditions, so that a capture that failed
        // ends the wait at once and the following check of error() shows why.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!ready()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Acts on blocks 15, 31, 47 and so on, and waits there until at most 8 blocks are queued. With
    // 16 more submitted before the next wait, about 24 can be pending.
    static void drain(Capture& capture, int k) {
        if (k % 16 != 15) return;
        // The done() test ends the loop when the writer has stopped, as it does in the disk floor
        // case; the queue need not shrink any more then. Passing nullopt as the gain leaves the
        // preview gain alone.
        while (capture.preview(false, 0, std::nullopt)["queue_blocks"].get<std::size_t>() > 8 && !capture.done())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::size_t files_under(const fs::path& p) {
        std::size_t n = 0;
        // A missing folder counts as empty, because the recursive iterator would throw on it.
        if (!fs::exists(p)) return 0;
        for (const auto& e : fs::recursive_directory_iterator(p)) n += e.is_regular_file() ? 1 : 0;
        return n;
    }

    // Paced at one block per 8 ms (about 2.7 times real time at 48 kHz).
    SyntheticBackend backend_{{.pacing = SyntheticKnobs::Pacing::fixed_pause}};
    fs::path base_;
    std::unique_ptr<Project> project_;
    Json config_;
};

TEST_F(RecordingCapture, BlocksBecomeChunksOfFixedSizeAndTheRecordListsThem) {
    Capture capture(project_->root(), config_, nullptr, false, &backend_);
    capture.start(false);
    // 293 blocks of 1024 frames make 300032 frames: two full chunks of 131072 (128 blocks each)
    // and a rest of 37888 that is written only because stop() flushes it.
    for (int k = 0; k < 293; ++k) {
        const auto b = numbered(k * 1024);
        capture.submit(b.data(), 1024, 2, "");
        drain(capture, k);
    }
    const Json s = capture.stop();
    EXPECT_EQ(s["error"], "");
    EXPECT_EQ(s["status"], "raw_saved");
    EXPECT_EQ(s["frames"], 300032);
    EXPECT_EQ(s["received_frames"], 300032);
    ASSERT_EQ(s["spans"].size(), 3u);
    const std::int64_t sizes[] = {131072, 131072, 37888};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s["spans"][i]["frames"], sizes[i]);
        EXPECT_EQ(s["spans"][i]["file"], "takes/" + capture.id() + "/raw/00000" + std::to_string(i) + ".f32");
        validate_span(project_->root(), s["spans"][i], true);
    }
    // The record on disk has to equal the snapshot that stop() returned, field for field, since
    // recovery works from that file.
    EXPECT_EQ(read_json(project_->root() / "recovery" / capture.id() / "capture.json"), s);
    // The stored samples are the delivered ones, in order, across chunks.
    const AudioBlock r = read_range(project_->root(), s["spans"].get<EditList>(), 131070, 131075);
    // The range straddles the border at 131072: two frames come from the first chunk and three
    // from the second.
    const auto want = numbered(131070, 5);
    EXPECT_EQ(r.samples(), want);
    EXPECT_EQ(capture.stop(), s);  // a second stop returns the same snapshot
}

TEST_F(RecordingCapture, SyntheticDeviceRecordingAndProbe) {
    {
        // The fourth argument makes this a probe: it takes in frames and serves previews, but must
        // leave neither spans nor files behind.
        Capture probe(project_->root(), config_, nullptr, true, &backend_);
        probe.start();
        // At one block per 8 ms, 48000 frames are 47 blocks, or roughly 0.4 s.
        ASSERT_TRUE(eventually([&] { return probe.written() >= 48000 || probe.done(); }));
        ASSERT_EQ(probe.error(), "");
        // The 6 dB differs from the config's default gain of 0, which accounts for the single
        // event expected after the stop.
        const Json view = probe.preview(true, 0, 6.0);
        EXPECT_EQ(view["probing"], true);
        EXPECT_EQ(view["wave"].size(), 2u);
        EXPECT_LE(view["wave"][0].size(), 900u);
        EXPECT_LE(view["spectrum"]["rows"].size(), 128u);
        EXPECT_GT(view["spectrum"]["rows"].size(), 0u);
        const Json s = probe.stop();
        EXPECT_EQ(s["spans"].size(), 0u);
        EXPECT_GE(s["frames"].get<std::int64_t>(), 48000);
        EXPECT_EQ(s["events"].size(), 1u);  // the preview's gain
    }
    // The takes folder must not even have been created, while the recovery folder may exist as
    // long as it holds no file.
    EXPECT_FALSE(fs::exists(project_->root() / "takes"));
    EXPECT_EQ(files_under(project_->root() / "recovery"), 0u);

    Capture capture(project_->root(), config_, Json{{"id", "task-1"}}, false, &backend_);
    capture.start();
    // Two full chunks are 256 blocks, about 2 s at this pace, so the live view below is asked for
    // after more than its window has been received.
    ASSERT_TRUE(eventually([&] { return capture.written() >= 2 * 131072 || capture.done(); }));
    ASSERT_EQ(capture.error(), "");
    const Json view = capture.preview(false, 0, std::nullopt);
    EXPECT_EQ(view["recording"], true);
    EXPECT_TRUE(view["spectrum"].is_null());
    // The window is limited to 5 s, with one block of tolerance: 240000 + 1024 frames.
    EXPECT_LE(view["window_frames"].get<std::int64_t>(), 48000 * 5 + 1024);
    const Json s = capture.stop();
    EXPECT_EQ(s["error"], "");
    EXPECT_EQ(s["frames"], s["received_frames"]);
    EXPECT_EQ(s["task_snapshot"]["id"], "task-1");
    // Channel 1 of the synthetic device is a 90 Hz tone of 0.45.
    EXPECT_NEAR(s["quality"]["peak"][1].get<double>(), 0.45, 1e-3);
    // The RMS of a sine is its peak divided by the square root of 2, here about 0.318.
    EXPECT_NEAR(s["quality"]["rms"][1].get<double>(), 0.45 / std::sqrt(2.0), 1e-3);
}

TEST_F(RecordingCapture, CallbackFailuresKeepEverythingBefore) {
    struct Case {
        const char* name;
        std::function<void(Capture&)> feed;
        std::string error;
        // A negative count means that the exact number depends on thread timing, and only an upper
        // bound is checked.
        std::int64_t frames;
    };
    const Case cases[] = {
        {"status flags",
         [](Capture& c) {
             auto b = numbered(0);
             c.submit(b.data(), 1024, 2, "");
             c.submit(b.data(), 1024, 2, "input overflow");
         },
         std::string(STREAM_STATUS_PREFIX) + "input overflow", 1024},
        {"block shape",
         [](Capture& c) {
             // The buffer really holds 9000 stereo frames, so the oversized submit reads valid
             // memory. That block ends the capture; the mono block after it must neither be stored
             // nor replace the first error.
             auto b = numbered(0, 9000);
             c.submit(b.data(), 1024, 2, "");
             c.submit(b.data(), 9000, 2, "");
             c.submit(b.data(), 1024, 1, "");
         },
         BLOCK_SHAPE_CHANGED, 1024},
        {"full queue",
         [](Capture& c) {
             // The writer is held back by the small queue of 4 blocks being
             // filled faster than it wakes.
             for (int k = 0; k < 64; ++k) {
                 auto b = numbered(k * 1024);
                 c.submit(b.data(), 1024, 2, "");
             }
         },
         QUEUE_FULL, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Capture::Options options;
        // Four places are plenty for the first two cases, which get one good block accepted, but
        // far too few for 64 blocks sent without a pause.
        options.queue_blocks = 4;
        Capture capture(project_->root(), config_, nullptr, false, &backend_, options);
        capture.start(false);
        c.feed(capture);
        // stop() still writes what was queued before the failure, so the capture ends as a partial
        // recovery and not as a loss.
        const Json s = capture.stop();
        EXPECT_EQ(s["error"], c.error);
        EXPECT_EQ(s["status"], "recovered_partial");
        EXPECT_EQ(s["frames"], s["received_frames"]);  // every accepted frame is stored
        // In the status case the flagged block itself is dropped: 1024 frames remain, not 2048.
        if (c.frames >= 0) EXPECT_EQ(s["frames"], c.frames);
        else EXPECT_LT(s["frames"].get<std::int64_t>(), 64 * 1024);
        capture.submit(numbered(0).data(), 1024, 2, "");  // done: ignored
        EXPECT_EQ(capture.snapshot()["received_frames"], s["received_frames"]);
    }
}

TEST_F(RecordingCapture, DeviceFaultsAndTheDiskFloor) {
    // A device that runs at another rate never starts.
    {
        // Asked for 48000 Hz, the stream reports 44100. Samples stored under the wrong rate would
        // play at the wrong speed, so start() has to throw.
        backend_.knobs().reported_rate = 44100;
        Capture capture(project_->root(), config_, nullptr, false, &backend_);
        try {
            capture.start();
            ADD_FAILURE() << "started";
        } catch (const CaptureError& e) {
            EXPECT_STREQ(e.what(), SAMPLE_RATE_MISMATCH);
        }
        // The exception carries the bare reason, while the snapshot puts the open failure prefix
        // before it.
        EXPECT_EQ(capture.snapshot()["error"], std::string(OPEN_FAILED_PREFIX) + SAMPLE_RATE_MISMATCH);
        EXPECT_EQ(capture.snapshot()["spans"].size(), 0u);
        // The fixture's backend is used again at the end of this test, so the knob goes back to
        // its neutral value.
        backend_.knobs().reported_rate = 0;
    }
    // A pause of more than 3 s between callbacks stops the capture.
    {
        // Blocks 0 to 4 arrive at once, then the device pauses for 3.5 s. The five blocks before
        // the pause are kept, and the one that ends it is not counted.
        SyntheticBackend paused({.pacing = SyntheticKnobs::Pacing::unpaced, .gap_at_block = 5, .gap_seconds = 3.5});
        Capture capture(project_->root(), config_, nullptr, false, &paused);
        capture.start();
        ASSERT_TRUE(eventually([&] { return !capture.error().empty(); }));
        const Json s = capture.stop();
        EXPECT_EQ(s["error"], CALLBACK_GAP);
        EXPECT_EQ(s["frames"], 5 * 1024);
    }
    // A device that stops delivering is noticed by the live view.
    {
        SyntheticBackend dying({.pacing = SyntheticKnobs::Pacing::unpaced, .stop_after_blocks = 3});
        Capture capture(project_->root(), config_, nullptr, false, &dying);
        capture.start();
        // Leaves time for the three blocks to arrive and the stream to fall quiet. No callback
        // comes after that, so the preview call has to find the silence itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(capture.preview(false, 0, std::nullopt)["error"], STREAM_SILENT);
        EXPECT_EQ(capture.stop()["frames"], 3 * 1024);
    }
    // Close failures keep the stream for a later stop.
    {
        // The first stop() throws because the stream will not close. Once the knob is cleared a
        // second stop() succeeds, yet its snapshot still reports the earlier close failure.
        SyntheticBackend sticky({.pacing = SyntheticKnobs::Pacing::unpaced, .fail_close = "busy"});
        Capture capture(project_->root(), config_, nullptr, false, &sticky);
        capture.start();
        try {
            (void)capture.stop();
            ADD_FAILURE() << "stopped";
        } catch (const CaptureError& e) {
            EXPECT_STREQ(e.what(), INPUT_STREAM_NOT_RELEASED);
        }
        sticky.knobs().fail_close.clear();
        const Json s = capture.stop();
        EXPECT_EQ(s["error"], std::string(STREAM_CLOSE_FAILED_PREFIX) + "busy");
    }
    // Below the free-space floor the writer stops and keeps earlier chunks.
    {
        Capture::Options options;
        std::atomic<int> asked{0};
        // The first query is told 1 TiB, later ones one byte less than the floor. That lets
        // exactly one chunk through. The counter is atomic because the writer may ask from its own
        // thread.
        options.free_space = [&](const fs::path&) -> std::uintmax_t { return ++asked > 1 ? FREE_SPACE_FLOOR - 1 : 1ull << 40; };
        Capture capture(project_->root(), config_, nullptr, false, &backend_, options);
        capture.start(false);
        // 300 blocks are 307200 frames, enough for two full chunks, so the second one is really
        // attempted and refused.
        for (int k = 0; k < 300; ++k) {
            const auto b = numbered(k * 1024);
            capture.submit(b.data(), 1024, 2, "");
            drain(capture, k);
        }
        const Json s = capture.stop();
        EXPECT_EQ(s["error"], std::string(WRITE_FAILED_PREFIX) + DISK_SPACE_STOP);
        EXPECT_EQ(s["spans"].size(), 1u);
        EXPECT_EQ(s["frames"], 131072);
    }
}

TEST_F(RecordingCapture, ClipAndGainEvents) {
    Capture capture(project_->root(), config_, nullptr, false, &backend_);
    capture.start(false);
    auto b = numbered(0);
    // Index 10 is channel 0 of frame 5. The event expected below names frame 0, so it does not
    // give the sample's own position; its counts are per channel, hence 1 and 0.
    b[10] = 1.0f;
    capture.submit(b.data(), 1024, 2, "");
    auto c = numbered(1024);
    capture.submit(c.data(), 1024, 2, "");
    // The events are compared by position, so the clipped block has to leave the queue before the
    // first gain change is made.
    while (capture.preview(false, 0, std::nullopt)["queue_blocks"] != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)capture.preview(false, 0, 0.0);   // same as the config's gain: no event
    (void)capture.preview(false, 0, 6.0);
    (void)capture.preview(false, 0, 6.0);
    // A gain out of range throws and leaves no event. Of the four gain calls only the first 6.0 is
    // a change, which with the clip makes two events.
    EXPECT_THROW((void)capture.preview(false, 0, 25.0), pr::RecordingValueError);
    const Json s = capture.stop();
    ASSERT_EQ(s["events"].size(), 2u) << s["events"];
    EXPECT_EQ(s["events"][0], Json({{"frame", 0}, {"type", "raw_clip"}, {"counts", {1, 0}}}));
    EXPECT_EQ(s["events"][1]["type"], "preview_gain");
    EXPECT_EQ(s["events"][1]["gain_db"], 6.0);
    EXPECT_EQ(s["quality"]["raw_clip"], Json({1, 0}));
}

}  // namespace

namespace {

using namespace zav_desktop::recording;

// A process killed mid-capture: the reopened project offers the capture
// as a recovery holding every chunk that was synced, and a chunk cut one
// byte short ends the kept prefix before it.
TEST(RecordingCrash, KilledCaptureIsRecoveredUpToItsVerifiedChunks) {
    char pattern[] = "/tmp/zav-crash-XXXXXX";
    const fs::path base = mkdtemp(pattern);
    const fs::path folder = base / "p";
    // The pipe lets the child say when enough is written, so the parent need not guess a delay.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // fork copies only the calling thread, so the child creates its backend, project and capture,
    // with their threads, after it.
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        SyntheticBackend backend;
        Project project(folder, true);
        const Json config = validate_config({{"device", devices(backend)[0].id}}, backend);
        Capture capture(project.root(), config, nullptr, false, &backend);
        capture.start();
        // The kill may land before the record lists the third chunk, which is why the parent below
        // insists on two only.
        while (capture.written() < 3 * CHUNK_FRAMES && !capture.done())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const char byte = 1;
        (void)!write(ready[1], &byte, 1);
        // The child stays here with the capture running, so that the kill strikes an open capture
        // that was never stopped.
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // With the parent's copy of the write end closed, a child that dies early makes read() return
    // 0 instead of blocking for good.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    // SIGKILL cannot be handled, so no destructor or stop() runs in the child.
    kill(child, SIGKILL);
    int status = 0;
    // Waiting for the child makes sure that it has ended, and its file locks with it, before the
    // folder is opened again.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::string take;
    std::size_t chunks = 0;
    {
        // The block scope closes this project before the folder is opened a second time below.
        Project reopened(folder, false);  // the dead process's lock is gone
        ASSERT_EQ(reopened.recoveries().size(), 1u);
        const Json& entry = reopened.recoveries()[0];
        EXPECT_EQ(entry["status"], "recovered_partial");
        EXPECT_EQ(entry["error"], RECOVERED_PARTIAL_ERROR);
        chunks = entry["spans"].size();
        // Every chunk the record on disk lists is kept (the record is
        // rewritten just after each chunk, so it may list one fewer than
        // were written when the process died).
        const Json record = read_json(folder / "recovery" / entry["id"].get<std::string>() / "capture.json");
        EXPECT_EQ(chunks, record["spans"].size());
        EXPECT_GE(chunks, 2u);
        for (const auto& span : entry["spans"]) EXPECT_EQ(span["frames"], CHUNK_FRAMES);
        take = entry["id"];
    }
    const fs::path second = folder / "takes" / take / "raw" / "000001.f32";
    // Chunk 000001 is the second one, so only chunk 000000 may survive the next opening, even if a
    // sound third chunk follows.
    fs::resize_file(second, fs::file_size(second) - 1);
    {
        Project reopened(folder, false);
        ASSERT_EQ(reopened.recoveries().size(), 1u);
        EXPECT_EQ(reopened.recoveries()[0]["spans"].size(), 1u);
        try {
            // Checked on its own, the shortened file is refused for its size. The span names it
            // relative to the project folder, as stored spans do.
            validate_span(reopened.root(), Span{{"file", fs::relative(second, folder).string()},
                                                {"start", 0}, {"end", CHUNK_FRAMES}, {"frames", CHUNK_FRAMES},
                                                {"channels", 2}, {"sha256", ""}});
            ADD_FAILURE() << "accepted";
        } catch (const StorageError& e) {
            EXPECT_STREQ(e.what(), CHUNK_SIZE_MISMATCH);
        }
    }
    fs::remove_all(base);
}

}  // namespace

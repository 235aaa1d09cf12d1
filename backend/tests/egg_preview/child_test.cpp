// The interactive EGG preview child run as the built program: the
// persistent loop's framing and session rules, and the one-shot call with
// the sealed source and the checkpoint handed over as inherited memory
// files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/egg_stereo.h"
#include "support/programs.h"
#include "zav_contracts/egg_interactive_models.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/egg_interactive_child.h"
#include "zav_worker/egg_memory_cache.h"
#include "zav_worker/native/anonymous_memory.h"
#include "zav_worker/native/child_process.h"
#include "zav_worker/native/descriptors.h"

namespace {

namespace child = zav_worker::egg_interactive_child;
using child::Json;
using Bytes = std::vector<std::uint8_t>;
using zav_worker::native::ChildProcess;
using zav_worker::native::LineReader;

// Builds the string from the iterator range, so zero bytes inside a WAV are kept.
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The persistent child with its reply framing read exactly.
struct Persistent {
    // Declared before the reader because members are initialised in order and the reader takes its
    // descriptor from the running process.
    ChildProcess process{test_support::zav_worker_command(child::MODULE, {"--interactive"}), {}};
    LineReader output{process.output_fd()};

    // Writes one request line, with the raw payload directly behind it, then reads a decimal
    // length line and exactly that many bytes of JSON. The length text still ends in its newline,
    // where std::stoul stops. Each request must get one reply, or later calls read out of step.
    Json send(const std::string& line, const std::string& payload = {}) {
        zav_worker::native::write_all(process.input_fd(), line + "\n" + payload);
        const auto head = output.read_line(32, -1, 60);
        EXPECT_EQ(head.kind, zav_worker::native::LineRead::Kind::line);
        const std::string body = output.read_exact(std::stoul(head.text));
        return Json::parse(body);
    }
};

TEST(EggInteractiveChild, PersistentLoopFramesRepliesAndSendsAudioOncePerOrientation) {
    ::signal(SIGPIPE, SIG_IGN);
    Persistent c;
    // The process id line has to be taken off first, otherwise the first send would read it as a
    // reply length.
    const auto first = c.output.read_line(32, -1, 10);
    ASSERT_EQ(first.text, std::to_string(c.process.pid()) + "\n");

    const Json update = Json{{"config", {{"mode", "preview"}, {"roi_start", 0.5}, {"roi_end", 1.5}}},
                             {"auto_db", false},
                             {"need_audio", false}};
    EXPECT_EQ(c.send(update.dump()), Json({{"error", "egg_preview_failed"}}));  // no session yet

    const Bytes wav = egg_stereo::wav(egg_stereo::recording(2.0, 16000));
    // The header announces the payload's byte count, which is how the child knows where the WAV
    // ends and the next request line begins.
    const Json opened = c.send(Json{{"size", wav.size()}}.dump(), text_of(wav));
    EXPECT_EQ(opened, Json({{"sha256", zav_worker::sha256_hex(text_of(wav))}}));

    // Audio is not asked for, yet this reply carries it, being the first for this channel
    // orientation. The identical second request gets null.
    const Json one = c.send(update.dump());
    // Equality with the validated result shows that the contract's check had nothing to fill in or
    // change.
    EXPECT_TRUE(zav_api::EggInteractiveResult().validate(one) == one);
    EXPECT_TRUE(one["audio_base64"].is_string());
    EXPECT_EQ(one["selection"], Json({{"start_s", 0.5}, {"end_s", 1.5}}));
    const Json two = c.send(update.dump());
    EXPECT_TRUE(two["audio_base64"].is_null());
    EXPECT_TRUE(two["preview"] == one["preview"]);
    Json again = update;
    // An explicit request brings the same audio again, even though the orientation was already
    // served.
    again["need_audio"] = true;
    EXPECT_TRUE(c.send(again.dump())["audio_base64"] == one["audio_base64"]);

    // Automatic dB range: the suggested range in the config, the first
    // pass's audio kept.
    Json automatic = update;
    automatic["auto_db"] = true;
    // Flipping the channels makes a new orientation, so audio is due once more although need_audio
    // stays false.
    automatic["config"]["flip_channels"] = true;
    const Json tuned = c.send(automatic.dump());
    const Json suggested = tuned["preview"]["suggested_db_range"];
    // Stops the test when no range was suggested, since the reads by index below need an array.
    ASSERT_TRUE(suggested.is_array());
    EXPECT_EQ(tuned["config"]["spec_vmin"], suggested[0]);
    EXPECT_EQ(tuned["config"]["spec_vmax"], suggested[1]);
    EXPECT_TRUE(tuned["audio_base64"].is_string());

    // Refusals, each followed by a working loop.
    struct Case {
        std::string line;
        std::string code;
    };
    // All cases go to the same child, so a refusal that left part of its line unread would upset
    // the case after it. The selection end of 2.5 s lies past the 2.0 s recording opened above.
    for (const Case& k : std::vector<Case>{
             {std::string(40'000, ' '), "egg_preview_failed"},  // a request line over the bound
             {"{not json", "egg_preview_failed"},
             {R"({"size": true})", "egg_input_budget"},
             {R"({"size": 64000001})", "egg_input_budget"},
             {R"({"config": {"mode": "preview", "roi_end": 2.5}, "auto_db": false, "need_audio": false})", "egg_invalid_roi"},
             {R"({"config": {"mode": "single"}, "auto_db": false, "need_audio": false})", "egg_invalid_preview"},
         }) {
        // The cut keeps the 40,000-space line from flooding a failure message.
        EXPECT_EQ(c.send(k.line), Json({{"error", k.code}})) << k.line.substr(0, 60);
    }
    const Bytes mono = egg_stereo::wav(egg_stereo::recording(0.5, 16000), 1);
    EXPECT_EQ(c.send(Json{{"size", mono.size()}}.dump(), text_of(mono)), Json({{"error", "egg_stereo_required"}}));
    // The failed open left the earlier session in place.
    EXPECT_EQ(c.send(update.dump())["input_sha256"], opened["sha256"]);
    // End of input is the loop's normal way out, hence the exit status of 0.
    c.process.close_input();
    EXPECT_EQ(c.process.wait_for(10), 0);
}

// A descriptor the child inherits (not close-on-exec), closed afterwards.
struct Inherited {
    int fd;
    // F_DUPFD picks the lowest free number from 3 up, clear of the standard streams, and the
    // duplicate stays usable after the source descriptor is closed.
    explicit Inherited(int source) : fd(::fcntl(source, F_DUPFD, 3)) {}
    ~Inherited() { ::close(fd); }
    // The path is resolved by whichever process opens it, so in the child it means the child's own
    // descriptor of that number, which inheritance keeps the same.
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }
};

// Unlike the persistent loop, the reply is bare JSON without a length line, ended by the child's
// exit. Input is closed before reading so that the child sees where its request ends, and output
// is drained before waiting, because a child blocked on a full pipe could not exit.
Json run_once(const Json& header, const std::string& payload = {}) {
    ChildProcess p(test_support::zav_worker_command(child::MODULE, {"--preview"}), {});
    zav_worker::native::write_all(p.input_fd(), header.dump() + "\n" + payload);
    p.close_input();
    LineReader out(p.output_fd());
    const std::string text = out.read_exact(64'000'001);
    EXPECT_EQ(p.wait_for(60), 0);
    return Json::parse(text);
}

TEST(EggInteractiveChild, OneShotCallsResumeFromTheCheckpointInMemoryFiles) {
    ::signal(SIGPIPE, SIG_IGN);
    const Bytes wav = egg_stereo::wav(egg_stereo::recording(1.0, 16000));
    // With a null config the call only takes in the recording and answers with its hash.
    EXPECT_EQ(run_once({{"size", wav.size()}, {"config", nullptr}}, text_of(wav)),
              Json({{"sha256", zav_worker::sha256_hex(text_of(wav))}}));
    EXPECT_EQ(run_once({{"size", wav.size() + 1}, {"config", nullptr}}, text_of(wav)),
              Json({{"error", "egg_input_budget"}}));  // fewer bytes than announced

    namespace native = zav_worker::native;
    const int source = native::create("zav-egg-source-" + std::string(32, 'a'), true);
    native::write_all(source, text_of(wav));
    // Sealing follows the write because the content must be complete by then. SEAL_SEAL also bars
    // any later change to the set of seals.
    native::seal(source, native::IMMUTABLE | native::SEAL_SEAL);
    const int state = native::create("zav-egg-state-" + std::string(32, 'b'));
    // The duplicates must exist before the originals are closed, or the memory files would vanish
    // with their last descriptor.
    const Inherited source_fd(source), state_fd(state);
    ::close(source);
    ::close(state);

    const Json config = {{"mode", "preview"}, {"roi_start", 0.25}, {"roi_end", 0.75}};
    // No payload goes with this header: the recording is read from the memory file, and size gives
    // its length.
    const Json header = {{"size", wav.size()},
                         {"source_memory", source_fd.path()},
                         {"checkpoint", state_fd.path()},
                         {"config", config},
                         {"audio_ready", false},
                         {"auto_db", false}};
    const Json one = run_once(header);
    ASSERT_FALSE(one.contains("error")) << one.dump();
    EXPECT_TRUE(one["audio_base64"].is_string());
    // The descriptor here and the one in the child refer to the same memory file, so fstat sees
    // what the child wrote.
    struct stat st {};
    ASSERT_EQ(::fstat(state_fd.fd, &st), 0);
    EXPECT_GT(st.st_size, 0);  // the call left its checkpoint

    // Only the micro window's width changes, so the CQ series must come out equal, and audio_ready
    // makes the reply leave the audio out.
    Json next = header;
    next["audio_ready"] = true;
    next["config"]["micro_width_ms"] = 20.0;
    const Json two = run_once(next);
    EXPECT_TRUE(two["audio_base64"].is_null());
    EXPECT_TRUE(two["preview"]["cq"] == one["preview"]["cq"]);
    EXPECT_EQ(two["preview"]["micro_width_ms"], 20.0);

    // A hostile checkpoint is ignored: the call recomputes and replaces it.
    const Bytes hostile = zav_worker::egg_memory_cache::zip_stored({{"../x", Bytes(64)}});
    // Emptying the file first keeps the tail of a longer checkpoint from remaining behind the
    // planted archive. pwrite then leaves alone the file offset that the child's inherited
    // descriptor shares.
    ASSERT_EQ(::ftruncate(state_fd.fd, 0), 0);
    ASSERT_EQ(::pwrite(state_fd.fd, hostile.data(), hostile.size(), 0), static_cast<ssize_t>(hostile.size()));
    EXPECT_TRUE(run_once(next)["preview"] == two["preview"]);
    ASSERT_EQ(::fstat(state_fd.fd, &st), 0);
    // A size above the planted archive's shows that a new checkpoint took its place.
    EXPECT_GT(st.st_size, static_cast<off_t>(hostile.size()));

    // The state file named as the source is refused.
    Json crossed = header;
    // Both paths now name one file, which holds a checkpoint instead of a WAV and was not sealed
    // by this test.
    crossed["source_memory"] = state_fd.path();
    EXPECT_EQ(run_once(crossed), Json({{"error", "egg_preview_failed"}}));
}

}  // namespace

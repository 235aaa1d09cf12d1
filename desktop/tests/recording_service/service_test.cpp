// The recording service on the synthetic duplex device: a whole take from
// probe to processed version, the edit history, previews and their cache,
// the refusals of its operation table, the single-writer rule across two
// windows, and the recording bridge's reply texts.
#include <gtest/gtest.h>

#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "phonetic_core/recording/praat_display.h"
#include "zav_contracts/sha256.h"
#include "support/desktop_support.h"
#include "zav_desktop/m16_bridge.h"
#include "zav_desktop/m16_check_seam.h"
#include "zav_desktop/recording/jobs.h"
#include "zav_desktop/recording/devices.h"
#include "zav_desktop/recording/service.h"
#include "zav_desktop/recording/synthetic_backend.h"

namespace {

using namespace zav_desktop::recording;
namespace pr = phonetic_core::recording;
using zav_desktop::M16Bridge;

// Polls `ready` about every 5 ms on the calling thread. The deadline is looked at only after a
// false answer, so the predicate runs at least once. Running out of time returns false instead of
// failing the test, so callers wrap the call in ASSERT_TRUE where later steps rest on the result.
// Predicates may have effects: many of them dispatch a status request, and that can hand over a
// finished job.
bool eventually(const std::function<bool()>& ready, double seconds = 30.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Turns a refusal into its text, so that tables of requests can be compared with the service's
// message constants. A request that wrongly succeeds yields "(no failure)", which matches none of
// them, but its effect on the service stays and the rows after it run on the changed state.
std::string failure(RecordingService& service, const Json& request) {
    try {
        (void)service.dispatch(request);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

// Gives each test its own temporary folder holding an empty `project` directory, and reaches the
// service through grants and dispatched JSON as a window would. Services are locals of the test
// bodies, so they are destroyed before TearDown deletes the folder they write to. The helpers come
// in two kinds: `open` and `record` drive the service, while `manifest` and `samples` read what it
// left on disk.
class RecordingServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/zav-recsvc-XXXXXX";
        base_ = mkdtemp(pattern);
        fs::create_directories(base_ / "project");
        // The id is taken from the derived listing instead of being written out, because a start
        // with an id that is not listed is refused as a changed input device.
        device_ = devices(backend_)[0].id;
    }
    void TearDown() override { fs::remove_all(base_); }

    // Opening takes two steps: a grant for the folder, then a dispatch that presents the grant.
    // `create` chooses both the grant's kind and the request's flag, so the two agree. The result
    // is the project view, the same shape that edits return.
    Json open(RecordingService& service, bool create = true) {
        const Json grant = service.grant(base_ / "project", create ? "new" : "open");
        return service.dispatch({{"op", "open"}, {"grant", grant["grant"]}, {"create", create}});
    }
    // Names one role per channel for the two counts in use: 1 gives ["microphone"], 2 gives
    // ["microphone", "egg"]. The roles matter later, since noise samples and gain are refused on
    // the EGG channel. A larger count would need more roles added here.
    Json config(int channels = 2) const {
        Json roles = Json::array({"microphone"});
        if (channels == 2) roles.push_back("egg");
        return {{"device", device_}, {"sample_rate", 48000}, {"channels", channels}, {"roles", roles}};
    }
    // Records until the writer confirmed at least `frames` frames.
    Json record(RecordingService& service, std::int64_t frames, int channels = 2) {
        service.dispatch({{"op", "start"}, {"config", config(channels)}});
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a
        // function that returns Json. It also means that the stop below still runs after a
        // timeout. The device goes on delivering until that stop, so a take usually holds more
        // than `frames` frames and tests must read its real length.
        EXPECT_TRUE(eventually([&] {
            // `value` falls back to 0 while the key is absent, and the 64-bit default also fixes
            // the type in which the number is read.
            return service.dispatch({{"op", "status"}}).value("confirmed_frames", std::int64_t{0}) >= frames;
        }));
        return service.dispatch({{"op", "stop"}});
    }
    // Returns a reference into `view`, so the view must outlive it. Copying an id out of a
    // temporary in the same expression is fine; keeping a `const Json&` needs a named view, which
    // is why tests store manifest() in a variable first. Indexing a const Json does not check
    // bounds, so assert the number of takes where it is in doubt.
    static const Json& take(const Json& view, std::size_t i = 0) { return view["takes"][i]; }
    // Reads a version's audio straight from the chunk files, without going through the service.
    // `take_record` has to come from manifest(), because the views the service returns leave the
    // spans out. The result covers all frames of the version, from 0 to the sum of its spans.
    AudioBlock samples(const Json& take_record, std::size_t version) {
        const Json& spans = take_record["versions"][version]["spans"];
        const EditList list(spans.begin(), spans.end());
        return read_range(base_ / "project", list, 0, pr::frames(list), 10000000);
    }
    // Reads the file anew on each call, so it shows what has been committed to disk and not what
    // the service holds in memory.
    Json manifest() { return read_json(base_ / "project" / "project.json"); }

    fs::path base_;
    // Services keep a pointer to the device. As a fixture member it outlives the services declared
    // inside the test bodies.
    SyntheticBackend backend_;
    std::string device_;
};

// Follows one take whose version list only grows: 0 raw, 1 edited, 2 denoised, 3 restored_raw. The
// head moves among these indices, and the checks below use them as fixed numbers, so a step
// inserted in between shifts every later index.
TEST_F(RecordingServiceTest, ATakeGoesFromProbeThroughEditsToADenoisedVersion) {
    RecordingService service(&backend_);
    const Json empty = open(service);
    EXPECT_EQ(empty["revision"], 1);
    EXPECT_EQ(empty["label"], "project");
    const Json caps = service.dispatch({{"op", "capabilities"}});
    EXPECT_EQ(caps["available"], true);
    ASSERT_EQ(caps["devices"].size(), 1u);
    EXPECT_EQ(caps["devices"][0]["hostapi"], SYNTHETIC_HOSTAPI);

    // A probe meters and shows the signal but writes no take.
    service.dispatch({{"op", "probe_start"}, {"config", config()}});
    // The two flags differ on purpose: a probe occupies the device and so counts as capturing, but
    // it is not a recording.
    EXPECT_TRUE(service.capturing());
    EXPECT_FALSE(service.recording());
    // 48,000 frames are one second at the configured rate, so the live spectrum requested next has
    // signal to work on.
    ASSERT_TRUE(eventually([&] {
        const Json s = service.dispatch({{"op", "status"}, {"spectrum", true}});
        return s["probing"] == true && s["frames"].get<std::int64_t>() > 48000;
    }));
    const Json live = service.dispatch({{"op", "status"}, {"spectrum", true}});
    EXPECT_EQ(live["capture_active"], true);
    EXPECT_TRUE(live["spectrum"].is_object());
    const Json probe = service.dispatch({{"op", "probe_stop"}});
    EXPECT_EQ(probe["probe"], true);
    EXPECT_TRUE(probe["project"]["takes"].empty());
    // The folder itself is absent, which is stricter than an empty list: a probe leaves no audio
    // on disk either.
    EXPECT_FALSE(fs::exists(base_ / "project" / "takes"));

    // 3 s of stereo at 48 kHz: the microphone and an EGG channel.
    const Json stopped = record(service, 144000);
    EXPECT_EQ(stopped["error"], "");
    // `raw` points into `stopped`, which lives to the end of the test. The id is copied because it
    // goes into many later requests.
    const Json& raw = take(stopped["project"]);
    const std::string id = raw["id"];
    const std::int64_t n = raw["versions"][0]["frames"];
    EXPECT_GE(n, 144000);
    EXPECT_EQ(raw["versions"][0]["kind"], "raw");
    // Views hide where the audio is stored. Code that needs the spans has to take them from the
    // manifest.
    EXPECT_FALSE(raw["versions"][0].contains("spans"));
    // The recording was started without a task_id, so the take is selected under the entry for
    // free recordings.
    EXPECT_EQ(stopped["project"]["selected"][FREE_TASK], id);

    // Delete 1.0-2.0 s: an edited version 48,000 frames shorter whose audio
    // is the raw audio without that second.
    Json view = service.dispatch({{"op", "edit"}, {"id", id}, {"action", "delete"}, {"start", 48000}, {"end", 96000}});
    EXPECT_EQ(take(view)["head"], 1);
    EXPECT_EQ(take(view)["versions"][1]["kind"], "edited");
    EXPECT_EQ(take(view)["versions"][1]["frames"], n - 48000);
    EXPECT_EQ(take(view)["versions"][1]["metadata"]["range"], Json::array({48000, 96000}));
    {
        const Json stored = take(manifest());
        const AudioBlock before = samples(stored, 0), after = samples(stored, 1);
        ASSERT_EQ(after.frames(), before.frames() - 48000);
        // The frames sit around the cut. 0 and 47,999 lie before it and map to themselves; 48,000
        // is the first frame after it and must equal raw frame 96,000; the last frame maps to the
        // last raw frame. An error of one frame at either end of the deletion shows up here.
        for (std::size_t f : {std::size_t{0}, std::size_t{47999}, std::size_t{48000}, after.frames() - 1})
            for (std::size_t c = 0; c < 2; ++c)
                EXPECT_EQ(after.at(f, c), before.at(f < 48000 ? f : f + 48000, c)) << f;
    }

    // Noise from the microphone's first 0.25 s (before the tone), then a
    // denoise job published through status polling.
    const Json noise = service.dispatch({{"op", "noise"}, {"id", id}, {"channel", 0}, {"start", 0}, {"end", 12000}});
    // The denoise job needs this sample: without one for the take, the same request is refused
    // with MATCHING_NOISE_REQUIRED.
    EXPECT_EQ(noise["sample_rate"], 48000);
    EXPECT_FALSE(noise.contains("spans"));
    EXPECT_EQ(service.dispatch({{"op", "process_start"}, {"id", id}, {"kind", "denoise"}, {"strength", 1.0}})["state"],
              "running");
    // No status request stands between the start and this edit, so the job's result has not been
    // published yet. An edit accepted now would move the head away from the version the job was
    // started on.
    EXPECT_EQ(failure(service, {{"op", "edit"}, {"id", id}, {"action", "delete"}, {"start", 0}, {"end", 10}}),
              BACKGROUND_JOB_PENDING);
    Json job;
    ASSERT_TRUE(eventually([&] {
        // The finished job is reported by one status reply and is null in the next, as checked
        // below. The loop therefore keeps the reply in `job` instead of asking a second time after
        // it ends.
        job = service.dispatch({{"op", "status"}})["job"];
        // The is_object test has to come first. Indexing a null, non-const Json turns it into an
        // object with a null state, and null is not "running", so the wait would end without a
        // job.
        return job.is_object() && job["state"] != "running";
    }));
    ASSERT_EQ(job["state"], "complete") << job.dump();
    view = job["project"];
    EXPECT_EQ(take(view)["head"], 2);
    EXPECT_EQ(take(view)["versions"][2]["kind"], "denoised");
    EXPECT_EQ(take(view)["versions"][2]["metadata"]["algorithm"], pr::DENOISE_ALGORITHM);
    // The reply that carried the end of the job also cleared it.
    EXPECT_EQ(service.dispatch({{"op", "status"}})["job"], nullptr);
    {
        const Json stored = take(manifest());
        const AudioBlock source = samples(stored, 1), denoised = samples(stored, 2);
        ASSERT_EQ(denoised.frames(), source.frames());
        // The flags gather the result over the whole take, so a mismatch gives one failure and not
        // one for each frame. The EGG channel must match in each frame, while the microphone needs
        // to differ in at least one.
        bool egg_same = true, mic_changed = false;
        for (std::size_t f = 0; f < source.frames(); ++f) {
            egg_same = egg_same && denoised.at(f, 1) == source.at(f, 1);
            mic_changed = mic_changed || denoised.at(f, 0) != source.at(f, 0);
        }
        EXPECT_TRUE(egg_same);
        EXPECT_TRUE(mic_changed);
        // The derived chunks are ordinary checked chunk files.
        for (const Json& span : stored["versions"][2]["spans"]) {
            EXPECT_TRUE(span["file"].get<std::string>().starts_with("derived/"));
            validate_span(base_ / "project", span, true);
        }
    }

    // Undo, redo and restore move the head; the raw chunks never change.
    const Json raw_spans = take(manifest())["versions"][0]["spans"];
    // The head goes from 2 to 1, and the version that was left becomes the top of the redo stack.
    // The redo that follows returns to 2 without adding a version.
    view = service.dispatch({{"op", "undo"}, {"id", id}});
    EXPECT_EQ(take(view)["head"], 1);
    EXPECT_EQ(take(view)["redo"], Json::array({2}));
    view = service.dispatch({{"op", "redo"}, {"id", id}});
    EXPECT_EQ(take(view)["head"], 2);
    view = service.dispatch({{"op", "restore"}, {"id", id}});
    // Restoring does not move the head back to version 0. It appends version 3, which has the raw
    // length and, by the manifest, the very same spans, so no audio is copied.
    EXPECT_EQ(take(view)["versions"][3]["kind"], "restored_raw");
    EXPECT_EQ(take(view)["versions"][3]["frames"], n);
    EXPECT_EQ(take(manifest())["versions"][3]["spans"], raw_spans);
    for (const Json& span : raw_spans) validate_span(base_ / "project", span, true);

    // Reopening in a new service finds the same project.
    EXPECT_TRUE(service.close());
    // The first service had to close before this one opens, since a project admits one writer at a
    // time. Four versions are expected: raw, edited, denoised and restored.
    RecordingService again(&backend_);
    EXPECT_EQ(take(open(again, false))["versions"].size(), 4u);
}

// Traces the undo and redo stacks by version index. The delete makes 1 and the keep makes 2, the
// undo returns to 1, and the paste made from there becomes 3. Version 2 stays in the list although
// redo no longer leads to it.
TEST_F(RecordingServiceTest, EditHistoryFollowsItsStacks) {
    RecordingService service(&backend_);
    open(service);
    const std::string id = take(record(service, 20000, 1)["project"])["id"];
    const auto edit = [&](const char* action, std::int64_t start, std::int64_t end) {
        return service.dispatch({{"op", "edit"}, {"id", id}, {"action", action}, {"start", start}, {"end", end}});
    };
    edit("delete", 10, 20);  // version 1
    edit("keep", 0, 500);    // version 2
    Json view = service.dispatch({{"op", "undo"}, {"id", id}});
    EXPECT_EQ(take(view)["head"], 1);
    // Read before the copy, the paste and the empty delete. The later check for this number plus
    // one holds only if the paste alone commits, so another edit put in between would change the
    // expected value.
    const std::int64_t revision = view["revision"];
    // A copy adds no version; paste at 0 puts the clipboard first.
    EXPECT_EQ(take(edit("copy", 0, 100))["versions"].size(), 3u);
    view = edit("paste", 0, 0);
    // After the undo the head is version 1, and a new edit builds on the head, not on the newest
    // entry of the list. The parent is therefore 1 and not 2.
    EXPECT_EQ(take(view)["versions"][3]["parent"], take(view)["versions"][1]["id"]);
    // A new edit after an undo drops the redo stack, which held version 2.
    EXPECT_EQ(take(view)["redo"], Json::array());
    EXPECT_EQ(take(view)["versions"][3]["frames"], take(view)["versions"][1]["frames"].get<std::int64_t>() + 100);
    // An empty delete changes nothing; undo of an empty stack commits nothing.
    EXPECT_EQ(edit("delete", 5, 5)["revision"], revision + 1);
    // Choosing a version by index moves the head and pushes the old head, 3, on the undo stack, so
    // a jump can be undone like an edit.
    view = service.dispatch({{"op", "version"}, {"id", id}, {"index", 0}});
    EXPECT_EQ(take(view)["head"], 0);
    EXPECT_EQ(take(view)["undo"].back(), 3);
    while (!take(view)["undo"].empty()) view = service.dispatch({{"op", "undo"}, {"id", id}});
    // The loop above has emptied the undo stack. One more undo must succeed and return the same
    // revision.
    const std::int64_t settled = view["revision"];
    EXPECT_EQ(service.dispatch({{"op", "undo"}, {"id", id}})["revision"], settled);
}

// Covers the bin counts of small and large windows, then the cache. For the cache part the same
// request is sent before and after a chunk file is altered behind the service's back.
TEST_F(RecordingServiceTest, PreviewsBinTheWindowAndComeFromTheCacheUntilAFileChanges) {
    RecordingService service(&backend_);
    open(service);
    const std::string id = take(record(service, 20000)["project"])["id"];
    const Json small = service.dispatch({{"op", "preview"}, {"id", id}, {"start", 1000}, {"end", 1100}});
    ASSERT_EQ(small["wave"].size(), 2u);
    ASSERT_EQ(small["wave"][0].size(), 100u);
    // 100 frames give 100 bins of one frame each, so the lowest and highest value of each bin are
    // the same sample.
    for (const Json& bin : small["wave"][0]) EXPECT_EQ(bin[0], bin[1]);
    EXPECT_EQ(small["window_frames"], 100);
    EXPECT_EQ(small["spectrum"], nullptr);

    // Without start and end the request covers the whole take, which the spectrum window below
    // confirms. The width of 5,000 is above what the service grants: the reply holds 1,600 bins.
    const Json request = {{"op", "preview"}, {"id", id}, {"width", 5000}, {"spectrum", true}};
    const Json first = service.dispatch(request);
    EXPECT_EQ(first["wave"][0].size(), 1600u);
    EXPECT_EQ(first["spectrum_window_frames"], first["frames"]);
    EXPECT_EQ(first["spectrum"]["display_revision"], pr::PRAAT_DISPLAY_REVISION);
    // The same request answers the same; once a chunk file changed on disk
    // (same size, so only its identity tells), the answer is computed anew.
    EXPECT_EQ(service.dispatch(request), first);
    const Json span = take(manifest())["versions"][0]["spans"][0];
    const fs::path chunk = base_ / "project" / span["file"].get<std::string>();
    {
        // "r+b" overwrites in place. Opening with "wb" would cut the file to eight bytes, and the
        // change would then show by its size.
        std::FILE* f = std::fopen(chunk.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        // Samples are interleaved, so these two floats are the first frame: 0.9 on channel 0 and
        // -0.9 on channel 1.
        const float loud[2] = {0.9f, -0.9f};
        std::fwrite(loud, sizeof loud, 1, f);
        std::fclose(f);
    }
    const Json changed = service.dispatch(request);
    // The indices are channel 0, bin 0 and the bin's upper value. It is 0.9 only if the chunk was
    // read again and nothing else in the bin is louder.
    EXPECT_EQ(changed["wave"][0][0][1], 0.9f);
    EXPECT_NE(changed["wave"], first["wave"]);
    EXPECT_EQ(failure(service, {{"op", "preview"}, {"id", id}, {"start", 50}, {"end", 50}}), PREVIEW_RANGE_INVALID);
}

// The rows run one after another on one service, so each refusal must leave the state as it was.
// The paste row, for example, expects an empty clipboard and would break if an earlier row had
// copied something.
TEST_F(RecordingServiceTest, RefusalsOfTheOperationTable) {
    RecordingService service(&backend_);
    // The start request carries an empty config, yet the answer is about the project: the check
    // for an open project comes before the config is looked at. An unknown operation is named as
    // such even with no project open.
    const struct {
        Json request;
        std::string text;
    } before_open[] = {
        {{{"op", "edit"}, {"id", "x"}}, OPEN_PROJECT_FIRST},
        {{{"op", "start"}, {"config", Json::object()}}, OPEN_PROJECT_FIRST},
        {{{"op", "dance"}}, OPERATION_UNSUPPORTED},
        {{{"op", "open"}, {"grant", "0123"}}, GRANT_INVALID},
    };
    for (const auto& row : before_open) EXPECT_EQ(failure(service, row.request), row.text) << row.request.dump();
    // Status has to work without a project, because windows poll it from the start. The revision
    // is then null and the free disk space is left out.
    const Json status = service.dispatch({{"op", "status"}});
    EXPECT_EQ(status["project_revision"], nullptr);
    EXPECT_FALSE(status.contains("disk_free"));
    // An export grant does not open a project.
    const Json export_grant = service.grant(base_, "export");
    EXPECT_EQ(failure(service, {{"op", "open"}, {"grant", export_grant["grant"]}}), GRANT_INVALID);

    open(service);
    const std::string id = take(record(service, 20000)["project"])["id"];
    Json other = config(1);
    other["sample_rate"] = 16000;
    // Several rows sit on an edge. "A" and "a" clash because file names are compared without case,
    // and "con" is a device name on Windows. `enabled` set to 1 is a number and not a boolean. The
    // noise row on channel 1 is long enough but is the EGG channel, while the one on channel 0 has
    // the right role but is too short. In the gain rows an empty channel list and the EGG channel
    // both count as no audio channel.
    const struct {
        Json request;
        std::string text;
    } rows[] = {
        {{{"op", "tasks"}, {"tasks", {{{"id", "1"}, {"filename_stem", "A"}}, {{"id", "2"}, {"filename_stem", "a"}}}}},
         FILENAME_UNSAFE},
        {{{"op", "tasks"}, {"tasks", {{{"id", "1"}, {"filename_stem", "con"}}}}}, FILENAME_UNSAFE},
        {{{"op", "tasks"}, {"tasks", {{{"id", "1"}}, {{"id", "1"}}}}}, TASK_ID_INVALID},
        {{{"op", "tasks"}, {"tasks", {{{"id", "1"}, {"enabled", 1}}}}}, TASK_STATUS_INVALID},
        {{{"op", "tasks"}, {"tasks", {{{"id", "1"}, {"note", std::string(20001, 'x')}}}}}, TASK_TEXT_INVALID},
        {{{"op", "select_take"}, {"id", "nope"}}, TAKE_MISSING},
        {{{"op", "recover"}, {"id", "nope"}}, RECOVERY_MISSING},
        {{{"op", "version"}, {"id", id}, {"index", 1}}, HISTORY_VERSION_MISSING},
        {{{"op", "edit"}, {"id", id}, {"action", "keep"}, {"start", 7}, {"end", 7}}, EMPTY_EDIT},
        {{{"op", "edit"}, {"id", id}, {"action", "paste"}, {"start", 0}, {"end", 0}}, CLIPBOARD_EMPTY},
        {{{"op", "edit"}, {"id", id}, {"action", "twist"}, {"start", 0}, {"end", 1}}, EDIT_COMMAND_UNKNOWN},
        {{{"op", "edit"}, {"id", id}, {"action", "delete"}, {"start", 0}, {"end", 99999999}}, pr::SELECTION_OUT_OF_RANGE},
        {{{"op", "noise"}, {"id", id}, {"channel", 1}, {"start", 0}, {"end", 5000}}, NOISE_SAMPLE_ROLE},
        {{{"op", "noise"}, {"id", id}, {"channel", 0}, {"start", 0}, {"end", 3071}}, NOISE_SAMPLE_DURATION},
        {{{"op", "process_start"}, {"id", id}, {"kind", "echo"}}, PROCESSING_UNSUPPORTED},
        {{{"op", "process_start"}, {"id", id}, {"kind", "denoise"}}, MATCHING_NOISE_REQUIRED},
        {{{"op", "process_start"}, {"id", id}, {"kind", "gain"}, {"channels", Json::array()}}, SELECT_AUDIO_CHANNEL},
        {{{"op", "process_start"}, {"id", id}, {"kind", "gain"}, {"channels", {1}}}, SELECT_AUDIO_CHANNEL},
        {{{"op", "start"}, {"config", other}, {"task_id", "missing"}}, TASK_NOT_FOUND},
        {{{"op", "start"}, {"config", {{"device", "000000000000000000000000"}}}}, INPUT_DEVICE_CHANGED},
        {{{"op", "play"}, {"id", id}, {"variant", "residual"}}, RESIDUAL_UNSUPPORTED},
    };
    for (const auto& row : rows) EXPECT_EQ(failure(service, row.request), row.text) << row.request.dump();

    // Cut of the whole take sets the clipboard, then refuses the empty result;
    // pasting a clip into a take of another format is refused.
    const std::int64_t total = service.dispatch({{"op", "project"}})["takes"][0]["versions"][0]["frames"];
    EXPECT_EQ(failure(service, {{"op", "edit"}, {"id", id}, {"action", "cut"}, {"start", 0}, {"end", total}}), EMPTY_EDIT);
    // The second recording is appended, hence index 1. Its refusal speaks of the format and not of
    // an empty clipboard, which shows that the cut refused just above did store its two-channel
    // clip.
    const std::string mono = take(record(service, 5000, 1)["project"], 1)["id"];
    EXPECT_EQ(failure(service, {{"op", "edit"}, {"id", mono}, {"action", "paste"}, {"start", 0}, {"end", 0}}),
              PASTE_FORMAT_MISMATCH);

    // Tasks: a disabled task cannot be recorded; while a capture runs the
    // idle operations and a device refresh are refused.
    service.dispatch({{"op", "tasks"}, {"tasks", {{{"id", "t1"}, {"enabled", false}}, {{"id", "t2"}, {"skipped", true}}}}});
    EXPECT_EQ(failure(service, {{"op", "start"}, {"config", config()}, {"task_id", "t1"}}), TASK_DISABLED);
    // t2 is marked as skipped, not disabled. A skipped task can still be recorded.
    service.dispatch({{"op", "start"}, {"config", config()}, {"task_id", "t2"}});
    EXPECT_EQ(failure(service, {{"op", "devices"}}), STOP_BEFORE_DEVICE_REFRESH);
    EXPECT_EQ(failure(service, {{"op", "select_take"}, {"id", id}}), STOP_CAPTURE_FIRST);
    EXPECT_EQ(failure(service, {{"op", "open"}, {"grant", export_grant["grant"]}}), STOP_CAPTURE_AND_PROCESSING);
    // A stop before any audio has arrived makes no take, and the checks below need one.
    ASSERT_TRUE(eventually([&] { return service.dispatch({{"op", "status"}}).value("confirmed_frames", 0) > 2000; }));
    const Json stopped = service.dispatch({{"op", "stop"}});
    EXPECT_EQ(stopped["project"]["selected"]["t2"], stopped["project"]["takes"].back()["id"]);
    EXPECT_EQ(stopped["project"]["takes"].back()["task_snapshot"]["id"], "t2");
}

// A WAV file's frames as floats, read with libsndfile, and its format.
std::vector<float> wav_samples(const fs::path& path, SF_INFO& info) {
    // libsndfile expects a zeroed format when it opens a file for reading, and callers pass the
    // same SF_INFO again. If the file cannot be opened the result is empty.
    info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return {};
    std::vector<float> out(static_cast<std::size_t>(info.frames * info.channels));
    // The readf functions count frames and not samples, so the buffer above is sized as frames
    // times channels. Samples come back interleaved, in the same order as AudioBlock's.
    sf_readf_float(file, out.data(), info.frames);
    sf_close(file);
    return out;
}

// Hashes the whole file, header included, which is what the export manifest and an import's source
// hash are compared with.
std::string file_hash(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return zav_worker::sha256_hex(bytes);
}

// Two versions are exported: the raw take of at least 120,000 frames, and an edit that lacks its
// first 1,000. The single full-scale sample then decides which sample formats are accepted.
TEST_F(RecordingServiceTest, ExportWritesCheckedWavFilesAndManifestsOutsideTheProject) {
    // The microphone reaches full scale once, at frame 30,000.
    SyntheticKnobs knobs;
    // Channel 0 stays at 0.3 or below except for the one peak. Channel 1 gets an offset of up to
    // 6e-7, far below a 16-bit step of about 3e-5, so the sample comparison below fails if the
    // float export passes through a coarser format.
    knobs.signal = [](std::size_t channel, double t, std::int64_t frame) {
        if (channel == 0) return frame == 30000 ? 1.0 : 0.3 * std::sin(2 * M_PI * 220 * t);
        return 0.45 * std::sin(2 * M_PI * 90 * t) + 1e-7 * static_cast<double>(frame % 7);
    };
    SyntheticBackend loud(knobs);
    RecordingServiceOptions options;
    // Lowers the limit per file, so that a take of a few seconds is already split.
    options.export_frames = 50000;
    RecordingService service(&loud, options);
    open(service);
    service.dispatch({{"op", "tasks"}, {"tasks", {{{"id", "t1"}, {"prompt", "=1+1"}, {"filename_stem", "ba"}},
                                                  {{"id", "t2"}, {"prompt", "-later"}}}}});
    service.dispatch({{"op", "start"}, {"config", config()}, {"task_id", "t1"}});
    ASSERT_TRUE(eventually([&] { return service.dispatch({{"op", "status"}}).value("confirmed_frames", 0) >= 120000; }));
    const Json view = service.dispatch({{"op", "stop"}})["project"];
    const std::string id = take(view)["id"];
    // Version 1 starts 1,000 frames later than the raw take, so the peak at raw frame 30,000 sits
    // at 29,000 there.
    service.dispatch({{"op", "edit"}, {"id", id}, {"action", "delete"}, {"start", 0}, {"end", 1000}});

    // The grant is given for a folder inside the project; the refusal comes when the export
    // starts.
    const Json inside = service.grant(base_ / "project" / "takes", "export");
    EXPECT_EQ(failure(service, {{"op", "export_start"}, {"grant", inside["grant"]}, {"mode", "all"}}), EXPORT_OUTSIDE_PROJECT);
    const Json wrong = service.grant(base_, "open");
    EXPECT_EQ(failure(service, {{"op", "export_start"}, {"grant", wrong["grant"]}}), GRANT_INVALID);
    // One grant serves all the exports below. Neither a refused request nor a finished job uses it
    // up.
    const Json grant = service.grant(base_, "export");
    EXPECT_EQ(failure(service, {{"op", "export_start"}, {"grant", grant["grant"]}, {"mode", "some"}}), EXPORT_SCOPE_INVALID);
    EXPECT_EQ(failure(service, {{"op", "export_start"}, {"grant", grant["grant"]}, {"mode", "selection"}, {"id", id},
                                {"start", 10}, {"end", 10}}),
              EXPORT_SELECTION_INVALID);

    // Starts an export and returns the job's final record. The request is copied so that the
    // operation and the grant can be added. The record is kept from inside the polling loop
    // because a later status request no longer carries it.
    const auto run = [&](const Json& request) {
        Json ask = request;
        ask["op"] = "export_start";
        ask["grant"] = grant["grant"];
        const Json started = service.dispatch(ask);
        Json job;
        EXPECT_TRUE(eventually([&] {
            job = service.dispatch({{"op", "status"}})["job"];
            return job.is_object() && job["state"] != "running";
        }));
        EXPECT_EQ(job["total"], started["total"]);
        return job;
    };
    // Every version as float: files split at 50,000 frames, bit-identical to
    // the versions, hashes as listed, the project unchanged.
    const Json revision = manifest()["revision"];
    const Json job = run({{"mode", "versions"}});
    ASSERT_EQ(job["state"], "complete") << job.dump();
    EXPECT_EQ(job["success_count"], 2);
    // The job names its folder relative to the granted directory, not as a full path.
    const fs::path folder = base_ / job["directory_name"].get<std::string>();
    EXPECT_TRUE(job["directory_name"].get<std::string>().starts_with(EXPORT_FOLDER_PREFIX));
    const Json written = read_json(folder / "manifest.json");
    EXPECT_EQ(written["schema_version"], EXPORT_SCHEMA);
    const Json stored = take(manifest());
    for (std::size_t v = 0; v < 2; ++v) {
        const Json& item = written["items"][v];
        EXPECT_EQ(item["status"], "exported");
        const AudioBlock expected = samples(stored, v);
        // Counts samples across all files of the version, so the pieces joined together must equal
        // it with no gap or overlap. A version of 120,500 frames, for example, is split as
        // 0-50,000, 50,000-100,000 and 100,000-120,500.
        std::size_t at = 0;
        for (const Json& file : item["files"]) {
            EXPECT_EQ(file["end_frame"].get<std::int64_t>() - file["start_frame"].get<std::int64_t>(),
                      std::min<std::int64_t>(50000, static_cast<std::int64_t>(expected.frames()) - file["start_frame"].get<std::int64_t>()));
            EXPECT_EQ(file_hash(folder / file["name"].get<std::string>()), file["sha256"]);
            SF_INFO info;
            const std::vector<float> got = wav_samples(folder / file["name"].get<std::string>(), info);
            EXPECT_EQ(info.samplerate, 48000);
            EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
            for (std::size_t i = 0; i < got.size(); ++i, ++at)
                if (got[i] != expected.samples()[at]) FAIL() << "sample " << at << " differs";
        }
        // Catches an export that ends early: the loop compares only the samples that were written.
        EXPECT_EQ(at, expected.samples().size());
        EXPECT_TRUE(item["files"][0]["name"].get<std::string>().starts_with(v == 0 ? "0001_ba_" : "0002_ba_"));
    }
    // 120,000 frames or somewhat more make two full files and a shorter third.
    EXPECT_EQ(written["items"][0]["files"].size(), 3u);
    EXPECT_EQ(manifest()["revision"], revision);
    // The CSV: BOM, CR LF, and every text cell safe for spreadsheets; the
    // task never recorded has its own row.
    std::ifstream in(folder / "manifest.csv", std::ios::binary);
    const std::string csv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(csv.starts_with("\xEF\xBB\xBFtake_id,task_id,prompt,version,status,file,start_frame,end_frame,sha256,error\r\n"));
    // The prompt =1+1 would be taken for a formula by a spreadsheet; the apostrophe in front keeps
    // it as text.
    EXPECT_NE(csv.find(",t1,'=1+1,"), std::string::npos);
    // The row fills the ten columns of the header. Take id and version are empty, the status is
    // `missing`, and the last five cells (file, start, end, hash, error) are empty as well.
    EXPECT_NE(csv.find("\r\n,t2,'-later,,missing,,,,,\r\n"), std::string::npos);

    // 16-bit PCM refuses the take that reaches 1.0; 24-bit too; float takes it.
    const Json pcm = run({{"mode", "current"}, {"id", id}, {"raw", true}, {"subtype", "PCM_16"}});
    // An item that cannot be written does not make the job throw: it ends with no successes, and
    // the item carries the reason and an empty file list.
    EXPECT_EQ(pcm["success_count"], 0);
    EXPECT_EQ(pcm["items"][0]["error"], PCM_RANGE_EXCEEDED);
    EXPECT_TRUE(pcm["items"][0]["files"].empty());
    // The selection is taken from the head, version 1. Its frames 40,000-41,000 lie clear of the
    // peak at 29,000, so 24-bit PCM accepts them although the whole take would be refused.
    const Json selection = run({{"mode", "selection"}, {"id", id}, {"start", 40000}, {"end", 41000}, {"subtype", "PCM_24"}});
    ASSERT_EQ(selection["success_count"], 1) << selection.dump();
    SF_INFO info;
    const std::vector<float> part = wav_samples(base_ / selection["directory_name"].get<std::string>() /
                                                    selection["items"][0]["files"][0]["name"].get<std::string>(), info);
    EXPECT_EQ(info.frames, 1000);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    const AudioBlock edited = samples(take(manifest()), 1);
    // The tolerance is 2^-23, one step of 24-bit PCM. Index 40000 * 2 is the first sample of frame
    // 40,000 in the interleaved stereo data.
    for (std::size_t i = 0; i < part.size(); ++i)
        EXPECT_NEAR(part[i], edited.samples()[40000 * 2 + i], 1.0 / 8388608.0) << i;
}

// The rows follow from 256 MiB at 4 bytes per sample, rounded down, with a ceiling of 16,000,000
// frames. Five channels give 268,435,456 / 20 = 13,421,772 frames. Four would give 16,777,216 and
// are held to the ceiling.
TEST(RecordingExport, FilesHoldAtMost256MiBOfSamples) {
    const std::pair<std::int64_t, std::int64_t> rows[] = {
        {1, 16000000}, {4, 16000000}, {5, 13421772}, {6, 11184810}, {7, 9586980}, {8, 8388608}};
    for (const auto& [channels, frames] : rows) EXPECT_EQ(export_frames_per_file(channels), frames) << channels;
    // 20,000,000 frames of 8 channels: 8,388,608 + 8,388,608 + 3,222,784.
    const std::int64_t per = export_frames_per_file(8);
    EXPECT_EQ(20000000 - 2 * per, 3222784);
    // Six leading characters get an apostrophe, tab and carriage return among them. Only the first
    // character counts, so x=1 stays as it is.
    for (const char* text : {"=x", "+x", "-x", "@x", "\tx", "\rx"}) EXPECT_EQ(csv_safe(text), std::string("'") + text);
    EXPECT_EQ(csv_safe("x=1"), "x=1");
}

// Runs a gain job in a separate process, finds that process from outside, and compares its pid
// with what the service reports. The second half cancels a job and checks that nothing was
// committed.
TEST_F(RecordingServiceTest, ProcessingRunsInAChildOfTheProgram) {
    RecordingServiceOptions options;
    // Naming the program makes the service start its jobs as child processes of it.
    options.executable = desktop_test::zav_binary();
    RecordingService service(&backend_, options);
    open(service);
    const std::string id = take(record(service, 300000)["project"])["id"];
    EXPECT_EQ(service.dispatch({{"op", "process_start"}, {"id", id}, {"kind", "gain"}, {"gain_db", -6.0}})["state"], "running");
    // The child is this program started through its worker switch (looked
    // for until it shows: right after the start it may not have run its
    // program yet).
    pid_t child = 0;
    eventually([&] {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            // A process that ends while its command line is read fails the
            // read (the stream throws); it is not the child looked for.
            std::string text;
            try {
                std::ifstream cmdline(entry.path() / "cmdline");
                // The arguments in cmdline are separated by NUL bytes. Reading through iterators
                // into a std::string keeps them, so the searches below look past the first
                // argument.
                text.assign(std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>());
            } catch (const std::exception&) {
                continue;
            }
            // Both texts have to match: the worker switch alone could belong to a test running at
            // the same time, while the temporary folder is this test's own.
            if (text.find(PROCESS_MODULE) != std::string::npos && text.find(base_.string()) != std::string::npos)
                child = static_cast<pid_t>(std::stol(entry.path().filename().string()));
        }
        return child > 0 || service.dispatch({{"op", "status"}})["job"]["state"] != "running";
    });
    Json job;
    ASSERT_TRUE(eventually([&] {
        job = service.dispatch({{"op", "status"}})["job"];
        return job.is_object() && job["state"] != "running";
    }));
    EXPECT_GT(child, 0);
    ASSERT_EQ(job["state"], "complete") << job.dump();
    // What the service tells a watcher of the job that ended.
    const Json last = service.inspect()["last_job"];
    EXPECT_EQ(last["kind"], "gain");
    EXPECT_EQ(last["start_method"], "spawn");
    EXPECT_EQ(last["pid"], child);
    EXPECT_EQ(last["exitcode"], 0);
    EXPECT_EQ(last["ended"], true);
    EXPECT_TRUE(service.inspect()["job"].is_null());
    const Json stored = take(manifest());
    EXPECT_EQ(stored["versions"][1]["kind"], "gain");
    EXPECT_EQ(stored["versions"][1]["metadata"]["gain_db"], -6.0);
    // Three core blocks for 300,000 frames or more; the EGG channel untouched,
    // the microphone scaled by 10^(-6/20).
    EXPECT_GE(stored["versions"][1]["spans"].size(), 3u);
    // -6 dB is a factor of about 0.501. The stored take is compared at every 997th frame, with a
    // tolerance for float rounding on the microphone and none on the EGG channel.
    const AudioBlock before = samples(stored, 0), after = samples(stored, 1);
    ASSERT_EQ(after.frames(), before.frames());
    for (std::size_t f = 0; f < before.frames(); f += 997) {
        EXPECT_EQ(after.at(f, 1), before.at(f, 1));
        EXPECT_NEAR(after.at(f, 0), before.at(f, 0) * std::pow(10.0, -6.0 / 20.0), 1e-6);
    }

    // A cancel while the child runs: no version is added.
    service.dispatch({{"op", "process_start"}, {"id", id}, {"kind", "gain"}, {"gain_db", 3.0}});
    EXPECT_EQ(service.dispatch({{"op", "job_cancel"}})["state"], "cancelling");
    ASSERT_TRUE(eventually([&] {
        job = service.dispatch({{"op", "status"}})["job"];
        // `cancelling` is a passing state like `running`. Without the second test the loop would
        // stop at once on the reply to the cancel.
        return job.is_object() && job["state"] != "running" && job["state"] != "cancelling";
    }));
    EXPECT_EQ(job["state"], "cancelled");
    EXPECT_EQ(job["error"], PROCESSING_CANCELLED);
    // The two versions are the raw take and the finished gain from the first half.
    EXPECT_EQ(take(manifest())["versions"].size(), 2u);
}

// The project is created here, recorded into by a forked child that dies by SIGKILL, and then
// opened again. SIGKILL cannot be caught, so no destructor or close in the child can tidy the
// recording up.
TEST_F(RecordingServiceTest, AWindowKilledMidRecordingLeavesAVerifiedPrefixToRecover) {
    {
        // The project is created and closed before the fork, so its lock is free for the child.
        // The scope also ends this service: fork copies only the calling thread, and a service
        // copied without its threads could not work.
        RecordingService first(&backend_);
        open(first);
        EXPECT_TRUE(first.close());
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child must not leave this block in the normal way, or it would go on running the rest of
    // the test as a second process. Hence _exit on each path, which also skips destructors and an
    // orderly close.
    if (child == 0) {
        // The killed window: records past two chunks, then dies at once.
        SyntheticBackend device;
        RecordingService service(&device);
        try {
            open(service, false);
            service.dispatch({{"op", "start"}, {"config", config()}});
            const bool enough = eventually([&] {
                return service.dispatch({{"op", "status"}}).value("confirmed_frames", 0) >= 2 * CHUNK_FRAMES;
            });
            // The exit codes tell the failures apart in the parent's message: 3 for too few frames
            // in time, 4 for an exception, 5 for surviving the kill.
            if (!enough) _exit(3);
        } catch (...) {
            _exit(4);
        }
        ::kill(::getpid(), SIGKILL);
        _exit(5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);

    // Cut the second chunk one byte short: the recovery keeps only the first.
    Json record;
    for (const auto& entry : fs::directory_iterator(base_ / "project" / "recovery"))
        if (fs::exists(entry.path() / "capture.json")) record = read_json(entry.path() / "capture.json");
    // Asserted because the next line uses the second span.
    ASSERT_GE(record["spans"].size(), 2u);
    const fs::path second = base_ / "project" / record["spans"][1]["file"].get<std::string>();
    fs::resize_file(second, fs::file_size(second) - 1);

    // Opening succeeds although the killed window never closed the project: its hold on the folder
    // ended with the process.
    RecordingService service(&backend_);
    const Json view = open(service, false);
    ASSERT_EQ(view["recoveries"].size(), 1u);
    // Checking stops at the first chunk that fails. Whole chunks after the shortened one would not
    // count either, since audio beyond a gap is no longer a prefix.
    EXPECT_EQ(view["recoveries"][0]["frames"], CHUNK_FRAMES);
    EXPECT_EQ(view["recoveries"][0]["error"], RECOVERED_PARTIAL_ERROR);
    EXPECT_TRUE(view["takes"].empty());
    // Opening merely lists the recovery. This request turns it into a take and removes it from the
    // list, so the same request repeated further down finds nothing.
    const Json recovered = service.dispatch({{"op", "recover"}, {"id", record["id"]}});
    EXPECT_TRUE(recovered["recoveries"].empty());
    ASSERT_EQ(recovered["takes"].size(), 1u);
    EXPECT_EQ(take(recovered)["versions"][0]["frames"], CHUNK_FRAMES);
    EXPECT_EQ(take(recovered)["versions"][0]["metadata"]["capture_status"], "recovered_partial");
    EXPECT_EQ(failure(service, {{"op", "recover"}, {"id", record["id"]}}), RECOVERY_MISSING);
    // The recovered take reads back as the first chunk's samples.
    EXPECT_EQ(samples(take(manifest()), 0).frames(), static_cast<std::size_t>(CHUNK_FRAMES));
}

// Plays part of one channel on the synthetic device, then compares what the device received with
// the stored take.
TEST_F(RecordingServiceTest, PlaybackHearsTheChosenChannelOfTheChosenRange) {
    SyntheticKnobs knobs;
    // Makes the device keep what is played, for written() to return.
    knobs.keep_output = true;
    SyntheticBackend device(knobs);
    RecordingService service(&device);
    open(service);
    const std::string id = take(record(service, 20000)["project"])["id"];
    const std::string output = devices(device)[0].id;
    // The EGG channel of frames 1,000-9,000 at volume 0.5 without automatic gain.
    service.dispatch({{"op", "play"}, {"id", id}, {"start", 1000}, {"end", 9000}, {"device", output}, {"channel", 1},
                      {"volume", 0.5}, {"auto_gain", false}});
    Json playback;
    ASSERT_TRUE(eventually([&] {
        playback = service.dispatch({{"op", "status"}})["playback"];
        return playback["playing"] == false;
    }));
    EXPECT_EQ(playback["error"], "");
    // The position counts from the start of the chosen range: 9,000 - 1,000 = 8,000.
    EXPECT_EQ(playback["frame"], 8000);
    const std::vector<float> heard = device.written();
    const AudioBlock source = samples(take(manifest()), 0);
    ASSERT_GE(heard.size(), 8000u);
    // The output is one channel, so heard[i] pairs with frame 1,000 + i of channel 1, scaled by
    // the volume of 0.5. With automatic gain on, the factor would not be known here.
    for (std::size_t i = 0; i < 8000; i += 101) EXPECT_FLOAT_EQ(heard[i], 0.5f * source.at(1000 + i, 1)) << i;
    EXPECT_EQ(service.dispatch({{"op", "play_stop"}})["playing"], false);
    // Other outputs and settings are refused before anything plays.
    EXPECT_EQ(failure(service, {{"op", "play"}, {"id", id}, {"device", "nope"}}), SELECT_OUTPUT_DEVICE);
    EXPECT_EQ(failure(service, {{"op", "play"}, {"id", id}, {"device", output}, {"auto_gain", 1}}),
              AUDITION_AUTO_GAIN_BOOLEAN);
}

// Two promises about the open project: a failed attempt to switch leaves it open, and closing
// during a recording keeps the audio as a take.
TEST_F(RecordingServiceTest, ClosingFinishesARunningRecordingAsATakeAndReleasesTheProject) {
    RecordingService service(&backend_);
    open(service);
    // Creating a project in a folder that is not empty fails and keeps the
    // open one.
    fs::create_directories(base_ / "other");
    {
        // A second service fills the folder and goes out of scope, which releases it. The refusal
        // below is then about the folder's contents and not about another writer.
        RecordingService elsewhere(&backend_);
        const Json grant = elsewhere.grant(base_ / "other", "new");
        elsewhere.dispatch({{"op", "open"}, {"grant", grant["grant"]}, {"create", true}});
    }
    const Json again = service.grant(base_ / "other", "new");
    EXPECT_EQ(failure(service, {{"op", "open"}, {"grant", again["grant"]}, {"create", true}}), EMPTY_DIRECTORY_REQUIRED);
    EXPECT_EQ(service.dispatch({{"op", "project"}})["label"], "project");

    service.dispatch({{"op", "start"}, {"config", config()}});
    EXPECT_TRUE(service.recording());
    ASSERT_TRUE(eventually([&] { return service.dispatch({{"op", "status"}}).value("confirmed_frames", 0) > 10000; }));
    EXPECT_TRUE(service.close());
    EXPECT_FALSE(service.capturing());
    // After the close the project request answers null instead of failing.
    EXPECT_EQ(service.dispatch({{"op", "project"}}), nullptr);
    // The take is looked for through a new service, so it must have reached the disk and the lock
    // must be free.
    RecordingService next(&backend_);
    const Json view = open(next, false);
    ASSERT_EQ(view["takes"].size(), 1u);
    EXPECT_GT(take(view)["versions"][0]["frames"].get<std::int64_t>(), 10000);
}

// A stop without any audio reports an error in its reply and does not throw. The project stays
// open and gains no empty take.
TEST_F(RecordingServiceTest, ADeviceThatDeliversNothingMakesNoTake) {
    SyntheticKnobs knobs;
    knobs.stop_after_blocks = 0;
    SyntheticBackend silent(knobs);
    RecordingService service(&silent);
    open(service);
    service.dispatch({{"op", "start"}, {"config", config()}});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Json stopped = service.dispatch({{"op", "stop"}});
    EXPECT_EQ(stopped["error"], NO_AUDIO_CAPTURED);
    EXPECT_TRUE(stopped["project"]["takes"].empty());
}

// A null device library still allows projects to be opened. Capabilities gives the reason, and
// starting a capture is what fails.
TEST_F(RecordingServiceTest, WithoutADeviceLibraryNothingRecords) {
    RecordingService service(nullptr);
    open(service);
    const Json caps = service.dispatch({{"op", "capabilities"}});
    EXPECT_EQ(caps["available"], false);
    EXPECT_EQ(caps["device_error"], NATIVE_PLATFORM_PENDING);
    EXPECT_EQ(failure(service, {{"op", "start"}, {"config", config()}}), NATIVE_CAPTURE_UNAVAILABLE);
}

// Both services live in one process, so the lock has to hold between two windows of the same
// program as well as between programs.
TEST_F(RecordingServiceTest, ASecondWindowCannotOpenTheProjectUntilTheFirstCloses) {
    RecordingService first(&backend_), second(&backend_);
    open(first);
    const Json grant = second.grant(base_ / "project", "open");
    EXPECT_EQ(failure(second, {{"op", "open"}, {"grant", grant["grant"]}}), SECOND_WRITER_DENIED);
    // The same folder again in the first window keeps its lock and project.
    const Json again = first.grant(base_ / "project", "open");
    // Opening the folder that is already open returns the project as it stands: the revision is
    // still 1 although the request says create.
    EXPECT_EQ(first.dispatch({{"op", "open"}, {"grant", again["grant"]}, {"create", true}})["revision"], 1);
    EXPECT_TRUE(first.close());
    // The grant refused above works once the first window has closed, so a refusal does not use it
    // up.
    EXPECT_EQ(second.dispatch({{"op", "open"}, {"grant", grant["grant"]}})["revision"], 1);
}

// Writes `frames` frames of `channels` channels at `rate` with libsndfile;
// `value(frame, channel)` gives each sample.
void write_sound(const fs::path& path, int format, int rate, int channels, sf_count_t frames,
                 const std::function<float(sf_count_t, int)>& value) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // A failed ASSERT leaves this helper only; the calling test carries on without the file.
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<float> samples(static_cast<std::size_t>(frames * channels));
    for (sf_count_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) samples[static_cast<std::size_t>(i * channels + c)] = value(i, c);
    sf_writef_float(file, samples.data(), frames);
    // Closing completes the header, so the file must be closed before it is hashed or imported.
    sf_close(file);
}

// Bins that straddle the take's chunk files, of windows that begin and end
// inside chunks, hold the lowest and highest sample of exactly their frames.
TEST_F(RecordingServiceTest, PreviewBinsHoldTheExtremesOfTheirFramesAcrossChunks) {
    // Compares each preview bin with the extremes computed from the stored samples. Importing a
    // generated file gives a take of exactly 300,000 frames, which a live recording could not
    // promise.
    RecordingService service(&backend_);
    open(service);
    service.dispatch({{"op", "tasks"}, {"tasks", {{{"id", "t1"}, {"prompt", "a"}}}}});
    const fs::path wav = base_ / "three chunks.wav";
    write_sound(wav, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, 300000, [](sf_count_t i, int c) {
        return static_cast<float>(std::sin(0.37 * static_cast<double>(i) + c) * (c == 0 ? 0.8 : 0.3 + 1e-6 * (i % 977)));
    });
    const Json grant = service.grant(wav, "import");
    const Json view = service.dispatch({{"op", "import"}, {"grant", grant["grant"]}, {"task_id", "t1"}, {"roles", {"microphone", "egg"}}});
    ASSERT_EQ(view["takes"].size(), 1u);
    const Json stored = manifest();
    const Json& made = take(stored);
    const AudioBlock all = samples(made, 0);
    ASSERT_EQ(all.frames(), 300000u);
    struct Case {
        std::int64_t start, end, width;
    };
    // The chunks meet at frames 131,072 and 262,144. The first two windows have bins of about 333
    // and 5,135 frames that cross those seams. The third asks for 1,600 bins from 200 frames and
    // gets 200. The last is two frames wide, one on each side of the second seam.
    for (const Case& k : {Case{0, 300000, 900}, Case{100000, 290000, 37}, Case{131000, 131200, 1600}, Case{262143, 262145, 32}}) {
        const Json p = service.dispatch({{"op", "preview"}, {"id", made["id"]}, {"start", k.start}, {"end", k.end}, {"width", k.width}});
        const std::int64_t window = k.end - k.start;
        const std::int64_t bins = std::min(k.width, window);
        ASSERT_EQ(p["wave"][0].size(), static_cast<std::size_t>(bins)) << k.start;
        for (std::size_t ch = 0; ch < 2; ++ch) {
            for (std::int64_t b = 0; b < bins; ++b) {
                // Cuts the window into bins with shared edges, so no frame is skipped or counted
                // twice. For 300,000 frames in 900 bins the edges are 0, 333, 666 and 1,000. The
                // final edge is set to the window itself, so rounding down cannot lose the last
                // frame.
                const auto edge = [&](std::int64_t e) {
                    return e == bins ? window : static_cast<std::int64_t>(static_cast<double>(e) * static_cast<double>(window) / static_cast<double>(bins));
                };
                // There are never more bins than frames, so each bin holds at least one frame and
                // both values are replaced.
                float low = INFINITY, high = -INFINITY;
                for (std::int64_t f = k.start + edge(b); f < k.start + edge(b + 1); ++f) {
                    low = std::min(low, all.at(static_cast<std::size_t>(f), ch));
                    high = std::max(high, all.at(static_cast<std::size_t>(f), ch));
                }
                const Json& bin = p["wave"][ch][static_cast<std::size_t>(b)];
                ASSERT_EQ(bin[0].get<float>(), low) << k.start << " " << ch << " " << b;
                ASSERT_EQ(bin[1].get<float>(), high) << k.start << " " << ch << " " << b;
            }
        }
    }
}

// The first half imports a good file and checks the take it becomes. The second sends files and
// requests that must be refused and then counts the take folders on disk.
TEST_F(RecordingServiceTest, AnAudioFileImportedBecomesATakeUnderItsPromptAndRefusalsLeaveNothingBehind) {
    RecordingService service(&backend_);
    open(service);
    service.dispatch({{"op", "tasks"}, {"tasks", {{{"id", "t1"}, {"prompt", "ba"}}, {{"id", "t2"}, {"prompt", "pa"}}}}});
    // 300,000 frames of 16-bit stereo at 22,050 Hz: three chunks.
    const fs::path wav = base_ / "speaker 1.wav";
    write_sound(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 2, 300000,
                [](sf_count_t i, int c) { return c == 0 ? 0.5f * std::sin(0.01f * static_cast<float>(i)) : (i % 64 < 32 ? 0.7f : -0.7f); });
    const Json grant = service.grant(wav, "import");
    EXPECT_EQ(grant["label"], "speaker 1.wav");
    const Json view = service.dispatch({{"op", "import"}, {"grant", grant["grant"]}, {"task_id", "t2"}, {"roles", {"microphone", "egg"}}});
    ASSERT_EQ(view["takes"].size(), 1u);
    // Kept in a variable because `imported` and `raw` are references into it.
    const Json stored_manifest = manifest();
    const Json& imported = take(stored_manifest);
    EXPECT_EQ(imported["config"]["sample_rate"], 22050);
    EXPECT_EQ(imported["config"]["roles"], Json::array({"microphone", "egg"}));
    EXPECT_EQ(imported["task_snapshot"]["id"], "t2");
    EXPECT_EQ(manifest()["selected"], Json({{"t2", imported["id"]}}));
    const Json& raw = imported["versions"][0];
    EXPECT_EQ(raw["metadata"]["capture_status"], "imported");
    EXPECT_EQ(raw["metadata"]["source_name"], "speaker 1.wav");
    EXPECT_EQ(raw["metadata"]["source_sha256"], file_hash(wav));
    std::vector<std::int64_t> chunks;
    for (const Json& span : raw["spans"]) chunks.push_back(span["frames"].get<std::int64_t>());
    // Two full chunks hold 262,144 frames, which leaves 37,856 of the 300,000.
    EXPECT_EQ(chunks, (std::vector<std::int64_t>{131072, 131072, 37856}));
    // The take holds exactly what the decoder reads from the file.
    SF_INFO info;
    const std::vector<float> expected = wav_samples(wav, info);
    const AudioBlock stored = samples(imported, 0);
    ASSERT_EQ(stored.frames(), 300000u);
    EXPECT_EQ(stored.samples(), expected);
    // The second channel alternates between 0.7 and -0.7. The tolerance covers its rounding to 16
    // bits, where a step is about 3e-5.
    EXPECT_NEAR(imported["quality"]["peak"][1].get<double>(), 0.7, 1e-4);

    // Refusals: the wrong grant, an unreadable or out-of-range file, a
    // bad role, a non-finite sample half-way; none leaves a take folder.
    const fs::path text = base_ / "notes.wav";
    // The temporary stream is destroyed at the end of the statement, so the text is on disk before
    // the import reads it.
    std::ofstream(text) << "not a sound file";
    const fs::path fast = base_ / "fast.wav";
    write_sound(fast, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 192000, 1, 1000, [](sf_count_t, int) { return 0.1f; });
    const fs::path broken = base_ / "broken.wav";
    // The bad sample at frame 150,000 lies beyond the first chunk of 131,072 frames, so the
    // refusal comes when part of the file has already been read as good.
    write_sound(broken, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 1, 200000,
                [](sf_count_t i, int) { return i == 150000 ? std::nanf("") : 0.1f; });
    EXPECT_EQ(failure(service, {{"op", "import"}, {"grant", service.grant(base_, "open")["grant"]}}), GRANT_INVALID);
    // A folder is refused when the grant is asked for, before any import request, so this checks
    // for an exception from grant().
    EXPECT_THROW(service.grant(base_, "import"), RecordingError);
    EXPECT_EQ(failure(service, {{"op", "import"}, {"grant", service.grant(text, "import")["grant"]}}), IMPORT_UNREADABLE);
    EXPECT_EQ(failure(service, {{"op", "import"}, {"grant", service.grant(fast, "import")["grant"]}}), IMPORT_FORMAT);
    EXPECT_EQ(failure(service, {{"op", "import"}, {"grant", grant["grant"]}, {"roles", {"lung"}}}), REQUEST_FIELD_INVALID);
    EXPECT_EQ(failure(service, {{"op", "import"}, {"grant", grant["grant"]}, {"task_id", "t9"}}), TASK_NOT_FOUND);
    EXPECT_EQ(failure(service, {{"op", "import"}, {"grant", service.grant(broken, "import")["grant"]}}), IMPORT_UNREADABLE);
    // Counted on disk because a folder left over from a failed import would not appear in the
    // manifest. The one entry is the import that succeeded.
    EXPECT_EQ(std::distance(fs::directory_iterator(base_ / "project" / "takes"), fs::directory_iterator()), 1);
    EXPECT_EQ(manifest()["takes"].size(), 1u);
}

// Tests the layer between window and service: folder choices become grants through a picker, and
// requests and replies are JSON texts. Failures come back as replies with a display key, not as
// exceptions.
TEST_F(RecordingServiceTest, TheBridgeGrantsFoldersAndAnswersWithDisplayKeys) {
    M16Bridge bridge(std::make_unique<SyntheticBackend>());
    int asked = 0;
    const auto picker = [&](std::string_view key) -> std::optional<fs::path> {
        ++asked;
        EXPECT_EQ(key, "recording.newFolder");
        return base_ / "project";
    };
    // Choosing the same folder twice gives two different grants.
    const Json one = bridge.choose("new", picker), two = bridge.choose("new", picker);
    EXPECT_NE(one["grant"], two["grant"]);
    EXPECT_EQ(one["label"], "project");
    // An empty choice stands for a dialog that was dismissed; it gives null, not an error.
    EXPECT_EQ(bridge.choose("open", [](std::string_view) { return std::optional<fs::path>(); }), nullptr);
    EXPECT_THROW(bridge.choose("backup", picker), std::exception);
    // The unknown kind above was refused before the picker was called, so the count is still two.
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(M16Bridge::title_key("import"), "recording.importFile");

    const auto reply = [&](const std::string& text) { return nlohmann::json::parse(bridge.dispatch_text(text)); };
    // Valid JSON that is not an object, so it gets past the parser and fails on its form.
    const auto bad = reply("[1]");
    EXPECT_EQ(bad["error"], zav_desktop::RECORDING_REQUEST_INVALID);
    EXPECT_EQ(bad["display"]["key"], "native.errors.recording.requestFormatInvalid");
    const auto closed = reply(R"({"op":"edit","id":"x"})");
    EXPECT_EQ(closed["ok"], false);
    EXPECT_EQ(closed["display"]["key"], "native.errors.recording.openProjectFirst");
    const auto opened = reply(nlohmann::json{{"op", "open"}, {"grant", two["grant"]}, {"create", true}}.dump());
    ASSERT_EQ(opened["ok"], true) << opened.dump();
    EXPECT_EQ(opened["value"]["revision"], 1);
    EXPECT_FALSE(bridge.capturing());
    EXPECT_TRUE(bridge.close());
}

// The recording check's hand-over: the test device and dialog-free folder
// choices lent to an idle service only, watched while it records, and given
// back once it has closed.
TEST_F(RecordingServiceTest, TheCheckSeamLendsTheTestDeviceToAnIdleServiceOnlyAndGivesItBack) {
    // The bridge starts without a device library, so `available` tells throughout whether the test
    // device is lent.
    M16Bridge bridge(nullptr);
    zav_desktop::M16CheckSeam seam;
    const auto caps = [&] { return nlohmann::json::parse(bridge.dispatch_text(R"({"op":"capabilities"})"))["value"]; };
    const auto refused = [&](const nlohmann::json& request) {
        try {
            (void)seam.run(bridge, request);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("(lent)");
    };
    const nlohmann::json lend = {{"op", "lend"}, {"project", (base_ / "project").string()}, {"exports", (base_ / "exports").string()}};
    int asked = 0;
    const auto picker = [&](std::string_view) -> std::optional<fs::path> {
        ++asked;
        return base_ / "project";
    };
    EXPECT_EQ(caps()["available"], false);

    // A window with its own project open is not the check's to take.
    fs::create_directories(base_ / "own");
    const nlohmann::json own = bridge.choose("new", [&](std::string_view) { return std::optional<fs::path>(base_ / "own"); });
    ASSERT_EQ(nlohmann::json::parse(bridge.dispatch_text(nlohmann::json{{"op", "open"}, {"grant", own["grant"]}, {"create", true}}.dump()))["ok"], true);
    // The refusal must also change nothing, which the next check shows: no device has appeared.
    EXPECT_EQ(refused(lend), zav_desktop::M16_CHECK_NOT_IDLE);
    EXPECT_EQ(caps()["available"], false);
    ASSERT_TRUE(bridge.close());

    EXPECT_EQ(refused(lend), "(lent)");
    // A second loan is refused as well: a service that already holds the test device does not
    // count as idle.
    EXPECT_EQ(refused(lend), zav_desktop::M16_CHECK_NOT_IDLE);
    ASSERT_EQ(caps()["available"], true);
    EXPECT_EQ(caps()["devices"][0]["name"], "合成验证声卡（非真实硬件）");
    fs::create_directories(base_ / "exports");
    const nlohmann::json project = bridge.choose("new", picker), exports = bridge.choose("export", picker);
    EXPECT_EQ(project["label"], "project");
    EXPECT_EQ(exports["label"], "exports");
    // Both folders came from the lend request, so the picker was never called.
    EXPECT_EQ(asked, 0);

    RecordingService& service = bridge.service();
    service.dispatch({{"op", "open"}, {"grant", project["grant"]}, {"create", true}});
    // config() carries the id derived from the fixture's own device. The start works only if the
    // lent device derives the same id.
    service.dispatch({{"op", "start"}, {"config", config()}});
    ASSERT_TRUE(eventually([&] { return seam.run(bridge, {{"op", "state"}})["capture"].value("received", 0) >= 4096; }));
    const nlohmann::json running = seam.run(bridge, {{"op", "state"}});
    EXPECT_EQ(running["capture"]["config"]["roles"], nlohmann::json::array({"microphone", "egg"}));
    EXPECT_EQ(running["capture"]["probe"], false);
    EXPECT_EQ(running["project"], (base_ / "project").string());
    // Nothing is given back under a running capture.
    EXPECT_EQ(seam.run(bridge, {{"op", "give_back"}})["given_back"], false);
    EXPECT_EQ(caps()["available"], true);

    // Closing through the seam ends the recording as a take, as the manifest shows next. Only
    // after that is the device given back.
    EXPECT_EQ(seam.run(bridge, {{"op", "close"}})["closed"], true);
    EXPECT_EQ(take(manifest())["versions"][0]["kind"], "raw");
    EXPECT_EQ(seam.run(bridge, {{"op", "give_back"}})["given_back"], true);
    EXPECT_EQ(caps()["available"], false);
    (void)bridge.choose("new", picker);
    // The choice after the return went to the picker again, so the folder answers were given back
    // along with the device.
    EXPECT_EQ(asked, 1);
}

// Checks the seam's comparing operations against values computed here from the files, then its
// delay of status requests.
TEST_F(RecordingServiceTest, TheCheckSeamComparesSamplesAndRawChunksAndHoldsStatusRequests) {
    M16Bridge bridge(nullptr);
    zav_desktop::M16CheckSeam seam;
    seam.run(bridge, {{"op", "lend"}, {"project", (base_ / "project").string()}, {"exports", (base_ / "exports").string()}});
    RecordingService& service = bridge.service();
    // No picker is needed while the folders are lent, so null can be passed.
    const Json grant = bridge.choose("new", nullptr);
    service.dispatch({{"op", "open"}, {"grant", grant["grant"]}, {"create", true}});
    const std::string id = take(record(service, 20000)["project"])["id"];

    // `keep` stores the take's samples in the seam under a name, for later requests to compare
    // with. It is done before the edit, so the kept samples are the raw ones.
    const nlohmann::json kept = seam.run(bridge, {{"op", "samples"}, {"take", 0}, {"keep", "kept"}});
    const AudioBlock raw = samples(take(manifest()), 0);
    EXPECT_EQ(kept["frames"], raw.frames());
    EXPECT_EQ(kept["channels"], 2);
    EXPECT_EQ(kept["finite"], true);
    // The hash runs over the bytes of the interleaved floats in memory, not over a file.
    EXPECT_EQ(kept["sha256"], zav_worker::sha256_hex(std::string_view(reinterpret_cast<const char*>(raw.samples().data()),
                                                                       raw.samples().size() * sizeof(float))));
    const nlohmann::json chunks = seam.run(bridge, {{"op", "raw_hashes"}, {"take", 0}});
    ASSERT_EQ(chunks.size(), take(manifest())["versions"][0]["spans"].size());
    for (const auto& chunk : chunks)
        EXPECT_EQ(chunk["sha256"], zav_worker::sha256_hex(desktop_test::read_file(base_ / "project" / chunk["file"].get<std::string>())));

    // Frames 10 to 20 deleted: the head is the kept samples without exactly those.
    service.dispatch({{"op", "edit"}, {"id", id}, {"action", "delete"}, {"start", 10}, {"end", 20}});
    // `without` names a range of kept frames to leave out, its end not included. {10, 20} matches
    // the delete. {10, 21} removes one frame too many. {9, 19} removes the right number but the
    // wrong frames, so a comparison by length alone would not do. With null nothing is left out
    // and the lengths differ.
    const auto compared = [&](const nlohmann::json& without) {
        nlohmann::json request = {{"op", "samples"}, {"take", 0}, {"compare", "kept"}};
        if (!without.is_null()) request["without"] = without;
        return seam.run(bridge, request)["equal"];
    };
    EXPECT_EQ(compared({10, 20}), true);
    EXPECT_EQ(compared({10, 21}), false);
    EXPECT_EQ(compared({9, 19}), false);
    EXPECT_EQ(compared(nullptr), false);
    EXPECT_EQ(seam.run(bridge, {{"op", "samples"}, {"take", 0}, {"version", 0}, {"compare", "kept"}})["equal"], true);
    // A range beyond the kept samples is an error and not a plain "not equal", so a wrong request
    // cannot pass for a real difference.
    EXPECT_THROW(seam.run(bridge, {{"op", "samples"}, {"take", 0}, {"compare", "kept"}, {"without", {0, 1000000}}}), std::exception);

    // Held: status requests only, each for the time asked.
    seam.run(bridge, {{"op", "hold_status"}, {"seconds", 0.3}});
    // Measures the whole round trip through the bridge's text interface, on a clock that does not
    // jump.
    const auto timed = [&](const char* op) {
        const auto began = std::chrono::steady_clock::now();
        (void)bridge.dispatch_text(nlohmann::json{{"op", op}}.dump());
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    };
    EXPECT_GE(timed("status"), 0.3);
    (void)timed("project");
    // The project request in between is not counted: the hold concerns status requests alone.
    EXPECT_EQ(seam.run(bridge, {{"op", "status_seen"}})["seen"], 1);
    seam.run(bridge, {{"op", "release"}});
    (void)timed("status");
    // Status requests after the release are no longer counted, so the number is unchanged.
    EXPECT_EQ(seam.run(bridge, {{"op", "status_seen"}})["seen"], 1);
    EXPECT_TRUE(bridge.close());
    EXPECT_EQ(seam.run(bridge, {{"op", "give_back"}})["given_back"], true);
}

}  // namespace

// Extended analyses of long recordings end to end: the real worker claims
// the job from the desktop's local store, runs the streaming child as a
// bounded child process over a working folder, follows its progress and
// publishes the bundle, its workbook and its document; a segmentation then
// slices that bundle. Also: cancellation and a killed child mid-stream, and
// what the executor makes of every kind of answer.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include "acoustic_jobs/job_fixture.h"
#include "streaming/stream_signals.h"
#include "zav_worker/acoustic_stream_child.h"
#include "zav_worker/acoustic_stream_executor.h"
#include "zav_worker/io/parameter_bundle.h"

namespace acoustic_jobs_test {
namespace {

using nlohmann::ordered_json;

// The channel numbers follow `egg_stereo_wav`: the contact waveform is on channel 0 and the vowel
// on channel 1. Swapping either side alone would analyse the wrong signal.
Json extended_egg_config() {
    return Json{{"extended", {{"revision", "bounded/1"}, {"audio_channel", 1}, {"egg", {{"egg_channel", 0}}}}}};
}

// The tier spans the 45 seconds of the analysed recording. Only intervals 2 and 4 are expected as
// segments: "sil" and the empty label yield none. Their places in the tier, counted from 1, return
// in the file names as 0002 and 0004.
constexpr const char* WORDS = R"(File type = "ooTextFile"
Object class = "TextGrid"

xmin = 0
xmax = 45
tiers? <exists>
size = 1
item []:
    item [1]:
        class = "IntervalTier"
        name = "words"
        xmin = 0
        xmax = 45
        intervals: size = 5
        intervals [1]:
            xmin = 0
            xmax = 10
            text = "sil"
        intervals [2]:
            xmin = 10
            xmax = 12.5
            text = "a:"
        intervals [3]:
            xmin = 12.5
            xmax = 30
            text = ""
        intervals [4]:
            xmin = 30
            xmax = 31
            text = "b"
        intervals [5]:
            xmin = 31
            xmax = 45
            text = "sil"
)";

class StreamingJobs : public AcousticJobs {
protected:
    // The working folders of the runs so far.
    std::vector<fs::path> folders() const {
        // The parent folder need not exist before the first run, and iterating a missing directory
        // would throw, so that case gives an empty list.
        std::vector<fs::path> out;
        const fs::path parent = paths_.local_files_root / zav_worker::STREAM_FOLDERS;
        if (!fs::exists(parent)) return out;
        for (const auto& entry : fs::directory_iterator(parent)) out.push_back(entry.path());
        return out;
    }
    // The folder's entries once its run's record is complete (the executor
    // writes resources.json last, just after the job has ended).
    static std::set<std::string> names_in(const fs::path& folder) {
        // Polls up to 250 times at 20 ms, about five seconds. If the record never appears, the
        // folder is listed as it stands, so the caller's comparison fails with the names found
        // instead of hanging.
        for (int i = 0; i < 250 && !fs::exists(folder / "resources.json"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        return names;
    }
    // A published file written out so the bundle reader can open it.
    fs::path saved(const Json& view, const std::string& name) {
        const Bytes bytes = result_file(view, name);
        const fs::path path = dir_.path() / ("copy-" + name);
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // on disk before its path is returned. The same name saved twice overwrites the first
        // copy.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // Waits for the job's end, noting every progress value seen meanwhile.
    Json wait_noting(const std::string& id, std::vector<double>& progress) {
        // The predicate doubles as the recorder: each poll appends the progress it sees before
        // testing for the end, so the final view's value is included. Values that are not numbers
        // are skipped. The same value may be noted several times.
        return test_support::wait_for_job(
            *store_, id,
            [&](const Json& view) {
                if (view["progress"].is_number()) progress.push_back(view["progress"].get<double>());
                return test_support::terminal(view);
            },
            JOB_SECONDS * 4);
    }
    // Waits until the job reports at least `value`.
    void wait_progress(const std::string& id, double value) {
        // A job that has already ended also stops the wait, so an early failure is reported at
        // once with its view and does not run into the timeout. The end is tested first, so
        // progress is read only from a job still under way. The helper returns void because ASSERT
        // macros require it.
        const Json view = test_support::wait_for_job(
            *store_, id,
            [&](const Json& v) { return test_support::terminal(v) || v["progress"].get<double>() >= value; },
            JOB_SECONDS);
        ASSERT_FALSE(test_support::terminal(view)) << view.dump();
    }
};

// Names come in the manifest's order, so callers sort them before comparing with a fixed list.
std::vector<std::string> published(const Json& view) {
    std::vector<std::string> names;
    for (const Json& file : view["result_manifest"]["files"]) names.push_back(file["name"].get<std::string>());
    return names;
}

TEST_F(StreamingJobs, AStereoRecordingWithEggIsAnalysedInBlocksThenSegmentedFromItsBundle) {
    start_worker();
    const Bytes wav = egg_stereo_wav(45.0, 16000);
    const Json audio = import(wav, "Long Take.wav", "audio");
    const std::string id = submit_analysis(audio, "stream-analysis", extended_egg_config());
    std::vector<double> progress;
    const Json view = wait_noting(id, progress);
    ASSERT_EQ(view["state"], "succeeded") << view.dump();
    std::vector<std::string> names = published(view);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"result.xlsx", "result.zav.json", "result.zav.sqlite"}));
    EXPECT_EQ(view["result_manifest"]["format_revision"], "m01-bundle/2");

    // Progress came from the child while it ran, never going back.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](double p) { return p > 0.1 && p < 0.94; }));

    // The bundle: cycles first, then one row per 5 ms frame from three blocks.
    zav_worker::io::OpenBundle bundle = zav_worker::io::open_checked(saved(view, "result.zav.sqlite"));
    const ordered_json& manifest = bundle.manifest;
    std::vector<std::string> tables;
    for (const auto& [name, table] : manifest["tables"].items()) tables.push_back(name);
    EXPECT_EQ(tables, (std::vector<std::string>{"egg_cycles", "params"}));
    // 45 s at one row per 5 ms gives 45 / 0.005 = 9000 rows. A frame lost or repeated where two
    // blocks meet would change this count.
    EXPECT_EQ(manifest["tables"]["params"]["rows"], 9000);
    EXPECT_EQ(manifest["blocks"], 3);
    EXPECT_EQ(manifest["computation_revision"], "acoustic-bounded/2");
    EXPECT_EQ(manifest["audio_channel"], 1);
    EXPECT_EQ(manifest["egg"]["egg_channel"], 0);
    EXPECT_EQ(manifest["audio_sha256"], audio["sha256"]);
    ASSERT_EQ(manifest["source_ids"].size(), 13u);
    EXPECT_EQ(manifest["source_ids"].back(), "PENDING-EGG");
    // A 120 Hz contact waveform: its cycles are 1/120 s apart.
    const auto cycles = bundle.conn.execute("SELECT COUNT(*), AVG(\"Next_GCI_s\" - \"GCI_s\") FROM egg_cycles").first();
    ASSERT_TRUE(cycles);
    // The ideal count is 45 × 120 = 5400 cycles; the bound asks for more than nine tenths of it,
    // 4860, leaving room for cycles missed at the edges. The mean spacing below must be within one
    // sample, 1/16000 s, of the 1/120 s period.
    EXPECT_GT((*cycles)[0].as<std::int64_t>(), 45 * 120 * 9 / 10);
    EXPECT_NEAR((*cycles)[1].as<double>(), 1.0 / 120.0, 1.0 / 16000.0);

    // The document is the manifest with the digests of the two tables as written.
    const Bytes document_bytes = result_file(view, "result.zav.json");
    const Json document = Json::parse(std::string(document_bytes.begin(), document_bytes.end()));
    EXPECT_EQ(document["tables"], manifest["tables"]);
    // The digests are recomputed from the published bytes, so this ties the document to the files
    // a user would receive and not to the copies in the working folder.
    for (const char* name : {"result.xlsx", "result.zav.sqlite"}) {
        const Bytes bytes = result_file(view, name);
        EXPECT_EQ(document["artifacts"][name]["size_bytes"], bytes.size()) << name;
        EXPECT_EQ(document["artifacts"][name]["sha256"], zav_worker::sha256_hex(std::string(bytes.begin(), bytes.end())))
            << name;
    }

    // The folder keeps the run's JSON record and nothing else.
    const auto runs = folders();
    ASSERT_EQ(runs.size(), 1u);
    // The workbook, the bundle and the input copy are absent: the large payloads are removed once
    // published, and only the small JSON files stay. `names_in` waits for `resources.json`, so the
    // cleanup flags read below are already written.
    EXPECT_EQ(names_in(runs[0]), (std::set<std::string>{"request.json", "resources.json", "response.json",
                                                        "result.zav.json", "status.json"}));
    const Json resources = Json::parse(read_text(runs[0] / "resources.json"));
    EXPECT_EQ(resources["temporary_payloads_cleaned"], true);
    EXPECT_EQ(resources["group_cleaned"], true);
    EXPECT_GT(resources["memory_peak_bytes"].get<double>(), 0);

    // Segmenting along the bundle: two labelled intervals, each a WAV, a
    // workbook and a bundle sliced from the parent, then the document.
    const std::string words = WORDS;
    const Json grid = import(Bytes(words.begin(), words.end()), "take.TextGrid", "textgrid");
    Json input{{"audio", audio}, {"textgrid", grid}};
    // The parent is looked up by the digest of the audio, so this works only after the analysis
    // above has succeeded. A null here would mean that the bundle cannot be found for its own
    // recording.
    input["parent_result"] = batches_->parent_result(std::string(zav_worker::LOCAL_OWNER),
                                                     std::string(zav_worker::LOCAL_PROJECT), audio["sha256"]);
    ASSERT_FALSE(input["parent_result"].is_null());
    const std::string segment_id = submit(Json{{"operation", "textgrid_segment"},
                                               {"project_id", zav_worker::LOCAL_PROJECT},
                                               {"idempotency_key", "stream-segments"},
                                               {"inputs", Json::array({input})},
                                               {"layer", "words"}});
    const Json segmented = wait(segment_id, JOB_SECONDS * 2);
    ASSERT_EQ(segmented["state"], "succeeded") << segmented.dump();
    // A segment's name joins the recording's stem without its space, the layer, the label, the
    // start and end in seconds to three decimals, and the interval's four-digit place in the tier.
    // The colon of "a:" does not reach the file name.
    const std::string first = "LongTake_words_a_10.000_12.500_0002";
    const std::string second = "LongTake_words_b_30.000_31.000_0004";
    std::vector<std::string> pieces = published(segmented);
    std::sort(pieces.begin(), pieces.end());
    // The expected list is in byte order: capitals sort before lower case, so `segments.zav.json`
    // comes last, after both groups of three files.
    EXPECT_EQ(pieces,
              (std::vector<std::string>{first + ".wav", first + ".xlsx", first + ".zav.sqlite", second + ".wav",
                                        second + ".xlsx", second + ".zav.sqlite", "segments.zav.json"}));

    // The segment's audio is the source's samples, exactly.
    const auto source = zav_worker::io::decode_wav(wav, LARGE).normalized_channels();
    const auto cut = zav_worker::io::decode_wav(result_file(segmented, first + ".wav")).normalized_channels();
    // 2.5 s × 16000 = 40,000 frames. Samples are interleaved, so the 10 s start lies at frame
    // 160,000 and at element 2 × 160,000 of the source data.
    ASSERT_EQ(cut.frames, 40'000u);
    ASSERT_EQ(cut.channels, 2u);
    EXPECT_TRUE(std::equal(cut.data.begin(), cut.data.end(), source.data.begin() + 2 * 160'000));

    // Its bundle keeps the parent's frames and cycles, rebased, with their source times.
    zav_worker::io::OpenBundle piece = zav_worker::io::open_checked(saved(segmented, first + ".zav.sqlite"));
    // 2.5 s / 5 ms = 500 rows. The rows are cut from the parent and not computed again, which is
    // also why `reestimated` must be false.
    EXPECT_EQ(piece.manifest["tables"]["params"]["rows"], 500);
    EXPECT_EQ(piece.manifest["tables"]["params"]["columns"].back(), "Source_Time_s");
    EXPECT_EQ(piece.manifest["source_offset_s"], 10.0);
    EXPECT_EQ(piece.manifest["duration_s"], 2.5);
    EXPECT_EQ(piece.manifest["reestimated"], false);
    EXPECT_EQ(piece.manifest["parent_audio_sha256"], audio["sha256"]);
    // The first frame sits at 0 in the segment and at 10 in the source. The largest difference
    // between the two times is also exactly 10, so no row is shifted by more than the segment's
    // start.
    const auto rows = piece.conn
                          .execute("SELECT MIN(\"Time_s\"), MIN(\"Source_Time_s\"), MAX(\"Source_Time_s\" - \"Time_s\") "
                                   "FROM params")
                          .first();
    EXPECT_DOUBLE_EQ((*rows)[0].as<double>(), 0.0);
    EXPECT_DOUBLE_EQ((*rows)[1].as<double>(), 10.0);
    EXPECT_DOUBLE_EQ((*rows)[2].as<double>(), 10.0);
    // The interval is half open: a cycle at exactly 10 s belongs to the segment and one at exactly
    // 12.5 s does not. The parent's count under this rule must equal the piece's.
    const auto parent_cycles = bundle.conn
                                   .execute("SELECT COUNT(*) FROM egg_cycles WHERE \"Time_s\" >= 10 AND \"Time_s\" < 12.5")
                                   .first();
    const auto piece_cycles =
        piece.conn.execute("SELECT COUNT(*), MIN(\"Source_Time_s\" - \"GCI_s\") FROM egg_cycles").first();
    EXPECT_EQ((*piece_cycles)[0].as<std::int64_t>(), (*parent_cycles)[0].as<std::int64_t>());
    // `GCI_s` is rebased to the segment while `Source_Time_s` keeps the recording's clock, so they
    // differ by the 10 s offset. The small tolerance allows for rounding in the subtraction.
    EXPECT_NEAR((*piece_cycles)[1].as<double>(), 10.0, 1e-9);

    const Bytes segments_bytes = result_file(segmented, "segments.zav.json");
    const Json segments = Json::parse(std::string(segments_bytes.begin(), segments_bytes.end()));
    EXPECT_EQ(segments["format_revision"], "m01-bundle/2");
    // The sample numbers are the interval's times at 16 kHz: 30 × 16000 = 480,000 and 31 × 16000 =
    // 496,000. Their difference is the segment's one second.
    EXPECT_EQ(segments["segments"][1], (Json{{"label", "b"}, {"first_sample", 480'000}, {"last_sample", 496'000}}));
}

TEST_F(StreamingJobs, CancellingMidStreamEndsTheChildAndPublishesNothing) {
    start_worker();
    // Four minutes of audio give the child enough work to be still running when the cancellation
    // arrives.
    const Json audio = import(egg_stereo_wav(240.0, 16000), "long.wav", "audio");
    // The batch is submitted directly because cancelling takes the batch's id, while the waits
    // below need the id of its single job.
    const Json batch = batches_->submit(std::string(zav_worker::LOCAL_OWNER),
                                        Json{{"operation", "acoustic_analysis"},
                                             {"project_id", zav_worker::LOCAL_PROJECT},
                                             {"idempotency_key", "stream-cancel"},
                                             {"inputs", Json::array({Json{{"audio", audio}}})},
                                             {"config", extended_egg_config()}});
    const std::string id = batch["summary"]["items"][0]["job_id"].get<std::string>();
    ASSERT_TRUE(child_appears());
    // Seeing the process is not enough, since it may still be starting. Progress of at least 0.05
    // shows that the analysis is under way, so the cancellation lands in the middle of it.
    wait_progress(id, 0.05);
    batches_->cancel(std::string(zav_worker::LOCAL_OWNER), batch["id"].get<std::string>());
    const Json view = wait(id);
    EXPECT_EQ(view["state"], "cancelled") << view.dump();
    EXPECT_TRUE(view["result_manifest"].is_null());
    // The child is recognised by the profile's path among its process details. None may remain
    // once the job has ended.
    EXPECT_TRUE(processes_mentioning(profile_path().string()).empty());
    const auto runs = folders();
    ASSERT_EQ(runs.size(), 1u);
    // `names_in` returns after the run's record is complete, so the missing input and bundle show
    // that the cleanup has happened and not that it was looked at too early.
    const auto left = names_in(runs[0]);
    EXPECT_FALSE(left.count("input.wav"));
    EXPECT_FALSE(left.count("result.zav.sqlite"));
    EXPECT_EQ(Json::parse(read_text(runs[0] / "failure.json"))["error"], "cancelled");
}

TEST_F(StreamingJobs, AChildKilledMidStreamFailsTheJobAndPublishesNothing) {
    start_worker();
    const Json audio = import(egg_stereo_wav(240.0, 16000), "long.wav", "audio");
    const std::string id = submit_analysis(audio, "stream-killed", extended_egg_config());
    ASSERT_TRUE(child_appears());
    wait_progress(id, 0.05);
    // Every process that mentions the profile is killed, since the child may be more than one
    // process. SIGKILL cannot be caught, so the child has no chance to write an answer and the
    // executor must derive the failure from its end alone.
    for (const pid_t pid : processes_mentioning(profile_path().string())) ::kill(pid, SIGKILL);
    const Json view = wait(id);
    EXPECT_EQ(view["state"], "failed");
    EXPECT_EQ(view["error_code"], "m01_process_failed");
    EXPECT_TRUE(view["result_manifest"].is_null());
    const auto runs = folders();
    ASSERT_EQ(runs.size(), 1u);
    const auto left = names_in(runs[0]);
    // The JSON record of the run survives a crash for diagnosis, while the input copy and any
    // partly written results are removed.
    for (const char* kept : {"request.json", "failure.json", "resources.json"}) EXPECT_TRUE(left.count(kept)) << kept;
    for (const char* gone : {"input.wav", "result.zav.sqlite", "result.xlsx"}) EXPECT_FALSE(left.count(gone)) << gone;
    for (const auto& name : left) EXPECT_FALSE(name.starts_with("m01-")) << name;
}

// A stand-in interpreter: it answers each run as the "mode" file says.
constexpr const char* FAKE_STREAM_CHILD = R"SH(#!/bin/sh
folder="$4"
here=$(dirname "$0")
for f in result.xlsx result.zav.sqlite result.zav.json; do printf 'payload' > "$folder/$f"; done
case "$(cat "$here/mode")" in
  reordered) printf '{"success": true, "files": ["result.zav.sqlite", "result.xlsx", "result.zav.json"]}' ;;
  escaping) printf '{"success": true, "files": ["../result.xlsx", "result.zav.sqlite", "result.zav.json"]}' ;;
  silent) exit 3 ;;
  foreign) printf '{"success": false, "error": "not_a_public_code", "type": "Failure"}' ;;
  uncoded) printf '{"success": false, "type": "Failure"}' ;;
  coded) printf '{"success": false, "error": "m01_time_order", "type": "Failure"}' ;;
esac > "$folder/response.next" && mv "$folder/response.next" "$folder/response.json"
[ -s "$folder/response.json" ] || rm -f "$folder/response.json"
)SH";

TEST_F(StreamingJobs, EveryAnswerOfTheChildEndsWithItsCodeAndNothingPublished) {
    // The script needs its execute permission because it is started as a program. It looks for the
    // "mode" file beside itself, so both live in the test's directory.
    const fs::path fake = dir_.path() / "fake-stream-child";
    std::ofstream(fake) << FAKE_STREAM_CHILD;
    ::chmod(fake.c_str(), 0700);
    // The profile is written before the worker starts, so that the first job already runs the
    // script.
    write_profile(fake);
    start_worker();
    // The script never reads the audio, so one short recording serves all the cases.
    const Json audio = import(egg_stereo_wav(1.0, 16000), "short.wav", "audio");
    // The right files in another order, or a path leading out of the folder, are invalid output
    // even though the child reports success. With no answer, or a failure without a code, the
    // process itself is blamed. A code outside the public set is replaced by `execution_failed`,
    // while a known one passes through unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"reordered", "m01_invalid_output"}, {"escaping", "m01_invalid_output"}, {"silent", "m01_process_failed"},
        {"foreign", "execution_failed"},     {"uncoded", "m01_process_failed"},  {"coded", "m01_time_order"},
    };
    for (const auto& [mode, code] : cases) {
        // The mode is written and closed before the job is submitted, and each job is awaited
        // before the next mode is set, so no run can see another case's mode. The mode in the
        // idempotency key makes every submission a new job.
        std::ofstream(dir_.path() / "mode") << mode;
        const Json view = wait(submit_analysis(audio, std::string("stream-answer-") + mode, extended_egg_config()));
        EXPECT_EQ(view["state"], "failed") << mode;
        EXPECT_EQ(view["error_code"], code) << mode;
        EXPECT_TRUE(view["result_manifest"].is_null()) << mode;
    }
}

}  // namespace
}  // namespace acoustic_jobs_test

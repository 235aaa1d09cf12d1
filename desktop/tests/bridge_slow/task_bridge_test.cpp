// The task bridge and the `files` requests against the real local service
// (`zav --local-service`) and its worker, on a prepared workspace.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "support/desktop_services.h"
#include "support/desktop_support.h"
#include "zav_desktop/desktop_session.h"
#include "zav_desktop/file_access.h"
#include "zav_desktop/manual_packs.h"
#include "phonetic_core/synthesis/klatt/api.h"
#include "zav_desktop/m14_bridge.h"
#include "zav_worker/io/base64.h"
#include "zav_worker/io/lip.h"
#include "zav_worker/m05_media.h"
#include "zav_contracts/sha256.h"

namespace zav_desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using desktop_test::TempDir;

// Shared deadline of the two polling loops, run_batch and finished_job. Neither fails when it
// passes: they hand back the last view they saw, so a caller has to assert the state itself to
// tell a finished job from a slow one.
constexpr double JOB_WAIT_SECONDS = 120.0;

// Takes the array by value and returns it ordered, so lists whose order is not fixed can be
// compared with a literal. Strings compare byte by byte: "a.xlsx" comes before "a.zav.sqlite"
// because x precedes z.
Json sorted(Json list) {
    std::sort(list.begin(), list.end());
    return list;
}

// Lists direct children, folders as well as files, and drops the order in which the directory
// yields them. An expected set of names therefore also shows that no stray folder or partial file
// was left. A missing folder throws from the iterator.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Holds one running service and one session for the whole suite, because starting them per test
// would repeat the slow part. Grants, jobs and the retention policy outlive the test that made
// them, so a new test needs its own folder under temp_ and its own idempotency keys, and must undo
// any damage it does to stored results.
class TaskBridgeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The shared objects are plain pointers so that their lifetime ends in TearDownTestSuite,
        // in a chosen order, and not during static destruction after main.
        temp_ = new TempDir();
        // This installation's Linux runtime profile, validated by the program
        // itself, for the service and its children (inherited environment).
        auto services = desktop_test::start_validated_services(temp_->path());
        files_root_ = services.files_root;
        // Ownership leaves the returned struct here; without release() the session would be
        // destroyed at the end of this function. TearDownTestSuite deletes it.
        session_ = services.session.release();
        fs::create_directory(temp_->path() / "wavs");
        // One second at 16 kHz of a 120 Hz tone. Later expectations are derived from these
        // numbers: 200 table rows at 5 ms, a duration of 1.0 and an F0 maximum near 120, so
        // changing the tone means changing them too.
        desktop_test::write_file(temp_->path() / "wavs" / "a.wav", desktop_test::harmonic_tone_wav(16000, 1.0, 120.0));
        // Short text form of a TextGrid from 0 to 1 s with a single interval tier, "words". Its
        // three intervals are 0 to 0.3 without a label, 0.3 to 0.7 "ba" and 0.7 to 1 "da"; the two
        // labelled ones are why the segment tests expect at least two exported files.
        desktop_test::write_file(temp_->path() / "wavs" / "a.TextGrid",
                                 "File type = \"ooTextFile\"\nObject class = \"TextGrid\"\n\n0\n1\n<exists>\n1\n"
                                 "\"IntervalTier\"\n\"words\"\n0\n1\n3\n0\n0.3\n\"\"\n0.3\n0.7\n\"ba\"\n"
                                 "0.7\n1\n\"da\"\n");
    }
    static void TearDownTestSuite() {
        // The session goes first, since its services were started on the temporary folder that the
        // next line gives up.
        delete session_;
        delete temp_;
    }

    static Json reply(const std::string& text) { return Json::parse(text); }
    // Takes the route of a page request: serialise, decode_task, run_task, parse the answer. The
    // envelope must be one that decodes, because the decoded value is used straight away;
    // envelopes refused at decoding are tested through decode_task or decode_task_request
    // directly.
    static Json task(const Json& envelope) {
        auto decoded = session_->decode_task(envelope.dump());
        EXPECT_TRUE(decoded.envelope.has_value()) << decoded.refusal;
        return reply(session_->run_task(*decoded.envelope));
    }
    // Stands in for the native folder dialog: whatever the picker is asked, it answers with this
    // folder. The lambda copies the path, so the hooks do not depend on the caller's argument
    // staying alive.
    static NativeHooks hooks_for(const fs::path& folder) {
        NativeHooks hooks;
        hooks.pick_directory = [folder](std::string_view) { return std::optional<fs::path>(folder); };
        return hooks;
    }
    // Runs the "choose" operation with the fake picker and returns the id of the resulting
    // directory grant. The purpose is "input" or "output" and is checked later: saving into a
    // folder granted as input is refused.
    static std::string grant(const fs::path& folder, const std::string& purpose) {
        const Json answer = reply(session_->invoke(Json{{"op", "choose"}, {"purpose", purpose}}.dump(),
                                                   hooks_for(folder)));
        EXPECT_EQ(answer["ok"], true) << answer.dump();
        return answer["value"]["id"];
    }
    // Finds a file's id by listing the grant again, so the id belongs to the file as it is at the
    // time of the call. That matters where a file is edited afterwards: the id must be taken
    // before the edit to be stale. An unknown name records a failure and returns an empty id,
    // letting the test go on to its own assertions.
    static std::string file_id(const std::string& grant_id, const std::string& name) {
        const Json listing = reply(session_->invoke(Json{{"op", "list"}, {"id", grant_id}}.dump(), {}));
        for (const auto& file : listing["value"]) {
            if (file["name"] == name) return file["id"];
        }
        ADD_FAILURE() << "no " << name << " in " << listing.dump();
        return "";
    }
    // Submits one batch over a.wav and follows it until no item is waiting.
    static Json run_batch(Json envelope) {
        // The clock starts before the submission, so the time spent submitting counts towards the
        // limit. A steady clock keeps the limit unaffected by changes of the system time.
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(JOB_WAIT_SECONDS);
        const Json submitted = task(envelope);
        EXPECT_EQ(submitted["ok"], true) << submitted.dump();
        // A refused submission gives a null value instead of a batch, which is what the
        // is_object() checks in the tests look for.
        if (submitted["ok"] != true) return nullptr;
        const std::string id = submitted["value"]["id"];
        Json view;
        while (std::chrono::steady_clock::now() < until) {
            view = task({{"op", "get"}, {"id", id}});
            // Indexing a non-const value creates null members where none exist. A refused "get"
            // therefore yields nulls that equal neither true nor 0, and the loop polls again
            // instead of stopping on an error answer.
            const Json& counts = view["value"]["summary"]["counts"];
            // Zero counts alone do not end the wait; the batch must also report itself closed.
            // Failed items end it as well, so callers still check the state of the item.
            if (view["ok"] == true && view["value"]["summary"]["closed"] == true &&
                counts["queued"] == 0 && counts["running"] == 0 && counts["not_started"] == 0) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return view["value"];
    }
    // Grants the folder anew on each call, so the id does not depend on which test ran before.
    static std::string wav_id() { return file_id(grant(temp_->path() / "wavs", "input"), "a.wav"); }
    // The function-local static runs the batch on first use and hands the same finished view to
    // later callers. Tests can thus run alone or in any order and still pay for one analysis, but
    // they share its stored files, so a test that alters those must restore them.
    static Json analysed_batch() {
        static const Json batch = run_batch({{"op", "submit"},
                                             {"operation", "acoustic_analysis"},
                                             {"inputs", Json::array({{{"audio", wav_id()}}})},
                                             {"config", Json::object()},
                                             {"idempotency_key", "bridge-analysis-1"}});
        return batch;
    }
    // Shares one segmentation batch in the same way as analysed_batch. The layer "words" names the
    // tier in a.TextGrid, and the exported segments come from that tier's labelled intervals.
    static Json segmented_batch() {
        static const Json batch = [] {
            // One grant serves both files, so the recording and its TextGrid are named by ids from
            // the same folder grant.
            const std::string wavs = grant(temp_->path() / "wavs", "input");
            return run_batch({{"op", "submit"},
                              {"operation", "textgrid_segment"},
                              {"inputs", Json::array({{{"audio", file_id(wavs, "a.wav")},
                                                       {"textgrid", file_id(wavs, "a.TextGrid")}}})},
                              {"layer", "words"},
                              {"idempotency_key", "bridge-segments-1"}});
        }();
        return batch;
    }
    // The exported (non-JSON) files of a batch's first job, in manifest order.
    static std::vector<std::pair<std::string, std::string>> exported(const Json& batch) {
        // Looks at item 0 because the batches built by this fixture have a single input. The
        // manifest comes from the "job" operation; the batch view supplies the job id.
        const Json job = task({{"op", "job"}, {"id", batch["summary"]["items"][0]["job_id"]}});
        EXPECT_EQ(job["ok"], true) << job.dump();
        std::vector<std::pair<std::string, std::string>> out;  // id, name
        for (const auto& file : job["value"]["result_manifest"]["files"]) {
            const std::string name = file["name"];
            // JSON files of the manifest are left out because a save does not write them into the
            // output folder. The remaining names, in this order, are what "save" and "save_plan"
            // are expected to answer.
            if (!name.ends_with(".json")) out.emplace_back(file["id"], name);
        }
        return out;
    }

    static TempDir* temp_;
    // Root of the service's stored files. Tests that damage a stored result search below it for a
    // path containing the file's id.
    static fs::path files_root_;
    static DesktopSession* session_;
};

// Static members declared in the class need these definitions outside it; they stay empty until
// SetUpTestSuite fills them.
TempDir* TaskBridgeTest::temp_ = nullptr;
fs::path TaskBridgeTest::files_root_;
DesktopSession* TaskBridgeTest::session_ = nullptr;

// The retention controls reach the real service: its status, a policy it
// stores (or refuses when out of range), and a sweep.
TEST_F(TaskBridgeTest, LocalResultRetentionIsReadSetAndSweptThroughTheService) {
    const Json status = task({{"op", "local_storage_status"}});
    ASSERT_EQ(status["ok"], true) << status.dump();
    // Presence alone is checked here, since the numbers depend on what other tests have already
    // stored in the shared service.
    for (const char* key : {"enabled", "days", "exported_cache_days", "result_bytes", "input_bytes", "result_count"}) {
        EXPECT_TRUE(status["value"].contains(key)) << key;
    }
    const Json policy{{"enabled", true}, {"days", 9}, {"exported_cache_days", 2}, {"clean_unused_inputs", false}};
    const Json applied = task({{"op", "local_storage_policy"}, {"policy", policy}});
    ASSERT_EQ(applied["ok"], true) << applied.dump();
    EXPECT_EQ(applied["value"]["days"], 9);
    EXPECT_EQ(applied["value"]["exported_cache_days"], 2);
    // Reads the policy back through a separate request, so the value 9 is known to be stored and
    // not merely echoed by the request that set it.
    EXPECT_EQ(task({{"op", "local_storage_status"}})["value"]["days"], 9);
    // Starts from the accepted policy and changes one field, so the refusal can be due to nothing
    // but the 3651 days.
    Json too_long = policy;
    too_long["days"] = 3651;
    EXPECT_EQ(task({{"op", "local_storage_policy"}, {"policy", too_long}})["ok"], false);
    EXPECT_EQ(task({{"op", "local_storage_status"}})["value"]["days"], 9) << "a refused policy changes nothing";
    const Json swept = task({{"op", "local_storage_cleanup"}});
    ASSERT_EQ(swept["ok"], true) << swept.dump();
    // Shows that the sweep ran instead of being passed over. The number removed depends on earlier
    // tests, which is why the next line checks its type and not its value.
    EXPECT_EQ(swept["value"]["skipped"], false);
    EXPECT_TRUE(swept["value"]["count"].is_number_integer());
}

// Drives invoke(), the entry that takes raw request text, where task() goes through decode_task.
// It covers the greeting, the stored page settings and the exact text of each refusal, because the
// page shows those texts as they are.
TEST_F(TaskBridgeTest, HelloAndRequestRefusals) {
    const Json hello = reply(session_->invoke(R"({"op":"hello"})", {}));
    ASSERT_EQ(hello["ok"], true) << hello.dump();
    EXPECT_EQ(hello["value"]["kind"], "desktop");
    // The version is pinned, so a change of the interface version has to be made here as well.
    EXPECT_EQ(hello["value"]["api_version"], "1.1.0");
    EXPECT_EQ(hello["value"]["tasks"], true);
    EXPECT_EQ(hello["value"]["session"], session_->provider().session());
    EXPECT_EQ(hello["value"]["ui_locale"], "zh-CN");

    // The page's settings are kept with the language and come back with hello.
    const Json kept = reply(session_->invoke(R"({"op":"page_settings","value":{"keys":["pF0"]}})", {}));
    // The save answers no more than a flag; the stored object is proved by the next hello, which
    // must return the same keys.
    EXPECT_EQ(kept["value"]["saved"], true) << kept.dump();
    EXPECT_EQ(reply(session_->invoke(R"({"op":"hello"})", {}))["value"]["page_settings"], Json::parse(R"({"keys":["pF0"]})"));

    // Maps a raw request to its exact refusal. The map orders the requests by their text, not as
    // written, so no case may depend on another. The 8193 spaces are not JSON either, yet they get
    // the length text: the length is tested before parsing. One space fewer, below, gets the parse
    // text instead.
    const std::map<std::string, std::string> refusals = {
        {R"({"op":"page_settings","value":["pF0"]})", "不支持的请求。"},
        {R"({"op":"hello","value":{}})", "不支持的请求。"},
        {std::string(8193, ' '), "请求过长。"},
        {R"({"op":"list","id":"x","purpose":"input","extra":1})", "不支持的请求。"},
        {R"([1,2])", "不支持的请求。"},
        {R"({"op":"no_such_op"})", "不支持的操作。"},
        {"not json", "读取失败，请检查文件格式或重新选择目录。"},
        {R"({"op":"list","id":"unknown-grant"})", "目录授权已失效，请重新选择。"},
    };
    for (const auto& [request, error] : refusals) {
        const Json answer = reply(session_->invoke(request, {}));
        // The message is cut to 60 characters because one of the requests is 8193 spaces long.
        EXPECT_EQ(answer["ok"], false) << request.substr(0, 60);
        EXPECT_EQ(answer["error"], error) << request.substr(0, 60);
    }
    // Exactly 8192 characters is read (and refused only as JSON).
    EXPECT_EQ(reply(session_->invoke(std::string(8192, ' '), {}))["error"], "读取失败，请检查文件格式或重新选择目录。");
}

// Follows an envelope through its two gates. First come the checks of decoding, which run nothing:
// JSON shape and length, by operation. Then come envelopes that decode but are refused by run_task
// with a fixed text.
TEST_F(TaskBridgeTest, EnvelopesAreCheckedBeforeAnyWork) {
    const auto refused = [](const std::string& text) { return !session_->decode_task(text).envelope.has_value(); };
    EXPECT_TRUE(refused("[]"));
    EXPECT_TRUE(refused("{"));
    const std::string filler = R"({"op":"submit","pad":")";
    // Builds an envelope of exactly the limit: the filler, then the padding, then the two
    // characters that close the string and the object. With a filler of f characters the padding
    // is limit - f - 2, so the sum is the limit.
    std::string at_limit = filler + std::string(DEFAULT_ENVELOPE_CHARS - filler.size() - 2, 'x') + "\"}";
    EXPECT_EQ(character_count(at_limit), DEFAULT_ENVELOPE_CHARS);
    EXPECT_FALSE(refused(at_limit));
    // Adds one character inside the padding string. The JSON stays well formed, so the length is
    // the sole reason left for the refusal.
    at_limit.insert(filler.size(), "x");
    EXPECT_TRUE(refused(at_limit));
    // A long annotation save passes the envelope check; an import of an
    // unknown role is refused whatever its size.
    EXPECT_FALSE(refused(R"({"op":"annotation_save","pad":")" + std::string(8'000'000, 'x') + "\"}"));
    EXPECT_THROW(decode_task_request(R"({"op":"m11_import","role":"video"})"), TaskRequestError);
    // The limit is the Base64 length of 2,000,000 bytes: 666,667 groups of three bytes, four
    // characters each, make 2,666,668. One character more is refused here, and exactly that many
    // pass in the next check.
    EXPECT_THROW(decode_task_request(R"({"op":"m11_import","role":"transcript","base64":")" +
                                     std::string(2'666'669, 'A') + "\"}"),
                 TaskRequestError);
    EXPECT_NO_THROW(decode_task_request(R"({"op":"m11_import","role":"transcript","base64":")" +
                                        std::string(2'666'668, 'A') + "\"}"));

    // These decode without complaint and are refused when run. They cover an unknown operation, an
    // empty input list, an unknown top-level field, an unknown kind of association, an incomplete
    // parameter source and an id that is no UUID.
    const std::map<std::string, std::string> failures = {
        {R"({"op":"m09_other"})", "不支持的任务操作。"},
        {R"({"op":"submit","inputs":[],"operation":"acoustic_analysis"})", "批次请求不正确。"},
        {R"({"op":"submit","inputs":[{"audio":null}],"surprise":1})", "批次请求不正确。"},
        {R"({"op":"submit","inputs":[{"video":"x"}]})", "不支持的关联。"},
        {R"({"op":"submit","inputs":[{"parent_result":{"asset_id":"a"}}]})", "参数来源不正确。"},
        {R"({"op":"job","id":"not-a-uuid"})", "任务操作失败，请检查文件关联、目录权限或任务服务。"},
    };
    for (const auto& [envelope, error] : failures) {
        const Json answer = task(Json::parse(envelope));
        EXPECT_EQ(answer["ok"], false) << envelope;
        EXPECT_EQ(answer["error"], error) << envelope;
    }
    Json too_many = {{"op", "submit"}, {"inputs", Json::array()}};
    // Gives 1001 inputs whose ids name no listed file. The answer is the text for a malformed
    // batch, not one about a missing file, so the request as a whole is judged before its files
    // are looked up.
    for (int i = 0; i < 1001; ++i) too_many["inputs"].push_back({{"audio", "x"}});
    EXPECT_EQ(task(too_many)["error"], "批次请求不正确。");
}

// Saves the shared segmentation three ways: into an empty folder, into the same folder again, and
// into a folder where another file holds the first name. The rule throughout is that a save never
// replaces a file it did not find identical; it reuses equal files and numbers the others.
TEST_F(TaskBridgeTest, SegmentsAreSavedVerifiedAndNeverOverwritten) {
    const Json batch = segmented_batch();
    // Stops on the null value that run_batch returns for a refused submission; indexing it for a
    // summary would make no sense.
    ASSERT_TRUE(batch.is_object());
    ASSERT_EQ(batch["summary"]["items"][0]["state"], "succeeded") << batch.dump();
    const auto files = exported(batch);
    ASSERT_GE(files.size(), 2U);
    // One folder per recording, named after it.
    Json names = Json::array();
    // Expected answer in manifest order: a.wav gives the folder "a", so a segment is reported by
    // its path relative to the granted folder.
    for (const auto& [id, name] : files) names.push_back("a/" + name);

    const fs::path out = temp_->path() / "segments";
    fs::create_directory(out);
    const std::string out_grant = grant(out, "output");
    const Json first = task({{"op", "save"}, {"id", batch["id"]}, {"directory", out_grant}});
    ASSERT_EQ(first["ok"], true) << first.dump();
    EXPECT_EQ(first["value"]["saved"], names);
    EXPECT_EQ(first["value"]["count"], files.size());
    EXPECT_EQ(first["value"]["batch_id"], batch["id"]);
    EXPECT_FALSE(first["value"].contains("retention_warning"));
    EXPECT_EQ(names_in(out), std::set<std::string>{"a"});
    const Json job = task({{"op", "job"}, {"id", batch["summary"]["items"][0]["job_id"]}});
    for (const auto& file : job["value"]["result_manifest"]["files"]) {
        const std::string name = file["name"];
        if (name.ends_with(".json")) continue;
        // Compares the bytes on disk with the hash in the job's manifest, so the saved copy is
        // checked against the result itself and not against another answer of the save.
        EXPECT_EQ(zav_worker::sha256_hex(desktop_test::read_file(out / "a" / name)), file["sha256"]) << name;
    }

    // Saving again writes nothing and answers the same list.
    struct stat before {};
    // The inode and modification time are kept to detect any rewrite. Replacing the file through a
    // rename would change the inode, and writing it in place would change the time, even with
    // equal content.
    ASSERT_EQ(::stat((out / "a" / files[0].second).c_str(), &before), 0);
    const Json again = task({{"op", "save"}, {"id", batch["id"]}, {"directory", out_grant}});
    ASSERT_EQ(again["ok"], true) << again.dump();
    EXPECT_EQ(again["value"]["saved"], names);
    struct stat after {};
    ASSERT_EQ(::stat((out / "a" / files[0].second).c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    // No extra name means that the second save did not fall back to a "(2)" copy either.
    EXPECT_EQ(names_in(out / "a").size(), files.size());

    // A file of the first name with other content stays; that result moves to "(2)".
    const fs::path busy = temp_->path() / "busy-segments";
    // The folder "a" exists already and is reused; the conflict is inside it, on a single file
    // name, so the number goes to that file and not to the folder.
    fs::create_directories(busy / "a");
    desktop_test::write_file(busy / "a" / files[0].second, "somebody else's recording");
    const Json second = task({{"op", "save"}, {"id", batch["id"]}, {"directory", grant(busy, "output")}});
    ASSERT_EQ(second["ok"], true) << second.dump();
    // stem() drops the extension, so a segment x.wav is expected as "x (2).wav".
    const std::string moved = fs::path(files[0].second).stem().string() + " (2).wav";
    EXPECT_EQ(second["value"]["saved"][0], "a/" + moved);
    EXPECT_EQ(desktop_test::read_file(busy / "a" / files[0].second), "somebody else's recording");
    EXPECT_EQ(desktop_test::read_file(busy / "a" / moved), desktop_test::read_file(out / "a" / files[0].second));
    // The other person's file plus the complete set of segments: the conflict cost no segment.
    EXPECT_EQ(names_in(busy / "a").size(), files.size() + 1);

    // The verified read refuses a segmentation job (its results are saved, not read).
    const Json read = task({{"op", "result"}, {"job", batch["summary"]["items"][0]["job_id"]}, {"id", files[0].first}});
    // The refusal text is the one given for an analysis that is not available, although the job
    // succeeded and the file id is real.
    EXPECT_EQ(read["error"], "分析结果尚不可用。");
}

// Compares a dry run with the real save in four situations: an empty folder, a folder already
// saved into, a plain file that occupies the recording's name, and an analysis, which gets no
// folder of its own. The plan and the save must choose the same names, since the page shows the
// plan before the user confirms.
TEST_F(TaskBridgeTest, ASavePlanListsWhatTheSaveWillWriteAndWritesNothing) {
    const Json batch = segmented_batch();
    ASSERT_EQ(batch["summary"]["items"][0]["state"], "succeeded") << batch.dump();
    Json names = Json::array();
    for (const auto& [id, name] : exported(batch)) names.push_back(name);
    // Prefixes the plain manifest names with a folder, so the same list serves for the expected
    // "a/..." and "a (2)/..." answers.
    const auto under = [&](const std::string& folder) {
        Json out = Json::array();
        for (const auto& name : names) out.push_back(folder + "/" + name.get<std::string>());
        return out;
    };

    const fs::path out = temp_->path() / "planned";
    fs::create_directory(out);
    const std::string out_grant = grant(out, "output");
    const Json plan = task({{"op", "save_plan"}, {"id", batch["id"]}, {"directory", out_grant}});
    ASSERT_EQ(plan["ok"], true) << plan.dump();
    EXPECT_EQ(plan["value"]["planned"], under("a"));
    EXPECT_EQ(plan["value"]["count"], names.size());
    EXPECT_EQ(plan["value"]["existing"], Json::array());
    // The folder "a" is listed because it does not exist yet; after the save the same field comes
    // back empty.
    EXPECT_EQ(plan["value"]["folders"], Json::array({"a"}));
    EXPECT_TRUE(names_in(out).empty()) << "a plan creates nothing, not even the folder";

    const Json saved = task({{"op", "save"}, {"id", batch["id"]}, {"directory", out_grant}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    // Nothing changed in the folder between the two requests, so both must arrive at the same
    // names in the same order.
    EXPECT_EQ(saved["value"]["saved"], plan["value"]["planned"]) << "the save writes what the plan said";
    const Json after = task({{"op", "save_plan"}, {"id", batch["id"]}, {"directory", out_grant}});
    // After the save the same paths move from "planned" to "existing": files with equal content
    // are counted as already there and are not planned under a new number.
    EXPECT_EQ(after["value"]["planned"], Json::array());
    EXPECT_EQ(after["value"]["existing"], under("a"));
    EXPECT_EQ(after["value"]["folders"], Json::array());

    // A plain file takes the recording's name: the segments go to "a (2)".
    const fs::path taken = temp_->path() / "taken";
    fs::create_directory(taken);
    desktop_test::write_file(taken / "a", "not a folder");
    const std::string taken_grant = grant(taken, "output");
    const Json moved = task({{"op", "save_plan"}, {"id", batch["id"]}, {"directory", taken_grant}});
    EXPECT_EQ(moved["value"]["planned"], under("a (2)"));
    EXPECT_EQ(task({{"op", "save"}, {"id", batch["id"]}, {"directory", taken_grant}})["value"]["saved"],
              under("a (2)"));
    // The parentheses keep the braces' commas inside one macro argument; without them the
    // preprocessor would split the set into several.
    EXPECT_EQ(names_in(taken), (std::set<std::string>{"a", "a (2)"}));

    // An analysis stays beside its recording: the plan names the pair there.
    const Json analysis = analysed_batch();
    // This folder already holds the file "a" and the folder "a (2)". Neither collides with a.xlsx
    // or a.zav.sqlite, so the pair keeps its unnumbered names.
    const Json pair = task({{"op", "save_plan"}, {"id", analysis["id"]}, {"directory", grant(taken, "output")}});
    ASSERT_EQ(pair["ok"], true) << pair.dump();
    EXPECT_EQ(sorted(pair["value"]["planned"]), Json::array({"a.xlsx", "a.zav.sqlite"}));
    EXPECT_EQ(pair["value"]["folders"], Json::array());
}

// Makes a save fail late, after some files have been written, and checks the clean-up. The stored
// copy of the last file is shortened for the time of one request and then put back, because the
// batch is shared with other tests.
TEST_F(TaskBridgeTest, AFailedSaveRemovesEveryFileItCreated) {
    const Json batch = segmented_batch();
    ASSERT_EQ(batch["summary"]["items"][0]["state"], "succeeded") << batch.dump();
    // The last exported file's stored copy loses its final byte, so its last
    // range comes back short after the earlier files were published.
    const std::string last_id = exported(batch).back().first;
    std::optional<fs::path> stored;
    for (const auto& entry : fs::recursive_directory_iterator(files_root_)) {
        // The path of a stored copy contains its file id, which is how the test finds it without
        // knowing the store's layout.
        if (entry.is_regular_file() && entry.path().string().find(last_id) != std::string::npos) stored = entry.path();
    }
    ASSERT_TRUE(stored.has_value()) << "stored copy of " << last_id;
    const auto original = desktop_test::read_file(*stored);
    // The stored copy may be write-protected, so the owner's write permission is added before it
    // is shortened.
    fs::permissions(*stored, fs::perms::owner_write, fs::perm_options::add);
    fs::resize_file(*stored, original.size() - 1);

    const fs::path out = temp_->path() / "short";
    fs::create_directory(out);
    // A file that was there before the save; the clean-up must remove what the save created and
    // leave this one.
    desktop_test::write_file(out / "keep.txt", "mine");
    const Json failed = task({{"op", "save"}, {"id", batch["id"]}, {"directory", grant(out, "output")}});
    // Restored before the checks, so the shared batch is whole again for later tests whether or
    // not the expectations below hold.
    desktop_test::write_file(*stored, original);
    EXPECT_EQ(failed["ok"], false) << failed.dump();
    // names_in lists folders too, so the recording's folder "a" must be gone along with the
    // segments in it.
    EXPECT_EQ(names_in(out), std::set<std::string>{"keep.txt"});
}

// An analysis consists of a table and a database that belong together, and the save treats their
// names as one choice. If either name is taken by other content, both move to the next number, so
// a reader can still find one from the other.
TEST_F(TaskBridgeTest, AnalysisIsSavedAsAPairAndMovesAsAPair) {
    const Json batch = analysed_batch();
    ASSERT_TRUE(batch.is_object());
    ASSERT_EQ(batch["summary"]["items"][0]["state"], "succeeded") << batch.dump();
    const fs::path out = temp_->path() / "analysis";
    fs::create_directory(out);
    const std::string out_grant = grant(out, "output");
    const Json first = task({{"op", "save"}, {"id", batch["id"]}, {"directory", out_grant}});
    ASSERT_EQ(first["ok"], true) << first.dump();
    // In the manifest's order, which the export does not fix.
    EXPECT_EQ(sorted(first["value"]["saved"]), Json::array({"a.xlsx", "a.zav.sqlite"}));
    // "SQLite format 3" is the text at the start of every SQLite database file, which shows that a
    // real database was saved under that name.
    EXPECT_TRUE(desktop_test::read_file(out / "a.zav.sqlite").starts_with("SQLite format 3"));
    // The second save finds identical files and answers with the same names, in the same order, as
    // the first one.
    EXPECT_EQ(task({{"op", "save"}, {"id", batch["id"]}, {"directory", out_grant}})["value"]["saved"],
              first["value"]["saved"]);
    EXPECT_EQ(names_in(out).size(), 2U);

    // Another a.xlsx there: the pair moves to (2) together, even though
    // a.zav.sqlite would be free.
    const fs::path busy = temp_->path() / "busy-analysis";
    fs::create_directory(busy);
    desktop_test::write_file(busy / "a.xlsx", "somebody else's table");
    const Json second = task({{"op", "save"}, {"id", batch["id"]}, {"directory", grant(busy, "output")}});
    ASSERT_EQ(second["ok"], true) << second.dump();
    EXPECT_EQ(sorted(second["value"]["saved"]), Json::array({"a (2).xlsx", "a (2).zav.sqlite"}));
    // The foreign table keeps its name and both new files carry (2); a database named plain
    // a.zav.sqlite would mean that the pair had been split.
    EXPECT_EQ(names_in(busy), (std::set<std::string>{"a.xlsx", "a (2).xlsx", "a (2).zav.sqlite"}));
}

// Reads an analysis directly from the service's store through "job_parameters", without a save. It
// covers the full table (a null view), a stored file that has changed, a window of an extended
// analysis, and jobs that cannot be viewed this way.
TEST_F(TaskBridgeTest, AFinishedAnalysisIsViewedWhereTheStoreKeepsItWithoutASave) {
    const Json batch = analysed_batch();
    ASSERT_EQ(batch["summary"]["items"][0]["state"], "succeeded") << batch.dump();
    const std::string job_id = batch["summary"]["items"][0]["job_id"];
    const Json job = task({{"op", "job"}, {"id", job_id}});
    std::string table_sha, table_id;
    for (const auto& file : job["value"]["result_manifest"]["files"]) {
        // In the manifest the database is called result.zav.sqlite; the name a.zav.sqlite arises
        // when it is saved beside a recording.
        if (file["name"] == "result.zav.sqlite") {
            table_sha = file["sha256"];
            table_id = file["id"];
        }
    }
    // Must stop here if the file was not found: an empty id would match any path in the search
    // further down, and an unrelated stored file would be cut.
    ASSERT_FALSE(table_sha.empty()) << job.dump();

    const Json table = task({{"op", "job_parameters"}, {"job", job_id}, {"view", nullptr}});
    // The table can be long, so the failure message shows its first 400 characters.
    ASSERT_EQ(table["ok"], true) << table.dump().substr(0, 400);
    EXPECT_EQ(table["value"]["schema_version"], "m02/1");
    EXPECT_EQ(table["value"]["sha256"], table_sha) << "the stored result itself, not a copy";
    EXPECT_EQ(table["value"]["columns"][0], "Time_s");
    // 1.0 s divided into steps of 0.005 s gives 200 rows.
    EXPECT_EQ(table["value"]["rows"].size(), 200u) << "one second at 5 ms";
    const auto& columns = table["value"]["columns"];
    // The time column has a fixed first place; the pitch column is looked up by name, so its
    // position is free to change.
    EXPECT_NE(std::find(columns.begin(), columns.end(), "F0 - Praat"), columns.end());

    // A stored result whose bytes changed is no longer available.
    std::optional<fs::path> stored;
    for (const auto& entry : fs::recursive_directory_iterator(files_root_)) {
        if (entry.is_regular_file() && entry.path().string().find(table_id) != std::string::npos) stored = entry.path();
    }
    ASSERT_TRUE(stored.has_value()) << "stored copy of " << table_id;
    const auto original = desktop_test::read_file(*stored);
    fs::permissions(*stored, fs::perms::owner_write, fs::perm_options::add);
    fs::resize_file(*stored, original.size() - 1);
    const Json gone = task({{"op", "job_parameters"}, {"job", job_id}, {"view", nullptr}});
    // Put back before the two checks, as the analysis is shared with other tests.
    desktop_test::write_file(*stored, original);
    EXPECT_EQ(gone["ok"], false);
    EXPECT_EQ(gone["error"], "分析结果尚不可用。");

    // A long-recording analysis answers windows of its bundle, view by view.
    const Json extended = run_batch({{"op", "submit"},
                                     {"operation", "acoustic_analysis"},
                                     {"inputs", Json::array({{{"audio", wav_id()}}})},
                                     {"config", {{"extended", {{"revision", "bounded/1"}}}}},
                                     {"idempotency_key", "bridge-analysis-extended-1"}});
    ASSERT_EQ(extended["summary"]["items"][0]["state"], "succeeded") << extended.dump();
    // Asks for the middle half second, 0.25 to 0.75, of one parameter at a width of 100.
    const Json view = {{"start", 0.25}, {"end", 0.75}, {"width", 100}, {"parameters", {"F0 - Praat"}}};
    const Json window = task({{"op", "job_parameters"}, {"job", extended["summary"]["items"][0]["job_id"]}, {"view", view}});
    ASSERT_EQ(window["ok"], true) << window.dump().substr(0, 400);
    EXPECT_EQ(window["value"]["streamed"], true);
    // This is the length of the whole recording, not of the window, which spans 0.5 s.
    EXPECT_EQ(window["value"]["duration_s"], 1.0);
    EXPECT_EQ(window["value"]["metadata"]["format_revision"], "m01-bundle/2");
    const Json& f0 = window["value"]["stats"]["F0 - Praat"];
    EXPECT_GT(f0["count"].get<int>(), 50) << "about 100 frames of a steady tone in half a second";
    // The tone is 120 Hz, so the maximum may lie between 114 and 126; an octave error, at 60 or
    // 240, would fall outside.
    EXPECT_NEAR(f0["max"].get<double>(), 120.0, 6.0);

    // Only a succeeded acoustic analysis is viewed this way.
    const Json segments = segmented_batch();
    // The two cases get different texts. A segmentation job exists but has no viewable analysis;
    // the other id is a well-formed UUID that belongs to no job here, so the request itself fails.
    const std::map<std::string, std::string> refusals = {
        {segments["summary"]["items"][0]["job_id"], "分析结果尚不可用。"},
        {"8c7d3c1e-2f8b-4f6e-9a51-0d1e2f3a4b5c", "任务操作失败，请检查文件关联、目录权限或任务服务。"},
    };
    for (const auto& [job, error] : refusals) {
        const Json refused = task({{"op", "job_parameters"}, {"job", job}, {"view", nullptr}});
        EXPECT_EQ(refused["ok"], false) << job;
        EXPECT_EQ(refused["error"], error) << job;
    }
}

// Calls stream_input directly, because the exception carries a message and a display key that both
// need checking. The sequence is: a valid file streamed twice, a sampling rate that is refused,
// and a file edited after it was listed.
TEST_F(TaskBridgeTest, AudioIsStreamedOncePerFileAndCheckedFirst) {
    const fs::path folder = temp_->path() / "stream";
    fs::create_directory(folder);
    const std::string wav = desktop_test::harmonic_tone_wav(16000, 0.5, 200.0);
    desktop_test::write_file(folder / "b.wav", wav);
    desktop_test::write_file(folder / "slow.wav", desktop_test::harmonic_tone_wav(4000, 0.5, 200.0));
    const std::string grant_id = grant(folder, "input");
    const Json reference = session_->tasks().stream_input(file_id(grant_id, "b.wav"), "audio");
    EXPECT_EQ(reference["sha256"], zav_worker::sha256_hex(wav));
    // The repeated call takes a fresh id from a new listing and still gets an equal reference, so
    // the same file does not turn into a second asset.
    EXPECT_EQ(session_->tasks().stream_input(file_id(grant_id, "b.wav"), "audio"), reference);
    try {
        session_->tasks().stream_input(file_id(grant_id, "slow.wav"), "audio");
        ADD_FAILURE() << "a 4 kHz recording was streamed";
    } catch (const FileAccessError& refusal) {
        EXPECT_STREQ(refusal.what(), "slow.wav：音频采样率或声道格式不受支持。");
        // The display value is optional; asserting it first keeps the next line from reading an
        // absent one.
        ASSERT_TRUE(refusal.display().has_value());
        EXPECT_EQ((*refusal.display())["key"], "native.errors.audio.invalidFormat");
    }
    // An edited file is no longer the granted one, even though it was streamed.
    const std::string stale = file_id(grant_id, "b.wav");
    desktop_test::write_file(folder / "b.wav", wav + std::string(2, '\0'));
    try {
        session_->tasks().stream_input(stale, "audio");
        ADD_FAILURE() << "an edited file was taken";
    } catch (const FileAccessError& refusal) {
        EXPECT_STREQ(refusal.what(), "音频已变化，请刷新列表。");
    }
}

// Bytes this process has read through read-like calls so far.
std::int64_t bytes_read_so_far() {
    // Linux keeps this counter per process. "rchar" grows with what read calls return, cached data
    // included, so it measures what the code asked for and not what the disk delivered. Reads made
    // by the service's own processes are not in it.
    std::ifstream in("/proc/self/io");
    std::string key;
    std::int64_t value = 0;
    while (in >> key >> value) {
        if (key == "rchar:") return value;
    }
    // Reached when the file cannot be opened or has no such entry.
    return -1;
}

// A 16-bit mono WAV at 16 kHz of `frames` frames whose data chunk declares
// `declared_frames`, behind a JUNK chunk of `junk_bytes` left as a hole in
// the file (nothing of it is written).
void write_wav_behind_junk(const fs::path& path, std::uint32_t junk_bytes, std::uint32_t frames,
                           std::uint32_t declared_frames) {
    std::string head;
    // Appends a number lowest byte first, as RIFF requires: 16000 is 0x3E80, so four bytes become
    // 80 3E 00 00.
    const auto le = [&head](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) head += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    head += "RIFF";
    // The outer RIFF size stays 0. The probe still accepts padded.wav, so its answer does not rest
    // on this field.
    le(0, 4);
    head += "WAVEfmt ";
    // PCM, one channel, 16 kHz, 32,000 bytes a second, 2-byte frames, 16 bits.
    const std::pair<std::uint32_t, int> format[] = {{16, 4}, {1, 2}, {1, 2}, {16000, 4}, {32000, 4}, {2, 2}, {16, 2}};
    // Each pair is a value and its width in bytes; the first one, 16, is the length of the format
    // chunk that the other six fill (2+2+4+4+2+2).
    for (const auto& [value, width] : format) le(value, width);
    if (junk_bytes > 0) {
        head += "JUNK";
        le(junk_bytes, 4);
    }
    // Marks where the data chunk begins in `head`. The part before it is written at the start of
    // the file, the part from here on behind the junk.
    const std::size_t data_at = head.size();
    head += "data";
    // Two bytes a frame. When declared_frames is larger than frames, the header promises more than
    // the file holds, which is how cut.wav is made.
    le(declared_frames * 2, 4);
    std::string samples;
    // Each sample is a low byte counting up from 0 and a zero high byte, so the signal is a ramp
    // from 0 to 255 that starts over every 256 frames.
    for (std::uint32_t i = 0; i < frames; ++i) samples += std::string{static_cast<char>(i & 0xFF), 0};
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(head.data(), static_cast<std::streamsize>(data_at));
    // Seeking past the end and writing there leaves a hole that reads as zeros, so 200 MiB of
    // padding need not be written. With junk_bytes at 0 the position does not change.
    out.seekp(static_cast<std::streamoff>(data_at) + junk_bytes);
    out.write(head.data() + data_at, static_cast<std::streamsize>(head.size() - data_at));
    out.write(samples.data(), static_cast<std::streamsize>(samples.size()));
}

// Proves by counting bytes that the probe jumps over chunks it does not need, then checks how a
// recording shorter than its header says is reported.
TEST_F(TaskBridgeTest, TheListingProbeReadsChunkHeadersAloneAndNamesFilesThatWillNotDecode) {
    const fs::path folder = temp_->path() / "probe";
    fs::create_directory(folder);
    // 200 shifted left by 20 bits is 209,715,200 bytes, more than two hundred times the read limit
    // checked below.
    constexpr std::uint32_t JUNK_BYTES = 200U << 20U;
    write_wav_behind_junk(folder / "padded.wav", JUNK_BYTES, 1600, 1600);
    write_wav_behind_junk(folder / "cut.wav", 0, 5440, 65920);  // 0.34 s of a declared 4.12 s
    ASSERT_GT(fs::file_size(folder / "padded.wav"), JUNK_BYTES);
    const std::string grant_id = grant(folder, "input");
    // The id is fetched before the counter is first read, so the listing's own reads do not count
    // against the probe.
    const std::string padded_id = file_id(grant_id, "padded.wav");

    const std::int64_t before = bytes_read_so_far();
    const Json padded = task({{"op", "file_probe"}, {"id", padded_id}});
    const std::int64_t read = bytes_read_so_far() - before;
    ASSERT_EQ(padded["ok"], true) << padded.dump();
    EXPECT_EQ(padded["value"]["sample_rate"], 16000);
    EXPECT_EQ(padded["value"]["channels"], 1);
    EXPECT_EQ(padded["value"]["frames"], 1600);
    // 1600 frames at 16,000 a second are 0.1 s, taken from the declared data length of 3200 bytes.
    EXPECT_DOUBLE_EQ(padded["value"]["duration"].get<double>(), 0.1);
    EXPECT_TRUE(padded["value"]["problem"].is_null());
    // The limit leaves room for whatever else this process reads meanwhile, yet lies far below the
    // size of the padding.
    EXPECT_LT(read, 1'000'000) << "the padding is skipped, not read";

    const Json cut = task({{"op", "file_probe"}, {"id", file_id(grant_id, "cut.wav")}});
    // A file that cannot be decoded is still a successful probe; the fault is described inside the
    // value and not as a refused request.
    ASSERT_EQ(cut["ok"], true) << cut.dump();
    EXPECT_EQ(cut["value"]["problem"]["code"], "truncated_audio");
    EXPECT_FALSE(cut["value"]["problem"]["text"].get<std::string>().empty());
    EXPECT_TRUE(cut["value"]["duration"].is_null()) << "no length is shown for a file that will not decode";
}

// A 24-bit stereo WAV at 48 kHz of `frames` frames: big-endian "RIFX", or
// "RF64" whose data length defers to a ds64 chunk declaring `ds64_bytes`
// (the true size when 0).
void write_other_container(const fs::path& path, const std::string& kind, std::uint32_t frames,
                           std::uint64_t ds64_bytes = 0) {
    // RIFX has the layout of RIFF with the numbers stored highest byte first; RF64 keeps the
    // low-byte-first order.
    const bool big = kind == "RIFX";
    std::string out;
    // Writes n bytes of v in either order. For four bytes the shifts are 24, 16, 8, 0 in
    // big-endian order and 0, 8, 16, 24 otherwise.
    const auto put = [&](std::uint64_t v, int n, bool big_endian) {
        for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * (big_endian ? n - 1 - i : i))) & 0xFF);
    };
    // Two channels of three bytes make six bytes a frame, so 24,000 frames hold 144,000 bytes.
    const std::uint64_t data = std::uint64_t{frames} * 6;
    out += kind;
    // All ones in the outer size is RF64's sign that the real sizes are 64-bit and stand in the
    // ds64 chunk.
    put(0xFFFFFFFFu, 4, big);
    out += "WAVE";
    if (kind == "RF64") {
        out += "ds64";
        // The 28 bytes are three 64-bit numbers (file size, data size, sample count) and a 32-bit
        // table length. Of these the data size alone is filled in here.
        put(28, 4, false);
        put(0, 8, false);
        put(ds64_bytes == 0 ? data : ds64_bytes, 8, false);
        put(0, 8, false);
        put(0, 4, false);
    }
    out += "fmt ";
    // PCM, two channels, 48 kHz, 288,000 bytes a second, 6-byte frames, 24 bits.
    const std::pair<std::uint32_t, int> format[] = {{16, 4}, {1, 2}, {2, 2}, {48000, 4}, {288000, 4}, {6, 2}, {24, 2}};
    for (const auto& [value, width] : format) put(value, width, big);
    out += "data";
    // RF64 again defers to ds64 with all ones, whereas RIFX states its true length.
    put(kind == "RF64" ? 0xFFFFFFFFu : static_cast<std::uint32_t>(data), 4, big);
    out += std::string(data, '\x01');
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(out.data(), static_cast<std::streamsize>(out.size()));
}

// The EGG analysis takes RIFX and RF64 recordings; the probe that admits a
// stereo file reads their headers too, and refuses one whose sizes lie.
TEST_F(TaskBridgeTest, TheProbeReadsRIFXAndRF64Headers) {
    const fs::path folder = temp_->path() / "containers";
    fs::create_directory(folder);
    write_other_container(folder / "big.wav", "RIFX", 24000);
    write_other_container(folder / "wide.wav", "RF64", 48000);
    // Holds 480 frames, that is 2880 bytes, while its ds64 chunk claims 2^32 bytes.
    write_other_container(folder / "lies.wav", "RF64", 480, std::uint64_t{1} << 32);
    const std::string grant_id = grant(folder, "input");
    for (const auto& [name, frames] : {std::pair{"big.wav", 24000}, std::pair{"wide.wav", 48000}}) {
        const Json probed = task({{"op", "file_probe"}, {"id", file_id(grant_id, name)}});
        ASSERT_EQ(probed["ok"], true) << probed.dump();
        EXPECT_TRUE(probed["value"]["problem"].is_null()) << name << probed.dump();
        EXPECT_EQ(probed["value"]["channels"], 2) << name;
        EXPECT_EQ(probed["value"]["sample_rate"], 48000) << name;
        // Both counts follow from the data length divided by six bytes a frame, so a length read
        // in the wrong byte order, or the all-ones marker taken literally, would not give them.
        EXPECT_EQ(probed["value"]["frames"], frames) << name;
    }
    const Json lies = task({{"op", "file_probe"}, {"id", file_id(grant_id, "lies.wav")}});
    ASSERT_EQ(lies["ok"], true) << lies.dump();
    // A false ds64 size gets another code than the plainly shortened WAV of the previous test,
    // which is reported as "truncated_audio".
    EXPECT_EQ(lies["value"]["problem"]["code"], "unreadable_audio") << lies.dump();
    EXPECT_TRUE(lies["value"]["channels"].is_null());
}

// Checks the choice of names by calling parameter_export_paths itself, without a batch or a
// service. Files are added to one folder step by step, and after each change the names are chosen
// again.
TEST_F(TaskBridgeTest, PairedNamesSkipIdenticalFilesAndRefuseLinks) {
    const fs::path folder = temp_->path() / "pairs";
    fs::create_directory(folder);
    // The fields are id, name, size and hash. The hashes are those of "abc", "def" and "w", so a
    // file written with one of these contents counts as identical.
    const std::vector<ResultFile> files = {{"x", "b.xlsx", 3, zav_worker::sha256_hex("abc")},
                                           {"s", "b.zav.sqlite", 3, zav_worker::sha256_hex("def")},
                                           {"w", "c.WAV", 1, zav_worker::sha256_hex("w")}};
    // Pins the folder anew on each call, so it sees the files added since the last one, and
    // returns the chosen name by result id.
    const auto choose = [&] {
        PinnedDirectory pinned = pin_directory(folder);
        const auto digest = [&](const std::string& name) { return zav_worker::sha256_hex(desktop_test::read_file(folder / name)); };
        std::map<std::string, std::string> names;
        for (const auto& [id, path] : parameter_export_paths(files, pinned, digest)) names[id] = path.filename().string();
        return names;
    };
    EXPECT_EQ(choose(), (std::map<std::string, std::string>{{"x", "b.xlsx"}, {"s", "b.zav.sqlite"}, {"w", "c.WAV"}}));
    desktop_test::write_file(folder / "b.xlsx", "abc");  // identical: no conflict
    // With the next line this blocks two steps for the database. Plain b.zav.sqlite differs, and
    // "b (2).zav.sqlite" is taken by other content, so the pair ends at (3). The table moves
    // along, although b.xlsx is identical and "b (2).xlsx" would be free.
    desktop_test::write_file(folder / "b (2).zav.sqlite", "other");
    desktop_test::write_file(folder / "b.zav.sqlite", "xyz");
    EXPECT_EQ(choose().at("x"), "b (3).xlsx");
    EXPECT_EQ(choose().at("s"), "b (3).zav.sqlite");
    // A link under a wanted name is refused with an exception and is neither followed, compared
    // nor avoided by numbering.
    fs::create_symlink("/etc/hostname", folder / "c.WAV");
    EXPECT_THROW(choose(), FileAccessError);
    // Pinned outside the expectation, which shows that a folder containing a link can still be
    // pinned; the exception has to come from the choice of names.
    PinnedDirectory pinned = pin_directory(folder);
    EXPECT_THROW(parameter_export_paths({{"t", "b.csv", 1, ""}}, pinned, [](const std::string&) { return ""; }),
                 FileAccessError);
}

}  // namespace
}  // namespace zav_desktop

namespace zav_desktop {
namespace {

// Follows one job until it leaves the queue.
Json finished_job(const std::function<Json(const Json&)>& run, const std::string& id) {
    // A free function cannot reach the fixture's protected task(), so callers pass it in as `run`.
    // The loop ends at the first state other than "queued" or "running", failure included, which
    // is why callers compare the result with "succeeded".
    Json view;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(JOB_WAIT_SECONDS);
    while (std::chrono::steady_clock::now() < until) {
        view = run({{"op", "job"}, {"id", id}});
        const std::string state = view["value"].value("state", "");
        if (view["ok"] == true && state != "queued" && state != "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // When the time runs out this is the last view, still "queued" or "running".
    return view["value"];
}

// Goes through the whole chain: import a table, run a preview job, feed its settings into an
// export job, then save the export. Unlike the segment save, this one is all or nothing: a single
// name already present refuses the whole save, and no numbered copy is made.
TEST_F(TaskBridgeTest, APhonologyTableIsImportedExportedAndSavedOnceAsThreeFiles) {
    // Holds one base syllable with four tones and four further syllables; the digits behind the
    // IPA text are the tone values.
    const std::string csv = "字,IPA\n妈,ma55\n麻,ma35\n马,ma214\n骂,ma51\n资,tsɿ55\n知,tʂʅ55\n鸡,tɕi55\n安,an55\n";
    const Json imported = task({{"op", "m14_import"}, {"base64", base64_standard(csv)}, {"name", "表.csv"}});
    ASSERT_EQ(imported["ok"], true) << imported.dump();
    EXPECT_EQ(imported["value"]["name"], "表.csv");
    EXPECT_EQ(imported["value"]["sha256"], zav_worker::sha256_hex(csv));
    // Jobs refer to the table by asset id and hash together, so a request is tied to the exact
    // bytes that were imported.
    const Json table{{"asset_id", imported["value"]["asset_id"]}, {"sha256", imported["value"]["sha256"]}};
    // Submits one job on that table and waits for it. The key must differ between calls, because
    // both jobs share the same project and service.
    const auto create = [&](const std::string& key, const Json& config) {
        Json body{{"project_id", PROJECT}, {"idempotency_key", key}, {"table", table}};
        body["config"] = config;
        Json envelope{{"op", "m14_create"}};
        envelope["body"] = body;
        const Json created = task(envelope);
        EXPECT_EQ(created["ok"], true) << created.dump();
        return finished_job(task, created["value"]["id"]);
    };
    const Json preview_job = create("bridge-m14-preview", {{"action", "preview"}});
    ASSERT_EQ(preview_job["state"], "succeeded") << preview_job.dump();
    const Json preview_file = task({{"op", "result"}, {"job", preview_job["id"]},
                                    {"id", preview_job["result_manifest"]["files"][0]["id"]}});
    const Json font{{"zh", "Noto Serif CJK SC"}, {"latin", "DejaVu Sans"}, {"ipa", "Doulos SIL"}};
    ASSERT_EQ(preview_file["ok"], true) << preview_file.dump();
    const auto preview_bytes = decode_base64_strict(preview_file["value"]["base64"].get<std::string>());
    ASSERT_TRUE(preview_bytes.has_value());
    // The export needs complete settings. They are taken from the preview's result rather than
    // written out here, so the test follows whatever the preview settles on.
    const Json settings = Json::parse(*preview_bytes)["config"];
    const Json export_job = create("bridge-m14-export", {{"action", "export"}, {"settings", settings}, {"font", font}});
    ASSERT_EQ(export_job["state"], "succeeded") << export_job.dump();

    const fs::path out = temp_->path() / "phonology";
    fs::create_directory(out);
    const std::string out_grant = grant(out, "output");
    const Json saved = task({{"op", "m14_save"}, {"job", export_job["id"]}, {"directory", out_grant}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    EXPECT_EQ(saved["value"]["count"], 3);
    // The order of the three names is part of the answer, so this list is compared as it comes,
    // without sorting.
    EXPECT_EQ(saved["value"]["saved"],
              Json::array({"同音字表_韵母到声母.docx", "同音字表_声母到韵母.docx", "同音字表_二维表.xlsx"}));
    EXPECT_EQ(names_in(out), (std::set<std::string>{"同音字表_韵母到声母.docx", "同音字表_声母到韵母.docx",
                                                    "同音字表_二维表.xlsx"}));
    // Keeps the bytes of the first save, both to check them against the manifest and to show after
    // the refused second save that they are unchanged.
    std::map<std::string, std::string> first;
    for (const auto& name : names_in(out)) first[name] = desktop_test::read_file(out / name);
    for (const auto& file : export_job["result_manifest"]["files"])
        EXPECT_EQ(zav_worker::sha256_hex(first[file["name"]]), file["sha256"]);

    // A second save into the same folder is refused and leaves the first files as they were.
    const Json again = task({{"op", "m14_save"}, {"job", export_job["id"]}, {"directory", out_grant}});
    EXPECT_EQ(again["error"], "输出目录已有同名结果，请选择另一个目录；原文件保留。") << again.dump();
    for (const auto& [name, bytes] : first) EXPECT_EQ(desktop_test::read_file(out / name), bytes) << name;
    EXPECT_EQ(names_in(out).size(), 3U);

    // One file of the three already there: nothing is written, that file included.
    const fs::path busy = temp_->path() / "phonology-busy";
    fs::create_directory(busy);
    // Occupies the name that comes last in the save's own list. The save must notice it before
    // writing the two documents, or they would be left behind.
    desktop_test::write_file(busy / "同音字表_二维表.xlsx", "somebody else's matrix");
    const Json busy_save = task({{"op", "m14_save"}, {"job", export_job["id"]}, {"directory", grant(busy, "output")}});
    EXPECT_EQ(busy_save["error"], "输出目录已有同名结果，请选择另一个目录；原文件保留。");
    EXPECT_EQ(names_in(busy), std::set<std::string>{"同音字表_二维表.xlsx"});
    EXPECT_EQ(desktop_test::read_file(busy / "同音字表_二维表.xlsx"), "somebody else's matrix");

    // Refusals with their texts.
    EXPECT_EQ(task({{"op", "m14_save"}, {"job", preview_job["id"]}, {"directory", grant(temp_->path(), "output")}})["error"],
              "三份结果不完整。");
    // The job is complete and valid, but the folder was granted for input, so the purpose of the
    // grant decides.
    EXPECT_EQ(task({{"op", "m14_save"}, {"job", export_job["id"]}, {"directory", grant(out, "input")}})["error"],
              "请选择输出目录。");
    EXPECT_EQ(task({{"op", "m14_export_all"}})["error"], "音系归纳操作不可用。");
    Json other_project{{"op", "m14_create"}};
    // The body has a foreign project id and nothing else, yet the answer names the project: that
    // check comes before the one for missing fields.
    other_project["body"] = Json{{"project_id", "00000000-0000-4000-8000-000000000002"}};
    EXPECT_EQ(task(other_project)["error"], "项目不匹配。");
    EXPECT_EQ(task({{"op", "m14_import"}, {"base64", std::string(2'666'669, 'A')}, {"name", "t.csv"}})["error"],
              "文件超过 2 MB。");
    // At 2,666,668 characters the size check is passed. The content is no useful table, so the
    // request may still be refused; the sole claim is that the reason is not the size.
    const Json at_limit = task({{"op", "m14_import"}, {"base64", std::string(2'666'668, 'A')}, {"name", "t.csv"}});
    EXPECT_NE(at_limit["error"], "文件超过 2 MB。") << at_limit.dump();
}

// Registers a parameter table and uses its reference in two jobs: a synthesis from the table
// alone, and an extraction that also needs a recording. The reference values returned by one
// request are passed on unchanged to the next.
TEST_F(TaskBridgeTest, AKlattParameterTableAndARecordingBecomeSynthesisJobs) {
    // The editor's full table as text: the default configuration, 2 s at 16 kHz.
    const std::string csv = phonetic_core::synthesis::klatt::export_parameters(phonetic_core::synthesis::klatt::defaults());
    const Json table = task({{"op", "m06_parameters"}, {"text", csv}});
    ASSERT_EQ(table["ok"], true) << table.dump();
    EXPECT_EQ(table["value"]["sha256"], zav_worker::sha256_hex(csv));
    Json body{{"project_id", PROJECT}, {"idempotency_key", "bridge-m06-synthesize"}, {"action", "synthesize"}};
    body["parameters"] = table["value"];
    Json envelope{{"op", "m06_create"}};
    envelope["body"] = body;
    const Json created = task(envelope);
    ASSERT_EQ(created["ok"], true) << created.dump();
    const Json job = finished_job(task, created["value"]["id"]);
    ASSERT_EQ(job["state"], "succeeded") << job.dump();
    EXPECT_EQ(job["result_manifest"]["files"].size(), 3U);

    // A granted WAV (suffix in capitals) as the recording of an extraction.
    const fs::path folder = temp_->path() / "m06";
    fs::create_directory(folder);
    const std::string tone = desktop_test::harmonic_tone_wav(16000, 1.0, 120.0);
    desktop_test::write_file(folder / "take.WAV", tone);
    // One byte over 8,000,000. It has no WAV header either, but the size text comes first.
    desktop_test::write_file(folder / "big.wav", std::string(8'000'001, '\0'));
    const std::string grant_id = grant(folder, "input");
    const std::string take = file_id(grant_id, "take.WAV");
    const Json source = task({{"op", "m06_source"}, {"id", take}, {"sha256", ""}});
    ASSERT_EQ(source["ok"], true) << source.dump();
    EXPECT_EQ(source["value"]["sha256"], zav_worker::sha256_hex(tone));
    Json extract{{"project_id", PROJECT}, {"idempotency_key", "bridge-m06-extract"}, {"action", "extract"}};
    extract["parameters"] = table["value"];
    // The extraction names both inputs by the references returned above: the table as "parameters"
    // and the recording as "audio".
    extract["audio"] = source["value"];
    Json extract_envelope{{"op", "m06_create"}};
    extract_envelope["body"] = extract;
    const Json extracted = task(extract_envelope);
    ASSERT_EQ(extracted["ok"], true) << extracted.dump();
    EXPECT_EQ(finished_job(task, extracted["value"]["id"])["state"], "succeeded");

    // Refusals with their texts.
    EXPECT_EQ(task({{"op", "m06_parameters"}, {"text", ""}})["error"], "完整参数超过 2 MB");
    // Passes a hash the recording does not have, as a page would after the file changed; the
    // answer is a refusal instead of a reference to the new content.
    EXPECT_EQ(task({{"op", "m06_source"}, {"id", take}, {"sha256", std::string(64, 'a')}})["error"], "源音频已变化");
    EXPECT_EQ(task({{"op", "m06_source"}, {"id", file_id(grant_id, "big.wav")}})["error"],
              "声学参数合成支持 8 MB 以内的 WAV 文件");
    EXPECT_EQ(task({{"op", "m06_render"}})["error"], "声学参数合成操作不可用");
    // A body with just a foreign project id, again answered by the project check before the
    // missing fields matter.
    Json other{{"op", "m06_create"}};
    other["body"] = Json{{"project_id", "00000000-0000-4000-8000-000000000002"}};
    EXPECT_EQ(task(other)["error"], "项目不匹配。");
}

// An analysis of two recordings is followed by a generation that builds on it, and the generated
// steps are then drawn, listed and saved. Each save makes a new group folder, so saving twice
// yields two complete groups instead of a refusal or a merge.
TEST_F(TaskBridgeTest, APhonationPairIsAnalysedGeneratedDrawnAndSavedAsGroups) {
    const fs::path folder = temp_->path() / "m07";
    fs::create_directory(folder);
    desktop_test::write_file(folder / "modal.wav", desktop_test::harmonic_tone_wav(16000, 1.0, 120.0));
    desktop_test::write_file(folder / "breathy.WAV", desktop_test::harmonic_tone_wav(16000, 1.0, 160.0));
    const std::string grant_id = grant(folder, "input");
    const Json source = task({{"op", "m07_source"}, {"id", file_id(grant_id, "modal.wav")}});
    // Gives the optional "sha256" field that the request before it leaves out; both forms are
    // accepted.
    const Json target = task({{"op", "m07_source"}, {"id", file_id(grant_id, "breathy.WAV")}, {"sha256", ""}});
    ASSERT_EQ(source["ok"], true) << source.dump();
    ASSERT_EQ(target["ok"], true) << target.dump();
    // Takes the body by value and adds the project and the same pair of recordings, so the
    // generation refers to the pair its analysis was made from.
    auto create = [&](Json body) {
        body["project_id"] = PROJECT;
        body["source"] = source["value"];
        body["target"] = target["value"];
        Json envelope{{"op", "m07_create"}};
        envelope["body"] = body;
        const Json created = task(envelope);
        EXPECT_EQ(created["ok"], true) << created.dump();
        return finished_job(task, created["value"]["id"]);
    };
    const Json analysed = create({{"idempotency_key", "bridge-m07-analyze"}, {"action", "analyze"}});
    ASSERT_EQ(analysed["state"], "succeeded") << analysed.dump();
    const Json generated = create({{"idempotency_key", "bridge-m07-generate"},
                                   {"action", "generate"},
                                   {"analysis_job_id", analysed["id"]},
                                   {"generation", {{"step_count", 3}}}});
    ASSERT_EQ(generated["state"], "succeeded") << generated.dump();

    // Every step's F0, from the verified metadata alone.
    const Json f0 = task({{"op", "m07_f0"}, {"job", generated["id"]}});
    ASSERT_EQ(f0["ok"], true) << f0.dump();
    // One curve for each of the three steps asked for. Names count from 1 with two digits, so
    // index 2 is "step03".
    ASSERT_EQ(f0["value"]["curves"].size(), 3U);
    EXPECT_EQ(f0["value"]["curves"][2]["name"], "step03");
    // An analysis has no generated steps, hence no curves to answer with.
    EXPECT_EQ(task({{"op", "m07_f0"}, {"job", analysed["id"]}})["ok"], false);

    const Json listed = task({{"op", "m07_list"}});
    ASSERT_EQ(listed["ok"], true) << listed.dump();
    // A lower bound, because the list covers the shared service and could hold more jobs than
    // these two.
    EXPECT_GE(listed["value"].size(), 2U);
    for (const Json& job : listed["value"]) EXPECT_EQ(job["operation"], "phonation_synthesis");

    // Saved twice under one name: "pair", then "pair（2）", each complete.
    const fs::path out = temp_->path() / "m07-out";
    fs::create_directory(out);
    const std::string output = grant(out, "output");
    // The number stands in full-width brackets without a space, unlike the " (2)" that the segment
    // and analysis saves use.
    for (const char* folder_name : {"pair", "pair（2）"}) {
        const Json saved = task({{"op", "m07_save"}, {"job", generated["id"]}, {"directory", output}, {"name", "pair"}});
        ASSERT_EQ(saved["ok"], true) << saved.dump();
        EXPECT_EQ(saved["value"]["count"], 6);
        EXPECT_TRUE(fs::is_regular_file(out / folder_name / "step02.wav")) << folder_name;
        EXPECT_TRUE(fs::is_regular_file(out / folder_name / "m07.zav.json")) << folder_name;
    }
    // Step 1's curve is the source track of the saved metadata, step 3's the
    // target's laid over the source's span: their medians agree.
    const Json metadata = Json::parse(desktop_test::read_file(out / "pair" / "m07.zav.json"));
    // Takes the median of the voiced values. Zeros mark frames without a pitch and would pull it
    // down, so they are dropped; with none left the answer is 0. For an even count it picks the
    // upper middle value: of 118, 120, 121 and 125 it returns 121.
    auto median = [](const Json& values) {
        std::vector<double> voiced;
        for (const Json& v : values)
            if (v.get<double>() > 0) voiced.push_back(v.get<double>());
        if (voiced.empty()) return 0.0;
        std::sort(voiced.begin(), voiced.end());
        return voiced[voiced.size() / 2];
    };
    EXPECT_NEAR(median(f0["value"]["curves"][0]["values"]), median(metadata["source_f0"]), 1.0);
    // The target curve is laid over another time span, so its samples need not be the stored ones;
    // the tolerance is 2 where the source curve has 1.
    EXPECT_NEAR(median(f0["value"]["curves"][2]["values"]), median(metadata["target_f0"]), 2.0);

    // Refusals with their texts; none leaves a folder behind.
    for (const std::string& name : std::vector<std::string>{"pair.", "pair ", "a?b", std::string(121, 'x'), ""}) {
        // A trailing dot, a trailing space, a question mark, 121 characters and an empty name are
        // refused with one and the same text.
        EXPECT_EQ(task({{"op", "m07_save"}, {"job", generated["id"]}, {"directory", output}, {"name", name}})["error"],
                  "结果组名称不正确，请重新选择本组保存")
            << name;
    }
    EXPECT_EQ(task({{"op", "m07_save"}, {"job", generated["id"]}, {"directory", grant_id}, {"name", "x"}})["error"],
              "请选择输出位置");
    // Counts the entries of the folder: the two groups saved above and nothing from the refused
    // attempts.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);
    const Json other = analysed_batch();
    // A finished job of another kind gets the same answer as an incomplete group, since it has no
    // phonation steps.
    EXPECT_EQ(task({{"op", "m07_f0"}, {"job", other["summary"]["items"][0]["job_id"]}})["error"], "本组尚未完整成功");
    EXPECT_EQ(task({{"op", "m07_source"}, {"id", file_id(grant_id, "modal.wav")}, {"sha256", std::string(64, 'a')}})["error"],
              "输入音频已变化");
    EXPECT_EQ(task({{"op", "m07_render"}})["error"], "发声类型合成操作不可用");
    Json foreign{{"op", "m07_create"}};
    foreign["body"] = Json{{"project_id", "00000000-0000-4000-8000-000000000002"}};
    EXPECT_EQ(task(foreign)["error"], "项目不匹配");
}

// What a shell command prints.
std::string command_output(const std::string& command) {
    std::string out;
    // If the command cannot be started the result stays empty. The exit status is not looked at; a
    // failing command shows through text that does not match the expected output.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// A legacy lip file becomes "<stem>.lip.json" beside it, converted by the
// service's bounded child with its companion; an existing name is never
// replaced and nothing half-written stays behind.
TEST_F(TaskBridgeTest, ALegacyLipFileIsConvertedBesideItsSourceOnce) {
    // The samples are copied into the temporary folder because a conversion writes beside its
    // source, and the source tree must stay unchanged.
    const fs::path fixtures = fs::path(ZAV_SOURCE_DIR) / "backend" / "tests" / "legacy_pickle" / "fixtures";
    const fs::path lips = temp_->path() / "legacy-lips";
    fs::create_directories(lips);
    fs::copy_file(fixtures / "record_p2.pkl", lips / "take.pkl");
    // The companion starts with a capital T while the recording is "take", so finding it must not
    // depend on the case of the name.
    fs::copy_file(fixtures / "companion.pkl", lips / "Take_timestamps.pkl");
    fs::copy_file(fixtures / "record_p2.pkl", lips / "alone.pkl");
    const std::string folder = grant(lips, "input");
    // The original bytes are kept to compute the expected conversion in this process and compare
    // it with the file the service's child produced.
    const std::string record = desktop_test::read_file(lips / "take.pkl");
    const std::string companion = desktop_test::read_file(lips / "Take_timestamps.pkl");

    const Json converted = task({{"op", "convert_lip"}, {"id", file_id(folder, "take.pkl")}});
    ASSERT_EQ(converted["ok"], true) << converted.dump();
    EXPECT_EQ(converted["value"]["name"], "take.lip.json");
    EXPECT_EQ(converted["value"]["companion_found"], true);
    // The returned id is the one a new listing gives for the converted file, so the page can
    // associate it at once.
    EXPECT_EQ(converted["value"]["id"], file_id(folder, "take.lip.json"));
    const std::string written = desktop_test::read_file(lips / "take.lip.json");
    // Byte equality with a direct call of the converter shows that the bridge passed both the
    // record and its companion and altered nothing on the way.
    EXPECT_EQ(written, zav_worker::io::convert_local_legacy_lip(zav_worker::io::as_bytes(record), {},
                                                                 zav_worker::io::as_bytes(companion)));
    const Json alone = task({{"op", "convert_lip"}, {"id", file_id(folder, "alone.pkl")}});
    ASSERT_EQ(alone["ok"], true) << alone.dump();
    EXPECT_EQ(alone["value"]["companion_found"], false);
    EXPECT_EQ(desktop_test::read_file(lips / "alone.lip.json"),
              zav_worker::io::convert_local_legacy_lip(zav_worker::io::as_bytes(record)));

    // Again: refused, the first conversion kept; a lip JSON or a companion
    // is not a legacy lip file.
    EXPECT_EQ(task({{"op", "convert_lip"}, {"id", file_id(folder, "take.pkl")}})["error"],
              "已有同名 .lip.json，保持原样；可直接关联它。");
    // The refused second attempt must leave the first output exactly as it was.
    EXPECT_EQ(desktop_test::read_file(lips / "take.lip.json"), written);
    for (const char* name : {"take.lip.json", "Take_timestamps.pkl"}) {
        EXPECT_EQ(task({{"op", "convert_lip"}, {"id", file_id(folder, name)}})["error"], "请选择旧唇形 PKL。") << name;
    }
    // A hostile file is refused by the child and leaves nothing.
    desktop_test::write_file(lips / "bad.pkl", "cos\nsystem\n(S'true'\ntR.");
    // The content is a pickle that asks its loader to import and call a function. The request has
    // to fail, and the listing below must hold bad.pkl itself but no bad.lip.json.
    EXPECT_EQ(task({{"op", "convert_lip"}, {"id", file_id(folder, "bad.pkl")}})["ok"], false);
    EXPECT_EQ(names_in(lips), (std::set<std::string>{"Take_timestamps.pkl", "alone.lip.json", "alone.pkl", "bad.pkl",
                                                     "take.lip.json", "take.pkl"}));
}

// Uploads a video block by block, analyses it, and reads back the source and a playback version.
// Then it changes the file in the middle of a second upload. The upload session keeps its own
// position, whereas the reading requests name an offset.
TEST_F(TaskBridgeTest, AGrantedVideoIsUploadedInBlocksAndAnalysed) {
    const Json catalog = task({{"op", "m05_catalog"}});
    ASSERT_EQ(catalog["ok"], true) << catalog.dump();
    EXPECT_EQ(catalog["value"]["available"], true) << catalog.dump();
    // The program's test speaker, lossless: large enough for several blocks.
    const fs::path folder = temp_->path() / "m05";
    fs::create_directory(folder);
    // 120 frames at 30 a second last 4 s; the playback version must later hold the same 120
    // frames.
    zav_worker::m05_media::write_test_face_video(folder / "take.MKV", 640, 480, 120, 30);
    const std::string bytes = desktop_test::read_file(folder / "take.MKV");
    // More than two full blocks guarantees at least three steps, so first, middle and last blocks
    // all occur.
    ASSERT_GT(bytes.size(), 2 * zav_desktop::M05_BLOCK_BYTES);
    desktop_test::write_file(folder / "notes.wav", "no video");
    const std::string grant_id = grant(folder, "input");

    const Json begun = task({{"op", "m05_upload_begin"}, {"id", file_id(grant_id, "take.MKV")}});
    ASSERT_EQ(begun["ok"], true) << begun.dump();
    EXPECT_EQ(begun["value"]["size"], bytes.size());
    std::uint64_t sent = 0;
    int blocks = 0;
    while (sent < bytes.size()) {
        // The request carries no offset; the session knows how far it has come and reports the
        // running total in "sent".
        const Json step = task({{"op", "m05_upload_block"}, {"upload", begun["value"]["upload"]}});
        ASSERT_EQ(step["ok"], true) << step.dump();
        // Each step advances by one block until the size caps it. For a size of 2.5 blocks the
        // totals are 1, 2 and 2.5 blocks.
        EXPECT_EQ(step["value"]["sent"], std::min<std::uint64_t>(bytes.size(), sent + zav_desktop::M05_BLOCK_BYTES));
        sent = step["value"]["sent"];
        ++blocks;
    }
    // Division rounded up: 2.5 blocks need 3 steps and exactly 3 blocks also need 3, so no empty
    // last step is taken.
    EXPECT_EQ(blocks, static_cast<int>((bytes.size() + zav_desktop::M05_BLOCK_BYTES - 1) / zav_desktop::M05_BLOCK_BYTES));
    const Json video = task({{"op", "m05_upload_finish"}, {"upload", begun["value"]["upload"]}});
    ASSERT_EQ(video["ok"], true) << video.dump();
    EXPECT_EQ(video["value"]["sha256"], zav_worker::sha256_hex(bytes));
    EXPECT_EQ(video["value"]["name"], "take.MKV");

    Json body{{"project_id", PROJECT}, {"idempotency_key", "bridge-m05-1"}};
    body["video"] = Json{{"asset_id", video["value"]["asset_id"]}, {"sha256", video["value"]["sha256"]}};
    Json envelope{{"op", "m05_create"}};
    envelope["body"] = body;
    const Json created = task(envelope);
    ASSERT_EQ(created["ok"], true) << created.dump();
    const Json job = finished_job(task, created["value"]["id"]);
    ASSERT_EQ(job["state"], "succeeded") << job.dump();
    std::string preview_id;
    for (const auto& f : job["result_manifest"]["files"])
        if (f["name"] == "preview.json") preview_id = f["id"];
    const Json preview = task({{"op", "result"}, {"job", job["id"]}, {"id", preview_id}});
    ASSERT_EQ(preview["ok"], true) << preview.dump();
    // Finished lip results by the name of their video, newest first.
    const Json history = task({{"op", "m05_history"}});
    ASSERT_EQ(history["ok"], true) << history.dump();
    ASSERT_FALSE(history["value"].empty());
    // The job just finished is the newest, so it must come first even if the service holds older
    // lip results.
    EXPECT_EQ(history["value"][0], (Json{{"id", job["id"]}, {"name", "take.MKV"}}));

    // The stored source, in ranges of one block; the last holds the rest.
    const auto decoded = [](const Json& reply) {
        // Text that is not valid Base64 becomes a marker string, so the comparison fails with a
        // readable message instead of reading an absent value.
        const auto bytes = zav_worker::io::base64_decode_strict(reply["value"]["base64"].get<std::string>());
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(not Base64)");
    };
    const Json source = task({{"op", "m05_source_info"}, {"job", job["id"]}});
    ASSERT_EQ(source["ok"], true) << source.dump();
    EXPECT_EQ(source["value"]["sha256"], zav_worker::sha256_hex(bytes));
    EXPECT_EQ(source["value"]["size_bytes"], bytes.size());
    // Start of the last block. Subtracting 1 before dividing matters for exact multiples: a size
    // of 3 blocks gives offset 2 blocks and not the end of the file.
    const std::size_t last = (bytes.size() - 1) / zav_desktop::M05_BLOCK_BYTES * zav_desktop::M05_BLOCK_BYTES;
    EXPECT_EQ(decoded(task({{"op", "m05_source_block"}, {"job", job["id"]}, {"offset", last}})), bytes.substr(last));
    // Offsets must be whole numbers below the size. The size itself, a negative number, a boolean
    // and a fraction are refused alike.
    for (const Json& offset : {Json(bytes.size()), Json(-1), Json(true), Json(0.5)}) {
        EXPECT_EQ(task({{"op", "m05_source_block"}, {"job", job["id"]}, {"offset", offset}})["error"],
                  "视频读取范围不正确。") << offset;
    }

    // The playback derivative: every decoded frame, read back in blocks.
    const Json playback = task({{"op", "m05_playback_info"}, {"job", job["id"]}});
    ASSERT_EQ(playback["ok"], true) << playback.dump();
    EXPECT_EQ(playback["value"]["name"], "playback.webm");
    EXPECT_EQ(playback["value"]["video_frames"], 120);
    const auto size = playback["value"]["size_bytes"].get<std::size_t>();
    std::string webm;
    while (webm.size() < size) {
        // The next offset is simply the number of bytes held so far, so gaps and overlaps cannot
        // arise.
        const Json block = task({{"op", "m05_playback_block"}, {"token", playback["value"]["token"]}, {"offset", webm.size()}});
        ASSERT_EQ(block["ok"], true) << block.dump();
        webm += decoded(block);
    }
    EXPECT_EQ(webm.size(), size);
    EXPECT_EQ(zav_worker::sha256_hex(webm), playback["value"]["sha256"]);
    // Reading at the very end is an error and not an empty block; a reader has to stop by
    // comparing with size_bytes.
    EXPECT_EQ(task({{"op", "m05_playback_block"}, {"token", playback["value"]["token"]}, {"offset", size}})["error"],
              "回放视频读取范围不正确。");
    desktop_test::write_file(folder / "playback.webm", webm);
    // With -count_frames ffprobe decodes the stream and reports the frames it really got, so this
    // checks the file's content and not merely its header. It needs ffprobe on the command path.
    EXPECT_EQ(command_output("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                           "stream=codec_name,nb_read_frames -of csv=p=0 " +
                                           (folder / "playback.webm").string()),
              "vp8,120\n");
    // Two playbacks at a time; a released token frees its place.
    const Json second_playback = task({{"op", "m05_playback_info"}, {"job", job["id"]}});
    // The first playback is still held at this point, so this takes the second place and the
    // request after it is turned away.
    ASSERT_EQ(second_playback["ok"], true) << second_playback.dump();
    EXPECT_EQ(task({{"op", "m05_playback_info"}, {"job", job["id"]}})["error"], "正在准备其他回放，请稍后重试。");
    EXPECT_EQ(task({{"op", "m05_playback_release"}, {"token", playback["value"]["token"]}})["value"]["released"], true);
    // Releasing the same token again is answered with false and is not an error.
    EXPECT_EQ(task({{"op", "m05_playback_release"}, {"token", playback["value"]["token"]}})["value"]["released"], false);
    EXPECT_EQ(task({{"op", "m05_playback_release"}, {"token", second_playback["value"]["token"]}})["value"]["released"],
              true);
    const Json events = task({{"op", "m05_events"}, {"id", job["id"]}, {"after", 0}});
    ASSERT_EQ(events["ok"], true) << events.dump();
    EXPECT_FALSE(events["value"]["events"].empty());

    // A video changed between blocks stops the upload; the finish is refused.
    const Json second = task({{"op", "m05_upload_begin"}, {"id", file_id(grant_id, "take.MKV")}});
    ASSERT_EQ(second["ok"], true) << second.dump();
    // One block has to succeed before the file is changed; otherwise the refusal could have come
    // from the start of the upload.
    ASSERT_EQ(task({{"op", "m05_upload_block"}, {"upload", second["value"]["upload"]}})["ok"], true);
    {
        // The inner scope closes the stream, so the added byte is in the file before the next
        // block is requested.
        std::ofstream out(folder / "take.MKV", std::ios::binary | std::ios::app);
        out << "x";
    }
    EXPECT_NE(task({{"op", "m05_upload_block"}, {"upload", second["value"]["upload"]}})["ok"], true);
    EXPECT_NE(task({{"op", "m05_upload_finish"}, {"upload", second["value"]["upload"]}})["ok"], true);
    // A broken upload can still be aborted, which lets the page clean up without knowing why a
    // block failed.
    EXPECT_EQ(task({{"op", "m05_upload_abort"}, {"upload", second["value"]["upload"]}})["ok"], true);

    // Refusals with their texts.
    EXPECT_EQ(task({{"op", "m05_upload_begin"}, {"id", file_id(grant_id, "notes.wav")}})["error"], "视频类型不正确。");
    // A well-formed id that belongs to no upload gets the text for an expired session.
    EXPECT_EQ(task({{"op", "m05_upload_block"}, {"upload", "00000000-0000-4000-8000-0000000000aa"}})["error"],
              "视频上传会话已失效，请重新选择视频。");
    EXPECT_EQ(task({{"op", "m05_render"}})["error"], "唇形提取不支持此操作。");
    EXPECT_EQ(task({{"op", "m05_playback_info"}, {"job", zav_worker::random_uuid()}})["ok"], false);
    Json other{{"op", "m05_create"}};
    other["body"] = Json{{"project_id", "00000000-0000-4000-8000-000000000002"}};
    EXPECT_EQ(task(other)["error"], "项目不匹配。");
}

// A granted file's bytes sent through the page's streamed save: begin, then
// blocks of one range each; the session id.
std::string streamed(const std::function<Json(const Json&)>& run, const Json& begin, const std::string& bytes) {
    // The begin envelope comes from the caller, and the returned id is the handle for the finish,
    // which is left to the caller as well.
    const Json begun = run(begin);
    EXPECT_EQ(begun["ok"], true) << begun.dump();
    const std::string id = begun["value"]["id"];
    // substr shortens the last piece by itself, so a remainder smaller than a block needs no
    // special case.
    for (std::size_t at = 0; at < bytes.size(); at += zav_desktop::M05_BLOCK_BYTES) {
        const Json block = run({{"op", "m05_save_block"}, {"id", id}, {"offset", at},
                                {"base64", base64_standard(bytes.substr(at, zav_desktop::M05_BLOCK_BYTES))}});
        EXPECT_EQ(block["ok"], true) << block.dump();
    }
    return id;
}

// Malformed or empty text throws from the parser, which fails the test at the file concerned.
Json file_json(const fs::path& path) { return Json::parse(desktop_test::read_file(path)); }

// Takes one analysed video through the operations that follow: replay, waveform, the result save
// with alignment and media, animation export and its cancellation, the streamed saves, and a
// recording that becomes a new input. Most parts write into the same output folder and compare its
// listing before and after, so the order of the blocks matters.
TEST_F(TaskBridgeTest, ALipResultIsReplayedSavedRenderedAndItsRecordingsKeptSafely) {
    // The test speaker with two seconds of tone, uploaded and analysed.
    const fs::path folder = temp_->path() / "m05-media";
    fs::create_directory(folder);
    zav_worker::m05_media::write_test_face_video(folder / "face.mkv", 640, 480, 60, 30);
    // ffmpeg adds a 2 s tone to the 60 frames at 30 a second, also 2 s. The picture is copied
    // without encoding it again.
    ASSERT_EQ(std::system(("ffmpeg -v error -i '" + (folder / "face.mkv").string() +
                           "' -f lavfi -i sine=frequency=220:sample_rate=48000:duration=2 -c:v copy -c:a pcm_s16le '" +
                           (folder / "take.mkv").string() + "'")
                              .c_str()),
              0);
    const std::string input = grant(folder, "input");
    const Json begun = task({{"op", "m05_upload_begin"}, {"id", file_id(input, "take.mkv")}});
    ASSERT_EQ(begun["ok"], true) << begun.dump();
    // `step` starts as null, so its "sent" is null and differs from the size, and the first round
    // runs. The loop ends when the total equals the announced size; a refused block ends the test.
    for (Json step; step["value"]["sent"] != begun["value"]["size"];) {
        step = task({{"op", "m05_upload_block"}, {"upload", begun["value"]["upload"]}});
        ASSERT_EQ(step["ok"], true) << step.dump();
    }
    const Json video = task({{"op", "m05_upload_finish"}, {"upload", begun["value"]["upload"]}});
    ASSERT_EQ(video["ok"], true) << video.dump();
    Json envelope{{"op", "m05_create"}};
    envelope["body"] = Json{{"project_id", PROJECT}, {"idempotency_key", "bridge-m05-media"},
                            {"video", {{"asset_id", video["value"]["asset_id"]}, {"sha256", video["value"]["sha256"]}}}};
    const Json created = task(envelope);
    ASSERT_EQ(created["ok"], true) << created.dump();
    const Json job = finished_job(task, created["value"]["id"]);
    ASSERT_EQ(job["state"], "succeeded") << job.dump();
    const std::string id = job["id"];

    // Replay pages through the bridge.
    const Json page = task({{"op", "m05_replay"}, {"job", id}, {"start", 0}});
    ASSERT_EQ(page["ok"], true) << page.dump();
    // All 60 frames fit into one page, which is why the next line expects it to be complete.
    EXPECT_EQ(page["value"]["rows"].size(), 60u);
    EXPECT_EQ(page["value"]["complete"], true);
    EXPECT_TRUE(page["value"]["rows"][30].contains("points"));
    // Frame 45 exists in this recording, yet a page may not begin there; callers have to ask for
    // starts the service accepts, such as 0.
    EXPECT_EQ(task({{"op", "m05_replay"}, {"job", id}, {"start", 45}})["error"], "回放帧范围不正确。");

    // The result's decoded audio as a waveform.
    const Json wave = task({{"op", "m05_audio_preview"}, {"job", id}});
    ASSERT_EQ(wave["ok"], true) << wave.dump();
    EXPECT_NEAR(wave["value"]["waveform"]["duration"].get<double>(), 2.0, 0.05);

    // Saving the result: verified copies, the lip record aligned, records of both.
    const fs::path out = temp_->path() / "m05-out";
    fs::create_directory(out);
    const std::string output = grant(out, "output");
    const Json saved = task({{"op", "m05_save"}, {"job", id}, {"directory", output}, {"offset", 0.25}, {"action", "apply"}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    const fs::path result = out / saved["value"]["directory"].get<std::string>();
    // The folder name holds the first eight characters of the job id, followed by a part the test
    // does not fix.
    EXPECT_TRUE(saved["value"]["directory"].get<std::string>().starts_with("M05-" + id.substr(0, 8) + "-"));
    for (const Json& file : job["result_manifest"]["files"]) {
        const std::string name = file["name"];
        // In a saved result the plain name audio_recording.lip.json holds the aligned record. The
        // job's own file of that name is therefore looked for as unaligned.lip.json.
        const fs::path copy = result / (name == "audio_recording.lip.json" ? "unaligned.lip.json" : name);
        EXPECT_EQ(zav_worker::sha256_hex(desktop_test::read_file(copy)), file["sha256"]) << name;
    }
    ASSERT_TRUE(fs::exists(result / "unaligned.lip.json"));
    EXPECT_EQ(file_json(result / "aligned.lip.json")["data"]["metadata"]["lip_manual_offset"], 0.25);
    EXPECT_EQ(file_json(result / "audio_recording.lip.json"), file_json(result / "aligned.lip.json"));
    // value() falls back to null when the field is absent, so the check passes both without an
    // offset and with another one; the saved original must not carry the 0.25.
    EXPECT_NE(file_json(result / "unaligned.lip.json")["data"]["metadata"].value("lip_manual_offset", Json()), 0.25);
    EXPECT_EQ(file_json(result / "alignment.json"),
              (Json{{"schema", "m05-alignment/1"}, {"lip_manual_offset", 0.25},
                    {"apply", "time_s + lip_manual_offset exactly once"}, {"parent_job", id}}));
    const Json manifest = file_json(result / "saved-manifest.json");
    EXPECT_EQ(manifest["media"], nullptr);
    // Compares the manifest with the folder in both directions: a listed file that is missing and
    // a present file that is not listed would each break the equality. The manifest cannot contain
    // its own hash, so it is taken out first.
    std::set<std::string> listed;
    for (const Json& file : manifest["files"]) {
        listed.insert(file["name"].get<std::string>());
        EXPECT_EQ(zav_worker::sha256_hex(desktop_test::read_file(result / file["name"].get<std::string>())),
                  file["sha256"]);
    }
    std::set<std::string> present = names_in(result);
    present.erase("saved-manifest.json");
    EXPECT_EQ(listed, present);

    // Without the offset, with the source video and the animation rendered.
    const Json rendered = task({{"op", "m05_save"}, {"job", id}, {"directory", output}, {"offset", 1.5},
                                {"action", "save_without_offset"},
                                {"options", {{"video", true}, {"animation", true}, {"quality", "small"}}}});
    ASSERT_EQ(rendered["ok"], true) << rendered.dump();
    const fs::path media = out / rendered["value"]["directory"].get<std::string>();
    // An offset of 1.5 was sent, but the action asks to save without it, so both records must
    // state 0.0.
    EXPECT_EQ(file_json(media / "aligned.lip.json")["data"]["metadata"]["lip_manual_offset"], 0.0);
    EXPECT_EQ(file_json(media / "alignment.json")["lip_manual_offset"], 0.0);
    // ffprobe prints one line a stream: the picture with its width of 540, then the sound, which
    // has no width to print.
    EXPECT_EQ(command_output("ffprobe -v error -show_entries stream=codec_name,width -of csv=p=0 '" +
                             (media / "lip-animation.mp4").string() + "'"),
              "h264,540\naac\n");
    EXPECT_NE(command_output("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                             (media / "raw_recording.mp4").string() + "'")
                  .find("h264"),
              std::string::npos);
    EXPECT_EQ(file_json(media / "saved-manifest.json")["media"]["files"].size(), 2u);

    // Refusals of the result save.
    const std::pair<Json, std::string> refused[] = {
        {{{"offset", 2.5}, {"action", "apply"}}, "偏移参数不正确。"},
        {{{"offset", true}, {"action", "apply"}}, "偏移参数不正确。"},
        {{{"offset", 0}, {"action", "shift"}}, "偏移参数不正确。"},
        {{{"offset", 0}, {"action", "apply"}, {"options", {{"video", true}}}}, "结果保存选项不正确。"},
        {{{"offset", 0}, {"action", "apply"}, {"directory", input}}, "请选择输出目录。"},
    };
    // Taken after the two accepted saves, so the comparison below isolates what the refused ones
    // leave behind.
    const std::set<std::string> before = names_in(out);
    for (const auto& [fields, error] : refused) {
        Json request{{"op", "m05_save"}, {"job", id}, {"directory", output}};
        // Merges the case into a valid request. In the last case this replaces the output folder
        // by the one granted for input; in the one before it, the options lack "animation" and
        // "quality", which the accepted request carried.
        request.update(fields);
        EXPECT_EQ(task(request)["error"], error) << fields.dump();
    }
    EXPECT_EQ(names_in(out), before);

    // An animation export on its own; one cancelled while it renders leaves
    // the folder as it was (the cancellation needs no free task slot).
    const Json gif = task({{"op", "m05_export_animation"}, {"job", id}, {"directory", output}, {"offset", 0.0},
                           {"format", "gif"}, {"quality", "small"}, {"export_id", zav_worker::random_uuid()}});
    ASSERT_EQ(gif["ok"], true) << gif.dump();
    EXPECT_EQ(command_output("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                             (out / gif["value"]["file"].get<std::string>()).string() + "'"),
              "gif\n");
    EXPECT_EQ(task({{"op", "m05_export_animation"}, {"job", id}, {"directory", output}, {"offset", 0.0},
                    {"format", "webm"}, {"quality", "small"}, {"export_id", zav_worker::random_uuid()}})["error"],
              "动画设置不正确。");
    const std::set<std::string> kept = names_in(out);
    // The caller chooses the export id, so it can name the export in a cancellation while the
    // export request is still unanswered.
    const std::string export_id = zav_worker::random_uuid();
    Json stopped;
    // The export blocks until it ends, so it runs on a thread of its own while this one sends
    // cancellations.
    std::thread running([&] {
        stopped = task({{"op", "m05_export_animation"}, {"job", id}, {"directory", output}, {"offset", 0.0},
                        {"format", "mp4"}, {"quality", "high"}, {"export_id", export_id}});
    });
    bool cancelled = false;
    // A cancellation that arrives before the export is known answers false, so it is repeated
    // every 2 ms. If the export finished first the loop ends too, and the check of `cancelled`
    // fails instead of the test hanging.
    while (!cancelled && stopped.is_null()) {
        cancelled = task({{"op", "m05_cancel_export"}, {"export_id", export_id}})["value"]["cancelled"] == true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The join must come before the answer and the folder are examined; until then the export may
    // still be writing either.
    running.join();
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(stopped["error"], "动画导出已取消，分析结果保留。") << stopped.dump();
    EXPECT_EQ(names_in(out), kept);
    // Once the export has ended its id is forgotten, and cancelling it again is answered with
    // false.
    EXPECT_EQ(task({{"op", "m05_cancel_export"}, {"export_id", export_id}})["value"]["cancelled"], false);

    // A plain streamed save: blocks in order, checked, read back.
    const std::string take = desktop_test::read_file(folder / "take.mkv");
    // The length needs one full block and a shorter second one. The bytes are the start of another
    // file and no complete video: a plain save checks what was written, not whether it plays.
    const std::string webm = take.substr(0, 300'000);
    const Json plain = task({{"op", "m05_save_begin"}, {"directory", output}, {"name", "take.webm"}, {"size", webm.size()}});
    ASSERT_EQ(plain["ok"], true) << plain.dump();
    EXPECT_EQ(plain["value"]["metadata_id"], nullptr);
    const std::string sid = plain["value"]["id"];
    // The name on disk is the first eight characters of the session id plus the requested name;
    // the test needs it to tamper with the file between blocks.
    const fs::path written = out / ("M05-" + sid.substr(0, 8) + "-take.webm");
    const auto block = [&](std::size_t offset, const std::string& bytes) {
        return task({{"op", "m05_save_block"}, {"id", sid}, {"offset", offset}, {"base64", base64_standard(bytes)}});
    };
    const std::string first = webm.substr(0, zav_desktop::M05_BLOCK_BYTES);
    // A block must start at the session's current position, which is 0 here. The two checks after
    // it refuse an empty block and one that is a byte over the block size.
    EXPECT_EQ(block(1, first)["error"], "保存块不正确。");
    EXPECT_EQ(block(0, "")["error"], "保存块不正确。");
    EXPECT_EQ(block(0, webm.substr(0, zav_desktop::M05_BLOCK_BYTES) + "x")["error"], "保存块不正确。");
    // Succeeds at offset 0, so the three refused blocks have not moved the position.
    ASSERT_EQ(block(0, first)["value"]["bytes"], first.size());
    // Offers one byte more than is left of the announced size. The position is right, so the total
    // is what breaks the rule.
    EXPECT_EQ(block(first.size(), std::string(webm.size(), 'x').substr(0, webm.size() - first.size() + 1))["error"],
              "保存块不正确。");
    // Finishing early is refused but does not end the session, since further blocks are accepted
    // below.
    EXPECT_EQ(task({{"op", "m05_save_finish"}, {"id", sid}})["error"], "录制尚未完整保存。");
    {
        std::ofstream grow(written, std::ios::binary | std::ios::app);
        grow << "x";
    }
    // The file has grown by a byte outside the session, so its length no longer matches the
    // position, and the block is refused rather than written in the wrong place.
    EXPECT_EQ(block(first.size(), webm.substr(first.size()))["error"], "保存文件发生变化。");
    // Cutting the file back to the expected length makes the same block acceptable, so the refusal
    // did not invalidate the session.
    fs::resize_file(written, first.size());
    ASSERT_EQ(block(first.size(), webm.substr(first.size()))["ok"], true);
    EXPECT_EQ(task({{"op", "m05_save_finish"}, {"id", sid}})["value"], (Json{{"saved", true}}));
    EXPECT_EQ(desktop_test::read_file(written), webm);
    // The suffix must be in lower case, the name must not contain a path separator, and a sound
    // file is not a recording this save takes.
    for (const std::string& name : {"take.MP4", "a/b.mp4", "take.wav"}) {
        EXPECT_EQ(task({{"op", "m05_save_begin"}, {"directory", output}, {"name", name}, {"size", 10}})["error"],
                  "录制保存参数不正确。") << name;
    }
    // An aborted save takes back its partial file.
    const Json partial = task({{"op", "m05_save_begin"}, {"directory", output}, {"name", "cut.mp4"}, {"size", 10}});
    ASSERT_EQ(partial["ok"], true) << partial.dump();
    // Four Base64 characters without padding are three bytes, so 3 is the next valid offset. The
    // block sent after the abort uses it and fails because the session is gone, not because of its
    // position.
    ASSERT_EQ(task({{"op", "m05_save_block"}, {"id", partial["value"]["id"]}, {"offset", 0}, {"base64", "YWJj"}})["ok"], true);
    const std::set<std::string> with_partial = names_in(out);
    EXPECT_EQ(task({{"op", "m05_save_abort"}, {"id", partial["value"]["id"]}})["value"]["aborted"], true);
    // Exactly one name disappears, the partial file of this session.
    EXPECT_EQ(with_partial.size() - names_in(out).size(), 1u);
    EXPECT_EQ(task({{"op", "m05_save_block"}, {"id", partial["value"]["id"]}, {"offset", 3}, {"base64", "YWJj"}})["error"],
              "保存会话已失效。");

    // An inspection: streamed to a private folder, answered, never kept.
    const std::string tone = desktop_test::harmonic_tone_wav(16000, 0.5, 150.0);
    const std::string inspect = streamed(task, {{"op", "m05_inspect_begin"}, {"size", tone.size()}}, tone);
    const Json inspection = task({{"op", "m05_save_finish"}, {"id", inspect}});
    ASSERT_EQ(inspection["ok"], true) << inspection.dump();
    EXPECT_EQ(inspection["value"]["saved"], false);
    EXPECT_NEAR(inspection["value"]["inspection"]["waveform"]["duration"].get<double>(), 0.5, 1e-3);
    // The budget is applied to the announced size, so the refusal comes before a single byte is
    // sent.
    EXPECT_EQ(task({{"op", "m05_inspect_begin"}, {"size", 128'000'001}})["error"], "媒体检查超出预算。");

    // A recording with its capture record: published as a bundle, then sent
    // back to the service as a new lip input.
    const std::string capture = Json{{"frames", Json::array()}}.dump();
    // A recording opens two streams at once: "id" for the video and "metadata_id" for the capture
    // record. Both are written with the same block operation and finished together through the
    // first id.
    const Json recording = task({{"op", "m05_save_begin"}, {"directory", output}, {"name", "take.webm"},
                                 {"size", take.size()}, {"recording", true}, {"metadata_size", capture.size()}});
    ASSERT_EQ(recording["ok"], true) << recording.dump();
    const std::string rid = recording["value"]["id"];
    for (std::size_t at = 0; at < take.size(); at += zav_desktop::M05_BLOCK_BYTES) {
        ASSERT_EQ(task({{"op", "m05_save_block"}, {"id", rid}, {"offset", at},
                        {"base64", base64_standard(take.substr(at, zav_desktop::M05_BLOCK_BYTES))}})["ok"],
                  true);
    }
    // The video is complete, but its capture record has not been sent. The refusal keeps the
    // session open so that the record can still follow.
    EXPECT_EQ(task({{"op", "m05_save_finish"}, {"id", rid}})["error"], "候选记录保存不完整。");
    ASSERT_EQ(task({{"op", "m05_save_block"}, {"id", recording["value"]["metadata_id"]}, {"offset", 0},
                    {"base64", base64_standard(capture)}})["ok"],
              true);
    const Json bundle = task({{"op", "m05_save_finish"}, {"id", rid}});
    ASSERT_EQ(bundle["ok"], true) << bundle.dump();
    const fs::path bundle_folder = out / ("M05-recording-" + rid.substr(0, 8));
    // The save's id becomes the token by which the published recording is later sent to the
    // service.
    EXPECT_EQ(bundle["value"]["recording"]["token"], rid);
    // The stream was named take.webm; the published bundle holds an MP4 version under a fixed
    // name.
    EXPECT_TRUE(names_in(bundle_folder).contains("raw_recording.mp4"));
    EXPECT_TRUE(names_in(bundle_folder).contains("recording-export.json"));
    const Json again = task({{"op", "m05_recording_input"}, {"token", rid}});
    ASSERT_EQ(again["ok"], true) << again.dump();
    EXPECT_EQ(again["value"]["sha256"], zav_worker::sha256_hex(desktop_test::read_file(bundle_folder / "raw_recording.mp4")));
    {
        // One byte added after publication makes the MP4 differ from what was saved, and the token
        // no longer yields an input.
        std::ofstream edit(bundle_folder / "raw_recording.mp4", std::ios::binary | std::ios::app);
        edit << "x";
    }
    EXPECT_EQ(task({{"op", "m05_recording_input"}, {"token", rid}})["error"], "已保存的 MP4 发生变化，请重新选择该视频。");
    EXPECT_EQ(task({{"op", "m05_recording_input"}, {"token", std::string(32, 'a')}})["error"], "请先保存本次录制。");

    // The same video analysed again with other settings: a new job.
    const Json repeated = task({{"op", "m05_repeat"}, {"job", id}, {"config", {{"filter_enabled", true}, {"cutoff_hz", 10.0}}}});
    ASSERT_EQ(repeated["ok"], true) << repeated.dump();
    // The video is the same, so a new id shows that the changed settings led to a separate job
    // instead of the earlier result.
    EXPECT_NE(repeated["value"]["id"], id);
    EXPECT_EQ(finished_job(task, repeated["value"]["id"])["state"], "succeeded");
}

// The files object's manual-pack operation, as the page sends it: a pack
// file imported in 1 MiB chunks, listed and read back, and a pack refused
// with the page's message key.
TEST_F(TaskBridgeTest, AManualPackIsImportedInChunksListedAndReadThroughTheTaskOperation) {
    const fs::path data = temp_->path() / "user-data";
    const char* before = std::getenv("XDG_DATA_HOME");
    // The value is copied because setenv may invalidate the pointer returned by getenv. An absent
    // variable is remembered as such, so that it can be removed again instead of being set to an
    // empty value.
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);  // the pack manager's root is taken on its first use
    // Adds the operation and the action to a request body, which is taken by value so that
    // temporaries can be passed.
    const auto envelope = [](const std::string& action, Json body) {
        body["op"] = "manual_packs";
        body["action"] = action;
        return body;
    };
    EXPECT_EQ(task(envelope("list", Json::object())), Json({{"ok", true}, {"value", Json::array()}}));

    const fs::path folder = temp_->path() / "pack";
    std::map<std::string, std::string> files = {
        {"project.json", Json({{"schemaVersion", "zav-manual/1"}, {"id", "manual"}, {"language", "en"},
                               {"chapters", {{{"path", "chapters/intro.json"}}}}}).dump()},
        {"chapters/intro.json", Json({{"title", "Introduction"}}).dump()},
        {"assets/figure.png", "\x89PNG" + std::string(1'200'000, '\0')},
    };
    Json hashes = Json::object();
    // The hashes are taken before language-pack.json joins the map, since that file contains them
    // and cannot list itself.
    for (const auto& item : files) hashes[item.first] = zav_worker::sha256_hex(item.second);
    files["language-pack.json"] = Json({{"schemaVersion", "zav-manual-language-pack/1"}, {"locale", "en"}, {"version", "1.0.0"},
                                        {"sourceDigest", std::string(64, 'c')}, {"projectId", "manual"}, {"hashes", hashes},
                                        {"assetOverrides", Json::object()}, {"distribution", "public"}}).dump();
    // The script runs inside the pack folder and stores the names as given, so the entries are
    // relative paths. ZIP_STORED keeps them uncompressed; the image is mostly zeros and would
    // otherwise shrink until the archive fitted into one chunk.
    std::string command = "cd '" + folder.string() + "' && /usr/bin/python3 -c 'import sys, zipfile\n"
                          "with zipfile.ZipFile(\"../pack.zip\", \"w\", zipfile.ZIP_STORED) as z:\n"
                          "    [z.write(n, n) for n in sys.argv[1:]]'";
    for (const auto& item : files) {
        fs::create_directories((folder / item.first).parent_path());
        desktop_test::write_file(folder / item.first, item.second);
        command += " '" + item.first + "'";
    }
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string archive = desktop_test::read_file(temp_->path() / "pack.zip");
    ASSERT_GT(archive.size(), PACK_CHUNK);  // two chunks
    // The digest must agree with the one inside language-pack.json, and the hash is that of the
    // finished archive, so the spec can be written only after the zip exists.
    const Json wanted = {{"locale", "en"}, {"version", "1.0.0"}, {"sha256", zav_worker::sha256_hex(archive)},
                       {"sourceDigest", std::string(64, 'c')}};

    const Json begun = task(envelope("importBegin", {{"spec", wanted}, {"bytes", archive.size()}}));
    ASSERT_EQ(begun["ok"], true) << begun.dump();
    for (std::size_t offset = 0; offset < archive.size(); offset += PACK_CHUNK) {
        const std::string piece = archive.substr(offset, PACK_CHUNK);
        const Json written = task(envelope("importChunk", {{"id", begun["value"]["id"]}, {"offset", offset},
                                                           {"base64", base64_standard(piece)}}));
        // "written" is the running total and not the size of the piece: after the first chunk it
        // equals PACK_CHUNK, after the last the size of the archive.
        EXPECT_EQ(written, Json({{"ok", true}, {"value", {{"written", offset + piece.size()}}}}));
    }
    const Json installed = task(envelope("importFinish", {{"id", begun["value"]["id"]}}));
    ASSERT_EQ(installed["ok"], true) << installed.dump();
    EXPECT_EQ(installed["value"]["version"], "1.0.0");
    // The list was empty at the start, so it must now hold exactly the entry that the finish
    // returned.
    EXPECT_EQ(task(envelope("list", Json::object()))["value"], Json::array({installed["value"]}));
    EXPECT_EQ(task(envelope("readJson", {{"locale", "en"}, {"path", "chapters/intro.json"}}))["value"],
              Json({{"title", "Introduction"}}));
    EXPECT_EQ(task(envelope("readAsset", {{"locale", "en"}, {"path", "assets/figure.png"}}))["value"]["mime"], "image/png");
    EXPECT_TRUE(fs::is_regular_file(data / "Corvane" / "v3" / "manual-packs" / "index.json"));

    // Keyed by the expected message key. The cases are an unknown action, a language that is not
    // installed, a path that climbs out of the pack, and a download address the manager does not
    // accept.
    const std::map<std::string, Json> refusals = {
        {"manual.pack.invalidSpec", envelope("unpack", Json::object())},
        {"manual.pack.missingFile", envelope("readJson", {{"locale", "ja"}, {"path", "project.json"}})},
        {"manual.pack.invalidPath", envelope("readJson", {{"locale", "en"}, {"path", "../index.json"}})},
        {"manual.pack.invalidUrl", envelope("install", {{"locale", "en"}, {"version", "1.0.1"}, {"sha256", std::string(64, 'a')},
                                                        {"sourceDigest", std::string(64, 'c')},
                                                        {"url", "https://evil.example/en.zip"}})},
    };
    for (const auto& item : refusals) {
        // Compares the complete answer, so a refusal may carry nothing besides the flag and the
        // key.
        EXPECT_EQ(task(item.second), Json({{"ok", false}, {"error", item.first}})) << item.second.dump();
    }
    // The variable belongs to the whole process, so later tests must find it as it was, set or
    // absent.
    if (saved) {
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

}  // namespace
}  // namespace zav_desktop

// What the lip executor does with a child that misbehaves, and with a run
// that is cancelled, killed or retried. The child here is a stand-in
// interpreter named by the runtime profile: it answers each run as its
// "mode" file says, through the files of its attempt folder as the real lip
// child does, so every answer passes through the real bounded process, the
// real executor and the local file store.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "acoustic_jobs/job_fixture.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/io/base64.h"
#include "zav_worker/m05_executor.h"
#include "zav_worker/m05_inputs.h"
#include "zav_worker/m05_runtime.h"
#include "zav_worker/m05_task.h"
#include "zav_worker/stop_event.h"

namespace acoustic_jobs_test {
namespace {

namespace m05 = zav_worker::m05_executor;

// Called as: <this> --zav-linux-bootstrap <profile> lip <attempt folder>.
constexpr const char* FAKE_LIP_CHILD = R"SH(#!/bin/sh
here=$(dirname "$0")
folder=$4
results="$folder/results"
mkdir "$results" || exit 4
for name in frames.jsonl preview.json measurements.csv legacy-compatibility.csv manifest.json; do
  printf '{"fake":"%s"}\n' "$name" > "$results/$name"
done
printf '{"phase":"analyzing","frames":10,"detected":10,"media_time_s":0.3}' > "$folder/status.json"
case "$(cat "$here/mode")" in
  answer) cp "$here/answer.json" "$folder/response.json" ;;
  link) rm "$results/frames.jsonl"; ln -s "$here/secret.txt" "$results/frames.jsonl"
        cp "$here/answer.json" "$folder/response.json" ;;
  crash) exit 3 ;;
  silent) ;;
  hang) sleep 6131 & wait ;;
  sleep) exec sleep 6131 ;;
esac
)SH";

const std::vector<std::string> RESULT_NAMES{"frames.jsonl", "preview.json", "measurements.csv",
                                            "legacy-compatibility.csv", "manifest.json"};

// An environment variable set for the scope.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~ScopedVariable() { ::unsetenv(name_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
};

// A success answer listing `names`, padded with spaces to exactly `bytes`.
std::string success_answer(const std::vector<std::string>& names, std::size_t bytes) {
    std::string text = Json{{"success", true}, {"files", names}, {"frames", 10}}.dump();
    EXPECT_LE(text.size(), bytes);
    text.insert(text.size() - 1, std::string(bytes - text.size(), ' '));
    return text;
}

class LipChildFaults : public AcousticJobs {
protected:
    void SetUp() override {
        AcousticJobs::SetUp();
        const fs::path fake = dir_.path() / "fake-lip-child";
        std::ofstream(fake) << FAKE_LIP_CHILD;
        ::chmod(fake.c_str(), 0700);
        std::ofstream(dir_.path() / "secret.txt") << "not a result";
        write_profile(fake);
        write_receipt();
        resources_.emplace(zav_worker::M05_RESOURCES_VARIABLE, ZAV_BINARY_DIR "/resources/m05");
        store_->attach_admission(zav_worker::m05_task::OPERATION, &zav_worker::m05_task::readmit);
        ASSERT_TRUE(zav_worker::m05_task::available(store_.get(), true))
            << zav_worker::m05_task::catalog(store_.get(), true).dump();
        video_ = upload(std::string(300'000, 'v'));
    }
    void TearDown() override {
        AcousticJobs::TearDown();
        resources_.reset();
        receipt_.reset();
    }

    // A receipt of the runtime validation naming lip analysis, bound to this
    // test's profile.
    void write_receipt() {
        const std::string profile_sha = zav_worker::sha256_hex(read_text(profile_path()));
        const fs::path report = dir_.path() / "lip-report.json";
        std::ofstream(report) << Json{{"success", true}, {"phase", "lip"}, {"profile_sha256", profile_sha}}.dump();
        const Json receipt{{"profile_sha256", profile_sha},
                           {"operations",
                            {{"lip_analysis",
                              {{"report", report.string()}, {"sha256", zav_worker::sha256_hex(read_text(report))}}}}}};
        std::ofstream(dir_.path() / "receipt.json") << receipt.dump();
        receipt_.emplace("ZAV_LINUX_VALIDATION_RECEIPT", (dir_.path() / "receipt.json").string());
    }

    Json upload(const std::string& bytes) {
        namespace inputs = zav_worker::m05_inputs;
        const std::string id =
            inputs::begin(*files_, "talk.mp4", static_cast<std::int64_t>(bytes.size()))["id"].get<std::string>();
        for (std::size_t at = 0; at < bytes.size(); at += inputs::BLOCK_BYTES) {
            const std::string piece = bytes.substr(at, inputs::BLOCK_BYTES);
            inputs::block(*files_, id, static_cast<std::int64_t>(at),
                          zav_worker::io::base64_encode(
                              std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size())));
        }
        const Json done = inputs::finish(*files_, id);
        return Json{{"asset_id", done["asset_id"]}, {"sha256", done["sha256"]}};
    }

    std::string submit_lip(const std::string& key) {
        const Json body{{"project_id", zav_worker::LOCAL_PROJECT}, {"idempotency_key", key}, {"video", video_},
                        {"config", Json::object()}};
        return zav_worker::m05_task::submit(*store_, std::string(zav_worker::LOCAL_OWNER), body)["id"]
            .get<std::string>();
    }

    void mode(const std::string& name, const std::string& answer = "") {
        std::ofstream(dir_.path() / "mode") << name;
        std::ofstream(dir_.path() / "answer.json", std::ios::trunc) << answer;
    }

    // Claims the next job and runs it in this process; answers its view.
    Json run_here(const std::string& id, const zav_worker::StopEvent& stop = zav_worker::StopEvent()) {
        const auto row = store_->claim("lip-test-worker");
        EXPECT_TRUE(row.has_value() && row->get<std::string>("id") == id);
        if (!row) return Json();
        m05::execute_claim(*store_, *row, "lip-test-worker", stop);
        return test_support::job_view(*store_, id);
    }

    // The one attempt folder of a job.
    fs::path attempt(const std::string& job_id) {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(paths_.local_files_root / m05::ATTEMPTS_FOLDER)) {
            if (entry.path().filename().string().starts_with(job_id)) found.push_back(entry.path());
        }
        EXPECT_EQ(found.size(), 1U) << job_id;
        return found.empty() ? fs::path() : found.front();
    }

    // Whether the stand-in's sleeping grandchild shows up, or is gone, within a few seconds.
    static bool sleeper_is(bool running) {
        for (int i = 0; i < 500; ++i) {
            if (processes_mentioning("sleep 6131").empty() != running) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::optional<ScopedVariable> resources_;
    std::optional<ScopedVariable> receipt_;
    Json video_;
};

TEST_F(LipChildFaults, AnswersAreCheckedBeforeAnythingIsPublished) {
    struct Case {
        std::string name, mode, answer, state, job_code, recorded;
    };
    std::vector<std::string> escaping = RESULT_NAMES;
    escaping[1] = "../preview.json";
    const std::vector<Case> cases{
        // The largest answer the executor reads, and one byte more.
        {"answer of 65,536 bytes", "answer", success_answer(RESULT_NAMES, m05::MAX_RESPONSE_BYTES), "succeeded", "", ""},
        {"answer of 65,537 bytes", "answer", success_answer(RESULT_NAMES, m05::MAX_RESPONSE_BYTES + 1), "failed",
         "m05_response_missing", "m05_response_missing"},
        {"no answer", "silent", "", "failed", "m05_response_missing", "m05_response_missing"},
        {"a result that is a link", "link", success_answer(RESULT_NAMES, 200), "failed", "m05_execution_failed",
         "m05_execution_failed"},
        // Outside the lip catalogue: the store narrows it, the folder keeps it.
        {"a name with a folder part", "answer", success_answer(escaping, 200), "failed", "execution_failed",
         "m05_unsafe_output"},
        {"a listed file that is missing", "answer", success_answer({"frames.jsonl", "absent.json"}, 200), "failed",
         "m05_execution_failed", "m05_execution_failed"},
        {"a nonzero exit", "crash", "", "failed", "m05_process_crashed", "m05_process_crashed"},
        {"a failure outside the catalogue", "answer", R"({"success":false,"error":"no_video_stream","type":"M05Failure"})",
         "failed", "m05_execution_failed", "m05_execution_failed"},
        {"memory exhausted", "answer", R"({"success":false,"error":"","type":"MemoryError"})", "failed",
         "m05_memory_budget", "m05_memory_budget"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mode(c.mode, c.answer);
        const std::string id = submit_lip("lip-fault-" + std::to_string(++n));
        const Json view = run_here(id);
        EXPECT_EQ(view["state"], c.state);
        const fs::path folder = attempt(id);
        if (c.state == "succeeded") {
            std::vector<std::string> names;
            for (const Json& f : view["result_manifest"]["files"]) names.push_back(f["name"]);
            std::vector<std::string> expected = RESULT_NAMES;
            expected.emplace_back("resources.json");
            std::sort(names.begin(), names.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(names, expected);
            EXPECT_FALSE(fs::exists(folder / "failure.json"));
            continue;
        }
        EXPECT_EQ(view["error_code"], c.job_code);
        EXPECT_TRUE(view["result_manifest"].is_null());
        const Json failure = Json::parse(read_text(folder / "failure.json"));
        EXPECT_EQ(failure["error"], c.recorded);
        EXPECT_EQ(failure["resources"]["group_cleaned"], true);
        // Nothing of the failed run reached the store as an output.
        const Json state = files_->locked([](Json& s) -> Json { return s; });
        for (const auto& [asset_id, asset] : state["assets"].items()) {
            EXPECT_NE(asset.contains("job_id") ? asset["job_id"] : Json(), Json(id)) << asset.dump();
        }
    }
}

TEST_F(LipChildFaults, ACancelEndsTheChildAndItsGroup) {
    mode("hang");
    const std::string id = submit_lip("lip-cancel");
    Json view;
    std::thread runner([&] { view = run_here(id); });
    const bool started = sleeper_is(true);
    store_->cancel(std::string(zav_worker::LOCAL_OWNER), id);
    runner.join();
    ASSERT_TRUE(started) << "the child never ran";
    EXPECT_EQ(view["state"], "cancelled");
    EXPECT_TRUE(view["result_manifest"].is_null());
    EXPECT_TRUE(sleeper_is(false)) << "the child's own child outlived the cancel";
    const Json failure = Json::parse(read_text(attempt(id) / "failure.json"));
    EXPECT_EQ(failure["error"], "cancelled");
    EXPECT_EQ(failure["resources"]["group_cleaned"], true);
    // The child's progress became an event of the job.
    const auto codes = test_support::event_codes(*store_, id);
    EXPECT_NE(std::find(codes.begin(), codes.end(), "m05_frames_10"), codes.end());
}

TEST_F(LipChildFaults, AWorkerKilledMidChildLeavesNoChildAndNoResult) {
    // One process, like the lip child: nothing it writes or reads would fail
    // when its worker is gone.
    mode("sleep");
    const std::string id = submit_lip("lip-killed");
    start_worker();
    ASSERT_TRUE(sleeper_is(true)) << "the child never ran";
    ::kill(worker_->process().pid(), SIGKILL);
    worker_->exit_within(5);
    worker_.reset();
    EXPECT_TRUE(sleeper_is(false)) << "the child outlived its worker";
    const Json view = test_support::job_view(*store_, id);
    EXPECT_NE(view["state"], "succeeded");
    EXPECT_TRUE(view["result_manifest"].is_null());
}

TEST_F(LipChildFaults, AFailedRunIsRetriedOnTheSameVideo) {
    mode("crash");
    const std::string failed = submit_lip("lip-retried");
    ASSERT_EQ(run_here(failed)["error_code"], "m05_process_crashed");
    mode("answer", success_answer(RESULT_NAMES, 300));
    const Json again = store_->retry(std::string(zav_worker::LOCAL_OWNER), failed, "lip-retry-1");
    const std::string id = again["id"].get<std::string>();
    EXPECT_NE(id, failed);
    const Json view = run_here(id);
    ASSERT_EQ(view["state"], "succeeded") << view.dump();
    EXPECT_EQ(view["retry_of"], failed);
    EXPECT_EQ(view["result_manifest"]["files"].size(), 6U);
    // The retry is idempotent on its key.
    EXPECT_EQ(store_->retry(std::string(zav_worker::LOCAL_OWNER), failed, "lip-retry-1")["id"], id);
}

}  // namespace
}  // namespace acoustic_jobs_test

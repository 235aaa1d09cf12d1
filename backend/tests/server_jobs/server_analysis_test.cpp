// An acoustic analysis on the server store: the real worker process with a
// storage root and acoustic batches, the same executor and analysis child as
// the desktop (on the default server-small resource profile), and results
// published as assets of the private file store.
#include <sys/stat.h>

#include "acoustic_jobs/job_fixture.h"
#include "server_files/server_fixture.h"
#include "support/egg_stereo.h"
#include "support/programs.h"
#include "support/runtime_profile.h"
#include "zav_worker/acoustic_batches.h"
#include "zav_worker/egg_executor.h"
#include "zav_worker/egg_jobs.h"
#include "zav_worker/files.h"
#include "zav_worker/lpc_jobs.h"

namespace server_files_test {
namespace {

class ServerAnalysis : public ::testing::Test {
protected:
    void SetUp() override {
        try {
            deployment_ = Deployment::create();
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        fs::create_directories(dir_.path() / "cache");
        fs::create_directories(dir_.path() / "runtime");
        ::chmod((dir_.path() / "runtime").c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", (dir_.path() / "runtime").c_str(), 1);
        ::unsetenv("ZAV_RESOURCE_PROFILE");
        write_profile(fs::canonical(test_support::zav_binary()));
        store_ = std::make_unique<zav_worker::PostgresJobStore>(deployment_.dsn, 2, 10);
        storage_ = std::make_unique<zav_api::Storage>(deployment_.dsn, deployment_.root, 0);
        files_ = std::make_unique<zav_worker::AcousticFiles>(*store_, *storage_);
        batches_ = std::make_unique<zav_worker::AcousticBatches>(*store_, *files_);
        storage_->recover();
    }
    void TearDown() override {
        if (worker_) {
            worker_->close_input();
            worker_->exit_within(10);
        }
        ::unsetenv("ZAV_LINUX_RUNTIME_PROFILE");
        batches_.reset();
        files_.reset();
        storage_.reset();
        store_.reset();
        deployment_.remove();
    }

    // The runtime profile naming the built executable, as the desktop's
    // acoustic tests prepare it.
    void write_profile(const fs::path& interpreter) {
        std::ofstream(dir_.path() / "profile.json")
            << test_support::runtime_profile(interpreter, dir_.path() / "cache").dump();
        test_support::share_run_digests(dir_.path() / "runtime", {interpreter});
        ::setenv("ZAV_LINUX_RUNTIME_PROFILE", (dir_.path() / "profile.json").c_str(), 1);
    }

    void start_worker() {
        const Json config{{"kind", "postgres"},
                          {"dsn", deployment_.dsn},
                          {"storage_root", deployment_.root.string()},
                          {"enable_acoustic_batches", true}};
        worker_ = std::make_unique<test_support::RunningProgram>(
            test_support::zav_worker_command(zav_worker::WORKER_MODULE));
        worker_->write(config.dump() + "\n");
        ASSERT_EQ(worker_->line_within(acoustic_jobs_test::READY_SECONDS), "{\"ready\": true}");
    }

    Json upload(const Bytes& bytes, const std::string& name, const std::string& key = "analysis-upload-key-1") {
        const std::string text(bytes.begin(), bytes.end());
        const Json view = storage_->create(OWNER, Json{{"project_id", PROJECT},
                                                       {"name", name},
                                                       {"expected_bytes", static_cast<std::int64_t>(text.size())},
                                                       {"idempotency_key", key}});
        const std::string id = view["id"].get<std::string>();
        for (std::size_t at = 0; at < text.size(); at += 262'144) {
            storage_->append(OWNER, id, static_cast<std::int64_t>(at), std::string_view(text).substr(at, 262'144));
        }
        return storage_->finalize(OWNER, id);
    }

    Deployment deployment_;
    db_test::TempDir dir_;
    std::unique_ptr<zav_worker::PostgresJobStore> store_;
    std::unique_ptr<zav_api::Storage> storage_;
    std::unique_ptr<zav_worker::AcousticFiles> files_;
    std::unique_ptr<zav_worker::AcousticBatches> batches_;
    std::unique_ptr<test_support::RunningProgram> worker_;
};

TEST_F(ServerAnalysis, AVowelIsAnalysedAndItsResultsAreReadyAssets) {
    const Json audio = upload(acoustic_jobs_test::vowel_wav(1.0, 16000), "vowel.wav");
    const Json batch = batches_->submit(OWNER, Json{{"operation", "acoustic_analysis"},
                                                    {"project_id", PROJECT},
                                                    {"idempotency_key", "server-analysis-key-1"},
                                                    {"inputs", Json::array({Json{{"audio", {{"asset_id", audio["id"]},
                                                                                            {"sha256", audio["sha256"]}}}}})},
                                                    {"config", Json::object()}});
    start_worker();
    const std::string id = batch["summary"]["items"][0]["job_id"].get<std::string>();
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(acoustic_jobs_test::JOB_SECONDS);
    Json view = store_->get(OWNER, id);
    while (!test_support::terminal(view) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        view = store_->get(OWNER, id);
    }
    ASSERT_EQ(view["state"], "succeeded") << view.dump();
    const Json& manifest = view["result_manifest"];
    EXPECT_EQ(manifest["kind"], "managed_acoustic_files");
    EXPECT_EQ(manifest["format_revision"], "legacy/1");
    std::vector<std::string> names;
    for (const Json& file : manifest["files"]) {
        names.push_back(file["name"].get<std::string>());
        const std::string asset = file["id"].get<std::string>();
        const Json stored = storage_->metadata(OWNER, asset);
        EXPECT_EQ(stored["state"], "ready");
        EXPECT_EQ(stored["kind"], "result");
        std::ifstream in(deployment_.root / (asset + ".bin"), std::ios::binary);
        const std::string bytes(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(zav_worker::sha256_hex(bytes), file["sha256"]);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"result.xlsx", "result.zav.json", "result.zav.sqlite"}));
    // No scratch file of the run is left, published or not.
    EXPECT_EQ(std::count_if(fs::directory_iterator(deployment_.root), {},
                            [](const fs::directory_entry& e) { return e.path().extension() == ".bin"; }),
              4);
}

// The server runs an EGG analysis with the recording's bytes in the child's
// request file and publishes it under the smaller bundle revision: a short
// recording, and one larger than the file store's read block (read in
// several blocks).
TEST_F(ServerAnalysis, AnEggRecordingIsAnalysedFromItsBytes) {
    struct Take {
        double seconds;
        int rate;
    };
    int stored = 0;
    for (const Take take : {Take{1.0, 16000}, Take{2.5, 44100}}) {
        const Bytes wav = egg_stereo::wav(egg_stereo::recording(take.seconds, take.rate));
        if (take.rate == 44100) {
            ASSERT_GT(static_cast<std::int64_t>(wav.size()), zav_worker::FILE_BLOCK_BYTES);
        }
        const Json audio = upload(wav, "take.wav", "egg-upload-key-" + std::to_string(take.rate));
        const Json job = zav_worker::egg_jobs::submit(
            *store_, OWNER,
            Json{{"project_id", PROJECT},
                 {"idempotency_key", "server-egg-key-" + std::to_string(take.rate)},
                 {"audio", {{"asset_id", audio["id"]}, {"sha256", audio["sha256"]}}},
                 {"config", Json::object()}});
        if (stored == 0) start_worker();
        const std::string id = job["id"].get<std::string>();
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(acoustic_jobs_test::JOB_SECONDS);
        Json view = store_->get(OWNER, id);
        while (!test_support::terminal(view) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            view = store_->get(OWNER, id);
        }
        ASSERT_EQ(view["state"], "succeeded") << take.seconds << " s at " << take.rate << " Hz: " << view.dump();
        const Json& manifest = view["result_manifest"];
        EXPECT_EQ(manifest["kind"], "managed_egg_files");
        EXPECT_EQ(manifest["format_revision"], "m03/1");
        std::vector<std::string> names;
        for (const Json& file : manifest["files"]) names.push_back(file["name"].get<std::string>());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"egg.zav.json", "egg_CQ_SQ.png", "egg_DATA.csv", "egg_SPEC_F0.png",
                                                   "egg_WAVEFORMS.png"}));
        // The input and the five results; no scratch file of the run is left.
        stored += 6;
        EXPECT_EQ(std::count_if(fs::directory_iterator(deployment_.root), {},
                                [](const fs::directory_entry& e) { return e.path().extension() == ".bin"; }),
                  stored);
    }
}

// The recording goes into the request file block by block as it is read, so
// a stored file whose bytes changed since admission (one byte of its last
// block, the size kept) is found out only once the file is written: the job
// fails with input_unavailable, no child starts and the request file is
// released with everything else of the run.
TEST_F(ServerAnalysis, AnEggRecordingChangedOnDiskFailsItsJobAndLeavesNoRequestFile) {
    const Bytes wav = egg_stereo::wav(egg_stereo::recording(4.0, 44100));
    ASSERT_GT(static_cast<std::int64_t>(wav.size()), 2 * zav_worker::FILE_BLOCK_BYTES);
    const Json audio = upload(wav, "take.wav", "egg-changed-upload-key");
    const Json job = zav_worker::egg_jobs::submit(*store_, OWNER,
                                                  Json{{"project_id", PROJECT},
                                                       {"idempotency_key", "server-egg-changed-key"},
                                                       {"audio", {{"asset_id", audio["id"]}, {"sha256", audio["sha256"]}}},
                                                       {"config", Json::object()}});
    {
        std::fstream stored(deployment_.root / (audio["id"].get<std::string>() + ".bin"),
                            std::ios::binary | std::ios::in | std::ios::out);
        stored.seekp(static_cast<std::streamoff>(wav.size() - 10));
        stored.put(static_cast<char>(wav[wav.size() - 10] ^ 0x55));
    }
    const std::string worker = "worker-in-this-test";
    const auto row = store_->claim(worker);
    ASSERT_TRUE(row.has_value());
    ASSERT_EQ(row->get<std::string>("id"), job["id"]);
    zav_worker::StopEvent stop;
    bool started = false;
    zav_worker::egg_executor::execute_claim(*store_, *row, worker, stop, [&](pid_t) { started = true; });
    const Json view = store_->get(OWNER, job["id"].get<std::string>());
    EXPECT_EQ(view["state"], "failed");
    EXPECT_EQ(view["error_code"], "input_unavailable");
    EXPECT_TRUE(view["result_manifest"].is_null());
    EXPECT_FALSE(started);
    // Only the recording is left in the store.
    EXPECT_EQ(std::count_if(fs::directory_iterator(deployment_.root), {},
                            [](const fs::directory_entry& e) { return e.path().extension() == ".bin"; }),
              1);
}

TEST_F(ServerAnalysis, AnLpcSpectrumOfAVowelEndsWithItsThreeFilesAsReadyAssets) {
    const Json audio = upload(acoustic_jobs_test::vowel_wav(0.5, 16000), "vowel a.wav");
    const Json font = {{"zh", "Noto Sans CJK SC"}, {"latin", "DejaVu Sans"}, {"ipa", "Doulos SIL"}};
    const Json created = zav_worker::lpc_jobs::submit(
        *store_, OWNER,
        Json{{"project_id", PROJECT},
             {"idempotency_key", "server-lpc-key-1"},
             {"audio", {{"asset_id", audio["id"]}, {"sha256", audio["sha256"]}}},
             {"textgrid", nullptr},
             {"config", {{"roi_start", 0.1}, {"roi_end", 0.25}, {"order", 16}, {"font", font}}}});
    start_worker();
    const std::string id = created["id"].get<std::string>();
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(acoustic_jobs_test::JOB_SECONDS);
    Json view = store_->get(OWNER, id);
    while (!test_support::terminal(view) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        view = store_->get(OWNER, id);
    }
    ASSERT_EQ(view["state"], "succeeded") << view.dump();
    const Json& manifest = view["result_manifest"];
    EXPECT_EQ(manifest["kind"], "managed_lpc_files");
    std::vector<std::string> names;
    for (const Json& file : manifest["files"]) {
        names.push_back(file["name"].get<std::string>());
        const std::string asset = file["id"].get<std::string>();
        EXPECT_EQ(storage_->metadata(OWNER, asset)["state"], "ready");
        std::ifstream in(deployment_.root / (asset + ".bin"), std::ios::binary);
        const std::string bytes(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(zav_worker::sha256_hex(bytes), file["sha256"]);
        if (file["name"] == "lpc.zav.json") {
            EXPECT_EQ(Json::parse(bytes)["export_names"]["lpc_AUDIO.wav"], "LPC_vowel a_0.100000-0.250000s_AUDIO.wav");
        }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"lpc.zav.json", "lpc_AUDIO.wav", "lpc_SPECTRUM.png"}));
    // The recording and the three results; the request file is gone.
    EXPECT_EQ(std::count_if(fs::directory_iterator(deployment_.root), {},
                            [](const fs::directory_entry& e) { return e.path().extension() == ".bin"; }),
              4);
}

}  // namespace
}  // namespace server_files_test

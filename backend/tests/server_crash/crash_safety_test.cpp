// Crash safety of the server store: the worker process (running file jobs)
// and a server-side process (uploads, deletions, clean-up passes) are killed
// with SIGKILL at random moments while jobs are admitted, then restarted,
// until every job has ended. Afterwards a recovery pass must find the ledger
// and the disk in agreement (no orphan file, no missing one), every job must
// have ended, and only succeeded jobs may have visible outputs, each holding
// exactly its bytes.
//
// ZAV_CRASH_JOBS sets the number of jobs (default 24; scripts/crash-safety.sh
// runs 200), ZAV_CRASH_SEED the random seed (default: from the clock).
#include <signal.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "server_files/server_fixture.h"
#include "support/programs.h"
#include "zav_worker/archives.h"
#include "zav_worker/file_executor.h"

namespace server_files_test {
namespace {

constexpr int DEFAULT_JOBS = 24;
constexpr double READY_SECONDS = 30;
constexpr double FINAL_SECONDS = 600;
constexpr int LEASE_SECONDS = 2;
constexpr std::int64_t PROBE_BYTES = 400'000;
constexpr int PROBE_FILES = 3;
constexpr int START_ATTEMPTS = 5;

int env_int(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

class CrashSafety : public ServerFiles {
protected:
    void SetUp() override {
        ServerFiles::SetUp();
        const char* seed = std::getenv("ZAV_CRASH_SEED");
        seed_ = seed != nullptr ? std::stoull(seed)
                                : static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        random_.seed(seed_);
        std::printf("crash-safety seed %llu\n", static_cast<unsigned long long>(seed_));
    }
    void TearDown() override {
        stop(worker_);
        stop(churn_);
        ServerFiles::TearDown();
    }

    static void stop(std::unique_ptr<test_support::RunningProgram>& program) {
        if (!program) return;
        program->process().kill();
        program.reset();
    }

    // Starts the worker as a supervisor would: a start-up that ends without
    // its ready line (its recovery may meet a busy store, storage_busy) is
    // tried again, a few times.
    void start_worker() {
        const Json config{{"kind", "postgres"},
                          {"dsn", deployment_.dsn},
                          {"lease_seconds", LEASE_SECONDS},
                          {"storage_root", deployment_.root.string()}};
        std::string errors;
        for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
            worker_ = std::make_unique<test_support::RunningProgram>(
                test_support::zav_worker_command(zav_worker::WORKER_MODULE));
            worker_->write(config.dump() + "\n");
            if (worker_->line_within(READY_SECONDS) == "{\"ready\": true}") return;
            worker_->process().kill();
            errors += "attempt " + std::to_string(attempt + 1) + ": " + worker_->errors() + "\n";
            worker_.reset();
        }
        FAIL() << errors;
    }
    void start_churn() {
        churn_ = std::make_unique<test_support::RunningProgram>(std::vector<std::string>{
            (fs::path(ZAV_BINARY_DIR) / "backend" / "store_churn").string(), deployment_.dsn,
            deployment_.root.string(), OTHER, OTHER_PROJECT, std::to_string(random_())});
        ASSERT_EQ(churn_->line_within(READY_SECONDS), "ready");
    }

    // Admits job number n (a probe, a packing or an unpacking), retrying
    // while a restarted process recovers the store.
    void admit(int n) {
        Json config;
        std::string operation;
        switch (n % 3) {
            case 0:
                operation = "storage_check";
                config = Json{{"probe_files", PROBE_FILES}, {"probe_bytes", PROBE_BYTES}, {"max_output_bytes", 2'000'000}};
                break;
            case 1:
                operation = "archive_zip";
                config = Json{{"inputs", {inputs_[0]["id"], inputs_[1]["id"]}}, {"max_output_bytes", 2'000'000}};
                break;
            default:
                operation = "extract_zip";
                config = Json{{"inputs", {zip_["id"]}}, {"max_output_bytes", 2'000'000}};
        }
        for (int attempt = 0;; ++attempt) {
            try {
                ids_.push_back(submit(operation, config, "crash-" + std::to_string(n))["id"].get<std::string>());
                return;
            } catch (const zav_worker::CodedError& e) {
                if (attempt > 200) throw;
                // A process killed inside its recovery leaves the store frozen
                // until a recovery succeeds.
                if (e.code() == "storage_recovery_required") {
                    try {
                        storage_->recover();
                    } catch (const std::exception&) {
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }

    bool all_ended() {
        return scalar("SELECT count(*)::bigint FROM zav_jobs.jobs WHERE state IN ('queued', 'running', "
                      "'cancel_requested')") == 0;
    }

    std::uint64_t seed_ = 0;
    std::mt19937_64 random_;
    std::unique_ptr<test_support::RunningProgram> worker_;
    std::unique_ptr<test_support::RunningProgram> churn_;
    std::vector<Json> inputs_;
    Json zip_;
    std::vector<std::string> ids_;
};

TEST_F(CrashSafety, KilledAtRandomNothingIsLostOrHalfPublished) {
    const int jobs = env_int("ZAV_CRASH_JOBS", DEFAULT_JOBS);
    inputs_ = {upload(std::string(300'000, 'p'), "a.txt"), upload(std::string(500'000, 'q'), "b.txt")};
    const std::map<std::string, std::string> entries{{"x.bin", std::string(300'000, 'x')}, {"y.txt", "why"}};
    zip_ = upload(make_zip({entries.begin(), entries.end()}), "in.zip");

    int admitted = 0;
    int kills = 0;
    while (admitted < jobs) {
        if (!worker_) { ASSERT_NO_FATAL_FAILURE(start_worker()); }
        if (!churn_) { ASSERT_NO_FATAL_FAILURE(start_churn()); }
        const int batch = std::min<int>(jobs - admitted, 1 + static_cast<int>(random_() % 4));
        for (int i = 0; i < batch; ++i) admit(admitted++);
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + random_() % 1200));
        ::kill(worker_->process().pid(), SIGKILL);
        stop(worker_);
        ++kills;
        if (random_() % 2 == 0) stop(churn_);
    }
    // The last round runs to the end; the server side is killed once more.
    ASSERT_NO_FATAL_FAILURE(start_worker());
    if (!churn_) { ASSERT_NO_FATAL_FAILURE(start_churn()); }
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + random_() % 800));
    ::kill(churn_->process().pid(), SIGKILL);
    stop(churn_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(FINAL_SECONDS);
    while (!all_ended() && std::chrono::steady_clock::now() < until) {
        // A worker meeting a store left frozen by a killed recovery stops;
        // its restart recovers the store.
        if (worker_->exit_within(0)) { ASSERT_NO_FATAL_FAILURE(start_worker()); }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    worker_->close_input();
    EXPECT_EQ(worker_->exit_within(30), 0);
    worker_.reset();
    std::printf("crash-safety: %d jobs, %d kills\n", jobs, kills);

    // Every job has ended: succeeded, or ended with a code and retryable.
    ASSERT_TRUE(all_ended());
    // The recovery pass finds ledger and disk in agreement (it freezes the
    // store and throws on any orphan file, missing file or ledger mismatch).
    ASSERT_NO_THROW(storage_->recover());
    std::set<std::string> expected;
    for (const db::Row& row : sql("SELECT id::text AS id FROM zav_storage.assets WHERE state <> 'deleted'")) {
        expected.insert(row.get<std::string>("id") + ".bin");
    }
    std::set<std::string> actual;
    for (const auto& entry : fs::directory_iterator(deployment_.root)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(".zav-storage")) actual.insert(name);
    }
    EXPECT_EQ(actual, expected);
    // Only succeeded jobs have ready outputs, and no ended job keeps an
    // unpublished one.
    EXPECT_EQ(scalar("SELECT count(*)::bigint FROM zav_storage.job_assets ja JOIN zav_storage.assets a ON a.id = "
                     "ja.asset_id JOIN zav_jobs.jobs j ON j.id = ja.job_id WHERE ja.role = 'output' AND "
                     "a.state <> 'deleted' AND (j.state <> 'succeeded' OR a.state <> 'ready')"),
              0);

    int succeeded = 0;
    for (const std::string& id : ids_) {
        const Json view = store_->get(OWNER, id);
        if (view["state"] != "succeeded") {
            EXPECT_TRUE(view["error_code"].is_string()) << view.dump();
            continue;
        }
        ++succeeded;
        std::map<std::string, std::string> files;
        for (const Json& file : view["result_manifest"]["files"]) {
            const std::string bytes = file_bytes(file["id"].get<std::string>());
            EXPECT_EQ(zav_worker::sha256_hex(bytes), file["sha256"]) << view.dump();
            EXPECT_EQ(asset_row(file["id"].get<std::string>()).get<std::string>("state"), "ready");
            files[file["name"].get<std::string>()] = bytes;
        }
        if (view["operation"] == "storage_check") {
            ASSERT_EQ(files.size(), static_cast<std::size_t>(PROBE_FILES));
            for (int n = 1; n <= PROBE_FILES; ++n) {
                const std::string& probe = files["存储流程检查-" + std::to_string(n) + ".bin"];
                ASSERT_EQ(probe.size(), static_cast<std::size_t>(PROBE_BYTES));
                for (std::size_t o = 0; o < probe.size(); o += 4099) {
                    ASSERT_EQ(static_cast<unsigned char>(probe[o]), zav_worker::probe_byte(static_cast<std::int64_t>(o), n));
                }
            }
        } else if (view["operation"] == "extract_zip") {
            EXPECT_EQ(files, entries);
        } else {
            ASSERT_EQ(files.size(), 1u);
            EXPECT_GT(files.begin()->second.size(), 800'000u);
        }
    }
    std::printf("crash-safety: %d of %d jobs succeeded\n", succeeded, jobs);
    EXPECT_GT(succeeded, 0);
}

}  // namespace
}  // namespace server_files_test

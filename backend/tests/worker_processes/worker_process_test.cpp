// The worker as its owner sees it: the built `zav --zav-worker zav_worker.cli`
// process with its configuration line, ready line and standard input, over a
// SQLite job database made by the schema scripts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "support/job_database.h"
#include "support/programs.h"
#include "zav_worker/cli.h"
#include "zav_worker/local_retention.h"
#include "zav_worker/local_workspace.h"

using namespace zav_worker;
using test_support::JobDatabase;
using test_support::RunningProgram;

namespace {

// hashlib.sha256(bytes((7 + i) % 256 for i in range(4096))).hexdigest()
constexpr const char* SHA256_4096_SEED_7 = "ed796134b5002c6cfc0120953df71107ebbd88eafe1c133388ed80fafefae5fd";
// How long a worker may take to write its ready line, as its owner waits.
constexpr double READY_WAIT_SECONDS = 10;

std::unique_ptr<RunningProgram> start_worker(const std::string& config_line,
                                             const std::vector<std::string>& arguments = {}) {
    auto worker = std::make_unique<RunningProgram>(test_support::zav_worker_command(WORKER_MODULE, arguments));
    worker->write(config_line);
    return worker;
}

std::unique_ptr<RunningProgram> start_ready_worker(const std::string& config_line,
                                                   const std::vector<std::string>& arguments = {}) {
    auto worker = start_worker(config_line, arguments);
    EXPECT_EQ(worker->line_within(READY_WAIT_SECONDS), "{\"ready\": true}");
    return worker;
}

bool has_state(const Json& view, const char* state) { return view["state"] == state; }

bool started(const Json& view) { return view["progress"].get<double>() > 0; }

// The process ids of a process's children (Linux /proc).
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream list(task.path() / "children");
        for (pid_t child; list >> child;) out.push_back(child);
    }
    return out;
}

// Whether a process still runs (a zombie waiting for its reaper counts as ended).
bool running_process(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto state_at = line.rfind(')') + 2;
    return state_at < line.size() && line[state_at] != 'Z' && line[state_at] != 'X';
}

TEST(WorkerProcess, RunsAPipelineCheckAndStopsWhenItsInputCloses) {
    JobDatabase database;
    auto store = database.store();
    auto worker = start_ready_worker(database.config_line());
    const std::string id = test_support::submit_probe(*store, "end-to-end-1", 4096, 7);
    const Json job = test_support::wait_for_job(*store, id, test_support::terminal, 30);
    EXPECT_EQ(job["state"], "succeeded");
    EXPECT_EQ(job["generation"], 1);
    EXPECT_EQ(job["result_manifest"]["sha256"], SHA256_4096_SEED_7);
    const auto codes = test_support::event_codes(*store, id);
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(codes.front(), "queued");
    EXPECT_EQ(codes[1], "running");
    EXPECT_EQ(codes.back(), "succeeded");

    const auto closed = std::chrono::steady_clock::now();
    worker->close_input();
    EXPECT_EQ(worker->exit_within(5), WORKER_EXIT_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(2));
}

TEST(WorkerProcess, AnyFurtherLineStopsIt) {
    JobDatabase database;
    auto worker = start_ready_worker(database.config_line());
    // Let the idle delay grow first: the stop must still end the current wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    worker->write("stop\n");
    EXPECT_EQ(worker->exit_within(1), WORKER_EXIT_OK);
}

TEST(WorkerProcess, RefusesABadConfigurationBeforeTheReadyLine) {
    JobDatabase database;
    const auto empty_file = database.folder() / "empty.sqlite3";
    std::ofstream(empty_file).close();
    const std::string path = database.path().string();
    struct Case {
        const char* name;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"other kind", R"({"kind": "mysql", "path": ")" + path + "\"}\n"},
        {"storage root with sqlite", R"({"kind": "sqlite", "path": ")" + path + R"(", "storage_root": "/srv"})" "\n"},
        {"missing database", R"({"kind": "sqlite", "path": "/nonexistent/jobs.sqlite3"})" "\n"},
        {"database without the job schema", R"({"kind": "sqlite", "path": ")" + empty_file.string() + "\"}\n"},
        {"scheduler setting out of range", R"({"kind": "sqlite", "path": ")" + path + R"(", "max_running": 17})" "\n"},
        {"not JSON", "kind=sqlite\n"},
        {"no configuration at all", ""},
        {"local file store never initialised", R"({"kind": "sqlite", "path": ")" + path + R"(", "local_files_root": "/x"})" "\n"},
    };
    for (const auto& c : cases) {
        auto worker = start_worker(c.line);
        worker->close_input();
        EXPECT_FALSE(worker->line_within(5)) << c.name;
        EXPECT_EQ(worker->exit_within(5), WORKER_EXIT_FAILED) << c.name;
        EXPECT_NE(worker->errors().find(WORKER_STOPPED), std::string::npos) << c.name;
    }
}

// The configuration line carries the PostgreSQL password: no refusal of a
// malformed line or connection string may repeat it.
TEST(WorkerProcess, NeverPrintsTheConfigurationTextItRefuses) {
    const std::string secret = "s3cret-Pa55word";
    struct Case {
        const char* name;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"line broken off inside the password",
         R"({"kind": "postgres", "dsn": "host=127.0.0.1 password=)" + secret + R"( user=zav", "max_running": })" "\n"},
        {"invalid UTF-8 in the connection string",
         R"({"kind": "postgres", "dsn": "postgresql://zav:)" + secret + "\xff\xfe" + R"(@127.0.0.1/db"})" "\n"},
        {"lone surrogate in the connection string",
         R"({"kind": "postgres", "dsn": "password=)" + secret + R"(\ud800"})" "\n"},
        {"connection string libpq cannot parse",
         R"({"kind": "postgres", "dsn": "postgresql://zav:)" + secret + R"(@[::1/db"})" "\n"},
        {"connection string with a word and no value",
         R"({"kind": "postgres", "dsn": ")" + secret + R"( host=127.0.0.1"})" "\n"},
    };
    for (const auto& c : cases) {
        auto worker = start_worker(c.line);
        worker->close_input();
        EXPECT_FALSE(worker->line_within(5)) << c.name;
        EXPECT_EQ(worker->exit_within(10), WORKER_EXIT_FAILED) << c.name;
        const std::string errors = worker->errors();
        EXPECT_NE(errors.find(WORKER_STOPPED), std::string::npos) << c.name;
        EXPECT_EQ(errors.find(secret), std::string::npos) << c.name << ": " << errors;
    }
}

TEST(WorkerProcess, DesktopWorkerSweepsAtStartAndStopsPromptly) {
    db_test::TempDir dir;
    const auto paths = prepare_workspace(dir.path() / "workspace", db_test::MIGRATIONS);
    const Json config{{"kind", "sqlite"}, {"path", paths.jobs_path.string()},
                      {"local_files_root", paths.local_files_root.string()}};
    auto worker = start_ready_worker(config.dump() + "\n");
    const auto policy = paths.local_files_root / RETENTION_FILE;
    for (int i = 0; i < 500 && !std::filesystem::exists(policy); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::exists(policy)) << "no sweep at start-up";
    const auto asked = std::chrono::steady_clock::now();
    worker->close_input();
    EXPECT_EQ(worker->exit_within(5), WORKER_EXIT_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
}

TEST(WorkerProcess, ChecksItsCommandLine) {
    JobDatabase database;
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"--probe-step-delay", "0.3"}, {"--probe-step-delay", "-0.1"}, {"--probe-step-delay", "fast"},
             {"--probe-step-delay"}, {"--other"}}) {
        auto worker = start_worker(database.config_line(), arguments);
        worker->close_input();
        EXPECT_EQ(worker->exit_within(5), WORKER_EXIT_USAGE) << arguments.back();
        if (arguments.size() == 2 && arguments[1] != "fast") {
            EXPECT_NE(worker->errors().find(PROBE_DELAY_USAGE), std::string::npos) << arguments.back();
        }
    }
    auto accepted = start_ready_worker(database.config_line(), {"--probe-step-delay=0.2"});
    accepted->close_input();
    EXPECT_EQ(accepted->exit_within(5), WORKER_EXIT_OK);
}

// A worker on a two-second lease that has just started a slow probe (32
// lines, 0.2 s after each: over 6 s), so that it can be stopped or killed
// mid-job and the lease seen to run out.
class WorkerMidJob : public ::testing::Test {
protected:
    static constexpr int LEASE = 2;

    std::string config_line() const { return database_.config_line(DEFAULT_MAX_RUNNING, LEASE); }
    std::string start_slow_job(const std::string& key) {
        worker_ = start_ready_worker(config_line(), {"--probe-step-delay", "0.2"});
        const std::string id = test_support::submit_probe(*store_, key, 4096, 7);
        test_support::wait_for_job(*store_, id, started, 10);
        return id;
    }
    // The job once recovery has interrupted it after its lease.
    Json interrupted(const std::string& id) {
        const Json job = test_support::wait_for_job(
            *store_, id, [](const Json& v) { return has_state(v, "interrupted"); }, LEASE + 5);
        EXPECT_EQ(job["state"], "interrupted");
        EXPECT_EQ(job["error_code"], "worker_interrupted");
        return job;
    }

    JobDatabase database_;
    std::unique_ptr<JobStore> store_ = database_.store(DEFAULT_MAX_RUNNING, LEASE);
    std::unique_ptr<RunningProgram> worker_;
};

TEST_F(WorkerMidJob, AKilledWorkersJobIsInterruptedAfterItsLeaseAndNeverRunAgain) {
    const std::string id = start_slow_job("killed-mid-job");
    const db::Row running = database_.row(id);
    ASSERT_EQ(running.get<std::string>("state"), "running");
    const auto worker_id = running.get<std::string>("worker_id");
    const auto generation = running.get<std::int64_t>("generation");
    EXPECT_EQ(generation, 1);

    const std::vector<pid_t> children = children_of(worker_->process().pid());
    ASSERT_EQ(children.size(), 1u);
    worker_->process().kill();
    EXPECT_EQ(worker_->exit_within(5), -SIGKILL);
    // The orphaned probe child sees its input end and leaves at once.
    for (int i = 0; i < 100 && running_process(children[0]); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(running_process(children[0]));
    EXPECT_EQ(interrupted(id)["generation"], generation);
    EXPECT_EQ(test_support::event_codes(*store_, id).back(), "worker_interrupted");
    // The dead worker's triple is fenced out for good.
    EXPECT_FALSE(store_->heartbeat(id, worker_id, generation, 0.5));
    EXPECT_FALSE(store_->finish(id, worker_id, generation, std::nullopt, "execution_failed"));

    // A new worker leaves the interrupted job alone and runs its retry.
    auto second = start_ready_worker(config_line());
    const std::string retried =
        store_->retry(std::string(LOCAL_OWNER), id, "killed-mid-job-retry")["id"].get<std::string>();
    const Json retry = test_support::wait_for_job(*store_, retried, test_support::terminal, 30);
    EXPECT_EQ(retry["state"], "succeeded");
    EXPECT_EQ(retry["retry_of"], id);
    EXPECT_EQ(retry["result_manifest"]["sha256"], SHA256_4096_SEED_7);
    const Json original = test_support::job_view(*store_, id);
    EXPECT_EQ(original["state"], "interrupted");
    EXPECT_EQ(original["generation"], generation);
    second->close_input();
    EXPECT_EQ(second->exit_within(5), WORKER_EXIT_OK);
}

TEST_F(WorkerMidJob, ABusyWorkerStopsOnceItsChildHasEnded) {
    const std::string id = start_slow_job("stopped-mid-job");
    const std::vector<pid_t> children = children_of(worker_->process().pid());
    worker_->close_input();
    EXPECT_EQ(worker_->exit_within(2), WORKER_EXIT_OK);
    for (const pid_t child : children) EXPECT_FALSE(running_process(child));
    // The job keeps its lease until it runs out, then recovery interrupts it.
    EXPECT_EQ(database_.row(id).get<std::string>("state"), "running");
    interrupted(id);
}

TEST(WorkerProcess, FourWorkersNeverClaimOneJobTwice) {
    constexpr int WORKERS = 4;
    constexpr int JOBS = 200;
    constexpr int OWNERS = 8;
    JobDatabase database;
    auto store = database.store();
    std::vector<std::string> ids;
    for (int i = 0; i < JOBS; ++i) ids.push_back(test_support::submit_probe(*store, "many-jobs-" + std::to_string(i), 128, i % 256));
    // Spread the jobs over several owners so that up to max_running of them
    // run at once (a store runs one job per owner at a time).
    for (int i = 0; i < JOBS; ++i) {
        database.run("UPDATE jobs SET owner_id = ? WHERE id = ?", {"owner-" + std::to_string(i % OWNERS), ids[i]});
    }
    std::vector<std::unique_ptr<RunningProgram>> workers;
    for (int w = 0; w < WORKERS; ++w) workers.push_back(start_ready_worker(database.config_line(WORKERS)));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const auto unfinished = [&] {
        return database.run("SELECT count(*) FROM jobs WHERE state IN ('queued', 'running')").scalar<std::int64_t>();
    };
    while (unfinished() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (auto& worker : workers) worker->close_input();
    for (auto& worker : workers) EXPECT_EQ(worker->exit_within(10), WORKER_EXIT_OK);

    for (int i = 0; i < JOBS; ++i) {
        const db::Row row = database.row(ids[i]);
        EXPECT_EQ(row.get<std::string>("state"), "succeeded") << i;
        EXPECT_EQ(row.get<std::int64_t>("generation"), 1) << i;
        const Json manifest = Json::parse(row.get<std::string>("result_manifest"));
        EXPECT_EQ(manifest["sha256"], test_support::probe_sha256(128, i % 256)) << i;
        const auto runs = database.run("SELECT count(*) FROM events WHERE job_id = ? AND code = 'running'", {ids[i]})
                              .scalar<std::int64_t>();
        EXPECT_EQ(runs, 1) << i;
    }
}

}  // namespace

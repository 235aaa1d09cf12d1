// The claim loop in-process, the dispatch table and the configuration line.
#include "zav_worker/cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/job_database.h"
#include "support/postgres_server.h"
#include "zav_worker/db/migrations.h"
#include "zav_worker/policy.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/work_wake.h"

using namespace zav_worker;
using nlohmann::json;

namespace {

std::string config_failure(const json& config) {
    try {
        parse_worker_config(config);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "accepted";
}

TEST(WorkerConfig, ChecksKindStorageRootAndTypes) {
    struct Case {
        const char* name;
        json config;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"sqlite", {{"kind", "sqlite"}, {"path", "/x/jobs.sqlite3"}}, "accepted"},
        {"postgres with storage", {{"kind", "postgres"}, {"dsn", "host=x"}, {"storage_root", "/srv"}}, "accepted"},
        {"what the local service sends",
         {{"kind", "sqlite"}, {"path", "/x"}, {"local_files_root", "/y"}, {"reaper_binary", nullptr}},
         "accepted"},
        {"unknown keys are left alone", {{"kind", "sqlite"}, {"path", "/x"}, {"colour", "blue"}}, "accepted"},
        {"other kind", {{"kind", "mysql"}, {"path", "/x"}}, std::string(UNSUPPORTED_TASK_STORE)},
        {"no kind", {{"path", "/x"}}, std::string(UNSUPPORTED_TASK_STORE)},
        {"kind not a text", {{"kind", 1}}, std::string(UNSUPPORTED_TASK_STORE)},
        {"storage root with sqlite", {{"kind", "sqlite"}, {"path", "/x"}, {"storage_root", "/srv"}},
         std::string(STORAGE_ROOT_REQUIRES_POSTGRES)},
        {"sqlite without path", {{"kind", "sqlite"}, {"dsn", "host=x"}}, "path is required"},
        {"postgres without dsn", {{"kind", "postgres"}, {"path", "/x"}}, "dsn is required"},
        {"fractional lease", {{"kind", "sqlite"}, {"path", "/x"}, {"lease_seconds", 10.5}},
         std::string(INVALID_SCHEDULER_SETTINGS)},
        {"lease as text", {{"kind", "sqlite"}, {"path", "/x"}, {"lease_seconds", "10"}},
         std::string(INVALID_SCHEDULER_SETTINGS)},
        {"huge max_running", {{"kind", "sqlite"}, {"path", "/x"}, {"max_running", 1ULL << 40}},
         std::string(INVALID_SCHEDULER_SETTINGS)},
        {"not an object", json::array({"sqlite"}), "Configuration must be a JSON object"},
    };
    for (const auto& c : cases) EXPECT_EQ(config_failure(c.config), c.outcome) << c.name;

    const WorkerConfig defaults = parse_worker_config({{"kind", "sqlite"}, {"path", "/x"}});
    EXPECT_EQ(defaults.max_running, 2);
    EXPECT_EQ(defaults.lease_seconds, 10);
    EXPECT_FALSE(defaults.storage_root);
    EXPECT_FALSE(defaults.enable_acoustic_batches);
}

TEST(DispatchTable, OperationsWithoutARowGoToTheFileExecutor) {
    EXPECT_NE(executor_for("pipeline_check").executor, nullptr);
    EXPECT_EQ(executor_for("acoustic_analysis").operation, "acoustic_analysis");
    for (const char* operation : {"storage_check", "archive_zip", "extract_zip", "something_new", ""}) {
        EXPECT_EQ(executor_for(operation).operation, "*") << operation;
    }
}

class ClaimLoop : public ::testing::Test {
protected:
    // Runs the loop on a thread until `done` holds (or 10 s), then stops it;
    // answers how long the loop took to return after the stop.
    template <class Done>
    double run_until(Done done) {
        std::thread loop([&] { run_worker(*store_, stop_, "loop-under-test"); });
        for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto stopped = std::chrono::steady_clock::now();
        stop_.set();
        loop.join();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    }

    test_support::JobDatabase database_;
    std::unique_ptr<JobStore> store_ = database_.store();
    StopEvent stop_;
};

TEST_F(ClaimLoop, RecordsExecutionFailedWhenDispatchBreaksDown) {
    // A claimable pipeline check whose snapshot the dispatcher cannot read.
    const std::string id = test_support::submit_probe(*store_, "broken-snapshot", 16, 0);
    database_.run("UPDATE jobs SET snapshot = ? WHERE id = ?", {R"({"operation":"pipeline_check",)", id});
    const double took = run_until([&] { return database_.row(id).get<std::string>("state") != "queued" &&
                                               database_.row(id).get<std::string>("state") != "running"; });
    const db::Row row = database_.row(id);
    EXPECT_EQ(row.get<std::string>("state"), "failed");
    EXPECT_EQ(row.get<std::optional<std::string>>("error_code"), "execution_failed");
    EXPECT_LT(took, 0.5);
}

TEST_F(ClaimLoop, AnIdleLoopStopsWithinItsWait) {
    stop_.set();
    EXPECT_LT(run_until([] { return true; }), 0.1);
    StopEvent fresh;
    std::thread loop([&] { run_worker(*store_, fresh, "idle-loop"); });
    // Past the first waits the idle delay has grown to a second; a stop still ends it at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    const auto stopped = std::chrono::steady_clock::now();
    fresh.set();
    loop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(100));
}

TEST_F(ClaimLoop, AJobAdmittedDuringALongIdleWaitIsClaimedAtOnce) {
    StopEvent stop;
    std::thread loop([&] { run_worker(*store_, stop, "idle-loop"); });
    // Past the first waits the idle delay has grown to a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    // A claimable job whose snapshot the dispatcher cannot read ends at its claim.
    const std::string id = random_uuid();
    const double now = db::SqliteTransaction(database_.path(), false).now();
    const auto admitted = std::chrono::steady_clock::now();
    database_.run(
        "INSERT INTO jobs (id, owner_id, project_id, idempotency_key, request_hash, snapshot, state, deadline, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'queued', ?, ?, ?)",
        {id, std::string(LOCAL_OWNER), std::string(LOCAL_PROJECT), "key-" + id, std::string(64, 'a'),
         std::string(R"({"operation":"pipeline_check",)"), now + 300, now, now});
    while (database_.row(id).get<std::string>("state") == "queued" &&
           std::chrono::steady_clock::now() - admitted < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto claimed = std::chrono::steady_clock::now() - admitted;
    stop.set();
    loop.join();
    EXPECT_NE(database_.row(id).get<std::string>("state"), "queued");
    EXPECT_LT(claimed, std::chrono::milliseconds(500)) << "the loop slept out its idle delay";
}

TEST(WorkWake, ReportsCommitsToTheDatabaseOnly) {
    test_support::JobDatabase database;
    auto wake = WorkWake::for_sqlite(database.path());
    ASSERT_NE(wake, nullptr);
    StopEvent stop;
    EXPECT_FALSE(wake->wait(stop, 0.05)) << "nothing changed yet";

    // Another file in the same folder is no reason to claim.
    std::ofstream(database.folder() / "other.txt") << "x";
    EXPECT_FALSE(wake->wait(stop, 0.2));
    // Nor is a claim that finds nothing: it opens and closes the database
    // without writing, and reporting that woke the idle loop round after round.
    const auto store = database.store();
    // Whatever opening the store and its first reading wrote.
    store->claim("wake-test");
    wake->wait(stop, 0.3);
    for (int round = 0; round < 3; ++round) {
        EXPECT_FALSE(store->claim("wake-test").has_value());
        EXPECT_FALSE(wake->wait(stop, 0.2)) << "round " << round;
    }

    // A commit made before the wait is reported by it, and taken with it.
    database.run("CREATE TABLE wake_probe (x INTEGER)");
    EXPECT_TRUE(wake->wait(stop, 10.0));
    EXPECT_FALSE(wake->wait(stop, 0.05));

    stop.set();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wake->wait(stop, 10.0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

// A change is reported at a commit's first write, but the commit shows only
// once its sync has ended, and nothing reports that end. The writer of a job
// not yet committed stands for a commit inside its sync: it holds the write
// lock, and its job cannot be read yet.
TEST(ClaimNext, AfterAReportedChangeWaitsForTheCommitInFlight) {
    test_support::JobDatabase database;
    const auto store = database.store();
    const std::string id = random_uuid();
    db::SqliteTransaction writer(database.path(), true);
    const double now = writer.now();
    writer.execute(
        "INSERT INTO jobs (id, owner_id, project_id, idempotency_key, request_hash, snapshot, state, deadline, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 'queued', ?, ?, ?)",
        {id, std::string(LOCAL_OWNER), std::string(LOCAL_PROJECT), "key-" + id, std::string(64, 'a'),
         std::string(R"({"operation":"pipeline_check",)"), now + 300, now, now});
    // Without a change the claim only probes: it neither waits nor sees the job.
    EXPECT_FALSE(claim_next(*store, "claimer", false).has_value());
    // After one it waits for the writer, however long its sync takes.
    std::thread commit([&writer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        writer.commit();
    });
    const std::optional<db::Row> row = claim_next(*store, "claimer", true);
    commit.join();
    ASSERT_TRUE(row.has_value()) << "the claim read before the commit showed and found nothing";
    EXPECT_EQ(row->get<std::string>("id"), id);
    EXPECT_EQ(database.row(id).get<std::string>("state"), "running");
}

// The same on the server's store: an idle loop listens on PostgreSQL and a
// job queued by another session is claimed without waiting out the idle
// delay; a job ending frees a slot with the same hint.
class PostgresClaimLoop : public test_support::PostgresTest {
protected:
    void SetUp() override {
        test_support::PostgresTest::SetUp();
        db::PgConnection conn(dsn());
        db::migrate(conn, db_test::MIGRATIONS);
    }
    void TearDown() override { db::close_pool(dsn()); }

    // A claimable job whose snapshot the dispatcher cannot read (it ends at
    // its claim), queued through the store's own event step.
    std::string queue_broken_job(JobStore& store) {
        const std::string id = random_uuid();
        store.write_transaction([&](db::Transaction& tx) {
            const double now = tx.now();
            zav_worker::NewJob job;
            job.id = id;
            job.owner = OWNER;
            job.project = PROJECT;
            job.idempotency_key = "key-" + id;
            job.request_hash = std::string(64, 'a');
            job.snapshot = R"({"operation":"pipeline_check",)";
            job.deadline = now + 300;
            store.insert_job(tx, job, "queued", now);
        });
        return id;
    }

    std::string state_of(JobStore& store, const std::string& id) {
        return store.read_transaction([&](db::Transaction& tx) {
            return tx.execute("SELECT state FROM {jobs} WHERE id = ?", {id}).scalar<std::string>();
        });
    }

    const std::string OWNER = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";
    const std::string PROJECT = "11111111-2222-4333-8444-555555555555";
};

TEST_F(PostgresClaimLoop, AJobQueuedDuringALongIdleWaitIsClaimedAtOnce) {
    PostgresJobStore store(dsn());
    StopEvent stop;
    std::thread loop([&] { run_worker(store, stop, "idle-loop"); });
    // Past the first waits the idle delay has grown to a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    std::vector<std::chrono::steady_clock::duration> waits;
    // Several admissions, judged by their median: a loop that slept out its
    // idle delay would take about half a second on average.
    constexpr int ADMISSIONS = 5;
    for (int i = 0; i < ADMISSIONS; ++i) {
        PostgresJobStore admitting(dsn());
        const auto admitted = std::chrono::steady_clock::now();
        const std::string id = queue_broken_job(admitting);
        while (state_of(admitting, id) == "queued" &&
               std::chrono::steady_clock::now() - admitted < std::chrono::seconds(5)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        waits.push_back(std::chrono::steady_clock::now() - admitted);
        while (state_of(admitting, id) == "running" &&
               std::chrono::steady_clock::now() - admitted < std::chrono::seconds(5)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(state_of(admitting, id), "failed");
        // Let the loop's idle delay grow back to a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    }
    stop.set();
    loop.join();
    std::sort(waits.begin(), waits.end());
    EXPECT_LT(waits[ADMISSIONS / 2], std::chrono::milliseconds(300)) << "the loop slept out its idle delay";
}

TEST_F(PostgresClaimLoop, TheWatchReportsQueuedAndEndedJobsOnly) {
    PostgresJobStore store(dsn());
    const auto wake = store.work_wake();
    ASSERT_NE(wake, nullptr);
    StopEvent stop;
    EXPECT_FALSE(wake->wait(stop, 0.05)) << "nothing changed yet";

    // Queued before the wait: reported by it, and taken with it.
    const std::string id = queue_broken_job(store);
    EXPECT_TRUE(wake->wait(stop, 10.0));
    EXPECT_FALSE(wake->wait(stop, 0.05));

    // A claim (running) and a lease renewal are no reason to wake anyone.
    const auto row = store.claim("wake-test");
    ASSERT_TRUE(row);
    EXPECT_EQ(store.heartbeat(id, "wake-test", row->get<std::int64_t>("generation"), 0.5), "running");
    EXPECT_FALSE(wake->wait(stop, 0.3));

    // Its end frees a running slot.
    EXPECT_TRUE(store.finish(id, "wake-test", row->get<std::int64_t>("generation"), std::nullopt,
                             std::string("execution_failed")));
    EXPECT_TRUE(wake->wait(stop, 10.0));

    // A broken connection is opened again; that wait claims at once, since a
    // notification may have been lost.
    {
        db::PgConnection admin(dsn());
        admin.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE 'LISTEN%' AND "
                      "pid <> pg_backend_pid()");
    }
    EXPECT_FALSE(wake->wait(stop, 0.3)) << "the broken watch waits plainly";
    EXPECT_TRUE(wake->wait(stop, 0.3)) << "the watch opened again";
    queue_broken_job(store);
    EXPECT_TRUE(wake->wait(stop, 10.0));

    stop.set();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wake->wait(stop, 10.0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

}  // namespace

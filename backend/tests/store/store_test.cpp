#include "zav_worker/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "store/store_fixture.h"
#include "support/port_stubs.h"
#include "zav_contracts/models.h"
#include "zav_worker/db/migrations.h"
#include "zav_contracts/json_text.h"

using namespace store_test;
using namespace zav_worker;

namespace {

constexpr const char* WORKER = "worker-1";

// A port that claims through the store's own claim step and records what it
// was handed.
class FakePort : public port_stubs::CorePort, public port_stubs::AdmissionPort {
public:
    explicit FakePort(JobStore& store, bool web = false) : store_(store), web_(web) {}
    Json submit(const std::string&, const Json& body, const std::optional<std::string>& retry_of) override {
        submitted.push_back({body, retry_of});
        return Json{{"from_port", true}};
    }
    std::optional<db::Row> claim(const std::string& worker_id) override {
        ++claims;
        return store_.write_transaction([&](db::Transaction& tx) { return store_.claim_next(tx, worker_id); });
    }
    ServerAdmissionPort* admission() override { return this; }
    bool web_workspaces() const override { return web_; }

    std::vector<std::pair<Json, std::optional<std::string>>> submitted;
    int claims = 0;

private:
    JobStore& store_;
    bool web_;
};

Json manifest_for(int sample_count, std::string_view core = core_version()) {
    return Json{{"complete", true},
                {"kind", "pipeline_check_metadata"},
                {"sha256", std::string(64, 'b')},
                {"sample_count", sample_count},
                {"core_version", core}};
}

class JobStoreTest : public StoreTest {
protected:
    // Submits a check and claims it; answers (id, generation).
    std::pair<std::string, std::int64_t> running_check(const std::string& key = "check-key-1", int sample_count = 64) {
        const std::string id = submit_check(key, sample_count);
        const auto claimed = store().claim(WORKER);
        EXPECT_TRUE(claimed);
        EXPECT_EQ(claimed->get<std::string>("id"), id);
        return {id, claimed->get<std::int64_t>("generation")};
    }
};

// ---- Settings and schema -------------------------------------------------------

TEST_P(JobStoreTest, SchedulerSettingsOutsideTheirRangesAreRefused) {
    struct Case {
        int max_running, lease;
    };
    for (const Case c : {Case{0, 10}, Case{17, 10}, Case{2, 1}, Case{2, 61}}) {
        EXPECT_EQ(caller_error([&] { make_store(c.max_running, c.lease); }), INVALID_SCHEDULER_SETTINGS)
            << c.max_running << " " << c.lease;
    }
    for (const Case c : {Case{1, 2}, Case{16, 60}}) EXPECT_NO_THROW(make_store(c.max_running, c.lease));
}

TEST_P(JobStoreTest, SchemaVersionMustBeExactlyOneRowHoldingOne) {
    EXPECT_NO_THROW(store().check_schema());
    for (const std::string change : {"UPDATE schema_version SET version = 2",
                                     "INSERT INTO schema_version (version) VALUES (1)", "DELETE FROM schema_version"}) {
        auto tx = transaction(true);
        std::string sql = change;
        if (postgres()) sql.replace(sql.find("schema_version"), 14, "zav_jobs.schema_version");
        tx->execute(sql);
        tx->commit();
        try {
            store().check_schema();
            ADD_FAILURE() << "accepted after " << change;
        } catch (const db::SchemaVersionError& e) {
            EXPECT_STREQ(e.what(), "P06 schema version mismatch");
        }
        // Back to one row holding 1.
        auto reset = transaction(true);
        const std::string version_table = postgres() ? "zav_jobs.schema_version" : "schema_version";
        reset->execute("DELETE FROM " + version_table);
        reset->execute("INSERT INTO " + version_table + " (version) VALUES (1)");
        reset->commit();
    }
}

TEST(SQLiteJobStore, NeverCreatesAMissingDatabase) {
    db_test::TempDir dir;
    SQLiteJobStore store(dir.path() / "missing.sqlite3");
    EXPECT_TRUE(store.path().is_absolute());
    EXPECT_THROW(store.check_schema(), db::DatabaseError);
    EXPECT_THROW(store.claim("worker"), db::DatabaseError);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.sqlite3"));
}

// ---- Admission -----------------------------------------------------------------

TEST_P(JobStoreTest, SubmitQueuesOneJobWithItsImmutableSnapshot) {
    const double before = now();
    const Json view = store().submit(owner(), check_request("first-key", 128, 7));
    EXPECT_NO_THROW(zav_api::JobView().validate(view));
    EXPECT_EQ(view["state"], "queued");
    EXPECT_EQ(view["operation"], "pipeline_check");
    EXPECT_EQ(view["project_id"], LOCAL_PROJECT);
    EXPECT_EQ(view["progress"], 0.0);
    EXPECT_EQ(view["generation"], 0);
    EXPECT_TRUE(view["retry_of"].is_null());
    EXPECT_TRUE(view["result_manifest"].is_null());

    const db::Row r = row(view["id"].get<std::string>());
    const Json config = {{"sample_count", 128}, {"seed", 7}};
    const Json request = {{"project_id", LOCAL_PROJECT}, {"operation", "pipeline_check"}, {"config", config},
                          {"retry_of", nullptr}};
    EXPECT_EQ(r.get<std::string>("request_hash"), sha256_hex(canonical_json(request)));
    Json snapshot = request;
    snapshot["core_version"] = core_version();
    snapshot["adapter_version"] = adapter_version();
    snapshot["source_ids"] = Json::array();
    snapshot["input_sha256"] = sha256_hex(R"({"sample_count":128,"seed":7})");
    EXPECT_EQ(r.get<std::string>("snapshot"), canonical_json(snapshot));
    EXPECT_NEAR(r.get<double>("deadline") - r.get<double>("created_at"), PIPELINE_CHECK_RUN_SECONDS, 1e-6);
    EXPECT_GE(r.get<double>("created_at"), before - 1);
    EXPECT_EQ(event_codes(view["id"]), std::vector<std::string>{"queued"});
}

TEST_P(JobStoreTest, ReplayWithTheSameKeyAnswersTheSameJobAndAppendsNoEvent) {
    const Json first = store().submit(owner(), check_request("replay-key", 4096, 0));
    // The same request written differently: defaults omitted, keys reordered.
    const Json replay = store().submit(owner(), Json{{"idempotency_key", "replay-key"}, {"project_id", LOCAL_PROJECT}});
    EXPECT_EQ(replay, first);
    EXPECT_EQ(count("SELECT COUNT(*) FROM {jobs}"), 1);
    EXPECT_EQ(sequences(first["id"]), std::vector<std::int64_t>{1});
}

TEST_P(JobStoreTest, AnotherRequestUnderAKnownKeyConflicts) {
    store().submit(owner(), check_request("conflict-key", 64, 0));
    const Json changed[] = {check_request("conflict-key", 64, 1), check_request("conflict-key", 65, 0)};
    for (const Json& body : changed) {
        EXPECT_EQ(job_error([&] { store().submit(owner(), body); }),
                  std::make_pair(std::string("idempotency_conflict"), 409))
            << body.dump();
    }
    // The same body as a retry of some job is another request too.
    EXPECT_EQ(job_error([&] { store().submit(owner(), check_request("conflict-key", 64, 0), "some-job"); }).first,
              "idempotency_conflict");
    EXPECT_EQ(count("SELECT COUNT(*) FROM {jobs}"), 1);
}

TEST_P(JobStoreTest, KeysAreScopedToTheirOwner) {
    JobSpec other;
    other.owner = "another-owner";
    const std::string foreign = insert_job(other);
    run("UPDATE {jobs} SET idempotency_key = ? WHERE id = ?", {"shared-key", foreign});
    const Json mine = store().submit(owner(), check_request("shared-key"));
    EXPECT_NE(mine["id"], foreign);
}

TEST_P(JobStoreTest, ProjectMustBelongToTheOwner) {
    std::vector<std::pair<std::string, std::string>> refused = {{owner(), OTHER_PROJECT}};
    if (postgres()) {
        refused.emplace_back(PG_OTHER, std::string(LOCAL_PROJECT));   // someone else's project
        refused.emplace_back(PG_INACTIVE, INACTIVE_PROJECT);           // an inactive account
    } else {
        refused.emplace_back("someone", std::string(LOCAL_PROJECT));  // only `local` on the desktop
    }
    for (const auto& [who, project] : refused) {
        Json body = check_request("project-key");
        body["project_id"] = project;
        EXPECT_EQ(job_error([&] { store().submit(who, body); }), std::make_pair(std::string("project_not_found"), 404))
            << who << " " << project;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM {jobs}"), 0);
}

TEST_P(JobStoreTest, CapacityCountsActiveJobsAndUnstartedItemsOfOpenBatches) {
    {
        auto tx = transaction(true);
        const double t = tx->now();
        for (int i = 0; i < ACTIVE_JOB_LIMIT - 1; ++i) {
            tx->execute(
                "INSERT INTO {jobs} (id, owner_id, project_id, idempotency_key, request_hash, snapshot, state, "
                "deadline, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {random_uuid(), owner(), LOCAL_PROJECT, "bulk-" + std::to_string(i), std::string(64, 'a'),
                 "{}", i % 2 ? "queued" : "running", t + 300, t, t});
        }
        tx->commit();
    }
    // Ended jobs and other owners' jobs do not count.
    JobSpec ended;
    ended.owner = owner();
    ended.state = "succeeded";
    insert_job(ended);
    insert_job(JobSpec{});
    auto tx = transaction(true);
    EXPECT_EQ(store().capacity_used(*tx, owner()), ACTIVE_JOB_LIMIT - 1);
    tx->rollback();
    const std::string last = submit_check("capacity-key-1");  // the 1000th
    EXPECT_EQ(job_error([&] { submit_check("capacity-key-2"); }), std::make_pair(std::string("job_limit_reached"), 409));

    // One unstarted item of an open batch takes a place; closing the batch frees it.
    run("UPDATE {jobs} SET state = 'cancelled' WHERE id = ?", {last});
    const std::string batches = postgres() ? "zav_jobs.acoustic_batches" : "acoustic_batches";
    const std::string items = postgres() ? "zav_jobs.acoustic_batch_items" : "acoustic_batch_items";
    const std::string batch = random_uuid();
    run("INSERT INTO " + batches +
            " (id, owner_id, project_id, idempotency_key, request_hash, operation, config_snapshot, total, "
            "created_at, updated_at) VALUES (?, ?, ?, 'batch-key', ?, 'acoustic_analysis', '{}', 1, 0, 0)",
        {batch, owner(), LOCAL_PROJECT, std::string(64, 'c')});
    run("INSERT INTO " + items +
            " (batch_id, ordinal, owner_id, project_id, audio_asset_id, input_snapshot) VALUES (?, 0, ?, ?, 'a', '{}')",
        {batch, owner(), LOCAL_PROJECT});
    EXPECT_EQ(job_error([&] { submit_check("capacity-key-3"); }).first, "job_limit_reached");
    run("UPDATE " + batches + " SET closed_at = 1 WHERE id = ?", {batch});
    EXPECT_NO_THROW(submit_check("capacity-key-4"));
}

TEST_P(JobStoreTest, HostedQueueLimitsApplyOnlyOnPostgresWithWebWorkspaces) {
    FakePort port(store(), /*web=*/true);
    store().attach_files(&port);
    JobSpec mine;
    mine.owner = owner();
    for (int i = 0; i < ACCOUNT_QUEUE_LIMIT; ++i) insert_job(mine);
    if (!postgres()) {
        EXPECT_NO_THROW(submit_check("web-key-1"));
        return;
    }
    EXPECT_EQ(job_error([&] { submit_check("web-key-1"); }), std::make_pair(std::string("account_queue_full"), 429));
    // Room for the account; the server's last place, then none.
    run("DELETE FROM {jobs} WHERE owner_id = ?", {owner()});
    for (int i = 0; i < SERVER_QUEUE_LIMIT - 1; ++i) insert_job(JobSpec{});
    EXPECT_NO_THROW(submit_check("web-key-2"));
    EXPECT_EQ(job_error([&] { submit_check("web-key-3"); }), std::make_pair(std::string("server_queue_full"), 429));
}

TEST_P(JobStoreTest, FileJobsGoToThePortOrAreUnavailable) {
    const Json body = {{"project_id", LOCAL_PROJECT}, {"idempotency_key", "file-key-1"}, {"operation", "storage_check"}};
    EXPECT_EQ(job_error([&] { store().submit(owner(), body); }), std::make_pair(std::string("file_tasks_unavailable"), 503));
    FakePort port(store());
    store().attach_files(&port);
    EXPECT_EQ(store().submit(owner(), body, "old-job"), Json({{"from_port", true}}));
    ASSERT_EQ(port.submitted.size(), 1u);
    EXPECT_EQ(port.submitted[0].first, body);
    EXPECT_EQ(port.submitted[0].second, "old-job");
}

// ---- Claim ---------------------------------------------------------------------

TEST_P(JobStoreTest, ClaimTakesTheOldestJobRaisesItsGenerationAndRebasesItsDeadline) {
    const std::string id = submit_check("claim-key-1");
    // Created 200 s ago with a 300 s budget: the budget counts from the claim.
    shift(id, "created_at", -200);
    shift(id, "deadline", 100);
    const std::string newer = submit_check("claim-key-2");
    const double budget = row(id).get<double>("deadline") - row(id).get<double>("created_at");
    EXPECT_NEAR(budget, PIPELINE_CHECK_RUN_SECONDS, 1.0);
    const double before = now();
    const auto claimed = store().claim(WORKER);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->get<std::string>("id"), id);
    EXPECT_EQ(claimed->get<std::string>("state"), "running");
    EXPECT_EQ(claimed->get<std::string>("worker_id"), WORKER);
    EXPECT_EQ(claimed->get<std::int64_t>("generation"), 1);
    EXPECT_EQ(claimed->get<std::int64_t>("event_seq"), 2);
    const double lease = claimed->get<double>("lease_until");
    EXPECT_NEAR(lease - before, DEFAULT_LEASE_SECONDS, 1.0);
    EXPECT_NEAR(claimed->get<double>("deadline") - lease, budget - DEFAULT_LEASE_SECONDS, 1e-6);
    EXPECT_EQ(event_codes(id), (std::vector<std::string>{"queued", "running"}));
    EXPECT_EQ(row(newer).get<std::string>("state"), "queued");
}

TEST_P(JobStoreTest, ClaimPassesOverAnOwnerWithAnActiveJob) {
    JobSpec busy;
    busy.owner = "owner-a";
    busy.state = "running";
    busy.worker_id = "elsewhere";
    busy.lease_in = 30;
    busy.generation = 1;
    insert_job(busy);
    JobSpec a_queued;
    a_queued.owner = "owner-a";
    a_queued.age = 100;
    insert_job(a_queued);
    JobSpec b_queued;
    b_queued.owner = "owner-b";
    b_queued.age = 50;
    const std::string b = insert_job(b_queued);
    const auto claimed = store().claim(WORKER);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->get<std::string>("id"), b);
    // Two jobs active (the default max_running): nothing more is claimed.
    JobSpec c_queued;
    c_queued.owner = "owner-c";
    insert_job(c_queued);
    EXPECT_FALSE(store().claim(WORKER));
}

TEST_P(JobStoreTest, ClaimSkipsRemotePendingAndNeedsAPortForOtherOperations) {
    JobSpec remote;
    remote.owner = "owner-a";
    remote.age = 30;
    remote.snapshot = R"({"execution_route":"remote_pending","operation":"pipeline_check"})";
    insert_job(remote);
    JobSpec file;
    file.owner = "owner-b";
    file.age = 20;
    file.snapshot = R"({"operation":"storage_check"})";
    const std::string file_job = insert_job(file);
    EXPECT_FALSE(store().claim(WORKER));

    FakePort port(store());
    store().attach_files(&port);
    const auto claimed = store().claim(WORKER);
    EXPECT_EQ(port.claims, 1);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->get<std::string>("id"), file_job);
    EXPECT_FALSE(store().claim(WORKER));
}

TEST_P(JobStoreTest, ReleasingAWaitingJobRewritesItsSnapshotAndDeadlineOnlyWhileQueued) {
    JobSpec waiting;
    waiting.snapshot = R"({"execution_route":"remote_pending","operation":"pipeline_check"})";
    const std::string queued = insert_job(waiting);
    waiting.state = "cancelled";
    const std::string ended = insert_job(waiting);
    const double deadline = now() + 120;
    const std::string released = R"({"execution_route":"desktop-local","operation":"pipeline_check"})";
    const auto release = [&](const std::string& id) {
        return store().write_transaction(
            [&](db::Transaction& tx) { return store().release_waiting(tx, id, released, deadline, tx.now()); });
    };
    const auto events_before = sequences(queued);

    EXPECT_TRUE(release(queued));
    EXPECT_EQ(row(queued).get<std::string>("snapshot"), released);
    EXPECT_DOUBLE_EQ(row(queued).get<double>("deadline"), deadline);
    EXPECT_EQ(row(queued).get<std::string>("state"), "queued");
    EXPECT_EQ(sequences(queued), events_before);
    // The released job is claimable now; the ended one keeps its snapshot.
    EXPECT_FALSE(release(ended));
    EXPECT_EQ(row(ended).get<std::string>("snapshot"), waiting.snapshot);
    const auto claimed = store().claim(WORKER);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->get<std::string>("id"), queued);
}

TEST_P(JobStoreTest, AnIdleClaimTakesNoWriteLock) {
    JobSpec ended;
    ended.state = "succeeded";
    insert_job(ended);
    auto holder = transaction(true);  // holds the scheduling lock
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(store().claim(WORKER));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    holder->rollback();
}

class FakeBatches : public BatchService {
public:
    explicit FakeBatches(std::function<void(db::Transaction&)> on_advance) : on_advance_(std::move(on_advance)) {}
    void advance(db::Transaction& tx, double) override {
        ++advances;
        in_write_transaction = tx.write();
        on_advance_(tx);
    }
    Json retry(const std::string& owner, const std::string& job_id, const std::string& key) override {
        retried = {owner, job_id, key};
        return Json{{"from_batches", true}};
    }
    int advances = 0;
    bool in_write_transaction = false;
    std::vector<std::string> retried;

private:
    std::function<void(db::Transaction&)> on_advance_;
};

TEST_P(JobStoreTest, ClaimAdvancesOpenBatchesInItsOwnTransaction) {
    // An open batch and no job: the probe lets the claim through, and the
    // job the advance queues is claimed in the same transaction.
    const std::string batches = postgres() ? "zav_jobs.acoustic_batches" : "acoustic_batches";
    run("INSERT INTO " + batches +
            " (id, owner_id, project_id, idempotency_key, request_hash, operation, config_snapshot, total, "
            "created_at, updated_at) VALUES (?, 'owner-a', ?, 'batch-key', ?, 'acoustic_analysis', '{}', 1, 0, 0)",
        {random_uuid(), LOCAL_PROJECT, std::string(64, 'c')});
    const std::string item_job = random_uuid();
    FakeBatches service([&](db::Transaction& tx) {
        const double t = tx.now();
        tx.execute(
            "INSERT INTO {jobs} (id, owner_id, project_id, idempotency_key, request_hash, snapshot, state, "
            "deadline, created_at, updated_at) VALUES (?, 'owner-a', ?, ?, ?, ?, 'queued', ?, ?, ?)",
            {item_job, LOCAL_PROJECT, "m01-" + item_job, std::string(64, 'a'), R"({"operation":"pipeline_check"})",
             t + 300, t, t});
    });
    EXPECT_FALSE(store().claim(WORKER)) << "without the service attached the open batch is no work";
    store().attach_batches(&service);
    const auto claimed = store().claim(WORKER);
    EXPECT_EQ(service.advances, 1);
    EXPECT_TRUE(service.in_write_transaction);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->get<std::string>("id"), item_job);
}

// ---- Heartbeat, fence, finish ------------------------------------------------------

TEST_P(JobStoreTest, HeartbeatRoundsToHundredthsAndNeverLowersProgress) {
    const auto [id, generation] = running_check();
    struct Step {
        double sent;
        double stored;
        bool event;
    };
    const Step steps[] = {
        {0.005, 0.01, true},   // just above a half: up
        {0.125, 0.12, true},   // an exact tie: to even
        {0.5, 0.5, true},
        {0.3, 0.5, false},     // never lowered
        {0.996, 0.99, true},   // capped below a committed result
        {0.5, 0.99, false},
    };
    for (const Step& s : steps) {
        const double lease_before = row(id).get<double>("lease_until");
        const auto seq_before = row(id).get<std::int64_t>("event_seq");
        EXPECT_EQ(store().heartbeat(id, WORKER, generation, s.sent), "running");
        const db::Row r = row(id);
        EXPECT_DOUBLE_EQ(r.get<double>("progress"), s.stored) << s.sent;
        EXPECT_EQ(r.get<std::int64_t>("event_seq"), seq_before + (s.event ? 1 : 0)) << s.sent;
        EXPECT_GE(r.get<double>("lease_until"), lease_before) << "lease renewed";
    }
    for (const double bad : {1.0, -0.01, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(caller_error([&] { store().heartbeat(id, WORKER, generation, bad); }), PROGRESS_NOT_COMMITTED);
    }
}

TEST_P(JobStoreTest, AHeartbeatAfterTheLeaseEndedChangesNothing) {
    const auto [id, generation] = running_check();
    shift(id, "lease_until", -1);
    const db::Row before = row(id);
    EXPECT_EQ(store().heartbeat(id, WORKER, generation, 0.5), std::nullopt);
    const db::Row after = row(id);
    for (const char* column : {"state", "progress", "lease_until", "event_seq", "updated_at"}) {
        EXPECT_EQ(after[column], before[column]) << column;
    }
    // The next read runs recovery.
    const Json view = store().get(owner(), id);
    EXPECT_EQ(view["state"], "interrupted");
    EXPECT_EQ(view["error_code"], "worker_interrupted");
    EXPECT_FALSE(store().finish(id, WORKER, generation, manifest_for(64)));
}

TEST(Fence, HoldsOnlyForTheSameWorkerAndGenerationWithTimeLeft) {
    const auto columns = std::make_shared<const std::vector<std::string>>(
        std::vector<std::string>{"state", "worker_id", "generation", "lease_until", "deadline"});
    const double now = 1000;
    auto make = [&](const char* state, db::Value worker, std::int64_t generation, db::Value lease, double deadline) {
        return db::Row(columns, {db::Value(state), std::move(worker), generation, std::move(lease), deadline});
    };
    struct Case {
        const char* what;
        db::Row row;
        bool fenced;
    };
    const Case cases[] = {
        {"running", make("running", "w", 3, 1010.0, 1100), true},
        {"cancel requested", make("cancel_requested", "w", 3, 1010.0, 1100), true},
        {"queued", make("queued", "w", 3, 1010.0, 1100), false},
        {"ended", make("succeeded", "w", 3, 1010.0, 1100), false},
        {"other worker", make("running", "v", 3, 1010.0, 1100), false},
        {"stale generation", make("running", "w", 2, 1010.0, 1100), false},
        {"no worker", make("running", nullptr, 3, 1010.0, 1100), false},
        {"lease ends now", make("running", "w", 3, 1000.0, 1100), false},
        {"no lease", make("running", "w", 3, nullptr, 1100), false},
        {"deadline now", make("running", "w", 3, 1010.0, 1000), false},
    };
    for (const Case& c : cases) EXPECT_EQ(fenced(c.row, "w", 3, now), c.fenced) << c.what;
}

TEST_P(JobStoreTest, AStaleGenerationIsFencedOut) {
    const auto [id, first] = running_check();
    // The lease runs out, recovery interrupts the job; it is claimed again
    // (as a new generation) after being put back in the queue.
    shift(id, "lease_until", -1);
    store().recover();
    run("UPDATE {jobs} SET state = 'queued', error_code = NULL WHERE id = ?", {id});
    const auto again = store().claim("worker-2");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get<std::int64_t>("generation"), first + 1);
    EXPECT_EQ(store().heartbeat(id, WORKER, first, 0.5), std::nullopt);
    EXPECT_EQ(store().heartbeat(id, "worker-2", first, 0.5), std::nullopt);
    EXPECT_FALSE(store().finish(id, WORKER, first, manifest_for(64)));
    EXPECT_EQ(store().heartbeat(id, "worker-2", first + 1, 0.5), "running");
    EXPECT_TRUE(store().finish(id, "worker-2", first + 1, manifest_for(64)));
}

TEST_P(JobStoreTest, FinishRecordsTheOutcome) {
    struct Case {
        std::optional<Json> result;
        std::optional<std::string> error;
        const char* state;
        std::optional<std::string> code;
        const char* event;
    };
    const Case cases[] = {
        {manifest_for(64), std::nullopt, "succeeded", std::nullopt, "succeeded"},
        {std::nullopt, "execution_failed", "failed", "execution_failed", "execution_failed"},
        {std::nullopt, "core_version_mismatch", "failed", "core_version_mismatch", "core_version_mismatch"},
        {std::nullopt, std::nullopt, "failed", "execution_failed", "execution_failed"},
        {std::nullopt, "cancelled", "cancelled", std::nullopt, "cancelled"},
        {manifest_for(64), "cancelled", "cancelled", std::nullopt, "cancelled"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const auto [id, generation] = running_check("finish-key-" + std::to_string(++n));
        store().heartbeat(id, WORKER, generation, 0.4);
        ASSERT_TRUE(store().finish(id, WORKER, generation, c.result, c.error)) << n;
        const Json view = store().get(owner(), id);
        EXPECT_EQ(view["state"], c.state) << n;
        EXPECT_EQ(view["error_code"], c.code ? Json(*c.code) : Json(nullptr)) << n;
        const bool succeeded = std::string(c.state) == "succeeded";
        EXPECT_EQ(view["progress"], succeeded ? 1.0 : 0.4) << n;
        EXPECT_EQ(canonical_json(view["result_manifest"]), canonical_json(succeeded ? *c.result : Json(nullptr))) << n;
        EXPECT_EQ(event_codes(id).back(), c.event) << n;
        const db::Row r = row(id);
        EXPECT_TRUE(r["worker_id"].is_null() && r["lease_until"].is_null()) << n;
        EXPECT_FALSE(store().finish(id, WORKER, generation, std::nullopt, "execution_failed")) << "ended: " << n;
    }
}

TEST_P(JobStoreTest, FinishRefusesUnsafeCodesAndManifestsThatDoNotMatchTheSnapshot) {
    const auto [id, generation] = running_check("finish-refused", 64);
    EXPECT_EQ(caller_error([&, id = id, generation = generation] {
                  store().finish(id, WORKER, generation, std::nullopt, "disk_on_fire");
              }),
              UNSAFE_ERROR_CODE);
    for (const Json& wrong : {manifest_for(65), manifest_for(64, "0.0.1")}) {
        EXPECT_EQ(caller_error([&, id = id, generation = generation] { store().finish(id, WORKER, generation, wrong); }),
                  MANIFEST_MISMATCH);
    }
    Json invalid = manifest_for(64);
    invalid["extra"] = 1;
    EXPECT_THROW(store().finish(id, WORKER, generation, invalid), zav_api::ValidationError);
    // Nothing of the refused calls was kept.
    EXPECT_EQ(row(id).get<std::string>("state"), "running");
    EXPECT_EQ(sequences(id), (std::vector<std::int64_t>{1, 2}));
}

// ---- Cancel and recovery -------------------------------------------------------------

TEST_P(JobStoreTest, CancelOfARunningJobEndsCancelled) {
    const auto [id, generation] = running_check();
    EXPECT_EQ(store().cancel(owner(), id)["state"], "cancel_requested");
    EXPECT_EQ(store().heartbeat(id, WORKER, generation, 0.5), "cancel_requested");
    EXPECT_EQ(row(id).get<double>("progress"), 0.0) << "a cancel-requested heartbeat stores nothing";
    EXPECT_TRUE(store().finish(id, WORKER, generation, manifest_for(64)));
    const Json view = store().get(owner(), id);
    EXPECT_EQ(view["state"], "cancelled");
    EXPECT_TRUE(view["error_code"].is_null());
    EXPECT_TRUE(view["result_manifest"].is_null());
    EXPECT_EQ(event_codes(id), (std::vector<std::string>{"queued", "running", "cancel_requested", "cancelled"}));
}

TEST_P(JobStoreTest, CancelMovesQueuedJobsAndLeavesEndedOnes) {
    const std::string queued = submit_check("cancel-queued");
    EXPECT_EQ(store().cancel(owner(), queued)["state"], "cancelled");
    EXPECT_EQ(event_codes(queued), (std::vector<std::string>{"queued", "cancelled"}));
    // Cancelling again (an ended job) changes nothing.
    const Json again = store().cancel(owner(), queued);
    EXPECT_EQ(again["state"], "cancelled");
    EXPECT_EQ(sequences(queued).size(), 2u);
    EXPECT_EQ(job_error([&] { store().cancel("intruder", queued); }), std::make_pair(std::string("job_not_found"), 404));
    EXPECT_EQ(job_error([&] { store().get("intruder", queued); }).first, "job_not_found");
    EXPECT_EQ(job_error([&] { store().events("intruder", queued, 0); }).first, "job_not_found");
}

TEST_P(JobStoreTest, ACancelRequestedJobWhoseLeaseRunsOutEndsInterrupted) {
    const auto [id, generation] = running_check();
    store().cancel(owner(), id);
    shift(id, "lease_until", -0.5);
    EXPECT_EQ(store().get(owner(), id)["state"], "interrupted");
    EXPECT_EQ(store().get(owner(), id)["error_code"], "worker_interrupted");
}

TEST_P(JobStoreTest, ClosingAProjectCancelsItsUnfinishedJobsAtOnceAndFencesTheirWorkers) {
    struct Case {
        const char* state;
        bool ends;
    };
    const Case cases[] = {{"queued", true},     {"running", true},     {"cancel_requested", true},
                          {"succeeded", false}, {"failed", false},     {"cancelled", false}};
    std::vector<std::string> ids;
    for (const Case& c : cases) {
        JobSpec spec;
        spec.owner = owner();
        spec.state = c.state;
        if (std::string_view(c.state) == "running" || std::string_view(c.state) == "cancel_requested") {
            spec.worker_id = WORKER;
            spec.lease_in = 30;
            spec.generation = 3;
        }
        ids.push_back(insert_job(spec));
    }
    // A result half written by the running job is no result.
    run("UPDATE {jobs} SET result_manifest = ? WHERE id = ?", {R"({"partial":true})", ids[1]});
    JobSpec other;
    other.owner = owner();
    const std::string elsewhere = insert_job(other);
    run("UPDATE {jobs} SET project_id = ? WHERE id = ?", {OTHER_PROJECT, elsewhere});

    const auto ended = store().write_transaction([](db::Transaction& tx) {
        return JobStore::cancel_project_jobs(tx, {std::string(LOCAL_PROJECT)}, "workspace_expired", tx.now());
    });
    EXPECT_EQ(ended, 3);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const Case& c = cases[i];
        const db::Row r = row(ids[i]);
        if (!c.ends) {
            EXPECT_EQ(r.get<std::string>("state"), c.state);
            EXPECT_TRUE(sequences(ids[i]).empty()) << c.state;
            continue;
        }
        EXPECT_EQ(r.get<std::string>("state"), "cancelled") << c.state;
        EXPECT_EQ(r.get<std::string>("error_code"), "workspace_expired") << c.state;
        EXPECT_TRUE(r["worker_id"].is_null() && r["lease_until"].is_null() && r["result_manifest"].is_null())
            << c.state;
        EXPECT_EQ(event_codes(ids[i]), std::vector<std::string>{"workspace_expired"}) << c.state;
        EXPECT_EQ(store().events(owner(), ids[i])[0]["state"], "cancelled") << c.state;
    }
    // The worker of a running job is fenced out by the new generation.
    EXPECT_EQ(row(ids[1]).get<std::int64_t>("generation"), 4);
    EXPECT_FALSE(store().heartbeat(ids[1], WORKER, 3, 0.5));
    EXPECT_FALSE(store().finish(ids[1], WORKER, 3, manifest_for(64)));
    EXPECT_EQ(row(ids[1]).get<std::string>("state"), "cancelled");
    // Another project's job, and no project at all, change nothing.
    EXPECT_EQ(row(elsewhere).get<std::string>("state"), "queued");
    EXPECT_EQ(store().write_transaction([](db::Transaction& tx) {
        return JobStore::cancel_project_jobs(tx, {}, "workspace_expired", tx.now());
    }), 0);
}

TEST_P(JobStoreTest, RemovingProjectsTakesTheirJobsWithTheirEventsAndLeavesOthers) {
    const std::string running = running_check("removed-running").first;
    const std::string queued = submit_check("removed-queued");
    const std::string kept = submit_check("kept-elsewhere");
    run("UPDATE {jobs} SET project_id = ? WHERE id = ?", {OTHER_PROJECT, kept});
    const db::Params mine{queued, running};

    // The caller's links go while the jobs are still there and their events already gone.
    std::int64_t events_at_unlink = -1;
    std::int64_t jobs_at_unlink = -1;
    const auto removed = store().write_transaction([&](db::Transaction& tx) {
        return JobStore::delete_project_jobs(tx, {std::string(LOCAL_PROJECT)}, [&] {
            const auto held = [&](const char* sql) { return tx.execute(sql, mine).scalar<std::int64_t>(); };
            events_at_unlink = held("SELECT COUNT(*) FROM {events} WHERE job_id IN (?, ?)");
            jobs_at_unlink = held("SELECT COUNT(*) FROM {jobs} WHERE id IN (?, ?)");
        });
    });
    EXPECT_EQ(removed, 2);
    EXPECT_EQ(events_at_unlink, 0);
    EXPECT_EQ(jobs_at_unlink, 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM {jobs} WHERE id IN (?, ?)", mine), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM {events} WHERE job_id IN (?, ?)", mine), 0);
    EXPECT_EQ(row(kept).get<std::string>("state"), "queued");
    EXPECT_EQ(sequences(kept).size(), 1u);
}

TEST_P(JobStoreTest, RecoveryEndsExpiredWork) {
    struct Case {
        const char* what;
        JobSpec spec;
        const char* state;
        std::optional<std::string> code;
    };
    auto spec = [](const char* state, double age, double deadline_in, std::optional<double> lease_in) {
        JobSpec s;
        s.state = state;
        s.age = age;
        s.deadline_in = deadline_in;
        s.lease_in = lease_in;
        if (lease_in) s.worker_id = "w";
        return s;
    };
    // A job waiting for a verified alignment node outlives the one-day queue
    // limit and ends at its own deadline.
    auto waiting = [&](double age, double deadline_in) {
        JobSpec s = spec("queued", age, deadline_in, {});
        s.snapshot = R"({"execution_route":"remote_pending","operation":"mfa_alignment"})";
        return s;
    };
    const Case cases[] = {
        {"waiting two days", waiting(2 * QUEUE_WAIT_SECONDS, 3600), "queued", std::nullopt},
        {"waiting past its deadline", waiting(3 * QUEUE_WAIT_SECONDS, -1), "failed", "deadline_exceeded"},
        {"queued exactly a day", spec("queued", QUEUE_WAIT_SECONDS, 300, {}), "failed", "deadline_exceeded"},
        {"queued almost a day", spec("queued", QUEUE_WAIT_SECONDS - 60, -10, {}), "queued", std::nullopt},
        {"lease ended", spec("running", 10, 100, -1), "interrupted", "worker_interrupted"},
        {"deadline passed", spec("running", 10, -1, 5), "interrupted", "deadline_exceeded"},
        {"both passed", spec("cancel_requested", 10, -1, -1), "interrupted", "deadline_exceeded"},
        {"lease holds", spec("running", 10, 100, 5), "running", std::nullopt},
        {"ended long ago", spec("failed", 2 * QUEUE_WAIT_SECONDS, -1000, {}), "failed", std::nullopt},
    };
    std::vector<std::string> ids;
    for (const Case& c : cases) ids.push_back(insert_job(c.spec));
    store().recover();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const db::Row r = row(ids[i]);
        EXPECT_EQ(r.get<std::string>("state"), cases[i].state) << cases[i].what;
        EXPECT_EQ(r.get<std::optional<std::string>>("error_code"), cases[i].code) << cases[i].what;
        if (cases[i].code) {
            EXPECT_TRUE(r["worker_id"].is_null() && r["lease_until"].is_null()) << cases[i].what;
            EXPECT_EQ(event_codes(ids[i]), std::vector<std::string>{*cases[i].code}) << cases[i].what;
        }
    }
}

// ---- Events and lists -------------------------------------------------------------------

TEST_P(JobStoreTest, EventsAreNumberedWithoutGapsAndPagedByHundreds) {
    const auto [id, generation] = running_check();
    for (int p = 1; p <= 99; ++p) store().heartbeat(id, WORKER, generation, p / 100.0);
    store().finish(id, WORKER, generation, manifest_for(64));
    const auto seq = sequences(id);
    ASSERT_EQ(seq.size(), 102u);  // queued, running, 99 progress steps, succeeded
    for (std::size_t i = 0; i < seq.size(); ++i) EXPECT_EQ(seq[i], static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(row(id).get<std::int64_t>("event_seq"), 102);

    const Json first = store().events(owner(), id, 0);
    ASSERT_EQ(first.size(), PAGE_LIMIT);
    EXPECT_NO_THROW(zav_api::JobEvents().validate(Json{{"events", first}}));
    EXPECT_EQ(first[1], Json({{"sequence", 2},
                              {"state", "running"},
                              {"progress", 0.0},
                              {"code", "running"},
                              {"created_at", first[1]["created_at"]}}));
    EXPECT_EQ(first[2]["code"], "progress");
    EXPECT_EQ(first[2]["progress"], 0.01);
    const Json rest = store().events(owner(), id, 100);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[1]["state"], "succeeded");
    EXPECT_EQ(rest[1]["progress"], 1.0);
    EXPECT_TRUE(store().events(owner(), id, 102).empty());
}

TEST_P(JobStoreTest, ListShowsTheOwnersNewestHundredJobsOfTheProject) {
    for (int i = 0; i < 3; ++i) submit_check("list-key-" + std::to_string(i));
    JobSpec other;
    insert_job(other);
    Json jobs = store().list(owner(), std::string(LOCAL_PROJECT));
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_NO_THROW(zav_api::JobList().validate(Json{{"jobs", jobs}}));
    for (std::size_t i = 1; i < jobs.size(); ++i) {
        EXPECT_GE(jobs[i - 1]["created_at"].get<double>(), jobs[i]["created_at"].get<double>());
    }
    JobSpec mine;
    mine.owner = owner();
    for (int i = 0; i < 110; ++i) insert_job(mine);
    EXPECT_EQ(store().list(owner(), std::string(LOCAL_PROJECT)).size(), PAGE_LIMIT);
    EXPECT_TRUE(store().list(owner(), OTHER_PROJECT).empty());
}

// ---- Retry ---------------------------------------------------------------------------------

TEST_P(JobStoreTest, RetryOfAFailedCheckQueuesANewJobThatNamesTheOldOne) {
    const auto [id, generation] = running_check("retry-source");
    store().finish(id, WORKER, generation, std::nullopt, "execution_failed");
    const Json retried = store().retry(owner(), id, "retry-key-1");
    EXPECT_EQ(retried["state"], "queued");
    EXPECT_EQ(retried["retry_of"], id);
    EXPECT_NE(retried["id"], id);
    EXPECT_EQ(snapshot_of(row(retried["id"]))["config"], Json({{"sample_count", 64}, {"seed", 0}}));
    // Replaying the retry answers the same job; the key on another job conflicts.
    EXPECT_EQ(store().retry(owner(), id, "retry-key-1")["id"], retried["id"]);
    const std::string other = submit_check("retry-other");
    store().cancel(owner(), other);
    EXPECT_EQ(job_error([&] { store().retry(owner(), other, "retry-key-1"); }).first, "idempotency_conflict");
}

TEST_P(JobStoreTest, RetryRefusesJobsThatAreNotFailedInterruptedOrCancelled) {
    const auto [id, generation] = running_check();
    EXPECT_EQ(job_error([&, id = id] { store().retry(owner(), id, "retry-key-1"); }),
              std::make_pair(std::string("job_not_retryable"), 409));
    store().finish(id, WORKER, generation, manifest_for(64));
    EXPECT_EQ(job_error([&, id = id] { store().retry(owner(), id, "retry-key-1"); }).first, "job_not_retryable");
    EXPECT_EQ(job_error([&, id = id] { store().retry("intruder", id, "retry-key-1"); }),
              std::make_pair(std::string("job_not_found"), 404));
}

TEST_P(JobStoreTest, RetryReadmitsThroughEachOperationsAdmission) {
    const Json audio = {{"asset_id", "a1"}, {"sha256", std::string(64, 'd')}};
    const Json table = {{"asset_id", "t1"}, {"sha256", std::string(64, 'e')}};
    const Json analysis = {{"mode", "single"}};
    struct Case {
        const char* operation;
        Json snapshot;           // besides operation and retry_of
        Json request;            // what the admission receives, besides project_id and key
        Json drawing = nullptr;
    };
    const std::vector<Case> cases = {
        {"lip_analysis", {{"request", {{"audio", audio}, {"retry_of", "older"}, {"idempotency_key", "old-key-1"}}}},
         {{"audio", audio}}},
        {"recording_audio", {{"config", {{"inputs", {"x"}}}}}, {{"config", {{"inputs", {"x"}}}}}},
        {"speech_synthesis",
         {{"config", {{"action", "synthesize"}}}, {"input_refs", {{"table", table}}}},
         {{"action", "synthesize"}, {"parameters", table}}},
        {"speech_synthesis",
         {{"config", {{"action", "resynthesize"}}}, {"input_refs", {{"table", table}, {"audio", audio}}}},
         {{"action", "resynthesize"}, {"audio", audio}, {"parameters", table}}},
        {"pitch_manipulation",
         {{"config", {{"analysis", analysis}}}, {"input_refs", {{"audio", audio}}}, {"saved_copy", false}},
         {{"audio", audio}, {"config", analysis}}},
        {"lpc_analysis",
         {{"config", {{"analysis", analysis}}}, {"input_refs", {{"audio", audio}}}},
         {{"audio", audio}, {"textgrid", nullptr}, {"config", analysis}}},
        {"egg_analysis",
         {{"config", {{"analysis", analysis}}}, {"input_refs", {{"audio", audio}}}},
         {{"audio", audio}, {"config", analysis}}},
        {"spectrogram_to_audio",
         {{"config", {{"analysis", analysis}}}, {"input_refs", {{"audio", audio}, {"spectral_drawing", table}}}},
         {{"image", audio}, {"config", analysis}},
         table},
        {"phonology_induction",
         {{"config", {{"analysis", analysis}}}, {"input_refs", {{"table", table}}}},
         {{"table", table}, {"config", analysis}}},
    };
    std::vector<Readmission> calls;
    for (const Case& c : cases) {
        store().attach_admission(c.operation, [&calls](JobStore&, const Readmission& call) {
            calls.push_back(call);
            return Json{{"readmitted", true}};
        });
    }
    int n = 0;
    for (const Case& c : cases) {
        JobSpec spec;
        spec.owner = owner();
        spec.state = "failed";
        Json snapshot = c.snapshot;
        snapshot["operation"] = c.operation;
        snapshot["retry_of"] = nullptr;
        spec.snapshot = canonical_json(snapshot);
        const std::string id = insert_job(spec);
        const std::string key = "module-key-" + std::to_string(++n);
        EXPECT_EQ(store().retry(owner(), id, key), Json({{"readmitted", true}})) << c.operation;
        ASSERT_EQ(calls.size(), static_cast<std::size_t>(n));
        const Readmission& call = calls.back();
        EXPECT_EQ(call.owner, owner());
        EXPECT_EQ(call.retry_of, id);
        Json expected = c.request;
        expected["idempotency_key"] = key;
        if (std::string(c.operation) != "lip_analysis") expected["project_id"] = LOCAL_PROJECT;
        EXPECT_EQ(Json::parse(canonical_json(call.request)), Json::parse(canonical_json(expected))) << c.operation;
        EXPECT_EQ(call.drawing, c.drawing) << c.operation;
    }
}

TEST_P(JobStoreTest, RetryRefusalsOfTheReadmissionTable) {
    struct Case {
        const char* what;
        std::string snapshot;
        std::pair<std::string, int> error;
    };
    const Case cases[] = {
        {"saved pitch copy", R"({"operation":"pitch_manipulation","saved_copy":true})",
         {"m08_saved_copy_retry_requires_save", 409}},
        {"acoustic without batches", R"({"operation":"acoustic_analysis"})", {"acoustic_tasks_unavailable", 503}},
        {"file job over the quota", R"({"config":{"max_output_bytes":1000000001},"operation":"archive_zip"})",
         {"output_budget_exceeded", 413}},
        {"file job without a port", R"({"config":{"max_output_bytes":1000000000},"operation":"storage_check"})",
         {"file_tasks_unavailable", 503}},
        {"module without its admission", R"({"operation":"egg_analysis"})", {"task_service_unavailable", 503}},
        {"operation without a re-admission", R"({"operation":"unknown_operation"})", {"job_not_retryable", 409}},
    };
    int n = 0;
    for (const Case& c : cases) {
        JobSpec spec;
        spec.owner = owner();
        spec.state = "interrupted";
        spec.snapshot = c.snapshot;
        const std::string id = insert_job(spec);
        EXPECT_EQ(job_error([&] { store().retry(owner(), id, "refused-key-" + std::to_string(++n)); }), c.error)
            << c.what;
    }
    // With a batch service, acoustic retries are its own.
    FakeBatches service([](db::Transaction&) {});
    store().attach_batches(&service);
    JobSpec acoustic;
    acoustic.owner = owner();
    acoustic.state = "cancelled";
    acoustic.snapshot = R"({"operation":"textgrid_segment"})";
    const std::string id = insert_job(acoustic);
    EXPECT_EQ(store().retry(owner(), id, "batch-retry-key"), Json({{"from_batches", true}}));
    EXPECT_EQ(service.retried, (std::vector<std::string>{owner(), id, "batch-retry-key"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, JobStoreTest, ::testing::Values(Backend::sqlite, Backend::postgres),
                         db_test::backend_name);

// The desktop's job database runs on a write-ahead log (one sync per
// commit), kept open by the store between its transactions' connections.
TEST(SqliteJobDatabase, RunsOnAWriteAheadLogWhileAStoreIsOpen) {
    namespace fs = std::filesystem;
    db_test::TempDir dir;
    const fs::path path = dir.path() / "jobs.sqlite3";
    const fs::path log = path.string() + "-wal";
    {
        db::SqliteConnection conn(path, db::SqliteMode::create);
        db::migrate(conn, db_test::MIGRATIONS);
    }
    auto mode = [&] {
        db::SqliteConnection conn(path, db::SqliteMode::read_write);
        return conn.execute("PRAGMA journal_mode").scalar<std::string>();
    };
    ASSERT_EQ(mode(), "delete");
    std::string id;
    {
        zav_worker::SQLiteJobStore store(path);
        store.check_schema();
        EXPECT_EQ(mode(), "wal");
        id = store.submit(std::string(zav_worker::LOCAL_OWNER),
                          Json{{"project_id", zav_worker::LOCAL_PROJECT}, {"idempotency_key", "log-key-0001"}})["id"];
        EXPECT_TRUE(fs::exists(log)) << "the log outlives the transaction's own connection";
        zav_worker::SQLiteJobStore other(path);
        EXPECT_EQ(other.get(std::string(zav_worker::LOCAL_OWNER), id)["state"], "queued");
    }
    // The last connection folds the log into the database file and removes it.
    EXPECT_FALSE(fs::exists(log));
    db::SqliteConnection plain(path, db::SqliteMode::read_only);
    EXPECT_EQ(plain.execute("SELECT state FROM jobs WHERE id = ?", {id}).scalar<std::string>(), "queued");
}

TEST(SqliteJobDatabase, ADatabaseBusyElsewhereKeepsItsRollbackJournal) {
    db_test::TempDir dir;
    const auto path = dir.path() / "jobs.sqlite3";
    db::SqliteConnection holder(path, db::SqliteMode::create);
    db::migrate(holder, db_test::MIGRATIONS);
    holder.execute("BEGIN");
    holder.execute("SELECT COUNT(*) FROM jobs");  // a reader: the switch needs the database alone
    zav_worker::SQLiteJobStore store(path);
    EXPECT_NO_THROW(store.check_schema());
    EXPECT_EQ(store.list(std::string(zav_worker::LOCAL_OWNER), std::string(zav_worker::LOCAL_PROJECT)).size(), 0u);
    EXPECT_EQ(holder.execute("PRAGMA journal_mode").scalar<std::string>(), "delete");
    holder.execute("COMMIT");
}

}  // namespace

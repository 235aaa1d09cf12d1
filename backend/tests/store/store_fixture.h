#pragma once
// A migrated job database on either back end with a store over it, plus
// helpers that write rows directly: the store takes its times from the
// database clock only, so tests age a job by writing past timestamps.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/backends.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/store.h"

namespace store_test {

namespace db = zav_worker::db;
using zav_worker::Json;
using zav_worker::JobStore;
using db_test::Backend;

// The PostgreSQL owners: an active account holding LOCAL_PROJECT, an active
// one without projects, and an inactive one holding INACTIVE_PROJECT.
inline const std::string PG_OWNER = "6d1f0b2e-8a4c-4e55-9f3a-1b2c3d4e5f60";
inline const std::string PG_OTHER = "7e2a1c3f-9b5d-4f66-8a4b-2c3d4e5f6071";
inline const std::string PG_INACTIVE = "8f3b2d40-ac6e-4a77-9b5c-3d4e5f607182";
inline const std::string INACTIVE_PROJECT = "9a4c3e51-bd7f-4b88-8c6d-4e5f60718293";
inline const std::string OTHER_PROJECT = "00000000-0000-4000-8000-000000000002";

// A job written straight into the table.
struct JobSpec {
    std::string owner = "someone";
    std::string state = "queued";
    double age = 0;          // created this many seconds before now
    double deadline_in = 300;  // deadline, seconds after now
    std::string snapshot = R"({"operation":"pipeline_check"})";
    std::optional<std::string> worker_id;
    std::optional<double> lease_in;  // lease end, seconds after now
    std::int64_t generation = 0;
};

class StoreTest : public db_test::BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        if (HasFatalFailure()) return;
        migrate();
        if (postgres()) create_accounts();
        store_ = make_store();
    }
    void TearDown() override {
        store_.reset();
        BackendTest::TearDown();
    }

    std::unique_ptr<JobStore> make_store(int max_running = zav_worker::DEFAULT_MAX_RUNNING,
                                         int lease_seconds = zav_worker::DEFAULT_LEASE_SECONDS) {
        if (postgres()) return std::make_unique<zav_worker::PostgresJobStore>(dsn_, max_running, lease_seconds);
        return std::make_unique<zav_worker::SQLiteJobStore>(path_, max_running, lease_seconds);
    }

    JobStore& store() { return *store_; }

    // The owner that may submit to LOCAL_PROJECT on this back end.
    std::string owner() const { return postgres() ? PG_OWNER : std::string(zav_worker::LOCAL_OWNER); }

    static Json check_request(const std::string& key, int sample_count = 64, int seed = 0) {
        return Json{{"project_id", zav_worker::LOCAL_PROJECT},
                    {"idempotency_key", key},
                    {"config", {{"sample_count", sample_count}, {"seed", seed}}}};
    }

    // Submits a pipeline check of owner() and answers its id.
    std::string submit_check(const std::string& key, int sample_count = 64) {
        return store().submit(owner(), check_request(key, sample_count))["id"].get<std::string>();
    }

    double now() {
        auto tx = transaction(false);
        return tx->now();
    }

    std::string insert_job(const JobSpec& spec) {
        const std::string id = zav_worker::random_uuid();
        const double t = now();
        run("INSERT INTO {jobs} (id, owner_id, project_id, idempotency_key, request_hash, snapshot, state, "
            "deadline, created_at, updated_at, worker_id, lease_until, generation) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {id, spec.owner, zav_worker::LOCAL_PROJECT, "key-" + id, std::string(64, 'a'), spec.snapshot, spec.state,
             t + spec.deadline_in, t - spec.age, t - spec.age, spec.worker_id,
             spec.lease_in ? db::Value(t + *spec.lease_in) : db::Value(), spec.generation});
        return id;
    }

    db::Row row(const std::string& id) {
        auto tx = transaction(false);
        return *tx->execute("SELECT * FROM {jobs} WHERE id = ?", {id}).first();
    }

    // Sets time columns of a job to now + the given offsets.
    void shift(const std::string& id, const std::string& column, double offset) {
        run("UPDATE {jobs} SET " + column + " = ? WHERE id = ?", {now() + offset, id});
    }

    std::vector<std::int64_t> sequences(const std::string& id) {
        auto tx = transaction(false);
        std::vector<std::int64_t> out;
        for (const db::Row& e : tx->execute("SELECT sequence FROM {events} WHERE job_id = ? ORDER BY sequence", {id})) {
            out.push_back(e.get<std::int64_t>("sequence"));
        }
        return out;
    }

    std::vector<std::string> event_codes(const std::string& id) {
        std::vector<std::string> out;
        for (const Json& e : store().events(row(id).get<std::string>("owner_id"), id)) {
            out.push_back(e["code"].get<std::string>());
        }
        return out;
    }

    std::int64_t count(const std::string& sql, const db::Params& params = {}) {
        auto tx = transaction(false);
        return tx->execute(sql, params).scalar<std::int64_t>();
    }

private:
    void create_accounts() {
        db::PgConnection conn(dsn_);
        conn.execute_script(
            "CREATE SCHEMA zav_accounts;"
            "CREATE TABLE zav_accounts.users (id uuid PRIMARY KEY, active boolean NOT NULL);"
            "CREATE TABLE zav_accounts.projects (id uuid PRIMARY KEY, owner_id uuid NOT NULL "
            "REFERENCES zav_accounts.users (id));");
        conn.execute("INSERT INTO zav_accounts.users (id, active) VALUES ($1, true), ($2, true), ($3, false)",
                     {PG_OWNER, PG_OTHER, PG_INACTIVE});
        conn.execute("INSERT INTO zav_accounts.projects (id, owner_id) VALUES ($1, $2), ($3, $4)",
                     {std::string(zav_worker::LOCAL_PROJECT), PG_OWNER, INACTIVE_PROJECT, PG_INACTIVE});
    }

    std::unique_ptr<JobStore> store_;
};

// Catches a JobError and answers its (code, status).
template <class F>
std::pair<std::string, int> job_error(F&& f) {
    try {
        f();
    } catch (const zav_worker::JobError& e) {
        return {e.code(), e.status()};
    }
    return {"(none)", 0};
}

// Catches std::invalid_argument and answers its text.
template <class F>
std::string caller_error(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(none)";
}

}  // namespace store_test

#include "support/job_database.h"

#include <chrono>
#include <thread>

#include "zav_contracts/json_text.h"
#include "zav_worker/policy.h"
#include "zav_contracts/sha256.h"

namespace test_support {

namespace db = zav_worker::db;
using zav_worker::Json;

namespace {

constexpr auto POLL_STEP = std::chrono::milliseconds(20);

}  // namespace

JobDatabase::JobDatabase() : path_(dir_.path() / "jobs.sqlite3") {
    db::SqliteConnection conn(path_, db::SqliteMode::create);
    db::migrate(conn, db_test::MIGRATIONS);
}

std::unique_ptr<zav_worker::JobStore> JobDatabase::store(int max_running, int lease_seconds) const {
    return std::make_unique<zav_worker::SQLiteJobStore>(path_, max_running, lease_seconds);
}

std::string JobDatabase::config_line(int max_running, int lease_seconds) const {
    const Json config = {{"kind", "sqlite"},
                         {"path", path_.string()},
                         {"max_running", max_running},
                         {"lease_seconds", lease_seconds}};
    return zav_worker::write_json(config, zav_worker::SPACED_JSON) + "\n";
}

db::Result JobDatabase::run(const std::string& sql, const db::Params& params) const {
    db::SqliteTransaction tx(path_, true);
    return db::commit_after(tx, [&](db::Transaction& t) { return t.execute(sql, params); });
}

db::Row JobDatabase::row(const std::string& job_id) const {
    return *run("SELECT * FROM jobs WHERE id = ?", {job_id}).first();
}

std::string submit_probe(zav_worker::JobStore& store, const std::string& key, int sample_count, int seed) {
    const Json request = {{"project_id", zav_worker::LOCAL_PROJECT},
                          {"idempotency_key", key},
                          {"config", {{"sample_count", sample_count}, {"seed", seed}}}};
    return store.submit(std::string(zav_worker::LOCAL_OWNER), request)["id"].get<std::string>();
}

std::string probe_sha256(int sample_count, int seed) {
    std::string bytes;
    for (int i = 0; i < sample_count; ++i) bytes.push_back(static_cast<char>((seed + i) % 256));
    return zav_worker::sha256_hex(bytes);
}

Json job_view(zav_worker::JobStore& store, const std::string& job_id) {
    return store.get(std::string(zav_worker::LOCAL_OWNER), job_id);
}

std::vector<std::string> event_codes(zav_worker::JobStore& store, const std::string& job_id) {
    std::vector<std::string> codes;
    for (const Json& event : store.events(std::string(zav_worker::LOCAL_OWNER), job_id)) {
        codes.push_back(event["code"].get<std::string>());
    }
    return codes;
}

Json wait_for_job(zav_worker::JobStore& store, const std::string& job_id, const std::function<bool(const Json&)>& done,
                  double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    Json view = job_view(store, job_id);
    while (!done(view) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(POLL_STEP);
        view = job_view(store, job_id);
    }
    return view;
}

bool terminal(const Json& view) { return zav_worker::TERMINAL.contains(view["state"].get<std::string>()); }

}  // namespace test_support

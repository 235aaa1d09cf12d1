// Local retention over a real workspace: ages counted from the first
// observation, export receipts, whole jobs, protection through active jobs,
// open batches and parent chains, clear-all, and the hourly thread.
//
// Jobs and published results are written straight into the job database
// and the store's state file, so each test sets the exact times it needs;
// every call passes its own `now`.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "db/backends.h"
#include "workspace/outcome.h"
#include "zav_contracts/quota.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_worker/local_retention.h"
#include "zav_worker/local_workspace.h"
#include "zav_contracts/sha256.h"

namespace {

namespace fs = std::filesystem;
using workspace_test::code_of;
using zav_worker::Json;
using zav_worker::LocalRetention;

constexpr double DAY = 86'400;
constexpr double T0 = 1.8e9;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct JobSpec {
    std::string state = "succeeded";
    std::string operation = "acoustic_analysis";
    Json extra = Json::object();  // more snapshot fields
    std::int64_t generation = 0;
};

class RetentionTest : public ::testing::Test {
protected:
    void SetUp() override {
        paths_ = zav_worker::prepare_workspace(dir_.path() / "workspace", db_test::MIGRATIONS);
        store_ = std::make_unique<zav_worker::SQLiteJobStore>(paths_.jobs_path);
        files_ = std::make_unique<zav_worker::LocalAcousticFiles>(*store_, paths_.local_files_root);
        retention_ = std::make_unique<LocalRetention>(*files_);
    }

    LocalRetention& retention() { return *retention_; }
    fs::path root() const { return paths_.local_files_root; }
    fs::path policy_path() const { return root() / ".zav-retention.json"; }

    Json state() const { return Json::parse(read_all(root() / ".zav-local.json")); }
    void write_state(const Json& value) const {
        std::ofstream(root() / ".zav-local.json", std::ios::binary) << zav_worker::canonical_json(value);
    }
    void edit_asset(const std::string& id, const std::function<void(Json&)>& edit) const {
        Json s = state();
        edit(s["assets"][id]);
        write_state(s);
    }
    bool present(const std::string& id) const {
        return state()["assets"].contains(id) && fs::exists(root() / (id + ".bin"));
    }

    void sql(const std::string& statement, const zav_worker::db::Params& params = {}) {
        auto tx = store_->transaction(true);
        tx->execute(statement, params);
        tx->commit();
    }

    std::string add_job(const JobSpec& spec = {}) {
        const std::string id = zav_worker::random_uuid();
        Json snapshot = spec.extra;
        snapshot["operation"] = spec.operation;
        if (!snapshot.contains("input_assets")) snapshot["input_assets"] = Json::array();
        sql("INSERT INTO jobs (id, owner_id, project_id, idempotency_key, request_hash, snapshot, state, generation, "
            "deadline, created_at, updated_at, result_manifest) VALUES (?, 'local', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {id, std::string(zav_worker::LOCAL_PROJECT), "key-" + id, std::string(64, 'a'),
             zav_worker::canonical_json(snapshot), spec.state, spec.generation, T0 + 300, T0 - 30 * DAY, T0 - 30 * DAY,
             std::string(R"({"files":[]})")});
        return id;
    }

    // A published result of `job_id`, created `created` and, when given,
    // last read at `touched`.
    std::string add_result(const std::string& job_id, double created, std::optional<double> touched = std::nullopt,
                           const std::string& bytes = "result bytes") {
        const std::string id = zav_worker::random_uuid();
        std::ofstream(root() / (id + ".bin"), std::ios::binary) << bytes;
        Json record{{"id", id},
                    {"name", "result.zav.json"},
                    {"role", nullptr},
                    {"kind", "result"},
                    {"state", "ready"},
                    {"sha256", zav_worker::sha256_hex(bytes)},
                    {"size_bytes", bytes.size()},
                    {"expected_bytes", bytes.size()},
                    {"reserved_bytes", 0},
                    {"job_id", job_id},
                    {"generation", 0},
                    {"retention_created_at", created}};
        if (touched) record["retention_touched_at"] = *touched;
        Json s = state();
        s["assets"][id] = record;
        write_state(s);
        auto tx = store_->transaction(true);
        Json manifest =
            Json::parse(tx->execute("SELECT result_manifest FROM jobs WHERE id = ?", {job_id}).scalar<std::string>());
        manifest["files"].push_back(Json{{"id", id},
                                         {"name", "result.zav.json"},
                                         {"kind", "result"},
                                         {"size_bytes", bytes.size()},
                                         {"sha256", zav_worker::sha256_hex(bytes)},
                                         {"expires_at", nullptr}});
        tx->execute("UPDATE jobs SET result_manifest = ? WHERE id = ?", {zav_worker::canonical_json(manifest), job_id});
        tx->commit();
        return id;
    }

    std::string add_input(const std::string& bytes = "RIFF input") {
        return files_
            ->import_input(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), "take.wav",
                           "audio")
            .asset_id;
    }

    Json sweep(double now, bool force = true, bool all_cache = false) {
        return retention().sweep(now, force, all_cache);
    }

    db_test::TempDir dir_;
    zav_worker::WorkspacePaths paths_;
    std::unique_ptr<zav_worker::SQLiteJobStore> store_;
    std::unique_ptr<zav_worker::LocalAcousticFiles> files_;
    std::unique_ptr<LocalRetention> retention_;
};

TEST_F(RetentionTest, StatusCreatesThePolicyFileAndReportsTheStore) {
    const std::string job = add_job();
    add_result(job, T0 - DAY, std::nullopt, "12345");
    add_result(job, T0 - DAY, std::nullopt, "1234567");
    add_input("RIFF");
    EXPECT_FALSE(fs::exists(policy_path()));

    const Json status = retention().status(T0);
    EXPECT_EQ(status["schema"], "zav-retention/1");
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["days"], 3);
    EXPECT_EQ(status["exported_cache_days"], 1);
    EXPECT_EQ(status["clean_unused_inputs"], false);
    EXPECT_EQ(status["result_bytes"], 12);
    EXPECT_EQ(status["result_count"], 2);
    EXPECT_EQ(status["input_bytes"], 4);
    EXPECT_EQ(status["diagnostic_days"], 7);
    EXPECT_EQ(status["diagnostic_count"], 0);
    EXPECT_TRUE(status["last_result"].is_null());

    const Json policy = Json::parse(read_all(policy_path()));
    EXPECT_EQ(policy["instance_id"], state()["instance_id"]);
    EXPECT_EQ(policy["records"].size(), 3u);
    // A status that observes nothing new leaves the file alone.
    const auto written = fs::last_write_time(policy_path());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    retention().status(T0 + 10);
    EXPECT_EQ(fs::last_write_time(policy_path()), written);
}

TEST_F(RetentionTest, GracePeriodCountsFromTheFirstObservation) {
    // Created ten days before this installation's policy first saw it.
    const std::string job = add_job();
    const std::string old = add_result(job, T0 - 10 * DAY);

    Json result = sweep(T0);
    EXPECT_EQ(result["count"], 0);
    EXPECT_TRUE(present(old));
    const Json record = Json::parse(read_all(policy_path()))["records"][old];
    EXPECT_EQ(record["first_seen"], T0);
    EXPECT_EQ(record["created_at"], T0 - 10 * DAY);

    EXPECT_EQ(sweep(T0 + 3 * DAY - 1)["count"], 0);
    EXPECT_TRUE(present(old));
    result = sweep(T0 + 3 * DAY);
    EXPECT_EQ(result["count"], 1);
    EXPECT_EQ(result["bytes"], 12);
    EXPECT_FALSE(present(old));
}

TEST_F(RetentionTest, LastUseToTheSecondAndExportReceipts) {
    const std::string job_a = add_job();
    const std::string job_b = add_job();
    const std::string job_c = add_job();
    const std::string used = add_result(job_a, T0, T0 + DAY);
    const std::string later = add_result(job_b, T0, T0 + DAY + 1);
    const std::string exported = add_result(job_c, T0);
    retention().status(T0);

    EXPECT_EQ(retention().exported(Json::array({exported}), T0 + DAY)["acknowledged"], 1);
    // Exported: one day after the later of last use and export.
    EXPECT_EQ(sweep(T0 + 2 * DAY - 1)["count"], 0);
    EXPECT_EQ(sweep(T0 + 2 * DAY)["count"], 1);
    EXPECT_FALSE(present(exported));

    const Json result = sweep(T0 + 4 * DAY);
    EXPECT_EQ(result["count"], 1);
    EXPECT_FALSE(present(used));
    EXPECT_TRUE(present(later));
}

TEST_F(RetentionTest, ExportReceiptsAreCheckedWhole) {
    const std::string job = add_job();
    const std::string result = add_result(job, T0);
    const std::string input = add_input();
    const std::string unknown = zav_worker::random_uuid();
    Json many = Json::array();
    for (int i = 0; i < 3005; ++i) many.push_back(zav_worker::random_uuid());
    const std::vector<std::pair<std::string, std::pair<Json, std::string>>> cases = {
        {"empty", {Json::array(), "invalid_export_receipt"}},
        {"too many", {many, "invalid_export_receipt"}},
        {"repeated", {Json::array({result, result}), "invalid_export_receipt"}},
        {"repeated in another spelling", {Json::array({result, "{" + result + "}"}), "invalid_export_receipt"}},
        {"not a uuid", {Json::array({"result.zav.json"}), "invalid_export_receipt"}},
        {"an input", {Json::array({result, input}), "invalid_export_receipt"}},
        {"unknown", {Json::array({result, unknown}), "input_unavailable"}},
    };
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(code_of([&] { retention().exported(call.first, T0); }), call.second);
    }
    // Nothing was recorded by the refused receipts.
    retention().status(T0);
    EXPECT_TRUE(Json::parse(read_all(policy_path()))["records"][result]["exported_at"].is_null());

    // A result whose job has not succeeded is not visible.
    const std::string running = add_job({.state = "running"});
    const std::string unpublished = add_result(running, T0);
    EXPECT_EQ(code_of([&] { retention().exported(Json::array({unpublished}), T0); }), "output_not_committed");
}

TEST_F(RetentionTest, AJobsResultsGoTogether) {
    const std::string job = add_job();
    const std::string idle = add_result(job, T0 - 10 * DAY);
    const std::string read_recently = add_result(job, T0 - 10 * DAY, T0 + 3 * DAY - 3600);
    retention().status(T0 - 10 * DAY);
    const Json result = sweep(T0 + 3 * DAY);
    EXPECT_EQ(result["count"], 0);
    EXPECT_TRUE(present(idle));
    EXPECT_TRUE(present(read_recently));
}

TEST_F(RetentionTest, ClearAllRefusesWhileAJobIsActive) {
    const std::string done = add_job();
    const std::string result = add_result(done, T0);
    for (const std::string active : {"queued", "running", "cancel_requested"}) {
        SCOPED_TRACE(active);
        const std::string job = add_job({.state = active});
        int status = 0;
        EXPECT_EQ(code_of([&] { sweep(T0, false, true); }, &status), "local_cache_tasks_active");
        EXPECT_EQ(status, 409);
        EXPECT_TRUE(present(result));
        sql("UPDATE jobs SET state = 'cancelled' WHERE id = ?", {job});
    }
    EXPECT_EQ(sweep(T0, false, true)["count"], 1);
    EXPECT_FALSE(present(result));
}

TEST_F(RetentionTest, ClearAllKeepsProtectedResultsAndUsedInputs) {
    const std::string used_input = add_input("RIFF used");
    const std::string spare_input = add_input("RIFF spare");
    const std::string lip = add_job({.operation = "lip_analysis"});
    const std::string lip_result = add_result(lip, T0);
    // A parent job whose results a later job continues from.
    const std::string parent = add_job();
    const std::string parent_result = add_result(parent, T0);
    const std::string parent_table = add_result(parent, T0);
    // A failed job still names the parent and an input, but protects nothing.
    add_job({.state = "failed", .extra = {{"parent_job", parent}, {"input_assets", {{{"id", used_input}}}}}});
    // An open batch item continues from the parent result.
    sql("INSERT INTO acoustic_batches (id, owner_id, project_id, idempotency_key, request_hash, operation, "
        "config_snapshot, total, created_at, updated_at) VALUES ('b1', 'local', ?, 'k', ?, 'acoustic_analysis', "
        "'{}', 1, ?, ?)",
        {std::string(zav_worker::LOCAL_PROJECT), std::string(64, 'a'), T0, T0});
    sql("INSERT INTO acoustic_batch_items (batch_id, ordinal, owner_id, project_id, audio_asset_id, input_snapshot) "
        "VALUES ('b1', 0, 'local', ?, ?, ?)",
        {std::string(zav_worker::LOCAL_PROJECT), used_input,
         zav_worker::canonical_json(Json{{"audio", used_input}, {"parent_result", {{"asset_id", parent_result}}}})});
    const std::string other = add_job();
    const std::string other_result = add_result(other, T0);

    retention().configure(true, 3, 1, true);
    Json result = sweep(T0, false, true);
    EXPECT_TRUE(present(lip_result));
    EXPECT_TRUE(present(parent_result));
    EXPECT_TRUE(present(parent_table));
    EXPECT_TRUE(present(used_input));
    EXPECT_FALSE(present(other_result));
    EXPECT_FALSE(present(spare_input));
    EXPECT_EQ(result["count"], 2);
    EXPECT_EQ(result["protected_count"], 3);  // two parent results and the used input
    EXPECT_EQ(result["complete"], true);

    // Once the batch closes nothing protects the parent any more.
    sql("UPDATE acoustic_batches SET closed_at = ?", {T0});
    result = sweep(T0, false, true);
    EXPECT_FALSE(present(parent_result));
    EXPECT_FALSE(present(parent_table));
    EXPECT_FALSE(present(used_input));
    EXPECT_TRUE(present(lip_result));
}

TEST_F(RetentionTest, ParentsOfAJobStillInUseAreKept) {
    const std::string grandparent = add_job();
    const std::string old_root = add_result(grandparent, T0);
    const std::string parent = add_job({.extra = {{"retry_of", grandparent}}});
    const std::string old_parent = add_result(parent, T0);
    const std::string child = add_job({.extra = {{"config", {{"parent_job", parent}}}}});
    const std::string fresh = add_result(child, T0, T0 + 5 * DAY);
    retention().status(T0);

    const Json result = sweep(T0 + 6 * DAY);
    EXPECT_EQ(result["count"], 0);
    EXPECT_EQ(result["protected_count"], 2);
    EXPECT_TRUE(present(old_root));
    EXPECT_TRUE(present(old_parent));
    EXPECT_TRUE(present(fresh));
}

TEST_F(RetentionTest, OrdinarySweepsRunOncePerDayAndOnlyWhenEnabled) {
    const std::string job = add_job();
    add_result(job, T0);
    Json result = retention().sweep(T0, false);
    EXPECT_EQ(result["skipped"], false);
    EXPECT_EQ(result["at"], T0);
    result = retention().sweep(T0 + DAY - 1, false);
    EXPECT_EQ(result["skipped"], true);
    EXPECT_EQ(result["count"], 0);
    EXPECT_EQ(result["enabled"], true);
    EXPECT_EQ(retention().sweep(T0 + DAY - 1, true)["skipped"], false);

    retention().configure(false, 3);
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force);
        result = retention().sweep(T0 + 10 * DAY, force);
        EXPECT_EQ(result["skipped"], true);
        EXPECT_EQ(result["enabled"], false);
    }
    EXPECT_EQ(retention().sweep(T0 + 10 * DAY, false, true)["count"], 1);
    // The last sweep that ran is reported by status.
    EXPECT_EQ(retention().status(T0 + 10 * DAY)["last_result"]["count"], 1);
}

TEST_F(RetentionTest, AChangedFileStopsTheWholeSweep) {
    const std::string job_a = add_job();
    const std::string job_b = add_job();
    const std::string intact = add_result(job_a, T0);
    const std::string changed = add_result(job_b, T0);
    std::ofstream(root() / (changed + ".bin"), std::ios::app) << "tampered";
    int status = 0;
    EXPECT_EQ(code_of([&] { sweep(T0, false, true); }, &status), "local_result_changed");
    EXPECT_EQ(status, 409);
    EXPECT_TRUE(present(intact));
    EXPECT_TRUE(present(changed));
}

TEST_F(RetentionTest, PolicyChangesAreStrict) {
    const std::vector<std::pair<std::string, std::vector<Json>>> bad = {
        {"enabled as number", {1, 3, 1, false}},      {"days as truth value", {true, true, 1, false}},
        {"days with a point", {true, 3.0, 1, false}}, {"days zero", {true, 0, 1, false}},
        {"days above 3650", {true, 3651, 1, false}},  {"exported days as text", {true, 3, "1", false}},
        {"clean inputs as number", {true, 3, 1, 0}},
    };
    for (const auto& [name, args] : bad) {
        SCOPED_TRACE(name);
        int status = 0;
        EXPECT_EQ(code_of([&] { retention().configure(args[0], args[1], args[2], args[3]); }, &status),
                  "invalid_retention_policy");
        EXPECT_EQ(status, 422);
    }
    EXPECT_FALSE(fs::exists(policy_path()));
    const Json status = retention().configure(false, 3650, 7, true);
    EXPECT_EQ(status["enabled"], false);
    EXPECT_EQ(status["days"], 3650);
    EXPECT_EQ(status["exported_cache_days"], 7);
    EXPECT_EQ(status["clean_unused_inputs"], true);
}

TEST_F(RetentionTest, AForeignPolicyFileStopsEveryOperation) {
    const std::string job = add_job();
    const std::string result = add_result(job, T0);
    retention().status(T0);
    Json policy = Json::parse(read_all(policy_path()));
    policy["instance_id"] = zav_worker::random_uuid();
    std::ofstream(policy_path(), std::ios::binary) << zav_worker::canonical_json(policy);
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"status", [&] { retention().status(T0); }},
        {"configure", [&] { retention().configure(true, 3); }},
        {"exported", [&] { retention().exported(Json::array({result}), T0); }},
        {"sweep", [&] { sweep(T0, false, true); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        int status = 0;
        EXPECT_EQ(code_of(call, &status), "local_retention_metadata_rejected");
        EXPECT_EQ(status, 503);
    }
    EXPECT_TRUE(present(result));
}

TEST_F(RetentionTest, DiagnosticFoldersOfDesktopAlignments) {
    const std::string worker = "worker-1";
    auto running_job = [&](const std::string& operation, const std::string& route) {
        const std::string id =
            add_job({.state = "running", .operation = operation, .extra = {{"execution_route", route}}});
        const double now = zav_worker::wall_clock();
        sql("UPDATE jobs SET worker_id = ?, lease_until = ?, deadline = ? WHERE id = ?",
            {worker, now + 60, now + 600, id});
        return zav_worker::JobIdentity{id, worker, 0};
    };
    const auto job = running_job("mfa_alignment", "desktop-local");
    // The aligner's component root, where its attempt folders live.
    ::setenv("ZAV_M11_COMPONENT_ROOT", (dir_.path() / "mfa").c_str(), 1);
    struct Unset {
        ~Unset() { ::unsetenv("ZAV_M11_COMPONENT_ROOT"); }
    } unset;
    const fs::path folder = dir_.path() / "mfa" / "attempts" / (job.job_id + "-0-0123456789abcdef0123456789abcdef");
    fs::create_directories(folder);
    std::ofstream(folder / "align.log") << std::string(300, 'x');

    EXPECT_EQ(code_of([&] { retention().register_mfa_attempt(folder, job, 0); }), "mfa_diagnostic_time_rejected");
    EXPECT_EQ(code_of([&] { retention().register_mfa_attempt(folder, job, std::nan("")); }),
              "mfa_diagnostic_time_rejected");
    EXPECT_EQ(code_of([&] {
                  retention().register_mfa_attempt(folder, {job.job_id, "other-worker", 0}, T0);
              }),
              "stale_worker");
    const auto server_job = running_job("mfa_alignment", "remote_pending");
    EXPECT_EQ(code_of([&] { retention().register_mfa_attempt(folder, server_job, T0); }),
              "mfa_diagnostic_owner_rejected");

    retention().register_mfa_attempt(folder, job, T0);
    retention().complete_mfa_attempt(folder, job, T0 + 10);
    Json status = retention().status(T0 + 10);
    EXPECT_EQ(status["diagnostic_count"], 1);
    EXPECT_GT(status["diagnostic_bytes"].get<std::int64_t>(), 300);

    sql("UPDATE jobs SET state = 'succeeded' WHERE id = ?", {job.job_id});
    const Json result = sweep(T0 + 10 + 7 * DAY);
    EXPECT_EQ(result["diagnostic_count"], 1);
    EXPECT_EQ(result["count"], 1);
    EXPECT_EQ(result["bytes"], status["diagnostic_bytes"]);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(retention().status(T0 + 20 + 7 * DAY)["diagnostic_count"], 0);
}

TEST_F(RetentionTest, TheHourlyThreadSweepsAtOnceAndStopsWhenAsked) {
    const std::string job = add_job();
    add_result(job, T0);
    zav_worker::StopEvent stop;
    std::thread thread([&] { zav_worker::run_retention(retention(), stop); });
    for (int i = 0; i < 500 && !fs::exists(policy_path()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto asked = std::chrono::steady_clock::now();
    stop.set();
    thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    EXPECT_GT(Json::parse(read_all(policy_path()))["last_sweep"].get<double>(), 0);
}

TEST_F(RetentionTest, TheHourlyThreadLogsAFailedSweepAndCarriesOn) {
    std::ofstream(policy_path()) << "not json";
    zav_worker::StopEvent stop;
    testing::internal::CaptureStderr();
    std::thread thread([&] { zav_worker::run_retention(retention(), stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.set();
    thread.join();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("local_retention_retry_required"), std::string::npos);
}

}  // namespace

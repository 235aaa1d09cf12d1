// The acoustic server back end's own steps: scratch outputs, the heartbeat,
// input resolution by role and the raised output limits.
#include <unistd.h>

#include <functional>

#include "server_files/server_fixture.h"

namespace server_files_test {
namespace {

class AcousticPort : public ServerFiles {
protected:
    bool acoustic() const override { return true; }

    // The acoustic part of the fixture's port.
    zav_worker::AcousticResourcesPort& acoustic_part() { return *files_->acoustic(); }

    // A running job of this worker with an output budget of `budget` bytes.
    JobIdentity running_job(std::int64_t budget) {
        submit("storage_check", Json{{"max_output_bytes", budget}}, "scratch-job");
        auto row = claim();
        if (!row) throw std::runtime_error("nothing claimed");
        return identity(*row);
    }

    // Resolves `references` for the owner's project in a batch transaction.
    zav_worker::ResolvedInputs resolve(const Json& references) {
        return acoustic_part().batch_transaction([&](db::Transaction& tx) {
            return acoustic_part().validate_batch_input(tx, OWNER, PROJECT, references, tx.now());
        });
    }
    static Json ref(const Json& asset) { return Json{{"asset_id", asset["id"]}, {"sha256", asset["sha256"]}}; }

    // Makes the asset's recorded and actual size `size` (a sparse file).
    void grow(const Json& asset, std::int64_t size) {
        const std::string id = asset["id"].get<std::string>();
        ASSERT_EQ(::truncate((deployment_.root / (id + ".bin")).c_str(), size), 0);
        sql("UPDATE zav_storage.assets SET size_bytes = $1 WHERE id = $2", {size, id});
    }
};

TEST_F(AcousticPort, ScratchOutputsAreFilesOfTheRunThatNeverPublish) {
    const JobIdentity job = running_job(10);
    acoustic_part().heartbeat(job);
    const std::string scratch = files_->output(job, "slot.wav", "temporary", 8)["id"].get<std::string>();
    const fs::path path = acoustic_part().scratch_path(job, scratch);
    EXPECT_EQ(path, deployment_.root / (scratch + ".bin"));
    EXPECT_EQ(acoustic_part().scratch_root(), deployment_.root);

    const std::string result = files_->output(job, "r.bin", "result", 2)["id"].get<std::string>();
    EXPECT_EQ(code_of([&] { acoustic_part().scratch_path(job, result); }), "not_scratch");
    files_->write(job, result, 0, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("ok"), 2));
    files_->seal(job, result);
    EXPECT_EQ(code_of([&] { files_->complete(job); }), "incomplete_output_batch");

    // Released bytes leave the budget; keys never repeat.
    EXPECT_EQ(code_of([&] { files_->output(job, "b.wav", "temporary", 8); }), "output_budget_exceeded");
    acoustic_part().release_scratch(job, scratch);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(code_of([&] { acoustic_part().release_scratch(job, scratch); }), "worker_owned_asset");
    const std::string again = files_->output(job, "b.wav", "temporary", 8)["id"].get<std::string>();
    EXPECT_NE(again, scratch);
    acoustic_part().release_scratch(job, again);
    const Json manifest = files_->complete(job);
    ASSERT_EQ(manifest["files"].size(), 1u);
    EXPECT_EQ(manifest["files"][0]["name"], "r.bin");
}

// Results managed after their job: read and checked by digest and size,
// and deleted only once the change naming them has committed.
TEST_F(AcousticPort, ManagedResultsAreCheckedAndDeletedAfterTheCommit) {
    const JobIdentity job = running_job(100);
    const std::string result = files_->output(job, "r.wav", "result", 5)["id"].get<std::string>();
    files_->write(job, result, 0, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("hello"), 5));
    files_->seal(job, result);
    files_->complete(job);
    const std::string sha = zav_worker::sha256_hex("hello");
    auto& port = acoustic_part();
    const auto in_tx = [&](const std::function<void(db::Transaction&)>& body) { port.batch_transaction(body); };

    std::vector<std::uint8_t> read;
    in_tx([&](db::Transaction& tx) { read = port.read_result_file(tx, OWNER, result, sha, 5, 100); });
    EXPECT_EQ(std::string(read.begin(), read.end()), "hello");
    EXPECT_EQ(code_of([&] { in_tx([&](db::Transaction& tx) { port.check_result(tx, OWNER, result, std::string(64, '0'), 5); }); }),
              "input_unavailable");
    EXPECT_EQ(code_of([&] { in_tx([&](db::Transaction& tx) { port.check_result(tx, OWNER, result, sha, 6); }); }),
              "input_unavailable");
    EXPECT_EQ(code_of([&] { in_tx([&](db::Transaction& tx) { port.check_result(tx, OTHER, result, sha, 5); }); }),
              "input_unavailable");
    EXPECT_EQ(code_of([&] { in_tx([&](db::Transaction& tx) { port.read_result_file(tx, OWNER, result, sha, 5, 4); }); }),
              "input_unavailable");

    const fs::path file = deployment_.root / (result + ".bin");
    bool present_during_body = false;
    EXPECT_THROW(port.commit_then_delete(OWNER,
                                         [&](db::Transaction&) -> std::vector<std::string> {
                                             present_during_body = fs::exists(file);
                                             throw std::runtime_error("rolled back");
                                         }),
                 std::runtime_error);
    EXPECT_TRUE(present_during_body);
    EXPECT_EQ(asset_row(result).get<std::string>("state"), "ready");
    EXPECT_EQ(file_bytes(result), "hello");

    present_during_body = false;
    const auto failed = port.commit_then_delete(OWNER, [&](db::Transaction&) {
        present_during_body = fs::exists(file);
        return std::vector<std::string>{result, zav_worker::random_uuid()};
    });
    EXPECT_TRUE(present_during_body);
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(asset_row(result).get<std::string>("state"), "deleted");
    EXPECT_FALSE(fs::exists(file));
    // Deleted already: nothing more to do.
    EXPECT_TRUE(port.commit_then_delete(OWNER, [&](db::Transaction&) { return std::vector<std::string>{result}; }).empty());
}

TEST_F(AcousticPort, InputsResolveByRoleWithinTheirLimits) {
    const Json audio = upload("RIFF", "take.WAV");
    const Json grid = upload("grid", "take.TextGrid");
    const auto resolved = resolve(Json{{"audio", ref(audio)}, {"lip", nullptr}, {"textgrid", ref(grid)}});
    ASSERT_EQ(resolved.size(), 2u);
    EXPECT_EQ(resolved[0].role, "audio");
    EXPECT_EQ(resolved[0].name, "take.WAV");
    EXPECT_EQ(resolved[1].role, "textgrid");
    EXPECT_TRUE(resolve(Json::object()).empty());

    const auto code = [&](const Json& references) {
        return code_of([&] { resolve(references); });
    };
    grow(audio, 64'000'000);
    const Json grown = storage_->metadata(OWNER, audio["id"].get<std::string>());
    EXPECT_EQ(resolve(Json{{"audio", ref(grown)}}).at(0).size_bytes, 64'000'000);
    grow(audio, 64'000'001);
    EXPECT_EQ(code(Json{{"audio", ref(grown)}}), "invalid_input");
    EXPECT_EQ(code(Json{{"audio", ref(grid)}}), "invalid_input");
    EXPECT_EQ(code(Json{{"video", ref(grid)}}), "invalid_input");
    EXPECT_EQ(code(Json{{"textgrid", {{"asset_id", grid["id"]}, {"sha256", std::string(64, 'a')}}}}),
              "input_unavailable");
    const Json foreign = upload("grid", "other.TextGrid", OTHER, OTHER_PROJECT);
    EXPECT_EQ(code(Json{{"textgrid", ref(foreign)}}), "input_unavailable");
    // An input must outlive the admission by more than 300 seconds.
    sql("UPDATE zav_storage.assets SET expires_at = extract(epoch FROM clock_timestamp()) + 300 WHERE id = $1",
        {grid["id"].get<std::string>()});
    EXPECT_EQ(code(Json{{"textgrid", ref(grid)}}), "input_unavailable");
}

TEST_F(AcousticPort, AParentResultMustComeFromASucceededAnalysis) {
    const Json parent = upload("{}", "result.zav.json");
    const auto published_by = [&](const std::string& operation) {
        const std::string job = zav_worker::random_uuid();
        const Json manifest{{"files", Json::array({Json{{"id", parent["id"]}}})}};
        sql("INSERT INTO zav_jobs.jobs (id, owner_id, project_id, idempotency_key, request_hash, snapshot, state, "
            "deadline, created_at, updated_at, result_manifest) VALUES ($1, $2, $3, $4, $5, $6, 'succeeded', 0, 0, 0, $7)",
            {job, OWNER, PROJECT, "key-" + job, std::string(64, '0'), Json{{"operation", operation}}.dump(),
             manifest.dump()});
        sql("DELETE FROM zav_storage.job_assets WHERE asset_id = $1", {parent["id"].get<std::string>()});
        sql("INSERT INTO zav_storage.job_assets (job_id, asset_id, owner_id, project_id, role, generation, created_at) "
            "VALUES ($1, $2, $3, $4, 'output', 1, 0)",
            {job, parent["id"].get<std::string>(), OWNER, PROJECT});
    };
    published_by("textgrid_segment");
    EXPECT_EQ(code_of([&] { resolve(Json{{"parent_result", ref(parent)}}); }), "invalid_parent_result");
    published_by("acoustic_analysis");
    EXPECT_EQ(resolve(Json{{"parent_result", ref(parent)}}).size(), 1u);
}

TEST_F(AcousticPort, ManyOutputOperationsTakeThreeThousandAndFour) {
    const auto limit = [&](const std::string& operation) {
        const Json snapshot{{"operation", operation}};
        return files_->output_limit(*sql("SELECT $1::text AS snapshot", {snapshot.dump()}).first());
    };
    EXPECT_EQ(limit("acoustic_analysis"), 3004);
    EXPECT_EQ(limit("mfa_alignment"), 3004);
    EXPECT_EQ(limit("storage_check"), 16);
    EXPECT_EQ(limit("lpc_analysis"), 16);
}

}  // namespace
}  // namespace server_files_test

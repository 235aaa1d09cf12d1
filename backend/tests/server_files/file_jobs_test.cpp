// File jobs on the server store, end to end in this process: admission,
// claim, the file executor and publication through the server port.
#include "server_files/server_fixture.h"
#include "zav_worker/archives.h"
#include "zav_worker/file_executor.h"

namespace server_files_test {
namespace {

// A ZIP whose end record announces a 3-byte comment, followed by two more bytes.
std::string zip_with_trailing_bytes() {
    std::string zip = make_zip({{"a.txt", "a"}});
    zip.resize(zip.size() - 2);
    return zip + std::string("\x03\x00", 2) + "abc" + "zz";
}

class FileJobs : public ServerFiles {
protected:
    std::map<std::string, std::string> outputs_of(const Json& view) {
        std::map<std::string, std::string> out;
        for (const Json& file : view["result_manifest"]["files"]) {
            out[file["name"].get<std::string>()] = file_bytes(file["id"].get<std::string>());
        }
        return out;
    }
    std::int64_t live_outputs() {
        return scalar("SELECT count(*)::bigint FROM zav_storage.job_assets ja JOIN zav_storage.assets a "
                      "ON a.id = ja.asset_id WHERE ja.role = 'output' AND a.state <> 'deleted'");
    }
};

TEST_F(FileJobs, StorageCheckPublishesTheProbesReadyWithTheJob) {
    const Json job = submit("storage_check", Json{{"probe_files", 2}, {"probe_bytes", 3}});
    EXPECT_EQ(job["state"], "queued");
    const Json done = run_next();
    ASSERT_EQ(done["state"], "succeeded") << done.dump();
    EXPECT_EQ(done["result_manifest"]["kind"], "managed_files");
    EXPECT_EQ(done["result_manifest"]["policy_version"], 2);
    const auto files = outputs_of(done);
    EXPECT_EQ(files.at("存储流程检查-1.bin"), std::string("\x00\x01\x02", 3));
    EXPECT_EQ(files.at("存储流程检查-2.bin"), std::string("\x01\x02\x03", 3));
    for (const Json& file : done["result_manifest"]["files"]) {
        const db::Row row = asset_row(file["id"].get<std::string>());
        EXPECT_EQ(row.get<std::string>("state"), "ready");
        EXPECT_EQ(row.get<std::int64_t>("policy_version"), 2);
        EXPECT_EQ(row.get<double>("expires_at"), file["expires_at"].get<double>());
        EXPECT_EQ(*row.get<std::optional<std::string>>("sha256"),
                  zav_worker::sha256_hex(file_bytes(file["id"].get<std::string>())));
    }
    // Every reservation is released; the quota holds the six bytes.
    EXPECT_EQ(scalar("SELECT reserved_bytes FROM zav_storage.quota_accounts WHERE owner_id = $1", {OWNER}), 0);
    EXPECT_EQ(scalar("SELECT used_bytes FROM zav_storage.quota_accounts WHERE owner_id = $1", {OWNER}), 6);
}

TEST_F(FileJobs, PackedInputsUnpackToTheSameBytes) {
    // Two inputs bearing the same name: the prefixes tell them apart.
    const std::string big(600'000, 'x');
    const Json a = upload("first", "notes.txt");
    const Json b = upload(big, "notes.txt");
    submit("archive_zip", Json{{"inputs", {a["id"], b["id"]}}}, "pack");
    const Json packed = run_next();
    ASSERT_EQ(packed["state"], "succeeded") << packed.dump();
    ASSERT_EQ(packed["result_manifest"]["files"].size(), 1u);
    const Json zip_file = packed["result_manifest"]["files"][0];
    EXPECT_EQ(zip_file["name"], "研究文件.zip");
    EXPECT_EQ(zip_file["kind"], "archive");

    // The packed archive is itself a readable input of an extraction.
    submit("extract_zip", Json{{"inputs", {zip_file["id"]}}, {"max_output_bytes", 1'000'000}}, "unpack");
    const Json unpacked = run_next();
    ASSERT_EQ(unpacked["state"], "succeeded") << unpacked.dump();
    const auto files = outputs_of(unpacked);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files.at("01-notes.txt"), "first");
    EXPECT_EQ(files.at("02-notes.txt"), big);
}

TEST_F(FileJobs, ExtractionNamesEntriesByTheirParts) {
    const Json zip = upload(make_zip({{"a/", ""}, {"a/b.txt", "hello"}, {"a/b/c", "deep"}}), "in.zip");
    submit("extract_zip", Json{{"inputs", {zip["id"]}}});
    const Json done = run_next();
    ASSERT_EQ(done["state"], "succeeded") << done.dump();
    const auto files = outputs_of(done);
    EXPECT_EQ(files.size(), 2u);
    EXPECT_EQ(files.at("a · b.txt"), "hello");
    EXPECT_EQ(files.at("a · b · c"), "deep");
}

TEST_F(FileJobs, RefusedArchivesFailTheJobAndLeaveNothingBehind) {
    std::vector<std::pair<std::string, std::string>> seventeen;
    for (int i = 0; i < 17; ++i) seventeen.push_back({"f" + std::to_string(i), "x"});
    const struct {
        const char* label;
        std::string bytes;
    } cases[] = {
        {"comment and trailing bytes", zip_with_trailing_bytes()},
        {"seventeen entries", make_zip(seventeen)},
        {"bomb", make_zip({{"zeros", std::string(1'000'000, '\0')}})},
        {"dot-dot", make_zip({{"a/../b", "x"}})},
        {"same display name", make_zip({{"a/b.txt", "1"}, {"a · b.txt", "2"}})},
        {"only a folder", make_zip({{"a/", ""}})},
    };
    int n = 0;
    for (const auto& c : cases) {
        const Json zip = upload(c.bytes, "case.zip");
        submit("extract_zip", Json{{"inputs", {zip["id"]}}, {"max_output_bytes", 2'000'000}}, "case-" + std::to_string(++n));
        const Json done = run_next();
        EXPECT_EQ(done["state"], "failed") << c.label;
        EXPECT_EQ(done["error_code"], "archive_rejected") << c.label;
        EXPECT_EQ(live_outputs(), 0) << c.label;
    }
}

TEST_F(FileJobs, SharedAdmissionRefusesZipJobsButRunsProbes) {
    ::setenv("ZAV_RESOURCE_PROFILE", "server-small", 1);
    const Json input = upload("abc", "a.txt");
    submit("archive_zip", Json{{"inputs", {input["id"]}}}, "zip");
    const Json zip = run_next();
    EXPECT_EQ(zip["state"], "failed");
    EXPECT_EQ(zip["error_code"], "server_export_unavailable");
    submit("storage_check", Json::object(), "probe");
    EXPECT_EQ(run_next()["state"], "succeeded");
}

TEST_F(FileJobs, AdmissionIsIdempotentAndChecksItsInputs) {
    const Json input = upload("abc", "a.txt");
    const Json config{{"inputs", {input["id"]}}};
    const Json first = submit("archive_zip", config, "same");
    EXPECT_EQ(submit("archive_zip", config, "same")["id"], first["id"]);
    EXPECT_EQ(code_of([&] { submit("archive_zip", Json{{"inputs", {input["id"]}}, {"max_output_bytes", 5}}, "same"); }),
              "idempotency_conflict");

    const Json foreign = upload("abc", "b.txt", OTHER, OTHER_PROJECT);
    EXPECT_EQ(code_of([&] { submit("archive_zip", Json{{"inputs", {foreign["id"]}}}, "foreign"); }), "asset_not_found");

    sql("UPDATE zav_storage.assets SET expires_at = extract(epoch FROM clock_timestamp()) + 200 WHERE id = $1",
        {input["id"].get<std::string>()});
    EXPECT_EQ(code_of([&] { submit("archive_zip", config, "short"); }), "input_lifetime_too_short");
    // Nothing of the refused admissions stayed behind.
    EXPECT_EQ(scalar("SELECT count(*)::bigint FROM zav_jobs.jobs"), 1);
}

TEST_F(FileJobs, ClaimFailsAQueuedJobWhoseInputNoLongerLastsItsRun) {
    const Json input = upload("abc", "a.txt");
    const Json job = submit("archive_zip", Json{{"inputs", {input["id"]}}});
    sql("UPDATE zav_storage.assets SET expires_at = (SELECT deadline - 1 FROM zav_jobs.jobs WHERE id = $1) "
        "WHERE id = $2",
        {job["id"].get<std::string>(), input["id"].get<std::string>()});
    EXPECT_FALSE(claim());
    const Json view = store_->get(OWNER, job["id"].get<std::string>());
    EXPECT_EQ(view["state"], "failed");
    EXPECT_EQ(view["error_code"], "input_unavailable");
}

// ---- The port's fenced steps, called as an executor calls them

class PortSteps : public FileJobs {
protected:
    void SetUp() override {
        FileJobs::SetUp();
        if (HasFatalFailure()) return;
        input_ = upload("0123456789", "in.bin");
        job_ = submit("archive_zip", Json{{"inputs", {input_["id"]}}, {"max_output_bytes", 100}}, "steps");
        auto row = claim();
        ASSERT_TRUE(row);
        id_ = identity(*row);
    }
    std::string out(std::optional<std::int64_t> size = std::nullopt, const std::string& name = "o.bin") {
        return files_->output(id_, name, "result", size)["id"].get<std::string>();
    }
    static std::span<const std::uint8_t> bytes(const std::string& text) {
        return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    }
    Json view() { return store_->get(OWNER, id_.job_id); }

    Json input_;
    Json job_;
    JobIdentity id_;
};

TEST_F(PortSteps, WritesAreBoundedAndExact) {
    const std::string a = out(4);
    EXPECT_EQ(files_->write(id_, a, 0, bytes("ab"))["size_bytes"], 2);
    EXPECT_EQ(code_of([&] { files_->write(id_, a, 3, bytes("cd")); }), "offset_conflict");
    EXPECT_EQ(code_of([&] { files_->write(id_, a, 2, bytes("cde")); }), "declared_size_exceeded");
    EXPECT_EQ(code_of([&] { files_->seal(id_, a); }), "upload_incomplete");
    files_->write(id_, a, 2, bytes("cd"));
    files_->seal(id_, a);
    EXPECT_EQ(code_of([&] { files_->write(id_, a, 4, bytes("e")); }), "output_sealed");
    EXPECT_EQ(code_of([&] { files_->output(id_, "x", "secret", 1); }), "invalid_output_kind");
    // The budget of 100 bytes counts declared sizes and written bytes.
    EXPECT_EQ(code_of([&] { out(97); }), "output_budget_exceeded");
    const std::string open = out();  // no declared size: counts nothing until bytes arrive
    EXPECT_EQ(code_of([&] { files_->write(id_, open, 0, bytes(std::string(97, 'z'))); }), "output_budget_exceeded");
    // Another job's output and an input are not this generation's outputs.
    EXPECT_EQ(code_of([&] { files_->write(id_, input_["id"].get<std::string>(), 10, bytes("x")); }),
              "worker_owned_asset");
    // Reads of the input: whole blocks, nothing past the end.
    const auto head = files_->read_input(id_, input_["id"].get<std::string>(), 8, 100);
    EXPECT_EQ(std::string(head.begin(), head.end()), "89");
    EXPECT_TRUE(files_->read_input(id_, input_["id"].get<std::string>(), 10, 5).empty());
    EXPECT_EQ(code_of([&] { files_->read_input(id_, a, 0, 1); }), "asset_not_found");
    EXPECT_EQ(code_of([&] { files_->read_input(id_, input_["id"].get<std::string>(), 0, 262'145); }), "invalid_chunk");
}

TEST_F(PortSteps, TheSeventeenthOutputIsRefused) {
    for (int i = 0; i < 16; ++i) out(1, "o" + std::to_string(i));
    EXPECT_EQ(code_of([&] { out(1, "o16"); }), "output_count_exceeded");
}

TEST_F(PortSteps, CompleteNeedsEverySealAndPublishesOnce) {
    const std::string a = out(2);
    files_->write(id_, a, 0, bytes("ab"));
    EXPECT_EQ(code_of([&] { files_->complete(id_); }), "incomplete_output_batch");
    EXPECT_EQ(view()["state"], "running");
    files_->seal(id_, a);
    const Json manifest = files_->complete(id_);
    EXPECT_EQ(manifest["files"][0]["sha256"], zav_worker::sha256_hex("ab"));
    EXPECT_EQ(view()["state"], "succeeded");
    EXPECT_EQ(code_of([&] { files_->complete(id_); }), "stale_worker");
}

TEST_F(PortSteps, FailKeepsSafeCodesAndAlwaysRemovesUnpublishedOutputs) {
    const std::string a = out(2);
    files_->write(id_, a, 0, bytes("ab"));
    // A worker that does not hold the job changes nothing but still cleans up.
    files_->fail(JobIdentity{id_.job_id, "another-worker", id_.generation}, "archive_rejected");
    EXPECT_EQ(view()["state"], "running");
    EXPECT_EQ(asset_row(a).get<std::string>("state"), "deleted");
    EXPECT_FALSE(fs::exists(deployment_.root / (a + ".bin")));
    files_->fail(id_, "something_internal");
    EXPECT_EQ(view()["error_code"], "execution_failed");
    EXPECT_EQ(view()["state"], "failed");
}

TEST_F(PortSteps, DeletingAnInputCancelsTheRunningJob) {
    EXPECT_EQ(storage_->impact(OWNER, input_["id"].get<std::string>())["active_jobs"], Json::array({id_.job_id}));
    storage_->delete_asset(OWNER, input_["id"].get<std::string>());
    EXPECT_EQ(view()["state"], "cancel_requested");
    EXPECT_EQ(view()["error_code"], "resource_removed");
    EXPECT_EQ(code_of([&] { out(1); }), "cancelled");
    files_->fail(id_, "cancelled");
    EXPECT_EQ(view()["state"], "cancelled");
}

TEST_F(PortSteps, RecoveryRemovesOutputsOfInterruptedJobs) {
    const std::string a = out(2);
    files_->write(id_, a, 0, bytes("ab"));
    sql("UPDATE zav_jobs.jobs SET lease_until = 0 WHERE id = $1", {id_.job_id});
    storage_->recover();
    EXPECT_EQ(view()["state"], "interrupted");
    EXPECT_EQ(asset_row(a).get<std::string>("state"), "deleted");
    EXPECT_EQ(code_of([&] { files_->write(id_, a, 2, bytes("c")); }), "stale_worker");
}

}  // namespace
}  // namespace server_files_test

namespace server_files_test {
namespace {

TEST_F(FileJobs, ThePipelineNeedsTheSameDatabaseAndItsSchemaRow) {
    const auto refusal = [&](zav_worker::JobStore& jobs) {
        try {
            zav_worker::FilePipeline other(jobs, *storage_);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    zav_worker::PostgresJobStore elsewhere(deployment_.dsn + " application_name=elsewhere");
    EXPECT_EQ(refusal(elsewhere), zav_worker::FILE_JOBS_SAME_DATABASE);
    db_test::TempDir dir;
    zav_worker::SQLiteJobStore local(dir.path() / "jobs.sqlite3");
    EXPECT_EQ(refusal(local), zav_worker::FILE_JOBS_SAME_DATABASE);
    sql("INSERT INTO zav_storage.job_files_version (version) VALUES (1)");
    EXPECT_EQ(refusal(*store_), zav_worker::FILE_JOBS_SCHEMA_MISMATCH);
    // The refused objects left the attached port in place.
    EXPECT_EQ(store_->files(), files_.get());
}

TEST_F(FileJobs, RecordingAdmissionChecksHashNameAndSize) {
    const Json wav = upload("RIFF....WAVE", "take.WAV");
    const Json text = upload("RIFF....WAVE", "take.txt");
    const auto admit = [&](const Json& input, const std::string& hash, const std::string& key) {
        return files_->submit(OWNER,
                              Json{{"project_id", PROJECT},
                                   {"idempotency_key", "recording-key-" + key},
                                   {"operation", "recording_audio"},
                                   {"config", {{"inputs", {input["id"]}}, {"hashes", {{input["id"].get<std::string>(), hash}}}}}},
                              std::nullopt);
    };
    EXPECT_EQ(code_of([&] { admit(wav, std::string(64, '0'), "bad-hash"); }), "input_unavailable");
    EXPECT_EQ(code_of([&] { admit(text, text["sha256"].get<std::string>(), "bad-name"); }), "input_unavailable");
    const Json job = admit(wav, wav["sha256"].get<std::string>(), "good");
    EXPECT_EQ(job["state"], "queued");
    const Json snapshot = Json::parse(sql("SELECT snapshot FROM zav_jobs.jobs WHERE id = $1", {job["id"].get<std::string>()})
                                          .first()
                                          ->get<std::string>("snapshot"));
    EXPECT_EQ(snapshot["source_ids"], Json::array({"METHOD-M16-SPECTRAL-SUBTRACTION", "SRC-PRAAT"}));
    EXPECT_EQ(snapshot["input_assets"][0]["sha256"], wav["sha256"]);
}

}  // namespace
}  // namespace server_files_test

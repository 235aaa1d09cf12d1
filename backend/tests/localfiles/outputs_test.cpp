// Outputs of local jobs: creation, writing, sealing, publication with the
// job's success, failure, scratch files and the fence around all of them.
#include "localfiles/local_fixture.h"

namespace localfiles_test {
namespace {

using zav_worker::OUTPUT_RESULT;
using zav_worker::OUTPUT_TEMPORARY;

TEST_F(LocalFilesTest, OutputsAreNotCommittedUntilTheJobSucceeds) {
    const std::string job_id = queue_job("textgrid_segment");
    const JobIdentity job = claim(job_id);
    const Bytes payload = bytes_of("segment bytes");
    const Json record = files().output(job, "seg.wav", OUTPUT_RESULT, static_cast<std::int64_t>(payload.size()));
    const std::string id = record["id"].get<std::string>();
    EXPECT_EQ(record["state"], "uploading");
    EXPECT_EQ(record["job_id"], job_id);
    EXPECT_EQ(record["generation"], job.generation);
    EXPECT_TRUE(fs::exists(asset_file(id)));

    files().write(job, id, 0, payload);
    EXPECT_EQ(job_error([&] { files().read_result("local", id, 0, 100); }),
              std::make_pair(std::string("output_not_committed"), 409));
    files().seal(job, id);
    EXPECT_EQ(saved_record(id)["sha256"], sha_of(payload));

    const Json manifest = files().complete(job);
    EXPECT_EQ(manifest["kind"], "managed_acoustic_files");
    EXPECT_EQ(manifest["operation"], "textgrid_segment");
    EXPECT_EQ(manifest["policy_version"], 2);
    EXPECT_EQ(manifest["format_revision"], "legacy/1");
    ASSERT_EQ(manifest["files"].size(), 1u);
    EXPECT_EQ(manifest["files"][0]["id"], id);
    EXPECT_EQ(manifest["files"][0]["sha256"], sha_of(payload));
    EXPECT_TRUE(manifest["files"][0]["expires_at"].is_null());

    EXPECT_EQ(text_of(files().read_result("local", id, 0, 100)), "segment bytes");
    EXPECT_EQ(text_of(files().read_result("local", id, 8, 3)), "byt");
    const db::Row row = database().row(job_id);
    EXPECT_EQ(row.get<std::string>("state"), "succeeded");
    EXPECT_EQ(row.get<double>("progress"), 1.0);
    EXPECT_EQ(nlohmann::json::parse(row.get<std::string>("result_manifest")), nlohmann::json(manifest));
    EXPECT_FALSE(row.get<std::optional<std::string>>("worker_id").has_value());
    EXPECT_EQ(saved_record(id)["state"], "ready");
    EXPECT_EQ(saved_record(id)["reserved_bytes"], 0);
}

TEST_F(LocalFilesTest, ReadingAResultRefusesForeignOwnersBadRangesAndRunningJobs) {
    const auto [done_job, done] = committed_result(bytes_of("0123456789"));
    const std::string job_id = queue_job("textgrid_segment");
    const JobIdentity job = claim(job_id);
    const std::string running = put_output(job, "b.txt", bytes_of("pending"));
    struct Case {
        const char* name;
        std::string owner;
        std::string id;
        std::int64_t offset;
        std::int64_t size;
        std::string code;
        int status;
    };
    const std::vector<Case> cases = {
        {"other owner", "someone", done, 0, 10, "invalid_read", 403},
        {"negative offset", "local", done, -1, 10, "invalid_read", 403},
        {"empty read", "local", done, 0, 0, "invalid_read", 403},
        {"read above one piece", "local", done, 0, zav_worker::MAX_PIECE_BYTES + 1, "invalid_read", 403},
        {"unknown id", "local", zav_worker::random_uuid(), 0, 10, "input_unavailable", 410},
        {"output of a running job", "local", running, 0, 10, "output_not_committed", 409},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(job_error([&] { files().read_result(c.owner, c.id, c.offset, c.size); }),
                  std::make_pair(c.code, c.status))
            << c.name;
    }
    EXPECT_EQ(files().read_result("local", done, 0, zav_worker::MAX_PIECE_BYTES).size(), 10u);
    EXPECT_TRUE(files().read_result("local", done, 10, 5).empty()) << "past the end: no bytes";
}

TEST_F(LocalFilesTest, WritesGoInOrderAndWithinTheDeclaredSize) {
    const JobIdentity job = claim(queue_job("textgrid_segment", {}, 4'000'000));
    const std::int64_t size = zav_worker::MAX_PIECE_BYTES + 10;
    const std::string id = files().output(job, "big.bin", OUTPUT_RESULT, size)["id"].get<std::string>();
    const Bytes piece(zav_worker::MAX_PIECE_BYTES, 7);
    const Bytes over(zav_worker::MAX_PIECE_BYTES + 1, 7);
    const auto chunk_error = [&](std::int64_t offset, const Bytes& bytes) {
        return job_error([&] { files().write(job, id, offset, bytes); });
    };
    const auto refused = std::make_pair(std::string("invalid_output_chunk"), 409);
    EXPECT_EQ(chunk_error(0, over), refused) << "one byte over a piece";
    EXPECT_EQ(chunk_error(1, Bytes(1, 1)), refused) << "offset ahead of the size";
    EXPECT_EQ(chunk_error(0, Bytes{}), refused) << "empty piece";
    files().write(job, id, 0, piece);
    EXPECT_EQ(chunk_error(0, Bytes(1, 1)), refused) << "offset behind the size";
    EXPECT_EQ(chunk_error(zav_worker::MAX_PIECE_BYTES, Bytes(11, 1)), refused) << "past the declared size";
    EXPECT_EQ(job_error([&] { files().seal(job, id); }), std::make_pair(std::string("upload_incomplete"), 409));
    files().write(job, id, zav_worker::MAX_PIECE_BYTES, Bytes(10, 1));
    files().seal(job, id);
    EXPECT_EQ(chunk_error(size, Bytes(1, 1)), refused) << "a sealed output takes no more bytes";
    EXPECT_EQ(fs::file_size(asset_file(id)), static_cast<std::uintmax_t>(size));
}

TEST_F(LocalFilesTest, OutputsAreCheckedForKindSizeCountAndBudget) {
    const JobIdentity job = claim(queue_job("textgrid_segment", {}, 100));
    const auto output_error = [&](std::string_view kind, std::int64_t size) {
        return job_error([&] { files().output(job, "x.bin", kind, size); });
    };
    EXPECT_EQ(output_error("archive", 10), std::make_pair(std::string("invalid_output"), 422));
    EXPECT_EQ(output_error(OUTPUT_RESULT, 0), std::make_pair(std::string("invalid_output"), 422));
    EXPECT_EQ(output_error(OUTPUT_RESULT, 101), std::make_pair(std::string("output_budget_exceeded"), 413));
    files().output(job, "a.bin", OUTPUT_RESULT, 60);
    // Reservations count as well as written bytes.
    EXPECT_EQ(output_error(OUTPUT_TEMPORARY, 41), std::make_pair(std::string("output_budget_exceeded"), 413));
    files().output(job, "b.bin", OUTPUT_TEMPORARY, 40);
}

TEST_F(LocalFilesTest, OutputsMadeSealedAndReleasedTogetherAreAllOrNone) {
    const std::string job_id = queue_job("textgrid_segment", {}, 100);
    const JobIdentity job = claim(job_id);
    const auto of_job = [&] {
        std::vector<std::string> ids;
        const Json state = state_on_disk();
        for (const auto& [id, record] : state["assets"].items()) {
            if (record["job_id"] == job_id) ids.push_back(id);
        }
        return ids;
    };
    const auto files_on_disk = [&] {
        return std::distance(fs::directory_iterator(root()), fs::directory_iterator());
    };
    const auto before = files_on_disk();
    // Each request is judged after the ones before it: the third passes the
    // budget only counted alone, and then none of the three is made.
    EXPECT_EQ(job_error([&] {
                  files().outputs(job, {{"a.bin", OUTPUT_RESULT, 30}, {"b.bin", OUTPUT_RESULT, 30},
                                        {"c.bin", OUTPUT_TEMPORARY, 50}});
              }),
              std::make_pair(std::string("output_budget_exceeded"), 413));
    EXPECT_EQ(job_error([&] { files().outputs(job, {{"a.bin", OUTPUT_RESULT, 30}, {"b.bin", OUTPUT_RESULT, 0}}); }),
              std::make_pair(std::string("invalid_output"), 422));
    EXPECT_TRUE(of_job().empty());
    EXPECT_EQ(files_on_disk(), before);

    const std::vector<Json> made = files().outputs(
        job, {{"a.bin", OUTPUT_RESULT, 3}, {"b.bin", OUTPUT_RESULT, 2}, {"s.json", OUTPUT_TEMPORARY, 2},
              {"t.wav", OUTPUT_TEMPORARY, 1}});
    ASSERT_EQ(made.size(), 4u);
    std::vector<std::string> ids;
    for (const Json& record : made) {
        ids.push_back(record["id"].get<std::string>());
        EXPECT_EQ(nlohmann::json(saved_record(ids.back())), nlohmann::json(record));
        EXPECT_EQ(fs::file_size(asset_file(ids.back())), 0u);
    }
    EXPECT_EQ(made[1]["name"], "b.bin");
    EXPECT_EQ(made[2]["kind"], "temporary");

    // A seal of several refuses them all when one is not fully written.
    files().write(job, ids[0], 0, bytes_of("abc"));
    EXPECT_EQ(job_error([&] { files().seal_all(job, {ids[0], ids[1]}); }),
              std::make_pair(std::string("upload_incomplete"), 409));
    EXPECT_TRUE(saved_record(ids[0])["sha256"].is_null());
    files().write(job, ids[1], 0, bytes_of("de"));
    files().seal_all(job, {ids[0], ids[1]});
    EXPECT_EQ(saved_record(ids[0])["sha256"], sha_of(bytes_of("abc")));
    EXPECT_EQ(saved_record(ids[1])["sha256"], sha_of(bytes_of("de")));

    // Releasing several: every temporary one goes, the result stays and is
    // refused after the others were released.
    EXPECT_EQ(job_error([&] { files().release_scratch_all(job, {ids[2], ids[0], ids[3]}); }),
              std::make_pair(std::string("not_scratch"), 403));
    for (const std::string& gone : {ids[2], ids[3]}) {
        EXPECT_TRUE(saved_record(gone).is_null());
        EXPECT_FALSE(fs::exists(asset_file(gone)));
    }
    const Json manifest = files().complete(job);
    ASSERT_EQ(manifest["files"].size(), 2u);
    EXPECT_EQ(text_of(files().read_result("local", ids[1], 0, 10)), "de");
}

TEST_F(LocalFilesTest, AGenerationHoldsAtMost3004Outputs) {
    const JobIdentity job = claim(queue_job("textgrid_segment"));
    const std::string template_id = files().output(job, "0.bin", OUTPUT_RESULT, 1)["id"].get<std::string>();
    // Fill the generation through the state file rather than 3003 more calls.
    files().locked([&](Json& state) {
        Json record = state["assets"][template_id];
        for (std::size_t i = 1; i < zav_worker::MAX_GENERATION_OUTPUTS; ++i) {
            const std::string id = zav_worker::random_uuid();
            record["id"] = id;
            state["assets"][id] = record;
        }
        files()._save(state);
    });
    EXPECT_EQ(job_error([&] { files().output(job, "x.bin", OUTPUT_RESULT, 1); }),
              std::make_pair(std::string("output_budget_exceeded"), 413));
}

TEST_F(LocalFilesTest, PublicationRefusesIncompleteOrTemporaryOutputs) {
    const auto publish_error = [&](const std::function<void(const JobIdentity&)>& prepare) {
        const std::string job_id = queue_job("textgrid_segment");
        const JobIdentity job = claim(job_id);
        prepare(job);
        const auto error = job_error([&] { files().complete(job); });
        files().fail(job, "execution_failed");
        return error;
    };
    const auto incomplete = std::make_pair(std::string("incomplete_output_batch"), 409);
    EXPECT_EQ(publish_error([](const JobIdentity&) {}), incomplete) << "no output at all";
    EXPECT_EQ(publish_error([&](const JobIdentity& job) {
                  const Json out = files().output(job, "a.bin", OUTPUT_RESULT, 3);
                  files().write(job, out["id"].get<std::string>(), 0, bytes_of("abc"));
              }),
              incomplete)
        << "unsealed";
    EXPECT_EQ(publish_error([&](const JobIdentity& job) {
                  put_output(job, "a.bin", bytes_of("abc"));
                  put_output(job, "scratch.json", bytes_of("{}"), OUTPUT_TEMPORARY);
              }),
              incomplete)
        << "a scratch file still exists";
    EXPECT_EQ(publish_error([&](const JobIdentity& job) {
                  const std::string id = put_output(job, "a.bin", bytes_of("abc"));
                  std::ofstream(asset_file(id), std::ios::app) << "more";
              }),
              std::make_pair(std::string("output_changed"), 409))
        << "a file grew after its seal";
}

TEST_F(LocalFilesTest, AManifestThatBreaksItsModelPublishesNothing) {
    const std::string job_id = queue_job("acoustic_analysis");
    const JobIdentity job = claim(job_id);
    const std::string id = put_output(job, "result.xlsx", bytes_of("x"));
    EXPECT_THROW(files().complete(job), zav_api::ValidationError) << "an analysis needs all three result files";
    EXPECT_EQ(job_state(job_id), "running");
    EXPECT_EQ(saved_record(id)["state"], "uploading");
}

TEST_F(LocalFilesTest, AnAnalysisPublishesItsThreeFilesUnderTheBundleRevisionWhenExtended) {
    const Json analysis = {{"extended", {{"revision", "bounded/1"}}}};
    const std::string job_id = queue_job("acoustic_analysis", {}, DEFAULT_BUDGET, {{"analysis", analysis}});
    const JobIdentity job = claim(job_id);
    for (const char* name : {"result.zav.json", "result.zav.sqlite", "result.xlsx"}) {
        put_output(job, name, bytes_of(name));
    }
    const Json manifest = files().complete(job);
    EXPECT_EQ(manifest["format_revision"], "m01-bundle/2");
    EXPECT_EQ(manifest["files"].size(), 3u);
    EXPECT_TRUE(std::is_sorted(manifest["files"].begin(), manifest["files"].end(),
                               [](const Json& a, const Json& b) { return a["id"] < b["id"]; }));
}

TEST_F(LocalFilesTest, TheFenceRefusesLostLeasesCancelledJobsAndSecondCompletions) {
    const std::string job_id = queue_job("textgrid_segment");
    const JobIdentity job = claim(job_id);
    const std::string id = put_output(job, "a.bin", bytes_of("abc"));
    files().complete(job);
    const auto stale = std::make_pair(std::string("stale_worker"), 409);
    EXPECT_EQ(job_error([&] { files().complete(job); }), stale) << "a second completion";
    EXPECT_EQ(job_error([&] { files().heartbeat(job); }), stale);

    const std::string other_id = queue_job("textgrid_segment");
    const JobIdentity other = claim(other_id);
    const std::string pending = put_output(other, "b.bin", bytes_of("b"));
    store().cancel(database().row(other_id).get<std::string>("owner_id"), other_id);
    EXPECT_EQ(job_error([&] { files().heartbeat(other); }), std::make_pair(std::string("cancelled"), 409));
    EXPECT_EQ(job_error([&] { files().complete(other); }), std::make_pair(std::string("cancelled"), 409));
    files().fail(other, "cancelled");
    EXPECT_EQ(job_state(other_id), "cancelled");
    EXPECT_TRUE(saved_record(pending).is_null());
    EXPECT_FALSE(fs::exists(asset_file(pending)));
    EXPECT_EQ(text_of(files().read_result("local", id, 0, 10)), "abc");
}

TEST_F(LocalFilesTest, AWorkerThatLostItsLeaseIsFencedOutAndItsOutputsNeverPublished) {
    const std::string job_id = queue_job("textgrid_segment");
    const JobIdentity first = claim(job_id, "worker-old");
    const std::string old_output = put_output(first, "a.bin", bytes_of("old"));
    expire_lease(job_id);
    store().recover();  // interrupted; a retry would queue a new job, a re-queue a new generation
    database().run("UPDATE jobs SET state = 'queued' WHERE id = ?", {job_id});
    const JobIdentity second = claim(job_id, "worker-new");
    EXPECT_EQ(second.generation, first.generation + 1);

    const auto stale = std::make_pair(std::string("stale_worker"), 409);
    EXPECT_EQ(job_error([&] { files().write(first, old_output, 0, bytes_of("x")); }), stale);
    EXPECT_EQ(job_error([&] { files().complete(first); }), stale);
    EXPECT_EQ(job_error([&] { files().seal(second, old_output); }),
              std::make_pair(std::string("worker_owned_asset"), 403));
    const std::string fresh = put_output(second, "a.bin", bytes_of("new"));
    const Json manifest = files().complete(second);
    ASSERT_EQ(manifest["files"].size(), 1u);
    EXPECT_EQ(manifest["files"][0]["id"], fresh);
    EXPECT_EQ(job_error([&] { files().read_result("local", old_output, 0, 10); }),
              std::make_pair(std::string("output_not_committed"), 409));
    files().recover();
    EXPECT_TRUE(saved_record(old_output).is_null()) << "an older generation's output is removed";
    EXPECT_EQ(text_of(files().read_result("local", fresh, 0, 10)), "new");
}

TEST_F(LocalFilesTest, FailureKeepsCatalogueCodesAndRemovesTheGenerationsOutputs) {
    struct Case {
        std::string code;
        std::string kept;
    };
    const std::vector<Case> cases = {
        {"m01_duration_limit", "m01_duration_limit"},
        {"m05_timeout", "m05_timeout"},
        {"disk_space_low", "disk_space_low"},
        {"output_budget_exceeded", "output_budget_exceeded"},
        {"input_unavailable", "input_unavailable"},
        {"storage_busy", "execution_failed"},
        {"/home/user/secret.wav", "execution_failed"},
    };
    for (const Case& c : cases) {
        const std::string job_id = queue_job("textgrid_segment");
        const JobIdentity job = claim(job_id);
        const std::string sealed_output = put_output(job, "a.bin", bytes_of("abc"));
        const std::string scratch = put_output(job, "s.json", bytes_of("{}"), OUTPUT_TEMPORARY);
        files().fail(job, c.code);
        const db::Row row = database().row(job_id);
        EXPECT_EQ(row.get<std::string>("state"), "failed") << c.code;
        EXPECT_EQ(row.get<std::optional<std::string>>("error_code"), c.kept) << c.code;
        for (const std::string& id : {sealed_output, scratch}) {
            EXPECT_TRUE(saved_record(id).is_null()) << c.code;
            EXPECT_FALSE(fs::exists(asset_file(id))) << c.code;
        }
    }
    // A late failure of a job that already succeeded changes nothing.
    const auto [job_id, output] = committed_result(bytes_of("kept"));
    const db::Row row = database().row(job_id);
    files().fail(JobIdentity{job_id, "worker-1", row.get<std::int64_t>("generation")}, "execution_failed");
    EXPECT_EQ(job_state(job_id), "succeeded");
    EXPECT_EQ(text_of(files().read_result("local", output, 0, 10)), "kept");
}

TEST_F(LocalFilesTest, ScratchFilesArePathsForChildrenAndAreReleasedOnce) {
    const JobIdentity job = claim(queue_job("textgrid_segment"));
    const std::string scratch = files().output(job, "s.json", OUTPUT_TEMPORARY, 5)["id"].get<std::string>();
    const std::string result = files().output(job, "r.bin", OUTPUT_RESULT, 5)["id"].get<std::string>();
    EXPECT_EQ(files().scratch_path(job, scratch), asset_file(scratch));
    EXPECT_EQ(files().scratch_root(), root());
    EXPECT_EQ(job_error([&] { files().scratch_path(job, result); }), std::make_pair(std::string("not_scratch"), 403));
    EXPECT_EQ(job_error([&] { files().release_scratch(job, result); }),
              std::make_pair(std::string("not_scratch"), 403));
    files().release_scratch(job, scratch);
    EXPECT_FALSE(fs::exists(asset_file(scratch)));
    EXPECT_EQ(job_error([&] { files().release_scratch(job, scratch); }),
              std::make_pair(std::string("worker_owned_asset"), 403));
}

TEST_F(LocalFilesTest, ReadingInputsNeedsTheJobsOwnInputsAndUnchangedFiles) {
    const auto audio = files().import_input(bytes_of("RIFF-ish audio"), "voice.wav", "audio");
    const auto other = files().import_input(bytes_of("other"), "other.wav", "audio");
    const ResolvedInputs inputs = files().batch_transaction([&](db::Transaction& tx) {
        return files().validate_batch_input(tx, "local", std::string(zav_worker::LOCAL_PROJECT),
                                            Json{{"audio", audio.to_json()}}, tx.now());
    });
    const std::string job_id = queue_job("textgrid_segment", inputs);
    const JobIdentity job = claim(job_id);
    EXPECT_EQ(text_of(files().read_input(job, audio.asset_id, 5, 3)), "ish");
    const auto refused = std::make_pair(std::string("input_unavailable"), 403);
    EXPECT_EQ(job_error([&] { files().read_input(job, other.asset_id, 0, 3); }), refused);
    EXPECT_EQ(job_error([&] { files().read_input(job, audio.asset_id, -1, 3); }), refused);
    EXPECT_EQ(job_error([&] { files().read_input(job, audio.asset_id, 0, zav_worker::MAX_PIECE_BYTES + 1); }),
              refused);

    std::ofstream(asset_file(audio.asset_id), std::ios::app) << "!";
    EXPECT_EQ(job_error([&] { files().heartbeat(job); }), std::make_pair(std::string("input_unavailable"), 410))
        << "an input changed under a running job";
}

}  // namespace
}  // namespace localfiles_test

// Pitch result management on the server's stores: a succeeded pitch job's
// manifest on PostgreSQL, its results listed, renamed, saved as a copy job
// and removed by id, with the removed file deleted after the commit.
#include <algorithm>
#include <map>

#include "server_files/server_fixture.h"
#include "zav_worker/m08_results.h"

namespace server_files_test {
namespace {

namespace results = zav_worker::m08_results;

class M08Results : public ServerFiles {
protected:
    bool acoustic() const override { return true; }

    static Json entry(const Json& asset) {
        return Json{{"id", asset["id"]}, {"name", asset["name"]}, {"kind", "result"},
                    {"size_bytes", asset["size_bytes"]}, {"sha256", asset["sha256"]}, {"expires_at", nullptr}};
    }

    // A succeeded linear job over `source` whose results are `wavs` (with
    // their metadata file), as the worker would have published them.
    std::string published(const Json& source, const std::vector<Json>& wavs) {
        Json items = Json::array();
        for (const Json& w : wavs) {
            items.push_back({{"name", w["name"]}, {"start", 0.2}, {"end", 1.0}, {"config", {{"action", "linear"}}}});
        }
        const Json meta = upload(Json{{"schema_version", "m08/1"}, {"results", items}}.dump(), "m08.zav.json");
        Json files = Json::array();
        for (const Json& w : wavs) files.push_back(entry(w));
        files.push_back(entry(meta));
        const Json manifest{{"policy_version", 2}, {"kind", "managed_m08_files"}, {"complete", true},
                            {"operation", "pitch_manipulation"}, {"core_version", "test"}, {"files", files}};
        const Json snapshot{{"operation", "pitch_manipulation"},
                            {"project_id", PROJECT},
                            {"input_refs", {{"audio", {{"asset_id", source["id"]}, {"sha256", source["sha256"]}}}}},
                            {"input_assets", Json::array({{{"id", source["id"]}, {"name", "v.wav"}, {"role", "audio"}}})},
                            {"config", {{"analysis", {{"action", "linear"}}}}}};
        const std::string job = zav_worker::random_uuid();
        sql("INSERT INTO zav_jobs.jobs (id, owner_id, project_id, idempotency_key, request_hash, snapshot, state, "
            "deadline, created_at, updated_at, result_manifest) VALUES ($1, $2, $3, $4, $5, $6, 'succeeded', 0, 0, 0, $7)",
            {job, OWNER, PROJECT, "key-" + job, std::string(64, '0'), snapshot.dump(), manifest.dump()});
        for (const Json& f : files) {
            sql("INSERT INTO zav_storage.job_assets (job_id, asset_id, owner_id, project_id, role, generation, created_at) "
                "VALUES ($1, $2, $3, $4, 'output', 1, 0)",
                {job, f["id"].get<std::string>(), OWNER, PROJECT});
        }
        return job;
    }
    Json manage_body(const Json& source, const Json& ids, const Json& names = Json::array()) {
        return Json{{"project_id", PROJECT},
                    {"source", {{"asset_id", source["id"]}, {"sha256", source["sha256"]}}},
                    {"ids", ids},
                    {"names", names}};
    }
};

TEST_F(M08Results, ResultsAreListedRenamedCopiedAndRemovedOnPostgres) {
    const Json source = upload("RIFF source", "v.wav");
    const Json c1 = upload("first output", "c1.wav");
    const Json c2 = upload("second output", "c2.wav");
    const std::string job = published(source, {c1, c2});
    const std::string id1 = c1["id"], id2 = c2["id"];

    Json listed = results::listing(*store_, OWNER, PROJECT, std::nullopt);
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["id"], job);
    EXPECT_EQ(listed[0]["source_name"], "v.wav");
    ASSERT_EQ(listed[0]["results"].size(), 2u);
    EXPECT_EQ(listed[0]["results"][1]["id"], id2);
    EXPECT_EQ(listed[0]["results"][1]["saved"], true);
    // Another owner sees nothing.
    EXPECT_TRUE(results::listing(*store_, OTHER, PROJECT, std::nullopt).empty());

    EXPECT_EQ(results::manage(*store_, OWNER, manage_body(source, Json::array({id1}), Json::array({"x.wav"})), "rename"),
              (Json{{"renamed", Json::array({id1})}}));
    const Json stored = Json::parse(sql("SELECT result_manifest FROM zav_jobs.jobs WHERE id = $1", {job})
                                        .first()
                                        ->get<std::string>("result_manifest"));
    EXPECT_EQ(stored["aliases"], (Json{{id1, "x.wav"}}));
    EXPECT_EQ(code_of([&] {
                  results::manage(*store_, OWNER, manage_body(source, Json::array({id2}), Json::array({"X.WAV"})), "rename");
              }),
              "m08_name_conflict");

    const Json copy = results::save_copy(*store_, OWNER, manage_body(source, Json::array({id2})));
    EXPECT_EQ(copy["state"], "queued");
    const Json snapshot = Json::parse(sql("SELECT snapshot FROM zav_jobs.jobs WHERE id = $1", {copy["id"].get<std::string>()})
                                          .first()
                                          ->get<std::string>("snapshot"));
    EXPECT_EQ(snapshot["copy_name"], "v_0.20_1.00_modified_1.wav");
    EXPECT_EQ(snapshot["input_refs"]["audio"]["asset_id"], id2);
    EXPECT_EQ(scalar("SELECT count(*) FROM zav_storage.job_assets WHERE job_id = $1 AND asset_id = $2 AND role = 'input'",
                     {copy["id"].get<std::string>(), id2}),
              1);

    // The copy job runs no child: its result is the copied bytes under the new name.
    const Json ran = run_next();
    ASSERT_EQ(ran["state"], "succeeded") << ran.dump();
    std::map<std::string, std::string> copied;
    for (const Json& f : ran["result_manifest"]["files"]) copied[f["name"]] = f["id"];
    ASSERT_EQ(copied.size(), 2u) << ran.dump();
    EXPECT_EQ(file_bytes(copied["v_0.20_1.00_modified_1.wav"]), "second output");
    EXPECT_EQ(Json::parse(file_bytes(copied["m08.zav.json"]))["results"][0]["name"], "v_0.20_1.00_modified_1.wav");

    // A result removed earlier whose file was left behind (its deletion
    // failed after the commit) goes with the next removal in the project.
    const Json left = upload("left behind", "c3.wav");
    const std::string other_job = published(source, {left});
    sql("UPDATE zav_jobs.jobs SET result_manifest = (result_manifest::jsonb || jsonb_build_object('deleted', "
        "jsonb_build_array($1::text)))::text WHERE id = $2",
        {left["id"].get<std::string>(), other_job});

    const Json removed = results::manage(*store_, OWNER, manage_body(source, Json::array({id1})), "remove");
    EXPECT_EQ(removed, (Json{{"removed", Json::array({id1})}, {"failed", Json::array()}}));
    EXPECT_EQ(asset_row(id1).get<std::string>("state"), "deleted");
    EXPECT_EQ(asset_row(left["id"].get<std::string>()).get<std::string>("state"), "deleted");
    EXPECT_EQ(asset_row(id2).get<std::string>("state"), "ready");
    Json remaining = Json::array();
    for (const Json& e : results::listing(*store_, OWNER, PROJECT, std::nullopt)) {
        for (const Json& r : e["results"]) remaining.push_back(r["id"]);
    }
    // The copy job's own result is listed beside the one left of the batch.
    EXPECT_EQ(remaining.size(), 2u) << remaining.dump();
    EXPECT_NE(std::find(remaining.begin(), remaining.end(), Json(id2)), remaining.end());
    EXPECT_EQ(std::find(remaining.begin(), remaining.end(), Json(id1)), remaining.end());
    EXPECT_EQ(code_of([&] { results::manage(*store_, OWNER, manage_body(source, Json::array({id1})), "remove"); }),
              "m08_result_not_found");
}

}  // namespace
}  // namespace server_files_test

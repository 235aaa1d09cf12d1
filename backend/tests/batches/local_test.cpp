// The batch service over the desktop's own back end: inputs imported into the
// local file store, item jobs claimed, published and failed through it.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "batches/batch_inputs.h"
#include "localfiles/local_fixture.h"
#include "zav_worker/acoustic_batches.h"

namespace {

using namespace localfiles_test;
using zav_worker::AcousticBatches;

const std::string OWNER(zav_worker::LOCAL_OWNER);
const std::string PROJECT(zav_worker::LOCAL_PROJECT);

// Puts the batch service on top of the base fixture's store and files. Tests submit through the
// service, then play the worker themselves by claiming, publishing or failing each job through
// `files()`.
class LocalBatchesTest : public LocalFilesTest {
protected:
    void SetUp() override {
        // The base set-up has to come first, because the service is built from `store()` and
        // `files()`.
        LocalFilesTest::SetUp();
        batches_ = std::make_unique<AcousticBatches>(store(), files());
    }
    void TearDown() override { batches_.reset(); }

    AcousticBatches& batches() { return *batches_; }

    // The answer carries `asset_id` and `sha256`, so tests pass it straight into a batch input as
    // the reference.
    Json import(const std::string& name, const std::string& role, const std::string& content) {
        return files().import_input(bytes_of(content), name, role).to_json();
    }

    // Claims the next job through the port and checks its place in the batch.
    JobIdentity claim_item(std::int64_t index) {
        const auto row = files().claim("worker-1");
        EXPECT_TRUE(row.has_value());
        // `EXPECT_TRUE` does not end the function, so an empty claim returns a blank identity here
        // instead of being dereferenced below.
        if (!row) return {};
        // The snapshot is stored as JSON text; its `batch_index` counts from zero in the order of
        // the submitted inputs.
        EXPECT_EQ(Json::parse(row->get<std::string>("snapshot"))["batch_index"], index);
        return JobIdentity::of(*row);
    }

    // Publishes the three files of an analysis; answers the manifest.
    Json publish_analysis(const JobIdentity& job) {
        // All three outputs are in place before `complete` is called, and the manifest it answers
        // lists them with their ids.
        for (const char* name : {"result.zav.json", "result.zav.sqlite", "result.xlsx"}) {
            put_output(job, name, bytes_of(std::string("content of ") + name));
        }
        return files().complete(job);
    }

    // Answers an empty string when no file has that name, so a comparison with a real asset id
    // fails visibly.
    static std::string file_id(const Json& manifest, const std::string& name) {
        for (const Json& file : manifest["files"]) {
            if (file["name"] == name) return file["id"].get<std::string>();
        }
        return {};
    }

private:
    std::unique_ptr<AcousticBatches> batches_;
};

TEST_F(LocalBatchesTest, FailuresSayWhetherARetryCanChangeThem) {
    // A recording that does not decode fails the same way every time; a
    // time-out or a resource failure may not.
    const std::vector<std::pair<std::string, bool>> failures = {
        {"invalid_audio", false}, {"missing_or_invalid_tier", false}, {"deadline_exceeded", true},
        {"analysis_resource_limit", true}, {"execution_failed", true}};
    Json inputs = Json::array();
    // The index goes into both name and content, which gives every recording its own digest.
    for (std::size_t i = 0; i < failures.size(); ++i) {
        const std::string name = "r" + std::to_string(i) + ".wav";
        inputs.push_back(batch_test::input(import(name, "audio", "audio " + name)));
    }
    const Json batch = batches().submit(OWNER, batch_test::analysis_request("local-key-retryable", inputs));
    std::vector<std::string> jobs;
    // Each job is failed before the next is claimed, and the claim checks the index, so the loop
    // also shows that a failed item does not hold up those after it.
    for (std::size_t i = 0; i < failures.size(); ++i) {
        const JobIdentity job = claim_item(static_cast<std::int64_t>(i));
        files().fail(job, failures[i].first);
        jobs.push_back(job.job_id);
    }
    const Json done = batches().get(OWNER, batch["id"].get<std::string>());
    for (std::size_t i = 0; i < failures.size(); ++i) {
        const auto& [code, retryable] = failures[i];
        EXPECT_EQ(done["summary"]["items"][i]["error_code"], code);
        EXPECT_EQ(done["summary"]["items"][i]["retryable"], retryable) << code;
        // The job read on its own must agree with the batch summary about retrying.
        EXPECT_EQ(store().get(OWNER, jobs[i])["retryable"], retryable) << code;
    }
    EXPECT_EQ(done["summary"]["items"][0]["state"], "failed");
}

TEST_F(LocalBatchesTest, ItemsRunInTurnThroughTheLocalBackEnd) {
    const Json a = import("a.wav", "audio", "audio a");
    const Json b = import("b.wav", "audio", "audio b");
    const Json c = import("c.wav", "audio", "audio c");
    const Json batch = batches().submit(
        OWNER, batch_test::analysis_request("local-key-1", Json::array({batch_test::input(a), batch_test::input(b),
                                                                        batch_test::input(c)})));
    EXPECT_EQ(batch["audio_names"], Json::array({"a.wav", "b.wav", "c.wav"}));

    const JobIdentity first = claim_item(0);
    const Json manifest = publish_analysis(first);
    // The default configuration publishes the legacy format; the bundle test below gets another
    // revision by adding `extended`.
    EXPECT_EQ(manifest["format_revision"], "legacy/1");

    // The second recording changes on disk before its turn: its item fails
    // in the claim that would have started it, and the third one follows.
    std::ofstream(asset_file(b["asset_id"].get<std::string>()), std::ios::app) << "changed";
    // This claim is spent on failing the changed item and answers nothing, although the third is
    // still waiting. An empty claim therefore does not prove that the queue is empty, and it takes
    // another call to reach index 2.
    EXPECT_FALSE(files().claim("worker-1").has_value());
    const JobIdentity third = claim_item(2);
    files().fail(third, "execution_failed");
    EXPECT_FALSE(files().claim("worker-1").has_value());

    const Json done = batches().get(OWNER, batch["id"].get<std::string>());
    // A batch closes once every item has ended, even though two of the three failed.
    EXPECT_EQ(done["summary"]["closed"], true);
    EXPECT_EQ(done["summary"]["items"][0]["state"], "succeeded");
    EXPECT_EQ(done["summary"]["items"][1]["error_code"], "input_unavailable");
    EXPECT_EQ(done["summary"]["items"][2]["error_code"], "execution_failed");

    // The analysis of the first recording is its parent result; the table
    // lookup is the server's alone.
    const std::string a_digest = a["sha256"].get<std::string>();
    // The lookup goes by the digest of the audio, not by batch or job, and finds the JSON result
    // rather than the table or the workbook.
    const Json parent = batches().parent_result(OWNER, PROJECT, a_digest);
    EXPECT_EQ(parent["asset_id"], file_id(manifest, "result.zav.json"));
    EXPECT_TRUE(batches().parent_result(OWNER, PROJECT, a_digest, true).is_null());
    // The second recording never got a successful analysis, so it has no parent result.
    EXPECT_TRUE(batches().parent_result(OWNER, PROJECT, b["sha256"].get<std::string>()).is_null());

    // Retrying the third item runs it again.
    const Json retried = store().retry(OWNER, third.job_id, "local-retry-1");
    // A retry is a new job with its own id that points back to the failed one.
    EXPECT_EQ(retried["retry_of"], third.job_id);
    // The new job keeps the failed item's place, index 2, and can be claimed although the batch
    // had already closed.
    EXPECT_EQ(claim_item(2).job_id, retried["id"]);
}

TEST_F(LocalBatchesTest, SegmentingAlongABundleParentIsBounded) {
    const Json audio = import("a.wav", "audio", "audio a");
    Json extended = batch_test::analysis_request("local-key-1", Json::array({batch_test::input(audio)}));
    // This setting alone turns the published result into a bundle, as the manifest's revision
    // confirms further down.
    extended["config"]["extended"] = Json{{"revision", "bounded/1"}, {"max_duration_s", 1800}};
    batches().submit(OWNER, extended);
    // The analysis has to be claimed and published before the lookup below can find a parent.
    const JobIdentity analysis = claim_item(0);
    const Json manifest = publish_analysis(analysis);
    EXPECT_EQ(manifest["format_revision"], "m01-bundle/2");

    const Json parent = batches().parent_result(OWNER, PROJECT, audio["sha256"].get<std::string>());
    // Ends the test when there is no parent, since the segmentation request below would be built
    // without one.
    ASSERT_FALSE(parent.is_null());
    Json in = batch_test::input(audio, import("a.TextGrid", "textgrid", "tiers"));
    in["parent_result"] = parent;
    const Json batch = batches().submit(OWNER, batch_test::segment_request("local-key-2", Json::array({in})));
    const std::string job_id = batch["summary"]["items"][0]["job_id"].get<std::string>();
    // Nothing has claimed the segmentation job yet, so the bounds and input assets checked here
    // were already fixed when the batch was submitted.
    const Json snapshot = Json::parse(database().row(job_id).get<std::string>("snapshot"));
    EXPECT_EQ(snapshot["config"]["bounded_bundle"], true);
    EXPECT_EQ(snapshot["config"]["max_output_bytes"], zav_worker::BOUNDED_ITEM_OUTPUT_BYTES);
    // The request names only the audio, the TextGrid and the parent result; the table must have
    // been added while the parent was resolved. The flag is needed because the id check inside the
    // loop would never run if no asset had that role.
    bool table = false;
    for (const Json& asset : snapshot["input_assets"]) {
        if (asset["role"] == "parent_table") {
            table = true;
            EXPECT_EQ(asset["id"], file_id(manifest, "result.zav.sqlite"));
        }
    }
    EXPECT_TRUE(table);
}

}  // namespace

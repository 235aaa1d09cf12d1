// The acoustic batch service over both job-store back ends, with a port
// whose inputs live in memory.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "batches/batch_inputs.h"
#include "batches/fake_port.h"
#include "store/store_fixture.h"
#include "zav_worker/acoustic_batches.h"
#include "zav_worker/db/migrations.h"

namespace {

using namespace batch_test;
using store_test::job_error;
using zav_worker::AcousticBatches;
using zav_worker::Json;
namespace db = zav_worker::db;

// Claims, heartbeats and finishes all pass this name, so the worker reporting on a job is the one
// that claimed it.
const std::string WORKER = "worker-batches";

// Runs each test over one store, one in-memory port and one batch service. The helpers act as the
// three parties: the owner submitting, the worker claiming and ending jobs, and the port
// publishing a result.
class BatchServiceTest : public store_test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so without this
        // check the port and the service would be built over a store that was not set up.
        if (HasFatalFailure()) return;
        port_ = std::make_unique<FakePort>(store());
        batches_ = std::make_unique<AcousticBatches>(store(), *port_);
    }
    void TearDown() override {
        // The service holds references to the port and the store, so it goes first, then the port,
        // and the store last in the base class.
        batches_.reset();
        port_.reset();
        StoreTest::TearDown();
    }

    FakePort& port() { return *port_; }
    AcousticBatches& batches() { return *batches_; }

    // `n` analysis inputs whose audio assets are named a1.wav, a2.wav, ...
    Json named_inputs(int n) {
        // Names count from 1 while item indexes count from 0, so item 0 has a1.wav. Each call adds
        // new assets, so two calls give requests with different content.
        Json inputs = Json::array();
        for (int k = 1; k <= n; ++k) inputs.push_back(input(port().add("audio", "a" + std::to_string(k) + ".wav")));
        return inputs;
    }
    Json submit(const Json& request) { return batches().submit(owner(), request); }
    Json submit_analysis(const std::string& key, int n) { return submit(analysis_request(key, named_inputs(n))); }

    std::optional<db::Row> claim() { return store().claim(WORKER); }
    // A claim that must find a job.
    db::Row claimed() {
        // Throws instead of using ASSERT_TRUE, because gtest's fatal assertions work only in
        // functions that return void. The exception fails the test at once.
        auto job = claim();
        if (!job) throw std::runtime_error("nothing was claimed");
        return *job;
    }
    void fail(const db::Row& job) {
        // The generation comes from the claimed row and ties the report to that claim. No advance
        // of the batch happens here; that is left to a later claim or read.
        ASSERT_TRUE(store().finish(job.get<std::string>("id"), WORKER, job.get<std::int64_t>("generation"),
                                   std::nullopt, "execution_failed"));
    }
    // What the port's publication does: the job succeeds with `manifest`.
    void succeed(const db::Row& job, const Json& manifest = Json{{"files", Json::array()}}) {
        // Marks the job within a write transaction and stores the manifest in canonical form,
        // without going through finish.
        store().write_transaction([&](db::Transaction& tx) {
            store().mark_succeeded(tx, job.get<std::string>("id"), zav_worker::canonical(manifest));
        });
    }

    // Not a pure read: get advances the batch first, so it can queue the next item or close the
    // batch. Tests that count jobs or check the closed state do so before calling this when the
    // difference matters.
    Json view(const Json& batch) { return batches().get(owner(), batch["id"].get<std::string>()); }
    std::string item_job(const Json& view, int index) {
        // Throws for an item that has not started, since its job_id is null and not a string.
        return view["summary"]["items"][index]["job_id"].get<std::string>();
    }
    Json snapshot(const std::string& job_id) { return Json::parse(row(job_id).get<std::string>("snapshot")); }
    std::int64_t jobs() { return count("SELECT COUNT(*) FROM {jobs}"); }
    std::int64_t batch_rows() { return count("SELECT COUNT(*) FROM " + batches().table("batches")); }
    std::int64_t closed(const Json& batch) {
        // Gives 1 for a closed batch and 0 for an open one. It reads the stored column directly,
        // so unlike view it does not advance anything.
        return count("SELECT COUNT(*) FROM " + batches().table("batches") + " WHERE id = ? AND closed_at IS NOT NULL",
                     {batch["id"].get<std::string>()});
    }

private:
    std::unique_ptr<FakePort> port_;
    std::unique_ptr<AcousticBatches> batches_;
};

Json counts_of(const Json& view) { return view["summary"]["counts"]; }

// The summary's flags and its non-zero counts.
void expect_summary(const Json& view, bool closed, bool complete, const std::map<std::string, int>& counts) {
    EXPECT_EQ(view["summary"]["closed"], closed);
    EXPECT_EQ(view["summary"]["complete"], complete);
    // The copy needs a name: items() refers to the object it is called on, and a temporary would
    // be gone before the loop body ran.
    const Json counted = counts_of(view);
    for (const auto& entry : counted.items()) {
        // A state missing from the map must have a count of 0, so an item in an unexpected state
        // fails the check even when the expected ones match.
        const auto expected = counts.find(entry.key());
        EXPECT_EQ(entry.value(), expected == counts.end() ? 0 : expected->second) << entry.key();
    }
}

TEST_P(BatchServiceTest, SubmissionQueuesOnlyTheFirstItem) {
    const Json request = analysis_request("batch-key-1", named_inputs(3));
    const Json batch = submit(request);

    EXPECT_EQ(batch["audio_names"], Json::array({"a1.wav", "a2.wav", "a3.wav"}));
    EXPECT_EQ(batch["request_sha256"], zav_worker::freeze_request(request).sha256());
    EXPECT_EQ(batch["operation"], "acoustic_analysis");
    EXPECT_EQ(batch["cancel_requested"], false);
    // Items without a job exist just as entries of the batch: three inputs give one row in the
    // jobs table and two entries with a null job_id.
    expect_summary(batch, false, false, {{"queued", 1}, {"not_started", 2}});
    EXPECT_TRUE(batch["summary"]["items"][1]["job_id"].is_null());
    ASSERT_EQ(jobs(), 1);

    const std::string id = batch["id"].get<std::string>();
    const db::Row job = row(item_job(batch, 0));
    const Json snap = snapshot(item_job(batch, 0));
    EXPECT_EQ(job.get<std::string>("idempotency_key"), "m01-" + id + "-0-0");
    // The hash covers the stored snapshot text, and the next check shows that this text is already
    // canonical. Parsing and serializing it again therefore gives the same bytes and the same
    // hash.
    EXPECT_EQ(job.get<std::string>("request_hash"), zav_worker::sha256_hex(job.get<std::string>("snapshot")));
    EXPECT_EQ(job.get<std::string>("snapshot"), zav_worker::canonical(snap));
    // At submission the deadline is the creation time plus the item's run budget. A claim sets it
    // anew, as the bounded-item test below checks.
    EXPECT_DOUBLE_EQ(job.get<double>("deadline") - job.get<double>("created_at"), zav_worker::ITEM_RUN_SECONDS);
    EXPECT_EQ(snap["batch_id"], id);
    EXPECT_EQ(snap["batch_index"], 0);
    EXPECT_EQ(snap["batch_sha256"], batch["request_sha256"]);
    EXPECT_EQ(snap["source_ids"], Json::array({"SRC-PRAAT", "SRC-REAPER"}));
    EXPECT_TRUE(snap["retry_of"].is_null());
    EXPECT_EQ(snap["input_refs"]["audio"], request["inputs"][0]["audio"]);
    EXPECT_TRUE(snap["input_refs"]["parent_result"].is_null());
    EXPECT_EQ(snap["input_assets"][0]["name"], "a1.wav");
    EXPECT_EQ(snap["config"]["inputs"], Json::array({request["inputs"][0]["audio"]["asset_id"]}));
    EXPECT_EQ(snap["config"]["max_output_bytes"], zav_worker::ITEM_OUTPUT_BYTES);
    // An ordinary item has no bounded_bundle key at all, instead of a false value, so tests for it
    // must look for presence.
    EXPECT_FALSE(snap["config"].contains("bounded_bundle"));
    // Compared with the validated config, not the submitted one, because the frozen request holds
    // the form that validate returns.
    EXPECT_EQ(zav_worker::canonical(snap["config"]["analysis"]),
              zav_worker::canonical(zav_api::BatchRequest().validate(request)["config"]));
    EXPECT_EQ(event_codes(item_job(batch, 0)), std::vector<std::string>{"queued"});
    // Links are made as items are queued: one call with one input, although the batch has three.
    ASSERT_EQ(port().links.size(), 1u);
    EXPECT_EQ(port().links[0].record["owner_id"], owner());
    EXPECT_EQ(port().links[0].inputs, 1u);
}

TEST_P(BatchServiceTest, NextItemIsQueuedInTheClaimThatSeesThePreviousOneEnd) {
    const Json batch = submit_analysis("batch-key-1", 3);
    const db::Row first = claimed();
    EXPECT_EQ(snapshot(first.get<std::string>("id"))["batch_index"], 0);
    EXPECT_FALSE(claim());  // the item runs: nothing else of the batch exists yet
    EXPECT_EQ(jobs(), 1);

    fail(first);
    EXPECT_EQ(jobs(), 1);  // ending a job does not advance; the next claim does
    // This claim does two things: it queues item 1, since item 0 has ended, and hands out the new
    // job at once. That is why the job's events are already queued and running.
    const db::Row second = claimed();
    const std::string second_id = second.get<std::string>("id");
    EXPECT_EQ(snapshot(second_id)["batch_index"], 1);
    EXPECT_EQ(event_codes(second_id), (std::vector<std::string>{"queued", "running"}));
    EXPECT_EQ(jobs(), 2);

    succeed(second);
    const db::Row third = claimed();
    EXPECT_EQ(snapshot(third.get<std::string>("id"))["batch_index"], 2);
    succeed(third);
    // Nothing is left to queue, but this claim still matters: it sees the last item end and closes
    // the batch, as the next check reads from the table.
    EXPECT_FALSE(claim());
    EXPECT_EQ(closed(batch), 1);

    const Json done = view(batch);
    // Closed but not complete, since one of the three items failed. A failure neither stops the
    // later items nor is hidden by their success.
    expect_summary(done, true, false, {{"succeeded", 2}, {"failed", 1}});
    EXPECT_EQ(done["summary"]["items"][0]["error_code"], "execution_failed");
    EXPECT_EQ(done["summary"]["items"][1]["progress"], 1.0);
}

TEST_P(BatchServiceTest, AllItemsSucceedingCompleteTheBatch) {
    const Json batch = submit_analysis("batch-key-1", 1);
    const db::Row job = claimed();
    succeed(job);
    // No claim follows the success here, so reading the view is what closes the batch.
    const Json done = view(batch);  // get advances: the batch closes
    expect_summary(done, true, true, {{"succeeded", 1}});
    EXPECT_EQ(closed(batch), 1);
}

TEST_P(BatchServiceTest, IdempotentReplayAndConflict) {
    const Json inputs = named_inputs(2);
    const Json request = analysis_request("batch-key-1", inputs);
    const Json first = submit(request);
    const Json replay = submit(request);
    // The whole view is equal, not just the id: the repeated submission answers with the stored
    // batch and adds neither a batch nor a job.
    EXPECT_EQ(replay, first);

    Json reordered = Json::object();
    for (const char* key : {"inputs", "config", "project_id", "idempotency_key", "operation"}) {
        reordered[key] = request[key];
    }
    // Replay is decided by the frozen digest, so another order of keys in the request still counts
    // as the same request.
    EXPECT_EQ(submit(reordered)["id"], first["id"]);
    EXPECT_EQ(batch_rows(), 1);
    EXPECT_EQ(jobs(), 1);

    // The idempotency key separates batches but is not part of the digest. The same inputs under a
    // new key therefore give a second batch with the same request_sha256.
    const Json second = submit(analysis_request("batch-key-2", inputs));
    EXPECT_NE(second["id"], first["id"]);
    EXPECT_EQ(second["request_sha256"], first["request_sha256"]);
    EXPECT_EQ(batch_rows(), 2);

    // The call to named_inputs adds new assets, so the content differs under a key already used.
    // That is a conflict with status 409, and no batch is stored.
    const auto conflict = job_error([&] { submit(analysis_request("batch-key-1", named_inputs(2))); });
    EXPECT_EQ(conflict, std::make_pair(std::string("idempotency_conflict"), 409));
    EXPECT_EQ(batch_rows(), 2);
}

TEST_P(BatchServiceTest, CancelWhileTheSecondItemRuns) {
    const Json batch = submit_analysis("batch-key-1", 3);
    const db::Row first = claimed();
    succeed(first);
    const db::Row second = claimed();
    const std::string second_id = second.get<std::string>("id");

    const Json cancelled = batches().cancel(owner(), batch["id"].get<std::string>());
    EXPECT_EQ(cancelled["cancel_requested"], true);
    // The second item is running, so it can merely be asked to stop. It keeps the batch open until
    // its worker ends it, while the third item stays unstarted.
    expect_summary(cancelled, false, false, {{"succeeded", 1}, {"cancel_requested", 1}, {"not_started", 1}});
    EXPECT_EQ(event_codes(second_id).back(), "cancel_requested");
    // The heartbeat's return value is how the running worker learns of the cancel.
    EXPECT_EQ(store().heartbeat(second_id, WORKER, second.get<std::int64_t>("generation"), 0.5),
              std::optional<std::string>("cancel_requested"));

    // Finished without an error code, yet the job ends as cancelled, because a cancel had been
    // requested before the worker reported.
    ASSERT_TRUE(store().finish(second_id, WORKER, second.get<std::int64_t>("generation")));
    EXPECT_EQ(row(second_id).get<std::string>("state"), "cancelled");
    EXPECT_FALSE(claim());  // its advance closes the batch; the third item never starts
    EXPECT_EQ(jobs(), 2);
    EXPECT_EQ(closed(batch), 1);

    const Json done = view(batch);
    expect_summary(done, true, false, {{"succeeded", 1}, {"cancelled", 1}, {"not_started", 1}});
    // A closed batch answers its view unchanged.
    EXPECT_EQ(batches().cancel(owner(), batch["id"].get<std::string>()), done);
}

TEST_P(BatchServiceTest, CancelWithAQueuedItemClosesAtOnce) {
    const Json batch = submit_analysis("batch-key-1", 2);
    const Json cancelled = batches().cancel(owner(), batch["id"].get<std::string>());
    // No worker holds the queued job, so it goes straight to cancelled without passing through
    // cancel_requested. With nothing active and nothing allowed to start, the batch closes within
    // the same call.
    expect_summary(cancelled, true, false, {{"cancelled", 1}, {"not_started", 1}});
    EXPECT_EQ(event_codes(item_job(cancelled, 0)), (std::vector<std::string>{"queued", "cancelled"}));
    EXPECT_FALSE(claim());
    // Unstarted items of a cancelled batch no longer count against the owner.
    EXPECT_EQ(store().write_transaction([&](db::Transaction& tx) { return store().capacity_used(tx, owner()); }), 0);
}

TEST_P(BatchServiceTest, RetryReopensAClosedBatchUpToTheAttemptLimit) {
    const Json batch = submit_analysis("batch-key-1", 1);
    const db::Row job = claimed();
    fail(job);
    // Finds no job but closes the batch, so the retry below starts from a closed one.
    EXPECT_FALSE(claim());
    EXPECT_EQ(closed(batch), 1);
    const std::string old_id = job.get<std::string>("id");

    const Json retried = store().retry(owner(), old_id, "retry-key-1");
    EXPECT_EQ(retried["state"], "queued");
    EXPECT_EQ(retried["retry_of"], old_id);
    EXPECT_EQ(retried["operation"], "acoustic_analysis");
    const std::string new_id = retried["id"].get<std::string>();
    EXPECT_EQ(closed(batch), 0);
    // The query selects the attempt number itself, so the 1 is not a number of rows: the retry
    // raised the item's attempt from 0 to 1.
    EXPECT_EQ(count("SELECT attempt FROM " + batches().table("items") + " WHERE child_job_id = ?", {new_id}), 1);
    // The new job repeats the old snapshot, with retry_of as the one difference. The retry thus
    // runs the same inputs and config as the job it replaces.
    Json old_snapshot = snapshot(old_id);
    old_snapshot["retry_of"] = old_id;
    EXPECT_EQ(snapshot(new_id), old_snapshot);
    EXPECT_EQ(event_codes(new_id), std::vector<std::string>{"queued"});
    EXPECT_EQ(view(batch)["summary"]["items"][0]["job_id"], new_id);

    EXPECT_EQ(store().retry(owner(), old_id, "retry-key-1"), retried);  // replay
    // The old job is still failed, but the item now points to the new one, and only an item's
    // current job can be retried. The next check is refused for another reason: the new job is
    // current but still queued.
    EXPECT_EQ(job_error([&] { store().retry(owner(), old_id, "retry-key-2"); }),
              std::make_pair(std::string("job_not_current"), 409));
    EXPECT_EQ(job_error([&] { store().retry(owner(), new_id, "retry-key-3"); }),
              std::make_pair(std::string("job_not_retryable"), 409));

    const db::Row again = claimed();
    EXPECT_EQ(again.get<std::string>("id"), new_id);
    fail(again);
    // Another failed job under a key already taken conflicts.
    EXPECT_EQ(job_error([&] { store().retry(owner(), new_id, "retry-key-1"); }),
              std::make_pair(std::string("idempotency_conflict"), 409));

    // The attempt is written directly to reach the limit without running that many jobs. At
    // MAX_ITEM_ATTEMPT a retry is refused; at one below it, a last retry is accepted. The same key
    // works both times, so a refused retry does not use up its key.
    run("UPDATE " + batches().table("items") + " SET attempt = ? WHERE child_job_id = ?",
        {zav_worker::MAX_ITEM_ATTEMPT, new_id});
    EXPECT_EQ(job_error([&] { store().retry(owner(), new_id, "retry-key-4"); }),
              std::make_pair(std::string("job_not_current"), 409));
    run("UPDATE " + batches().table("items") + " SET attempt = ? WHERE child_job_id = ?",
        {zav_worker::MAX_ITEM_ATTEMPT - 1, new_id});
    EXPECT_EQ(store().retry(owner(), new_id, "retry-key-4")["state"], "queued");
}

TEST_P(BatchServiceTest, RetryWaitsForTheBatchsActiveItem) {
    const Json batch = submit_analysis("batch-key-1", 2);
    const db::Row first = claimed();
    fail(first);
    // This claim starts item 1, which makes the batch busy: a retry of item 0 now would give it
    // two active jobs.
    const db::Row second = claimed();
    EXPECT_EQ(job_error([&] { store().retry(owner(), first.get<std::string>("id"), "retry-key-1"); }),
              std::make_pair(std::string("batch_busy"), 409));
    succeed(second);
    // The key refused with batch_busy is accepted once item 1 has ended, so a client can repeat
    // the same call.
    EXPECT_EQ(store().retry(owner(), first.get<std::string>("id"), "retry-key-1")["state"], "queued");
    EXPECT_EQ(view(batch)["summary"]["closed"], false);
}

TEST_P(BatchServiceTest, RetryInsideACancelledBatchReopensItOnlyUntilThatJobEnds) {
    const Json batch = submit_analysis("batch-key-1", 2);
    const db::Row first = claimed();
    fail(first);
    // No claim came between the failure and the cancel, so the second item has no job and the
    // batch can close at once.
    batches().cancel(owner(), batch["id"].get<std::string>());
    EXPECT_EQ(closed(batch), 1);
    // The retry reopens the batch but does not lift the cancel. Once this job ends, the next claim
    // finds nothing to queue and closes the batch again, with the second item still not_started.
    store().retry(owner(), first.get<std::string>("id"), "retry-key-1");
    EXPECT_EQ(closed(batch), 0);
    const db::Row rerun = claimed();
    succeed(rerun);
    EXPECT_FALSE(claim());
    expect_summary(view(batch), true, false, {{"succeeded", 1}, {"not_started", 1}});
}

TEST_P(BatchServiceTest, UnavailableInputFailsItsItemAndTheBatchGoesOn) {
    const Json inputs = named_inputs(3);
    const Json batch = submit(analysis_request("batch-key-1", inputs));
    // The asset disappears after the batch was admitted. Inputs are looked up again when their
    // item is queued, so the loss shows up at item 1 and not at submission.
    port().assets.at(inputs[1]["audio"]["asset_id"].get<std::string>()).available = false;

    const db::Row first = claimed();
    succeed(first);
    EXPECT_FALSE(claim());  // this claim created the failed job of the second item
    // Taken after the claim that recorded the failure. Reading advances the batch as well, so this
    // view already shows the third item queued.
    const Json midway = view(batch);
    const std::string failed_id = item_job(midway, 1);
    EXPECT_EQ(row(failed_id).get<std::string>("state"), "failed");
    EXPECT_EQ(row(failed_id).get<std::string>("error_code"), "input_unavailable");
    // The job was created as failed, so it has no queued event and a worker never saw it. Its
    // single event carries the same code as error_code.
    EXPECT_EQ(event_codes(failed_id), std::vector<std::string>{"input_unavailable"});
    EXPECT_EQ(snapshot(failed_id)["input_assets"], Json::array());
    EXPECT_EQ(midway["summary"]["items"][1]["error_code"], "input_unavailable");

    // get advanced once more: the third item is queued.
    EXPECT_EQ(midway["summary"]["items"][2]["state"], "queued");
    const db::Row third = claimed();
    EXPECT_EQ(snapshot(third.get<std::string>("id"))["batch_index"], 2);
}

TEST_P(BatchServiceTest, OversizedItemSnapshotFailsWithSnapshotTooLarge) {
    // Names of the resolved inputs go into the item's snapshot, not into the
    // common one: the batch is admitted and its item fails.
    Json one = Json::array({Json{{"audio", port().add("audio", std::string(3000, 'a') + ".wav")},
                                 {"textgrid", port().add("textgrid", std::string(7000, 't') + ".TextGrid")},
                                 {"lip", port().add("lip", std::string(7000, 'l') + ".lip.json")}}});
    // The item's snapshot would hold names of 3000 + 7000 + 7000 = 17000 characters plus
    // extensions. The common snapshot carries the audio name, about 3000 of them, and so passes.
    const Json batch = submit(analysis_request("batch-key-1", one));
    // The item is queued during submission, so its failure is already recorded when submit
    // returns. No claim is needed.
    const std::string job_id = item_job(batch, 0);
    EXPECT_EQ(row(job_id).get<std::string>("state"), "failed");
    EXPECT_EQ(row(job_id).get<std::string>("error_code"), "snapshot_too_large");
    const Json snap = snapshot(job_id);
    // The oversized content is replaced by a reduced snapshot with empty references, assets and
    // config, so that the failed job itself can be stored within the size limit checked below.
    EXPECT_EQ(snap["input_refs"], Json::object());
    EXPECT_EQ(snap["input_assets"], Json::array());
    EXPECT_TRUE(snap["layer"].is_null());
    EXPECT_EQ(snap["config"], (Json{{"analysis", Json::object()},
                                    {"inputs", Json::array()},
                                    {"max_output_bytes", zav_worker::ITEM_OUTPUT_BYTES}}));
    EXPECT_LE(row(job_id).get<std::string>("snapshot").size(), zav_worker::BATCH_SNAPSHOT_MAX_BYTES);
    EXPECT_EQ(view(batch)["summary"]["closed"], true);
}

TEST_P(BatchServiceTest, RefusalsLeaveNothingStored) {
    Json long_names = Json::array();
    // Two audio names of 9000 characters put 18000 into the common snapshot, so here the batch
    // itself is refused, unlike the item failure in the test above.
    for (int k = 0; k < 2; ++k) long_names.push_back(input(port().add("audio", std::string(9000, 'n') + ".wav")));
    Json missing = named_inputs(2);
    // The asset id exists but the digest no longer matches it, so the reference does not resolve.
    // One such input among two refuses the whole batch.
    missing[1]["audio"]["sha256"] = zav_worker::sha256_hex("changed");
    Json foreign = analysis_request("batch-key-1", named_inputs(1));
    foreign["project_id"] = store_test::OTHER_PROJECT;

    const struct {
        const char* name;
        Json request;
        std::pair<std::string, int> expected;
    } cases[] = {
        {"common snapshot too large", analysis_request("batch-key-1", long_names), {"snapshot_too_large", 413}},
        {"input does not resolve", analysis_request("batch-key-1", missing), {"input_unavailable", 409}},
        {"other project", foreign, {"project_not_found", 404}},
    };
    // All cases use the same idempotency key and none reports a conflict, which shows that a
    // refused submission does not reserve its key.
    for (const auto& c : cases) EXPECT_EQ(job_error([&] { submit(c.request); }), c.expected) << c.name;
    // These two fail in request validation, and so with ValidationError instead of a job error
    // with a status code.
    EXPECT_THROW(submit(analysis_request("batch-key-1", named_inputs(1001))), zav_api::ValidationError);
    EXPECT_THROW(submit(segment_request("batch-key-1", named_inputs(1), "  ")), zav_api::ValidationError);
    EXPECT_EQ(batch_rows(), 0);
    EXPECT_EQ(jobs(), 0);
}

TEST_P(BatchServiceTest, ThousandInputsFillTheOwnersCapacity) {
    const Json batch = submit_analysis("batch-key-1", static_cast<int>(zav_api::BATCH_MAX_INPUTS));
    EXPECT_EQ(batch["summary"]["total"], 1000);
    expect_summary(batch, false, false, {{"queued", 1}, {"not_started", 999}});
    EXPECT_EQ(batch["audio_names"][999], "a1000.wav");
    // A single job row stands for the whole batch; the other 999 items are counted from the batch
    // when capacity is checked.
    EXPECT_EQ(jobs(), 1);

    // One queued job and 999 unstarted items: the owner is at the limit.
    EXPECT_EQ(job_error([&] { submit_analysis("batch-key-2", 1); }),
              std::make_pair(std::string("job_limit_reached"), 409));
    // The limit is shared with ordinary jobs: 1 queued + 999 unstarted + 1 new = 1001, so a plain
    // check job is refused too.
    EXPECT_EQ(job_error([&] { store().submit(owner(), check_request("check-key-1")); }),
              std::make_pair(std::string("job_limit_reached"), 409));
    EXPECT_EQ(batch_rows(), 1);
}

TEST_P(BatchServiceTest, HostedQueueCountsEveryInput) {
    port().web = true;
    // Only PostgreSQL with web workspaces has the hosted queue limits.
    if (postgres()) {
        // Every input counts at submission, although just one job would be queued: 9 are refused
        // and 8 are accepted into an empty queue.
        EXPECT_EQ(job_error([&] { submit_analysis("batch-key-1", 9); }),
                  std::make_pair(std::string("account_queue_full"), 429));
        EXPECT_EQ(batch_rows(), 0);
        EXPECT_EQ(submit_analysis("batch-key-2", 8)["summary"]["total"], 8);
    } else {
        // On SQLite the web flag changes nothing, so the nine inputs refused above are accepted
        // here.
        EXPECT_EQ(submit_analysis("batch-key-1", 9)["summary"]["total"], 9);
    }
}

TEST_P(BatchServiceTest, ExtendedAnalysisIsBoundedOnTheDesktopAndRefusedOnTheServer) {
    Json request = analysis_request("batch-key-1", named_inputs(1));
    request["config"]["extended"] = Json{{"revision", "bounded/1"}, {"max_duration_s", 1800}};
    // The server refuses extended analysis at submission with status 422 and stores no batch, so
    // the checks on the bounded item below apply to SQLite alone.
    if (postgres()) {
        EXPECT_EQ(job_error([&] { submit(request); }),
                  std::make_pair(std::string("m01_runtime_not_admitted"), 422));
        EXPECT_EQ(batch_rows(), 0);
        return;
    }
    const Json batch = submit(request);
    const db::Row job = row(item_job(batch, 0));
    const Json snap = snapshot(item_job(batch, 0));
    // The extended config makes the item bounded, which shows in three places that must agree:
    // this flag, the output limit and the run budget behind the deadline.
    EXPECT_EQ(snap["config"]["bounded_bundle"], true);
    EXPECT_EQ(snap["config"]["max_output_bytes"], zav_worker::BOUNDED_ITEM_OUTPUT_BYTES);
    EXPECT_EQ(snap["config"]["analysis"]["extended"]["revision"], "bounded/1");
    EXPECT_DOUBLE_EQ(job.get<double>("deadline") - job.get<double>("created_at"),
                     zav_worker::BOUNDED_ITEM_RUN_SECONDS);
}

TEST_P(BatchServiceTest, ParentBundleTableMakesItsItemBounded) {
    const Json parent = port().add("parent_result", "result.zav.json");
    const Json table = port().add("parameter_bundle", "result.zav.sqlite");
    // Ties the table to its parent result in the port. The request names just the parent, and the
    // table is picked up from this link.
    port().assets.at(parent["asset_id"].get<std::string>()).bundle_table = table["asset_id"].get<std::string>();
    Json with_bundle = input(port().add("audio", "a.wav"), port().add("textgrid", "a.TextGrid"));
    with_bundle["parent_result"] = parent;
    const Json plain = input(port().add("audio", "b.wav"), port().add("textgrid", "b.TextGrid"));

    const Json batch = submit(segment_request("batch-key-1", Json::array({with_bundle, plain})));
    const Json first = snapshot(item_job(batch, 0));
    EXPECT_EQ(first["config"]["bounded_bundle"], true);
    EXPECT_EQ(first["config"]["max_output_bytes"], zav_worker::BOUNDED_ITEM_OUTPUT_BYTES);
    // A segmentation request has no config of its own, so analysis is null. The item is bounded
    // because of the parent's table and not because of an extended config.
    EXPECT_TRUE(first["config"]["analysis"].is_null());
    EXPECT_EQ(first["layer"], "words");
    // Resolved in the order of the frozen roles (sorted), the table right after its parent.
    std::vector<std::string> roles;
    for (const Json& asset : first["input_assets"]) roles.push_back(asset["role"].get<std::string>());
    EXPECT_EQ(roles, (std::vector<std::string>{"audio", "parent_result", "parent_table", "textgrid"}));
    EXPECT_EQ(first["input_assets"][2]["id"], table["asset_id"]);
    // Four input ids for three requested files: audio, parent result and TextGrid, plus the table
    // found through the parent.
    EXPECT_EQ(first["config"]["inputs"].size(), 4u);

    // The claim sets lease_until to its own time plus the lease length. Subtracting lease_until
    // from the deadline and adding the lease length back gives the run budget measured from the
    // claim.
    const db::Row job = claimed();
    // The deadline is re-based at the claim with the bounded budget.
    EXPECT_DOUBLE_EQ(job.get<double>("deadline") - job.get<double>("lease_until") +
                         static_cast<double>(store().lease_seconds()),
                     zav_worker::BOUNDED_ITEM_RUN_SECONDS);
    succeed(job);
    const db::Row next = claimed();
    // The bounded flag belongs to the item and not to the batch: the second input has no parent
    // table and keeps the ordinary form.
    EXPECT_FALSE(snapshot(next.get<std::string>("id"))["config"].contains("bounded_bundle"));
}

TEST_P(BatchServiceTest, ReadingAndCancellingOnlyTheOwnersBatches) {
    const Json batch = submit_analysis("batch-key-1", 1);
    const std::string stranger = postgres() ? store_test::PG_OTHER : "someone-else";
    // Three ways to miss: a real batch asked for by a stranger, an unknown id and a malformed id,
    // the last two asked for by the owner. All give the same 404, so the answer does not reveal
    // whether a batch exists.
    for (const std::string& id : {batch["id"].get<std::string>(), zav_worker::random_uuid(), std::string("not-a-uuid")}) {
        const std::string& who = id == batch["id"] ? stranger : owner();
        EXPECT_EQ(job_error([&] { batches().get(who, id); }), std::make_pair(std::string("batch_not_found"), 404))
            << id;
        EXPECT_EQ(job_error([&] { batches().cancel(who, id); }), std::make_pair(std::string("batch_not_found"), 404))
            << id;
    }
    // The stranger's cancel was refused before it could set the flag.
    EXPECT_EQ(view(batch)["cancel_requested"], false);
}

TEST_P(BatchServiceTest, ListShowsTheNewestFirst) {
    std::vector<std::string> ids;
    for (int k = 1; k <= 3; ++k) ids.push_back(submit_analysis("batch-key-" + std::to_string(k), 1)["id"].get<std::string>());
    const Json listed = batches().list(owner(), std::string(zav_worker::LOCAL_PROJECT));
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["id"], ids[2]);
    EXPECT_EQ(listed[2]["id"], ids[0]);
    EXPECT_EQ(listed[0]["summary"]["items"][0]["state"], "queued");
    // Passes the list through the contract model, so the views must fit the published response
    // shape as well as hold the right values.
    EXPECT_EQ(zav_api::BatchList().validate(Json{{"batches", listed}})["batches"].size(), 3u);
    EXPECT_EQ(batches().list(owner(), store_test::OTHER_PROJECT), Json::array());
    // A malformed project id gives an empty list and not an error, the same answer as for a
    // project or an owner without batches.
    EXPECT_EQ(batches().list(owner(), "not-a-uuid"), Json::array());
    EXPECT_EQ(batches().list("someone-else", std::string(zav_worker::LOCAL_PROJECT)), Json::array());
}

TEST_P(BatchServiceTest, ItemsAreNamedFromTheirJobsWhenTheBatchLacksNames) {
    const Json batch = submit_analysis("batch-key-1", 3);
    const std::string table = batches().table("batches");
    const std::string id = batch["id"].get<std::string>();
    // Reads the stored common snapshot to take the names out of it, leaving a batch whose names
    // must be found another way.
    Json common = Json::parse(
        run("SELECT config_snapshot FROM " + table + " WHERE id = ?", {id}).scalar<std::string>());
    EXPECT_EQ(common["audio_names"], batch["audio_names"]);
    common.erase("audio_names");
    run("UPDATE " + table + " SET config_snapshot = ? WHERE id = ?", {zav_worker::canonical(common), id});
    // Item 0 has a job, so its name comes from the assets in that job's snapshot. Items 1 and 2
    // have no job yet and get a numbered name counting from 1, hence "Audio 2" and "Audio 3".
    EXPECT_EQ(view(batch)["audio_names"], Json::array({"a1.wav", "Audio 2", "Audio 3"}));
}

TEST_P(BatchServiceTest, ParentResultIsTheNewestUsableAnalysis) {
    const Json audio = port().add("audio", "a.wav");
    const std::string digest = audio["sha256"].get<std::string>();
    // Runs one analysis of the same audio from submission to published files and returns the
    // references by file name. As the audio does not change, the age of the two results is what
    // separates them.
    const auto publish = [&](const std::string& key) {
        const Json batch = submit(analysis_request(key, Json::array({input(audio)})));
        const db::Row job = claimed();
        Json files = Json::array();
        Json refs = Json::object();
        // The JSON name is in mixed case and stands between two other files, so the lookup must
        // find it by name, ignoring case, and not by its place in the list.
        for (const std::string name : {"result.xlsx", "Result.ZAV.json", "result.zav.sqlite"}) {
            const Json ref = port().add("parent_result", name);
            refs[name] = ref;
            files.push_back(Json{{"id", ref["asset_id"]}, {"name", name}, {"kind", "result"}, {"size_bytes", 10},
                                 {"sha256", ref["sha256"]}, {"expires_at", nullptr}});
        }
        succeed(job, Json{{"format_revision", "legacy/1"}, {"policy_version", 2},
                           {"kind", "managed_acoustic_files"}, {"complete", true},
                           {"operation", "acoustic_analysis"}, {"core_version", "test"}, {"files", files}});
        // The view closes the batch before the next one is submitted, so the following claim can
        // only return the new batch's job.
        EXPECT_EQ(view(batch)["summary"]["complete"], true);
        return refs;
    };
    const std::string project(zav_worker::LOCAL_PROJECT);
    EXPECT_TRUE(batches().parent_result(owner(), project, digest).is_null());
    const Json older = publish("batch-key-1");
    const Json newer = publish("batch-key-2");

    EXPECT_EQ(batches().parent_result(owner(), project, digest), newer["Result.ZAV.json"]);
    // With the newest JSON file gone, the lookup falls back to the older result instead of giving
    // null.
    port().assets.at(newer["Result.ZAV.json"]["asset_id"].get<std::string>()).available = false;
    EXPECT_EQ(batches().parent_result(owner(), project, digest), older["Result.ZAV.json"]);
    EXPECT_TRUE(batches().parent_result(owner(), project, zav_worker::sha256_hex("other audio")).is_null());
    EXPECT_TRUE(batches().parent_result("someone-else", project, digest).is_null());
    EXPECT_TRUE(batches().parent_result(owner(), "not-a-uuid", digest).is_null());

    // The last argument asks for the parameter table instead of the JSON file. PostgreSQL still
    // answers from the newer result, because that table is available even though its JSON file is
    // not.
    const Json table = batches().parent_result(owner(), project, digest, true);
    if (postgres()) {
        Json expected = newer["result.zav.sqlite"];
        // The table answer carries the file name on top of the reference, so it is added before
        // comparing.
        expected["name"] = "result.zav.sqlite";
        EXPECT_EQ(table, expected);
    } else {
        EXPECT_TRUE(table.is_null());  // the desktop has no parameter-table lookup
    }
}

TEST_P(BatchServiceTest, ConstructionRequiresBatchSchemaVersionOne) {
    // The fixture's service was built while the version was still 1, so the change affects just
    // the second construction below.
    run("UPDATE " + batches().table("version") + " SET version = 2");
    try {
        AcousticBatches other(store(), port());
        FAIL() << "constructed over a wrong schema version";
    } catch (const db::SchemaVersionError& e) {
        EXPECT_STREQ(e.what(), "M01 schema version mismatch");
    }
    // The failed construction must not replace the service registered with the store. The object
    // under construction is gone after the throw, so a pointer to it would dangle.
    EXPECT_EQ(store().batches(), &batches());
}

// Runs each test above once per back end, with the back end's name in the test name. Tests whose
// rules differ between the two branch on postgres().
INSTANTIATE_TEST_SUITE_P(Backends, BatchServiceTest,
                         ::testing::Values(db_test::Backend::sqlite, db_test::Backend::postgres),
                         db_test::backend_name);

}  // namespace

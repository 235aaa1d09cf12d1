// The remote-node coordinator on both stores, with a file port of the test.
#include <gtest/gtest.h>

#include "remote/remote_fixture.h"

namespace {

using namespace remote_test;

TEST_P(RemoteTest, HealthCountsReportsAtTheHeartbeatInterval) {
    auto [node, token] = remote_->register_node(Json::array({Json::array({"someone", "p"})}), Json::array({"egg_analysis"}),
                                                RUNTIME, 1, 1000);
    EXPECT_EQ(token.size(), 43u);
    Json first = remote_->health(token, RUNTIME);
    EXPECT_EQ(first["healthy_count"], 1);
    // Reads the column straight from the store, in a transaction of its own that ends when the
    // lambda returns, because the cooldown is not checked through the answer of health.
    const auto cool = [&] {
        auto tx = transaction(false);
        return tx->execute("SELECT cool_until FROM " + table("remote_nodes") + " WHERE id = ?", {node}).scalar<double>();
    };
    // The first report puts the node on a cooldown of 30 s; the tolerance covers the time between
    // the two clock readings.
    EXPECT_NEAR(cool() - now(), 30, 2);
    // 5 s later: nothing changes.
    run("UPDATE " + table("remote_nodes") + " SET last_seen = last_seen - 5 WHERE id = ?", {node});
    // 5 s is less than the 10 s interval, so a node cannot become healthy sooner by reporting more
    // often.
    EXPECT_EQ(remote_->health(token, RUNTIME)["healthy_count"], 1);
    // Time is simulated by moving last_seen back 10 s before each report. The count climbs to 3
    // and stays there.
    for (int expected : {2, 3, 3}) {
        run("UPDATE " + table("remote_nodes") + " SET last_seen = last_seen - 10 WHERE id = ?", {node});
        EXPECT_EQ(remote_->health(token, RUNTIME)["healthy_count"], expected);
    }
    // Silence longer than three intervals restarts the count.
    run("UPDATE " + table("remote_nodes") + " SET last_seen = last_seen - 31 WHERE id = ?", {node});
    // 31 s is just over three intervals of 10 s, so this report counts as a first one again.
    EXPECT_EQ(remote_->health(token, RUNTIME)["healthy_count"], 1);
    // A valid token with another runtime hash gets its own code, apart from the refusal of an
    // unknown token.
    EXPECT_EQ(job_error([&] { remote_->health(token, OTHER_RUNTIME); }), std::make_pair(std::string("runtime_mismatch"), 409));
    EXPECT_EQ(job_error([&] { remote_->health("x" + token.substr(1), RUNTIME); }).first, "node_unauthorized");
    // A rotated token makes the old one stale; a revoked node is refused.
    const std::string fresh = remote_->issue(node);
    EXPECT_EQ(job_error([&] { remote_->health(token, RUNTIME); }), std::make_pair(std::string("node_unauthorized"), 401));
    EXPECT_NO_THROW(remote_->health(fresh, RUNTIME));
    remote_->revoke(node);
    EXPECT_EQ(job_error([&] { remote_->health(fresh, RUNTIME); }).first, "node_unauthorized");
    // Revoking is final for tokens too: a revoked node cannot be issued a new one.
    EXPECT_EQ(job_error([&] { remote_->issue(node); }).first, "node_unauthorized");
}

// Follows one attempt through its phases, download, compute and upload, and tries the wrong call
// at each stage before the right one. The steps depend on each other, because each phase opens
// only when the one before is complete.
TEST_P(RemoteTest, ANodeRunsAJobFromClaimToCompletion) {
    const std::string job = remote_job();
    // The last two numbers are the memory and the output budget; the 10 bytes uploaded below fit
    // easily.
    remote_->enroll_job(job, RUNTIME, 1'000'000'000, 10'000);
    auto [node, token] = healthy_node();
    // The node picks this id and sends it again when it repeats a poll, which lets the coordinator
    // recognise the repeat.
    const std::string request = zav_worker::random_uuid();
    const Json claim = *remote_->claim(token, request, RUNTIME);
    EXPECT_EQ(claim["protocol"], "remote/1");
    EXPECT_EQ(claim["job_id"], job);
    EXPECT_EQ(claim["generation"], 1);
    EXPECT_EQ(claim["location"], node);
    EXPECT_EQ(claim["inputs"].size(), 1u);
    // The digest covers the config inside the same claim, so a node can recompute it from what it
    // received.
    EXPECT_EQ(claim["parameter_hash"], zav_worker::remote_digest(claim["snapshot"]["config"]));
    EXPECT_EQ(claim["font_hash"], zav_worker::remote_digest(Json{{"family", "Noto"}}));
    // The lease may not run past the deadline of the job.
    EXPECT_LE(claim["lease_until"].get<double>(), claim["deadline"].get<double>());
    EXPECT_EQ(row(job).get<std::string>("state"), "running");
    // A repeated poll answers the same claim.
    EXPECT_EQ((*remote_->claim(token, request, RUNTIME))["attempt_id"], claim["attempt_id"]);
    const std::string aid = claim["attempt_id"];
    const std::string asset = "11111111-1111-4111-8111-111111111111";

    // The attempt is still downloading, so it cannot skip compute.
    EXPECT_EQ(job_error([&] { remote_->heartbeat(token, aid, 1, "upload"); }).first, "invalid_phase");
    EXPECT_EQ(remote_->read(token, aid, 1, asset, 0, 1500), std::string(1500, 'i'));
    // Only 1500 bytes of the input have been read, so compute stays closed.
    EXPECT_EQ(job_error([&] { remote_->heartbeat(token, aid, 1, "compute"); }).first, "input_download_incomplete");
    // Reading may repeat earlier bytes but not leave a gap: the next new offset is 1500, and 1501
    // would skip one byte.
    EXPECT_EQ(job_error([&] { remote_->read(token, aid, 1, asset, 1501, 10); }).first, "chunk_offset");
    EXPECT_EQ(remote_->read(token, aid, 1, asset, 0, 10).size(), 10u);  // earlier ranges again
    // The input is 3000 bytes long, so a request for 2000 at offset 1500 returns the 1500 that
    // remain and completes the download.
    EXPECT_EQ(remote_->read(token, aid, 1, asset, 1500, 2000).size(), 1500u);
    EXPECT_NO_THROW(remote_->heartbeat(token, aid, 1, "compute", 42));
    // Outputs can be declared only in the upload phase, even when the declaration itself is well
    // formed.
    EXPECT_EQ(job_error([&] { remote_->output(token, aid, {1, "table", "result.xlsx", 5, zav_worker::sha256_hex("hello")}); })
                  .first,
              "invalid_phase");
    remote_->heartbeat(token, aid, 1, "upload");

    // Size and hash of the whole output are declared before its first byte is sent, and later
    // chunks are held to that size.
    const RemoteOutput out{1, "table", "result.xlsx", 10, zav_worker::sha256_hex("helloworld")};
    const Json upload = remote_->output(token, aid, out);
    EXPECT_EQ(remote_->output(token, aid, out), upload);  // same key, same answer
    // Reusing the key with another size is a conflict, not an update of the first declaration.
    RemoteOutput changed = out;
    changed.size_bytes = 11;
    EXPECT_EQ(job_error([&] { remote_->output(token, aid, changed); }).first, "idempotency_conflict");
    const std::string uid = upload["upload_id"];
    // A declared output without its bytes blocks completion.
    EXPECT_EQ(job_error([&] { remote_->complete(token, aid, 1); }).first, "incomplete_outputs");
    EXPECT_EQ(remote_->write(token, aid, 1, uid, 0, "hello", zav_worker::sha256_hex("hello"))["offset"], 5);
    // Sending the same chunk again is accepted and the offset stays at 5, so a node can repeat a
    // write whose answer it lost.
    EXPECT_EQ(remote_->write(token, aid, 1, uid, 0, "hello", zav_worker::sha256_hex("hello"))["offset"], 5);
    // The hash fits the chunk, but the bytes differ from those already stored at offset 0, so this
    // is no repeat.
    EXPECT_EQ(job_error([&] { remote_->write(token, aid, 1, uid, 0, "jello", zav_worker::sha256_hex("jello")); }).first,
              "idempotency_conflict");
    // The offset is right and the hash belongs to other bytes, so the chunk is refused; the
    // correct write at offset 5 still succeeds afterwards.
    EXPECT_EQ(job_error([&] { remote_->write(token, aid, 1, uid, 5, "world", zav_worker::sha256_hex("other")); }),
              std::make_pair(std::string("hash_mismatch"), 422));
    // Offset 6 would leave byte 5 unwritten.
    EXPECT_EQ(job_error([&] { remote_->write(token, aid, 1, uid, 6, "world", zav_worker::sha256_hex("world")); }).first,
              "chunk_offset");
    // 5 stored bytes and 6 new ones make 11, one more than the 10 declared.
    EXPECT_EQ(job_error([&] { remote_->write(token, aid, 1, uid, 5, "world!", zav_worker::sha256_hex("world!")); }).first,
              "chunk_offset");
    EXPECT_EQ(remote_->write(token, aid, 1, uid, 5, "world", zav_worker::sha256_hex("world"))["offset"], 10);

    const Json manifest = remote_->complete(token, aid, 1);
    EXPECT_EQ(manifest["job_id"], job);
    EXPECT_EQ(files_.uploads[uid], "helloworld");
    const db::Row done = row(job);
    EXPECT_EQ(done.get<std::string>("state"), "succeeded");
    EXPECT_EQ(done.get<double>("progress"), 1.0);
    // A finished job no longer belongs to a worker.
    EXPECT_TRUE(done["worker_id"].is_null());
    // A second completion answers the stored receipt, even after the lease.
    shift(job, "lease_until", -100);
    // The receipt must be equal to the first one, so a node that lost the answer to its completion
    // can ask again.
    EXPECT_EQ(remote_->complete(token, aid, 1), manifest);
    EXPECT_EQ(event_codes(job).back(), "succeeded");
    EXPECT_EQ(event_codes(job)[0], "running_node");
    // The ended attempt's request id answers nothing.
    EXPECT_FALSE(remote_->claim(token, request, RUNTIME).has_value());
}

TEST_P(RemoteTest, RefusalsOfNodeCalls) {
    const std::string job = remote_job();
    // The output budget is only 100 bytes here, so that a declared size of 101 exceeds it.
    remote_->enroll_job(job, RUNTIME, 1'000'000'000, 100);
    auto [node, token] = healthy_node();
    // Brings the attempt to the upload phase, where outputs are accepted and a return to compute
    // is not.
    const Json claim = uploading(token);
    const std::string aid = claim["attempt_id"];
    const std::string asset = "11111111-1111-4111-8111-111111111111";
    struct Case {
        std::string code;
        int status;
        // The call is stored and runs only inside job_error, which catches its refusal.
        std::function<void()> call;
    };
    // All cases share one live attempt, so none of them may end it or change its phase. Notable
    // are the generation 2 on an attempt of generation 1, a read one byte over 1 MiB, an empty
    // chunk refused although its upload does not exist either, and lease_expired, which a node may
    // not report as its own failure.
    const std::vector<Case> cases = {
        {"stale_attempt", 409, [&] { remote_->heartbeat(token, aid, 2, "upload"); }},
        {"stale_attempt", 409, [&] { remote_->check(token, zav_worker::random_uuid(), 1); }},
        {"invalid_request", 422, [&] { remote_->heartbeat(token, aid, 1, "resting"); }},
        {"invalid_request", 422, [&] { remote_->heartbeat(token, aid, 1, "upload", -1); }},
        {"invalid_phase", 409, [&] { remote_->heartbeat(token, aid, 1, "compute"); }},
        {"asset_not_found", 404, [&] { remote_->read(token, aid, 1, zav_worker::random_uuid(), 0, 1); }},
        {"invalid_chunk", 413, [&] { remote_->read(token, aid, 1, asset, 0, 1'048'577); }},
        {"invalid_chunk", 413, [&] { remote_->read(token, aid, 1, asset, -1, 1); }},
        {"invalid_chunk", 413, [&] { remote_->write(token, aid, 1, "u", 0, "", zav_worker::sha256_hex("")); }},
        {"upload_not_found", 404, [&] { remote_->write(token, aid, 1, zav_worker::random_uuid(), 0, "x", zav_worker::sha256_hex("x")); }},
        {"output_budget_exceeded", 413, [&] { remote_->output(token, aid, {1, "big", "b.bin", 101, RUNTIME}); }},
        {"invalid_request", 422, [&] { remote_->fail(token, aid, 1, "lease_expired"); }},
        {"node_unauthorized", 401, [&] { remote_->check("short", aid, 1); }},
    };
    for (const auto& c : cases) EXPECT_EQ(job_error(c.call), std::make_pair(c.code, c.status)) << c.code;
    // 16 outputs of 1 byte use 16 of the 100 bytes, so the seventeenth is refused for the number
    // of outputs, not for their size. The refused output above has taken no place among them.
    for (int i = 0; i < 16; ++i) remote_->output(token, aid, {1, "k" + std::to_string(i), "f", 1, RUNTIME});
    EXPECT_EQ(job_error([&] { remote_->output(token, aid, {1, "k16", "f", 1, RUNTIME}); }).first, "output_budget_exceeded");

    // Another node's token, a node outside the job's scope, and a cancel.
    auto [outsider, outsider_token] =
        remote_->register_node(Json::array({Json::array({"other", "p"})}), Json::array({"egg_analysis"}), RUNTIME, 1, 1);
    // The token is valid but belongs to another node, which gets the same answer as for an attempt
    // that does not exist.
    EXPECT_EQ(job_error([&] { remote_->check(outsider_token, aid, 1); }).first, "stale_attempt");
    // Scopes are looked up on later calls too, not just at the claim: taking them away stops a
    // running attempt.
    run("UPDATE " + table("remote_nodes") + " SET scopes = ? WHERE id = ?", {R"([["other","p"]])", node});
    EXPECT_EQ(job_error([&] { remote_->check(token, aid, 1); }), std::make_pair(std::string("node_scope_denied"), 403));
    // The old scope is put back so that the next refusal has a single cause; the deadline is
    // restored below for the same reason.
    run("UPDATE " + table("remote_nodes") + " SET scopes = ? WHERE id = ?",
        {Json::array({Json::array({"someone", zav_worker::LOCAL_PROJECT})}).dump(), node});
    shift(job, "deadline", -1);
    EXPECT_EQ(job_error([&] { remote_->check(token, aid, 1); }), std::make_pair(std::string("deadline_exceeded"), 410));
    shift(job, "deadline", 100);
    // A cancel reaches the node as the answer to its next call.
    run("UPDATE {jobs} SET state = 'cancel_requested' WHERE id = ?", {job});
    EXPECT_EQ(job_error([&] { remote_->check(token, aid, 1); }), std::make_pair(std::string("cancelled"), 409));
}

TEST_P(RemoteTest, FailuresRetryOrEndTheJob) {
    const std::string first = remote_job();
    remote_->enroll_job(first, RUNTIME, 1'000'000'000, 100);
    auto [node, token] = healthy_node();
    Json claim = *remote_->claim(token, zav_worker::random_uuid(), RUNTIME);
    // A network error can be retried: the job returns to the queue and keeps the code of the
    // failed attempt.
    remote_->fail(token, claim["attempt_id"], 1, "network_error");
    EXPECT_EQ(row(first).get<std::string>("state"), "queued");
    EXPECT_EQ(row(first).get<std::string>("error_code"), "network_error");
    // The node cools down after a retryable failure.
    EXPECT_FALSE(remote_->claim(token, zav_worker::random_uuid(), RUNTIME).has_value());
    // Undoes the cooldown by hand. A full health count, an elapsed cooldown and a recent report
    // are set together to make the node eligible again.
    run("UPDATE " + table("remote_nodes") + " SET healthy_count = 3, cool_until = 0, last_seen = ? WHERE id = ?",
        {now(), node});
    claim = *remote_->claim(token, zav_worker::random_uuid(), RUNTIME);
    // Each claim raises the generation, and the call to fail below must name the new one, since
    // calls with another generation are stale.
    EXPECT_EQ(claim["generation"], 2);
    remote_->fail(token, claim["attempt_id"], 2, "invalid_input");
    // An invalid input ends the job instead of queueing it again.
    EXPECT_EQ(row(first).get<std::string>("state"), "failed");
    EXPECT_EQ(row(first).get<std::string>("error_code"), "invalid_input");
}

TEST_P(RemoteTest, RecoveryEndsExpiredAttemptsAndOldEnrolments) {
    const std::string job = remote_job();
    remote_->enroll_job(job, RUNTIME, 1'000'000'000, 100);
    auto [node, token] = healthy_node();
    const Json claim = *remote_->claim(token, zav_worker::random_uuid(), RUNTIME);
    // The lease runs out without a word from the node; the job changes state only through the
    // recover call that follows.
    shift(job, "lease_until", -1);
    remote_->recover();
    EXPECT_EQ(row(job).get<std::string>("state"), "queued");
    EXPECT_EQ(row(job).get<std::string>("error_code"), "lease_expired");
    // The node that lost the lease finds out from its next call, as its attempt is no longer the
    // current one.
    EXPECT_EQ(job_error([&] { remote_->check(token, claim["attempt_id"], 1); }).first, "stale_attempt");

    // This job was created one second longer ago than the queue limit allows. It has never been
    // claimed, so recovery fails it outright rather than requeueing it.
    const std::string stale = remote_job("lpc_analysis", zav_worker::REMOTE_QUEUE_SECONDS + 1);
    remote_->enroll_job(stale, RUNTIME, 1, 1);
    remote_->recover();
    EXPECT_EQ(row(stale).get<std::string>("state"), "failed");
    EXPECT_EQ(row(stale).get<std::string>("error_code"), "deadline_exceeded");
}

TEST_P(RemoteTest, LeasesStayWithinEveryExpiry) {
    const std::string job = remote_job();
    remote_->enroll_job(job, RUNTIME, 1'000'000'000, 100);
    auto [node, token] = healthy_node();
    // The file port's access ends in 20 s, and the lease must end no later than that.
    files_.expires_at = now() + 20;
    const Json claim = *remote_->claim(token, zav_worker::random_uuid(), RUNTIME);
    EXPECT_LE(claim["lease_until"].get<double>(), files_.expires_at);
    // Moves the file expiry far into the future, so that it no longer limits the lease and the
    // token's end at 15 s does.
    files_.expires_at = 4e9;
    run("UPDATE " + table("remote_nodes") + " SET token_until = ? WHERE id = ?", {now() + 15, node});
    // A heartbeat works out the lease anew, so it picks up a token expiry that was shortened after
    // the claim.
    const Json lease = remote_->heartbeat(token, claim["attempt_id"], 1, "download");
    EXPECT_LE(lease["lease_until"].get<double>(), now() + 15.5);
    // The remaining time is given as a duration as well, and it must still be positive.
    EXPECT_GT(lease["lease_remaining_seconds"].get<double>(), 0);
}

// The server may take a remote job only after it has waited long enough for a node, and only if it
// has a runtime itself. The test changes one of these conditions at a time and reads the stored
// reason after each refusal.
TEST_P(RemoteTest, TheServerWaitsForMatchingNodes) {
    const std::string job = remote_job("egg_analysis", 10);
    remote_->enroll_job(job, RUNTIME, 1'000'000'000, 100);
    // The node has the runtime the job asks for, so a job only 10 s old is left for it.
    healthy_node();
    server_runtime_ = OTHER_RUNTIME;
    EXPECT_FALSE(remote_->claim_server().has_value());
    const auto reason = [&] {
        auto tx = transaction(false);
        return tx->execute("SELECT reason FROM " + table("remote_jobs") + " WHERE job_id = ?", {job}).scalar<std::string>();
    };
    EXPECT_EQ(reason(), "waiting_node");
    shift(job, "created_at", -60);
    // Now the job is a minute old, but the server has no runtime at all, and the reason changes
    // accordingly.
    server_runtime_.reset();
    EXPECT_FALSE(remote_->claim_server().has_value());
    EXPECT_EQ(reason(), "server_capability_unavailable");
    server_runtime_ = OTHER_RUNTIME;
    const Json claim = *remote_->claim_server();
    EXPECT_EQ(claim["location"], "server");
    // The claim carries the server's own runtime hash, not the one the job was enrolled with.
    EXPECT_EQ(claim["runtime_hash"], OTHER_RUNTIME);
    EXPECT_EQ(event_codes(job).back(), "running_server");
}

TEST_P(RemoteTest, EnrolmentRefusals) {
    const std::string running = remote_job();
    // The state is set directly in the store, since only the enrolment of a job that is not queued
    // matters here.
    run("UPDATE {jobs} SET state = 'running' WHERE id = ?", {running});
    EXPECT_EQ(job_error([&] { remote_->enroll_job(running, RUNTIME, 1, 1); }).first, "job_not_queued");
    // An unknown id gets the same code as a job in the wrong state.
    EXPECT_EQ(job_error([&] { remote_->enroll_job(zav_worker::random_uuid(), RUNTIME, 1, 1); }).first, "job_not_queued");
    EXPECT_EQ(job_error([&] { remote_->enroll_job(remote_job("pipeline_check"), RUNTIME, 1, 1); }).first,
              "operation_not_remote");
    // Each row has one bad value: a malformed hash, no memory, no output, one byte over
    // 1,000,000,000, and 11 attempts.
    for (auto [hash, memory, output, attempts] :
         {std::tuple{std::string("x"), 1, 1, 3}, std::tuple{RUNTIME, 0, 1, 3}, std::tuple{RUNTIME, 1, 0, 3},
          std::tuple{RUNTIME, 1, 1'000'000'001, 3}, std::tuple{RUNTIME, 1, 1, 11}}) {
        // Each row gets a new queued job, so the budget is the only thing that can be refused.
        EXPECT_EQ(caller_error([&] { remote_->enroll_job(remote_job(), hash, memory, output, attempts); }),
                  "invalid remote job budget");
    }
    policy_.total_active = 1;
    // A second coordinator on the same store allows one active enrolment. Its first call succeeds
    // only because the refused enrolments above left nothing behind.
    RemoteCoordinator small(store(), files_, policy_);
    small.enroll_job(remote_job(), RUNTIME, 1, 1);
    EXPECT_EQ(job_error([&] { small.enroll_job(remote_job(), RUNTIME, 1, 1); }),
              std::make_pair(std::string("remote_queue_full"), 429));
    // A node needs at least one scope, and in the next case an operation that may run remotely.
    EXPECT_EQ(caller_error([&] { remote_->register_node(Json::array(), Json::array({"egg_analysis"}), RUNTIME, 1, 1); }),
              "invalid administrative admission");
    EXPECT_EQ(caller_error([&] {
                  remote_->register_node(Json::array({Json::array({"a", "b"})}), Json::array({"pipeline_check"}), RUNTIME, 1, 1);
              }),
              "invalid administrative admission");
    // With a heartbeat every 40 s the lease would have to last at least 80 s, which the default
    // does not.
    EXPECT_EQ(caller_error([&] { RemoteCoordinator(store(), files_, RemotePolicy{.heartbeat_seconds = 40}); }),
              "lease must cover at least two heartbeats");
    EXPECT_EQ(caller_error([&] { RemoteCoordinator(store(), files_, RemotePolicy{.cooldown_seconds = 0}); }),
              "positive integer policy required");
}

TEST_P(RemoteTest, AnInputRefusalAtTheClaimFailsTheJob) {
    const std::string job = remote_job();
    remote_->enroll_job(job, RUNTIME, 1'000'000'000, 100);
    auto [node, token] = healthy_node();
    // The file port refuses the input while the claim is being made, before the node has received
    // anything.
    files_.refuse_with = "input_unavailable";
    // The node gets no claim rather than an error. The job fails at once, so it is not offered
    // again with an input that cannot be had.
    EXPECT_FALSE(remote_->claim(token, zav_worker::random_uuid(), RUNTIME).has_value());
    EXPECT_EQ(row(job).get<std::string>("state"), "failed");
    EXPECT_EQ(row(job).get<std::string>("error_code"), "input_unavailable");
}

// Runs each RemoteTest case once per store, so SQL used in the tests must be valid in both SQLite
// and PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Backends, RemoteTest, ::testing::Values(Backend::sqlite, Backend::postgres),
                         db_test::backend_name);

}  // namespace

// The remote-node routes answered in process over a real coordinator.
#include <gtest/gtest.h>

#include "remote/remote_fixture.h"
#include "zav_contracts/remote_models.h"
#include "zav_api/remote_router.h"

namespace {

using namespace remote_test;
using zav_api::handle_remote;
using zav_api::RemoteReply;
using zav_api::RemoteRequest;

class RemoteRouterTest : public RemoteTest {
protected:
    RemoteReply call(std::string method, std::string path, Json body = nullptr,
                     std::map<std::string, std::string> query = {}, bool https = true,
                     std::optional<std::string> token = std::nullopt) {
        RemoteRequest request{std::move(method), "/api/v1/worker" + path, std::move(query), {}, {}, https};
        request.headers["authorization"] = "Bearer " + token.value_or(token_);
        if (!body.is_null()) request.body = body.dump();
        return handle_remote(*remote_, request);
    }
    RemoteReply put(const std::string& path, std::string chunk, std::map<std::string, std::string> query) {
        RemoteRequest request{"PUT", "/api/v1/worker" + path, std::move(query), {}, std::move(chunk), true};
        request.headers["authorization"] = "Bearer " + token_;
        request.headers["x-chunk-sha256"] = zav_worker::sha256_hex(request.body);
        return handle_remote(*remote_, request);
    }
    static std::string code(const RemoteReply& reply) { return Json::parse(reply.body)["detail"]["code"]; }

    std::string token_;
};

TEST_P(RemoteRouterTest, ANodeWorksThroughTheRoutes) {
    const std::string job = remote_job();
    remote_->enroll_job(job, RUNTIME, 1'000'000'000, 10'000);
    token_ = healthy_node().second;
    RemoteReply health = call("POST", "/health", {{"runtime_hash", RUNTIME}});
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.headers.at("Cache-Control"), "no-store");
    EXPECT_TRUE(Json::parse(health.body).contains("healthy_count"));

    // A request id in upper case without hyphens is the same id.
    const std::string request_id = "0F0E0D0C0B0A49088706050403020100";
    RemoteReply poll = call("POST", "/poll", {{"request_id", request_id}, {"runtime_hash", RUNTIME}});
    ASSERT_EQ(poll.status, 200) << poll.body;
    const Json claim = Json::parse(poll.body);
    EXPECT_NO_THROW(zav_api::validate_claim(claim));
    const std::string aid = claim["attempt_id"];
    EXPECT_EQ(Json::parse(call("POST", "/poll", {{"request_id", "0f0e0d0c-0b0a-4908-8706-050403020100"},
                                                 {"runtime_hash", RUNTIME}}).body)["attempt_id"],
              aid);

    const std::string asset = "11111111-1111-4111-8111-111111111111";
    RemoteReply chunk = call("GET", "/attempts/" + aid + "/inputs/" + asset, nullptr, {{"generation", "1"}, {"size", "3000"}});
    ASSERT_EQ(chunk.status, 200) << chunk.body;
    EXPECT_EQ(chunk.content_type, "application/octet-stream");
    EXPECT_EQ(chunk.body, std::string(3000, 'i'));
    EXPECT_EQ(chunk.headers.at("X-Chunk-SHA256"), zav_worker::sha256_hex(chunk.body));
    EXPECT_EQ(call("GET", "/attempts/" + aid + "/inputs/" + asset, nullptr, {{"generation", "1"}, {"size", "1048577"}}).status,
              422);
    for (const char* phase : {"compute", "upload"}) {
        RemoteReply beat = call("POST", "/attempts/" + aid + "/heartbeat", {{"generation", "1"}, {"phase", phase}});
        ASSERT_EQ(beat.status, 200) << beat.body;
        EXPECT_GT(Json::parse(beat.body)["lease_remaining_seconds"].get<double>(), 0);
    }
    RemoteReply upload = call("POST", "/attempts/" + aid + "/outputs",
                              {{"generation", 1}, {"key", "table"}, {"name", "result.xlsx"}, {"size_bytes", 4},
                               {"sha256", zav_worker::sha256_hex("data")}});
    ASSERT_EQ(upload.status, 200) << upload.body;
    const std::string uid = Json::parse(upload.body)["upload_id"];
    EXPECT_EQ(Json::parse(put("/attempts/" + aid + "/outputs/" + uid, "data", {{"generation", "1"}, {"offset", "0"}}).body)["offset"],
              4);
    RemoteReply done = call("POST", "/attempts/" + aid + "/complete", {{"generation", 1}});
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(Json::parse(done.body)["result_manifest"]["job_id"], job);
    EXPECT_EQ(call("POST", "/attempts/" + aid + "/fail", {{"generation", 1}, {"code", "network_error"}}).status, 409);
}

TEST_P(RemoteRouterTest, TransportBodyAndModelRefusals) {
    token_ = healthy_node().second;
    const Json health{{"runtime_hash", RUNTIME}};
    RemoteReply plain = call("POST", "/health", health, {}, false);
    EXPECT_EQ(plain.status, 401);
    EXPECT_EQ(code(plain), "node_unauthorized");
    EXPECT_EQ(plain.headers.at("Cache-Control"), "no-store");
    EXPECT_EQ(code(call("POST", "/health", health, {{"token", token_}})), "node_unauthorized");
    RemoteRequest no_bearer{"POST", "/api/v1/worker/health", {}, {{"authorization", token_}}, health.dump(), true};
    EXPECT_EQ(handle_remote(*remote_, no_bearer).status, 401);

    // A poll that finds nothing answers null.
    RemoteReply nothing = call("POST", "/poll", {{"request_id", zav_worker::random_uuid()}, {"runtime_hash", RUNTIME}});
    EXPECT_EQ(nothing.status, 200);
    EXPECT_EQ(nothing.body, "null");

    // Bodies one byte over their bounds.
    RemoteRequest big{"POST", "/api/v1/worker/health", {}, {{"authorization", "Bearer " + token_}},
                      std::string(16385, ' '), true};
    EXPECT_EQ(handle_remote(*remote_, big).status, 413);
    EXPECT_EQ(code(handle_remote(*remote_, big)), "invalid_request");
    big.body = std::string(16384, ' ');
    EXPECT_EQ(handle_remote(*remote_, big).status, 422);  // within the bound, but no JSON

    const std::string job = remote_job();
    remote_->enroll_job(job, RUNTIME, 1'000'000'000, 10'000'000);
    const Json claim = uploading(token_);
    const std::string aid = claim["attempt_id"];
    const Json out = remote_->output(token_, aid, {1, "k", "n", 2'000'000, RUNTIME});
    const std::string path = "/attempts/" + aid + "/outputs/" + out["upload_id"].get<std::string>();
    RemoteReply huge = put(path, std::string(1'048'577, 'x'), {{"generation", "1"}, {"offset", "0"}});
    EXPECT_EQ(huge.status, 413);
    EXPECT_EQ(code(huge), "invalid_chunk");
    // A stale attempt is refused before its oversized body counts.
    EXPECT_EQ(code(put(path, std::string(1'048'577, 'x'), {{"generation", "2"}, {"offset", "0"}})), "stale_attempt");

    // Model refusals.
    EXPECT_EQ(call("POST", "/attempts/" + aid + "/fail", {{"generation", 1}, {"code", "lease_expired"}}).status, 422);
    EXPECT_EQ(call("POST", "/attempts/" + aid + "/fail", {{"generation", true}, {"code", "node_shutdown"}}).status, 422);
    EXPECT_EQ(call("POST", "/health", {{"runtime_hash", RUNTIME}, {"extra", 1}}).status, 422);
    EXPECT_EQ(call("POST", "/attempts/not-a-uuid/heartbeat", {{"generation", 1}, {"phase", "upload"}}).status, 422);
    EXPECT_EQ(call("POST", "/attempts/" + aid + "/heartbeat", {{"generation", "1"}, {"phase", "upload"},
                                                             {"node_bytes", 1'000'000'000'001LL}}).status,
              422);
    EXPECT_EQ(call("POST", "/elsewhere", health).status, 404);
    // The failure the coordinator raises keeps its status and code.
    RemoteReply stale = call("POST", "/attempts/" + aid + "/heartbeat", {{"generation", 2}, {"phase", "upload"}});
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(code(stale), "stale_attempt");
}

TEST(RemoteModels, CoerceCompatibleValuesOnly) {
    EXPECT_EQ(zav_api::remote_uuid(Json("{0F0E0D0C-0B0A-4908-8706-050403020100}"), "x"),
              "0f0e0d0c-0b0a-4908-8706-050403020100");
    EXPECT_EQ(zav_api::remote_uuid(Json("urn:uuid:0f0e0d0c-0b0a-4908-8706-050403020100"), "x"),
              "0f0e0d0c-0b0a-4908-8706-050403020100");
    EXPECT_THROW(zav_api::remote_uuid(Json("0f0e0d0c-0b0a49088706-050403020100"), "x"), zav_api::ValidationError);
    EXPECT_EQ(zav_api::remote_whole(Json("7"), "x", 1, 9), 7);
    EXPECT_EQ(zav_api::remote_whole(Json(7.0), "x", 1, 9), 7);
    for (const Json& bad : {Json(true), Json(7.5), Json("7a"), Json(nullptr), Json(10), Json(0)}) {
        EXPECT_THROW(zav_api::remote_whole(bad, "x", 1, 9), zav_api::ValidationError) << bad.dump();
    }
    const Json ok{{"generation", 1}, {"key", "a-b_c"}, {"name", "名字.txt"}, {"size_bytes", 1}, {"sha256", RUNTIME}};
    EXPECT_EQ(zav_api::parse_output(ok).name, "名字.txt");
    for (const auto& [field, value] : std::vector<std::pair<std::string, Json>>{
             {"key", "a b"}, {"key", std::string(65, 'k')}, {"name", "a/b"}, {"name", "a\\b"}, {"name", "a\tb"},
             {"name", ""}, {"size_bytes", 0}, {"size_bytes", 1'000'000'001}, {"sha256", std::string(64, 'A')}}) {
        Json bad = ok;
        bad[field] = value;
        EXPECT_THROW(zav_api::parse_output(bad), zav_api::ValidationError) << field;
    }
    EXPECT_EQ(zav_api::REMOTE_MODELS.front(), "Poll");
    EXPECT_EQ(zav_api::REMOTE_MODELS.back(), "FailResponse");
}

INSTANTIATE_TEST_SUITE_P(Backends, RemoteRouterTest, ::testing::Values(Backend::sqlite), db_test::backend_name);

}  // namespace

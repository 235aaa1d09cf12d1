// The remote-node routes mounted on the service's HTTP layer and spoken to
// over loopback sockets: one listener declared to sit behind the TLS
// terminator, one plain.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>

#include "remote/remote_fixture.h"
#include "support/http_client.h"
#include "zav_api/http/server.h"
#include "zav_api/main.h"

namespace {

using namespace remote_test;
using test_support::http_request;
using test_support::HttpReply;

// The id of the input that the base fixture puts in files_.
const std::string ASSET = "11111111-1111-4111-8111-111111111111";

// The application with the coordinator's routes, served on a loopback port.
class Listener {
public:
    // The coordinator is handed over by address, so it must outlive the listener; https only
    // declares that TLS ends in front of it, while the socket itself speaks plain HTTP.
    Listener(RemoteCoordinator& coordinator, bool https)
        : app_(zav_api::create_app([&] {
              zav_api::AppOptions options;
              options.remote = &coordinator;
              options.remote_https = https;
              return options;
          }())) {
        // Port 0 lets the system pick a free port, so both listeners and parallel runs do not
        // collide. The number is read before the acceptor is moved into the server.
        auto acceptor = zav_api::http::bind_loopback(loop_, 0);
        port_ = acceptor.local_endpoint().port();
        server_ = std::make_unique<zav_api::http::Server>(loop_, std::move(acceptor), *app_);
        // The server starts before the loop runs, because an io_context with no pending work
        // returns from run() at once and the thread would end.
        server_->start();
        thread_ = std::thread([this] { loop_.run(); });
    }
    ~Listener() {
        // Stopping comes first so that run() can return; joining before it would wait forever. The
        // join also has to happen before the members are destroyed, as the thread uses loop_.
        server_->stop();
        thread_.join();
    }
    unsigned short port() const { return port_; }

private:
    // Declared first and so destroyed last, after the server that was built on it.
    boost::asio::io_context loop_{1};
    std::unique_ptr<zav_api::Application> app_;
    unsigned short port_ = 0;
    std::unique_ptr<zav_api::http::Server> server_;
    std::thread thread_;
};

class RemoteHttpTest : public RemoteTest {
protected:
    void SetUp() override {
        RemoteTest::SetUp();
        if (HasFatalFailure()) return;
        // Both listeners share one coordinator, so a token or claim obtained directly from remote_
        // works through either port, and only the transport setting differs between them.
        secure_.emplace(*remote_, true);
        plain_.emplace(*remote_, false);
    }
    void TearDown() override {
        // The listener threads are joined before the base teardown, while the coordinator they
        // call still exists.
        secure_.reset();
        plain_.reset();
        RemoteTest::TearDown();
    }

    std::vector<std::string> head(const std::string& token, std::vector<std::string> more = {}) const {
        more.push_back("Authorization: Bearer " + token);
        return more;
    }
    HttpReply post(const std::string& path, const Json& body, const std::string& token, bool secure = true) {
        return http_request(secure ? secure_->port() : plain_->port(), "POST", "/api/v1/worker" + path,
                            head(token, {"Content-Type: application/json"}), body.dump());
    }
    // The error code under detail.code, or an empty string when the body is not JSON or lacks that
    // shape. Parsing without exceptions yields a discarded value that fails is_object(), so an
    // unexpected reply shows up as a failed comparison and not as an exception.
    static std::string code(const HttpReply& reply) {
        const Json body = Json::parse(reply.body, nullptr, false);
        if (!body.is_object() || !body.contains("detail") || !body["detail"].is_object()) return "";
        return body["detail"].value("code", "");
    }

    std::optional<Listener> secure_;
    std::optional<Listener> plain_;
};

TEST_P(RemoteHttpTest, ANodeTakesAJobThroughTheSockets) {
    const std::string job = remote_job();
    // Enrolling must come before the poll, as a job that is only inserted is not offered to remote
    // nodes.
    remote_->enroll_job(job, RUNTIME, 1'000'000'000, 10'000);
    const std::string token = healthy_node().second;
    const HttpReply health = post("/health", {{"runtime_hash", RUNTIME}}, token);
    ASSERT_EQ(health.status, 200) << health.body;
    EXPECT_EQ(health.header("Cache-Control"), "no-store");
    // The fixture already set the count to 3, and it still reads 3 after this report.
    EXPECT_EQ(Json::parse(health.body)["healthy_count"], 3);

    const std::string request_id = zav_worker::random_uuid();
    const HttpReply poll = post("/poll", {{"request_id", request_id}, {"runtime_hash", RUNTIME}}, token);
    ASSERT_EQ(poll.status, 200) << poll.body;
    const Json claim = Json::parse(poll.body);
    const std::string aid = claim["attempt_id"];
    EXPECT_EQ(claim["job_id"], job);
    // The same poll again answers the same claim.
    EXPECT_EQ(Json::parse(post("/poll", {{"request_id", request_id}, {"runtime_hash", RUNTIME}}, token).body)["attempt_id"],
              aid);

    const unsigned short port = secure_->port();
    // The input in two reads, each from where the last one ended.
    for (const char* offset : {"0", "1500"}) {
        const HttpReply chunk = http_request(port, "GET", "/api/v1/worker/attempts/" + aid + "/inputs/" + ASSET +
                                                              "?generation=1&size=1500&offset=" + offset,
                                             head(token));
        ASSERT_EQ(chunk.status, 200) << chunk.body;
        EXPECT_EQ(chunk.header("Content-Type"), "application/octet-stream");
        EXPECT_EQ(chunk.body, std::string(1500, 'i'));
        EXPECT_EQ(chunk.header("X-Chunk-SHA256"), zav_worker::sha256_hex(chunk.body));
    }
    // 1,048,577 is one byte over 1 MiB, and the size is refused as a bad request and not cut down
    // to the limit.
    EXPECT_EQ(http_request(port, "GET", "/api/v1/worker/attempts/" + aid + "/inputs/" + ASSET + "?generation=1&size=1048577",
                           head(token))
                  .status,
              422);

    // The phases are reported in this order before any output is declared, the same steps
    // uploading() takes without HTTP.
    for (const char* phase : {"compute", "upload"}) {
        const HttpReply beat = post("/attempts/" + aid + "/heartbeat", {{"generation", 1}, {"phase", phase}}, token);
        ASSERT_EQ(beat.status, 200) << beat.body;
        EXPECT_GT(Json::parse(beat.body)["lease_remaining_seconds"].get<double>(), 0);
    }
    const std::string data = "result bytes";
    // Size and hash are declared before any byte is sent; the reply's upload_id names the target
    // of the PUT and is also the key under which the file port stores the bytes.
    const HttpReply upload = post("/attempts/" + aid + "/outputs",
                                  {{"generation", 1}, {"key", "table"}, {"name", "result.xlsx"},
                                   {"size_bytes", data.size()}, {"sha256", zav_worker::sha256_hex(data)}},
                                  token);
    ASSERT_EQ(upload.status, 200) << upload.body;
    const std::string uid = Json::parse(upload.body)["upload_id"];
    const std::string put_path = "/api/v1/worker/attempts/" + aid + "/outputs/" + uid;
    // The header carries the hash of this chunk; as the file fits in one chunk, it equals the hash
    // declared for the whole file.
    const HttpReply wrote = http_request(port, "PUT", put_path + "?generation=1&offset=0",
                                         head(token, {"X-Chunk-SHA256: " + zav_worker::sha256_hex(data)}), data);
    ASSERT_EQ(wrote.status, 200) << wrote.body;
    // The returned offset is where the next chunk would start: 12 after the 12 bytes of "result
    // bytes", which is also the declared size.
    EXPECT_EQ(Json::parse(wrote.body)["offset"], data.size());
    EXPECT_EQ(files_.uploads.at(uid), data);

    const HttpReply done = post("/attempts/" + aid + "/complete", {{"generation", 1}}, token);
    ASSERT_EQ(done.status, 200) << done.body;
    // The manifest is the one MemoryFiles::publish builds, so a matching job_id shows that
    // completion went through the file port.
    EXPECT_EQ(Json::parse(done.body)["result_manifest"]["job_id"], job);
    // The attempt has ended with its completion, so a failure reported afterwards conflicts and
    // cannot undo the result.
    const HttpReply late = post("/attempts/" + aid + "/fail", {{"generation", 1}, {"code", "network_error"}}, token);
    EXPECT_EQ(late.status, 409);
    EXPECT_FALSE(code(late).empty());
}

TEST_P(RemoteHttpTest, TransportTokensAndBodiesAreRefusedWithTheirCodes) {
    const auto [node, token] = healthy_node();
    const Json health{{"runtime_hash", RUNTIME}};
    // Plain HTTP, a token in the query, no bearer: refused whatever the header holds.
    const HttpReply plain = post("/health", health, token, false);
    EXPECT_EQ(plain.status, 401);
    EXPECT_EQ(code(plain), "node_unauthorized");
    EXPECT_EQ(plain.header("Cache-Control"), "no-store");
    // The header here is valid and the listener is the secure one, so the token in the query alone
    // causes the refusal.
    EXPECT_EQ(code(http_request(secure_->port(), "POST", "/api/v1/worker/health?token=" + token,
                                head(token, {"Content-Type: application/json"}), health.dump())),
              "node_unauthorized");
    // The token is right but the "Bearer " prefix is absent.
    EXPECT_EQ(http_request(secure_->port(), "POST", "/api/v1/worker/health", {"Authorization: " + token}, health.dump())
                  .status,
              401);
    // A token replaced by a new one, and a revoked node's token, are stale.
    const std::string fresh = remote_->issue(node);
    EXPECT_EQ(code(post("/health", health, token)), "node_unauthorized");
    EXPECT_EQ(post("/health", health, fresh).status, 200);
    remote_->revoke(node);
    EXPECT_EQ(code(post("/health", health, fresh)), "node_unauthorized");

    const std::string live = healthy_node().second;
    // No job is enrolled yet, so the poll finds nothing and answers 200 with a JSON null. This has
    // to stay ahead of the enrolment below.
    const HttpReply nothing = post("/poll", {{"request_id", zav_worker::random_uuid()}, {"runtime_hash", RUNTIME}}, live);
    EXPECT_EQ(nothing.status, 200);
    EXPECT_EQ(nothing.body, "null");

    // A POST body one byte over 16,384 (the bound applies before the token is looked at).
    const HttpReply big = http_request(secure_->port(), "POST", "/api/v1/worker/health", head(live),
                                       std::string(16'385, ' '));
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(code(big), "invalid_request");
    // lease_expired is not a code a node may report. The attempt id is random, so the 422 comes
    // from the body and needs no existing attempt.
    EXPECT_EQ(post("/attempts/" + zav_worker::random_uuid() + "/fail", {{"generation", 1}, {"code", "lease_expired"}}, live)
                  .status,
              422);

    const std::string job = remote_job();
    remote_->enroll_job(job, RUNTIME, 1'000'000'000, 10'000'000);
    // Claims and advances the attempt by calling the coordinator directly; the HTTP requests below
    // then act on the same attempt.
    const Json claim = uploading(live);
    const std::string aid = claim["attempt_id"];
    // Two million bytes are declared so that the chunk below fits within the file and can only
    // break the limit on a single chunk. RUNTIME serves merely as a well-formed 64-character hash,
    // since this upload is never sealed.
    const Json out = remote_->output(live, aid, {1, "k", "n", 2'000'000, RUNTIME});
    const std::string path = "/api/v1/worker/attempts/" + aid + "/outputs/" + out["upload_id"].get<std::string>();
    // One byte over 1,048,576. This route has its own bound, far above the 16,384 bytes allowed
    // for a POST, and its own code.
    const HttpReply huge = http_request(secure_->port(), "PUT", path + "?generation=1&offset=0", head(live),
                                        std::string(1'048'577, 'x'));
    EXPECT_EQ(huge.status, 413);
    EXPECT_EQ(code(huge), "invalid_chunk");
    // A stale attempt is refused before any of its body is read: the reply
    // comes although the declared body is never sent.
    test_support::RawConnection connection(secure_->port());
    // The claim has generation 1, so generation 2 does not match it. A server that waited for the
    // declared 1,000,000 bytes before checking would leave read_reply() without an answer.
    ASSERT_TRUE(connection.send("PUT " + path + "?generation=2&offset=0 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                live + "\r\nContent-Length: 1000000\r\n\r\n"));
    const HttpReply stale = connection.read_reply();
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(code(stale), "stale_attempt");
}

// Each test runs once per back end, so SQLite and PostgreSQL have to give the same replies.
INSTANTIATE_TEST_SUITE_P(Backends, RemoteHttpTest, ::testing::Values(Backend::sqlite, Backend::postgres),
                         db_test::backend_name);

}  // namespace

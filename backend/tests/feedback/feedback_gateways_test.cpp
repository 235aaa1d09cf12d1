// The loopback bridges between the web API and the feedback service: the
// operations gateway against a scripted web API, the web feedback gateway
// against the feedback service's internal listener (and a scripted one),
// and the stand-alone feedback application with both.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/http_client.h"
#include "zav_api/feedback.h"
#include "zav_api/feedback_app.h"
#include "zav_api/feedback_web_ops.h"
#include "zav_api/http/server.h"
#include "zav_api/server.h"
#include "zav_api/web_feedback.h"

namespace feedback_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string ADMIN(40, 'a');
const std::string BRIDGE_KEY(48, 'b');
const std::string OPS_KEY(48, 'o');
const std::string ORIGIN = "https://zav.example.test";

// One handler served on a loopback port by a loop of its own.
class Served {
public:
    explicit Served(zav_api::http::Handler& handler) {
        auto acceptor = zav_api::http::bind_loopback(loop_, 0);
        port_ = acceptor.local_endpoint().port();
        server_ = std::make_unique<zav_api::http::Server>(loop_, std::move(acceptor), handler);
        server_->start();
        thread_ = std::thread([this] { loop_.run(); });
    }
    ~Served() {
        server_->stop();
        thread_.join();
    }
    unsigned short port() const { return port_; }

private:
    boost::asio::io_context loop_{1};
    unsigned short port_ = 0;
    std::unique_ptr<zav_api::http::Server> server_;
    std::thread thread_;
};

// A peer that answers every request with the reply it was given and keeps
// what the last request carried.
class ScriptedPeer final : public zav_api::http::Handler {
public:
    struct Seen {
        std::string method, target, body, authorization, host, proto;
    };
    void answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
        headers_ = std::move(headers);
    }
    Seen seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    boost::asio::awaitable<zav_api::http::Response> handle(zav_api::http::Request& request) override {
        request.admit();
        const auto first = [&](std::string_view name) {
            const auto values = request.header_values(name);
            return values.empty() ? std::string() : std::string(values.front());
        };
        const std::string body = co_await request.read_all(1 << 20, "request_too_large");
        std::lock_guard lock(mutex_);
        seen_ = {std::string(request.method_text()), std::string(request.head().target()), body,
                 first("Authorization"), first("Host"), first("X-Forwarded-Proto")};
        zav_api::http::Response reply;
        reply.status = status_;
        reply.content_type = "application/json";
        reply.body = body_;
        for (const auto& [name, value] : headers_) reply.set_header(name, value);
        co_return reply;
    }

private:
    std::mutex mutex_;
    int status_ = 200;
    std::string body_ = "{}";
    std::vector<std::pair<std::string, std::string>> headers_;
    Seen seen_;
};

// The code and status a call failed with, or "ok".
template <typename Call>
std::pair<std::string, int> outcome(Call call) {
    try {
        call();
    } catch (const zav_api::FeedbackError& e) {
        return {e.code(), e.status()};
    } catch (const zav_api::http::HttpError& e) {
        return {e.code(), e.status()};
    }
    return {"ok", 200};
}

std::string refusal(const zav_api::WebOpsConfig& config) {
    try {
        zav_api::WebOpsGateway gateway(config);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "accepted";
}

TEST(WebOpsGateway, OnlyTheFixedLoopbackApiAnHttpsOriginAndAPrivateKeyAreAccepted) {
    const std::string url = "http://127.0.0.1:5175/api/v1/_ops";
    const std::string bad_url(zav_api::WEB_OPS_URL_REFUSED), bad_origin(zav_api::WEB_OPS_ORIGIN_REFUSED),
        bad_key(zav_api::WEB_OPS_KEY_REQUIRED);
    const struct {
        zav_api::WebOpsConfig config;
        std::string expected;
    } cases[] = {
        {{url, ORIGIN, OPS_KEY}, "accepted"},
        {{url, "https://zav.example.test:8443", OPS_KEY}, "accepted"},
        {{"http://localhost:5175/api/v1/_ops", ORIGIN, OPS_KEY}, bad_url},
        {{"http://127.0.0.1/api/v1/_ops", ORIGIN, OPS_KEY}, bad_url},
        {{"http://127.0.0.1:5175/api/v1/_ops/", ORIGIN, OPS_KEY}, bad_url},
        {{"http://127.0.0.1:5175/api/v1/other", ORIGIN, OPS_KEY}, bad_url},
        {{"http://127.0.0.1:5175/x?/api/v1/_ops", ORIGIN, OPS_KEY}, bad_url},
        {{"http://user@127.0.0.1:5175/api/v1/_ops", ORIGIN, OPS_KEY}, bad_url},
        {{"https://127.0.0.1:5175/api/v1/_ops", ORIGIN, OPS_KEY}, bad_url},
        {{"http://127.0.0.1:99999/api/v1/_ops", ORIGIN, OPS_KEY}, bad_url},
        {{url, "http://zav.example.test", OPS_KEY}, bad_origin},
        {{url, "https://zav.example.test/app", OPS_KEY}, bad_origin},
        {{url, "https://user@zav.example.test", OPS_KEY}, bad_origin},
        {{url, "https://", OPS_KEY}, bad_origin},
        {{url, ORIGIN, std::string(31, 'k')}, bad_key},
        {{url, ORIGIN, std::string(129, 'k')}, bad_key},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.config), c.expected) << c.config.url << " " << c.config.origin;
}

TEST(WebOpsGateway, CallsLookLikeProxiedRequestsAndPassOnlyTheWebApisOwnCodes) {
    ScriptedPeer peer;
    Served served(peer);
    const zav_api::WebOpsGateway gateway(
        {"http://127.0.0.1:" + std::to_string(served.port()) + "/api/v1/_ops", ORIGIN, OPS_KEY});

    peer.answer(200, R"({"pending":2})");
    EXPECT_EQ(gateway.snapshot(), (json{{"pending", 2}}));
    auto seen = peer.seen();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/api/v1/_ops/status");
    EXPECT_EQ(seen.authorization, "Bearer " + OPS_KEY);
    EXPECT_EQ(seen.host, "zav.example.test");
    EXPECT_EQ(seen.proto, "https");
    gateway.requests("approved", "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(peer.seen().target, "/api/v1/_ops/requests?state=approved&before=0f8fad5b-d9cb-469f-a165-70867728950e");
    gateway.decision({{"request_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}});
    seen = peer.seen();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(json::parse(seen.body)["request_id"], "0f8fad5b-d9cb-469f-a165-70867728950e");

    const std::string limit_body = "\"" + std::string(zav_api::WEB_OPS_MAX_REPLY - 2, 'x') + "\"";
    const struct {
        int status;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::pair<std::string, int> expected;
    } replies[] = {
        {409, R"({"detail":"capacity_request_closed"})", {}, {"capacity_request_closed", 409}},
        {507, R"({"detail":"disk_space_low"})", {}, {"disk_space_low", 507}},
        {401, R"({"detail":"web_admin_unauthorized"})", {}, {"web_operations_unavailable", 503}},
        {500, "Internal Server Error", {}, {"web_operations_unavailable", 503}},
        {302, R"({"detail":"capacity_request_closed"})", {{"Location", "http://127.0.0.1:1/"}},
         {"web_operations_unavailable", 503}},
        {200, "not json", {}, {"web_operations_unavailable", 503}},
        {200, limit_body, {}, {"ok", 200}},
        {200, limit_body + " ", {}, {"web_operations_unavailable", 503}},
    };
    for (const auto& r : replies) {
        peer.answer(r.status, r.body, r.headers);
        EXPECT_EQ(outcome([&] { gateway.snapshot(); }), r.expected) << r.status << " " << r.body.substr(0, 40);
    }
}

class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("zav-feedback-gateways-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        zav_api::FeedbackOptions options;
        options.secret = std::string(40, 's');
        options.admin_token = ADMIN;
        service_ = std::make_unique<zav_api::FeedbackService>(folder_ / "feedback.sqlite3", options);
    }
    void TearDown() override {
        service_.reset();
        fs::remove_all(folder_);
    }
    fs::path folder_;
    std::unique_ptr<zav_api::FeedbackService> service_;
};

TEST_F(GatewayTest, WebAccountsReachTheirConversationOnlyThroughTheInternalListener) {
    auto internal = zav_api::create_feedback_internal_app(*service_, BRIDGE_KEY);
    // A request that came through the proxy carries the outside address.
    zav_api::ForwardedClient forwarded(*internal, {"127.0.0.1"});
    Served served(forwarded);
    const zav_api::WebFeedbackGateway gateway(BRIDGE_KEY, served.port());

    const json status = gateway.call("Web@Example.com", "status", json::object());
    EXPECT_EQ(status["email"], "web@example.com");
    EXPECT_EQ(status["platform"], "web");
    const json sent = gateway.call("web@example.com", "send", {{"text", "hello"}, {"requestId", "web-request-01"}});
    EXPECT_EQ(sent["duplicate"], false);
    EXPECT_EQ(gateway.call("web@example.com", "messages", json::object())["messages"].size(), 1u);

    // The service's own refusals that the page may see keep their status,
    // among them a malformed read or preference; anything else is 503.
    EXPECT_EQ(outcome([&] { gateway.call("web@example.com", "send", {{"text", "no id"}}); }),
              (std::pair<std::string, int>{"invalid_message", 422}));
    EXPECT_EQ(outcome([&] { gateway.call("web@example.com", "read", {{"through", -1}}); }),
              (std::pair<std::string, int>{"invalid_request", 422}));
    EXPECT_EQ(outcome([&] { gateway.call("web@example.com", "setMailNotifications", {{"mailNotifications", "no"}}); }),
              (std::pair<std::string, int>{"invalid_request", 422}));
    EXPECT_EQ(outcome([&] { gateway.call("not an address", "status", json::object()); }),
              (std::pair<std::string, int>{"feedback_service_unavailable", 503}));
    const zav_api::WebFeedbackGateway wrong_key(std::string(48, 'w'), served.port());
    EXPECT_EQ(outcome([&] { wrong_key.call("web@example.com", "unread", json::object()); }),
              (std::pair<std::string, int>{"feedback_service_unavailable", 503}));
    for (int i = 2; i <= static_cast<int>(zav_api::MESSAGES_PER_MINUTE); ++i) {
        gateway.call("web@example.com", "send", {{"text", "more"}, {"requestId", "web-request-" + std::to_string(10 + i)}});
    }
    EXPECT_EQ(outcome([&] { gateway.call("web@example.com", "send", {{"text", "x"}, {"requestId", "web-request-99"}}); }),
              (std::pair<std::string, int>{"message_rate_limited", 429}));

    // Direct calls: the right key from loopback passes, the same key from a
    // forwarded outside address does not; other paths are not served here.
    const std::string body = R"({"email":"web@example.com","operation":"unread"})";
    const auto direct = [&](std::vector<std::string> lines) {
        lines.push_back("Host: 127.0.0.1");
        lines.push_back("Content-Type: application/json");
        return test_support::http_request(served.port(), "POST", zav_api::WEB_OPERATION_PATH, lines, body);
    };
    EXPECT_EQ(direct({"Authorization: Bearer " + BRIDGE_KEY}).status, 200);
    const auto outside = direct({"Authorization: Bearer " + BRIDGE_KEY, "X-Forwarded-For: 203.0.113.9"});
    EXPECT_EQ(outside.status, 401);
    EXPECT_EQ(json::parse(outside.body)["detail"], "feedback_unauthorized");
    EXPECT_EQ(direct({"Authorization: Bearer " + BRIDGE_KEY, "Authorization: Bearer " + BRIDGE_KEY}).status, 401);
    EXPECT_EQ(test_support::http_request(served.port(), "GET", "/api/v1/feedback/health", {"Host: 127.0.0.1"}).status,
              404);
}

TEST_F(GatewayTest, EachDirectionNeedsAKeyOfItsOwn) {
    service_->attach_web_operations(
        std::make_shared<zav_api::WebOpsGateway>(zav_api::WebOpsConfig{"http://127.0.0.1:5175/api/v1/_ops", ORIGIN, OPS_KEY}));
    const auto refused = [&](const std::string& key) -> std::string {
        try {
            zav_api::create_feedback_internal_app(*service_, key);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "accepted";
    };
    EXPECT_EQ(refused(OPS_KEY), zav_api::BRIDGE_KEYS_MUST_DIFFER);
    EXPECT_EQ(refused(std::string(31, 'k')), zav_api::FEEDBACK_BRIDGE_KEY_REQUIRED);
    EXPECT_EQ(refused(BRIDGE_KEY), "accepted");

    const json base{{"database", "/srv/feedback/feedback.sqlite3"}, {"secret", std::string(40, 's')}, {"admin_token", ADMIN}};
    const auto config_refusal = [&](const json& changes) -> std::string {
        json config = base;
        config.update(changes);
        try {
            zav_api::parse_feedback_config(zav_api::Json(config));
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "accepted";
    };
    const json ops{{"url", "http://127.0.0.1:5175/api/v1/_ops"}, {"origin", ORIGIN}, {"key", OPS_KEY}};
    EXPECT_EQ(config_refusal({{"web_feedback_key", OPS_KEY}, {"web_operations", ops}}), zav_api::BRIDGE_KEYS_MUST_DIFFER);
    EXPECT_EQ(config_refusal({{"web_feedback_key", BRIDGE_KEY}, {"web_operations", ops}}), "accepted");
    EXPECT_EQ(config_refusal({{"web_feedback_key", "short"}}), zav_api::FEEDBACK_BRIDGE_KEY_REQUIRED);
    EXPECT_EQ(config_refusal({{"daily_hour", 24}}), "Invalid feedback setting daily_hour");
    EXPECT_EQ(config_refusal({{"secret", nullptr}}), "Invalid feedback setting secret");
    EXPECT_EQ(config_refusal({{"port", "18766"}}), "Invalid feedback setting port");
    EXPECT_EQ(config_refusal({{"trusted_proxies", json::array({"localhost"})}}),
              "trusted_proxies must be a list of IP addresses");
    const auto parsed = zav_api::parse_feedback_config(zav_api::Json(base));
    EXPECT_EQ(parsed.port, 18766);
    EXPECT_EQ(parsed.internal_port, 18767);
    EXPECT_TRUE(parsed.trusted_proxies.empty());
    json proxied = base;
    proxied["trusted_proxies"] = json::array({"127.0.0.1", "::1"});
    EXPECT_EQ(zav_api::parse_feedback_config(zav_api::Json(proxied)).trusted_proxies,
              (std::vector<std::string>{"127.0.0.1", "::1"}));
}

TEST_F(GatewayTest, TheStandAloneApplicationBoundsBodiesAndShowsTheWebDeploymentToStaff) {
    ScriptedPeer web;
    Served web_served(web);
    service_->attach_web_operations(std::make_shared<zav_api::WebOpsGateway>(zav_api::WebOpsConfig{
        "http://127.0.0.1:" + std::to_string(web_served.port()) + "/api/v1/_ops", ORIGIN, OPS_KEY}));
    auto app = zav_api::create_feedback_app(service_.get(), false);
    Served served(*app);
    const auto call = [&](const std::string& method, const std::string& path, const std::string& token,
                          const std::string& body = {}) {
        std::vector<std::string> lines{"Host: feedback.example.test"};
        if (!token.empty()) lines.push_back("Authorization: Feedback " + token);
        if (!body.empty()) lines.push_back("Content-Type: application/json");
        return test_support::http_request(served.port(), method, "/api/v1/feedback" + path, lines, body);
    };
    const auto detail = [](const test_support::HttpReply& reply) { return json::parse(reply.body).value("detail", ""); };

    const auto health = call("GET", "/health", {});
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.header("Cache-Control"), "no-store");
    EXPECT_EQ(health.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(detail(call("POST", "/internal/web-operation", BRIDGE_KEY, R"({"email":"a@example.com","operation":"health"})")),
              "feedback_unauthorized");
    EXPECT_EQ(call("GET", "/nothing", {}).status, 404);
    EXPECT_EQ(detail(call("POST", "/verification", {}, R"({"email":7})")), "invalid_request");
    const std::string over(zav_api::MAX_REQUEST + 1, ' ');
    const auto too_large = call("POST", "/identity", {}, over);
    EXPECT_EQ(too_large.status, 413);
    EXPECT_EQ(detail(too_large), "request_too_large");

    web.answer(200, R"({"disk":{"free":1}})");
    const auto status = call("GET", "/admin/web/status", ADMIN);
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(json::parse(status.body)["disk"]["free"], 1);
    EXPECT_EQ(detail(call("GET", "/admin/web/status", "not-the-admin")), "admin_unauthorized");
    EXPECT_EQ(detail(call("GET", "/admin/web/requests?state=open", ADMIN)), "invalid_request");
    EXPECT_EQ(call("GET", "/admin/web/requests?state=declined&before=0F8FAD5BD9CB469FA16570867728950E", ADMIN).status, 200);
    EXPECT_EQ(web.seen().target, "/api/v1/_ops/requests?state=declined&before=0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(detail(call("POST", "/admin/web/quota", ADMIN, R"({"quota_bytes":"many"})")), "invalid_request");
    web.answer(409, R"({"detail":"capacity_request_closed"})");
    const auto closed =
        call("POST", "/admin/web/decision", ADMIN, R"({"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
    EXPECT_EQ(closed.status, 409);
    EXPECT_EQ(detail(closed), "capacity_request_closed");
    EXPECT_EQ(json::parse(web.seen().body)["duration"], "today");  // the validated record goes on
}

TEST(WebFeedbackGateway, AnUnreachableOrMisbehavingServiceIsUnavailable) {
    EXPECT_THROW(zav_api::WebFeedbackGateway(std::string(31, 'k')), std::invalid_argument);
    ScriptedPeer peer;
    Served served(peer);
    const zav_api::WebFeedbackGateway gateway(BRIDGE_KEY, served.port());
    const std::pair<std::string, int> unavailable{"feedback_service_unavailable", 503};
    const struct {
        int status;
        std::string body;
        std::pair<std::string, int> expected;
    } replies[] = {
        {429, R"({"detail":"message_rate_limited"})", {"message_rate_limited", 429}},
        {413, R"({"detail":"conversation_budget"})", {"conversation_budget", 413}},
        {500, R"({"detail":"message_rate_limited"})", {"message_rate_limited", 500}},
        {500, "Internal Server Error", unavailable},
        {301, R"({"detail":"invalid_message"})", unavailable},
        {401, R"({"detail":"feedback_unauthorized"})", unavailable},
        {422, "[\"invalid_message\"]", unavailable},
        {200, "<html>", unavailable},
    };
    for (const auto& r : replies) {
        peer.answer(r.status, r.body);
        EXPECT_EQ(outcome([&] { gateway.call("a@example.com", "unread", json::object()); }), r.expected)
            << r.status << " " << r.body;
    }
    EXPECT_EQ(peer.seen().target, zav_api::WEB_OPERATION_PATH);
    EXPECT_EQ(peer.seen().authorization, "Bearer " + BRIDGE_KEY);
    EXPECT_EQ(json::parse(peer.seen().body), (json{{"email", "a@example.com"}, {"operation", "unread"}, {"args", json::object()}}));
}

}  // namespace
}  // namespace feedback_test

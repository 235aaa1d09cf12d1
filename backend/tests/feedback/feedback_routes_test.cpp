// The feedback routes over HTTP in the application: without a service
// (health answers, everything else refuses) and with one on SQLite, from a
// device identity through staff replies, pairing and the body bound.
#include <gtest/gtest.h>

#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/http_client.h"
#include "zav_api/auth.h"
#include "zav_api/feedback.h"
#include "zav_api/feedback_routes.h"
#include "zav_api/http/message.h"
#include "zav_api/http/server.h"
#include "zav_api/main.h"

namespace feedback_test {
namespace {

using nlohmann::json;
using test_support::HttpReply;

const std::string ADMIN_TOKEN(40, 'a');
constexpr std::string_view UUID = "0f8fad5b-d9cb-469f-a165-70867728950e";

class FeedbackRoutesTest : public ::testing::Test {
protected:
    void start(bool with_service) {
        folder_ = std::filesystem::temp_directory_path() /
                  ("zav-feedback-routes-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
        if (with_service) {
            zav_api::FeedbackOptions options;
            options.secret = std::string(40, 's');
            options.admin_token = ADMIN_TOKEN;
            options.allow_unverified = true;
            service_ = std::make_unique<zav_api::FeedbackService>(folder_ / "feedback.sqlite3", options);
        }
        app_ = zav_api::create_app({.mode = "server", .feedback_service = service_.get()});
        auto acceptor = zav_api::http::bind_loopback(loop_, 0);
        port_ = acceptor.local_endpoint().port();
        server_ = std::make_unique<zav_api::http::Server>(loop_, std::move(acceptor), *app_);
        server_->start();
        thread_ = std::thread([this] { loop_.run(); });
    }
    void TearDown() override {
        if (server_) {
            server_->stop();
            thread_.join();
        }
        server_.reset();
        app_.reset();
        service_.reset();
        std::filesystem::remove_all(folder_);
    }
    HttpReply call(const std::string& method, const std::string& path, const std::string& token = {},
                   const std::string& body = {}, std::vector<std::string> lines = {}) {
        lines.push_back("Host: 127.0.0.1:" + std::to_string(port_));
        if (!token.empty()) lines.push_back("Authorization: Feedback " + token);
        if (!body.empty()) lines.push_back("Content-Type: application/json");
        return test_support::http_request(port_, method, "/api/v1/feedback" + path, lines, body);
    }
    static std::string detail(const HttpReply& reply) { return json::parse(reply.body).value("detail", ""); }

    std::filesystem::path folder_;
    std::unique_ptr<zav_api::FeedbackService> service_;
    std::unique_ptr<zav_api::Application> app_;
    boost::asio::io_context loop_{1};
    unsigned short port_ = 0;
    std::unique_ptr<zav_api::http::Server> server_;
    std::thread thread_;
};

// Bodies carrying megabytes of Base64 parse to what the plain parser gives,
// whatever surrounds the long strings.
TEST(RequestBodies, LongBase64StringsParseAsThePlainParserReadsThem) {
    const std::string b64 = [] {
        std::string t;
        for (int i = 0; i < 5000; ++i) t += "AZaz09+/"[i % 8];
        return t + "==";
    }();
    const std::string cases[] = {
        R"({"text":"hi","images":[{"data":")" + b64 + R"("},{"data":")" + b64 + "x" + R"("}],"requestId":"r-12345678"})",
        R"({")" + b64 + R"(" : 1, "b": ")" + b64 + R"("})",
        R"({"a":"x\")" + b64 + R"(\"", "b":[")" + b64 + R"(",")" + b64 + R"(-"]})",
        R"({"a":"\u0000", "b":")" + b64 + R"("})",
        R"({"a":"\\u00001", "b":")" + b64 + R"("})",
        R"({"a":"é ✓", "b":")" + b64 + R"("})",
        "\"" + b64 + "\"",
        R"({"a":")" + b64 + "\"",
        R"([")" + b64 + R"(" ")" + b64 + R"("])",
        R"({"a":")" + b64 + R"(":1})",
        R"({"a":")" + b64,
    };
    for (const auto& body : cases) {
        const json plain = json::parse(body, nullptr, false);
        const auto parsed = zav_api::http::parse_unordered_request_json(body);
        const std::string label = body.substr(0, 40) + "…" + body.substr(body.size() - 20);
        ASSERT_EQ(parsed.has_value(), !plain.is_discarded()) << label;
        if (parsed) EXPECT_TRUE(*parsed == plain) << label;
    }
}

TEST_F(FeedbackRoutesTest, WithoutAServiceOnlyHealthAnswers) {
    start(false);
    const auto health = call("GET", "/health");
    ASSERT_EQ(health.status, 200);
    const auto body = json::parse(health.body);
    EXPECT_EQ(body["schema"], "zav-feedback/2");
    EXPECT_EQ(body["mailConfigured"], false);
    EXPECT_EQ(body["allowUnverified"], false);
    EXPECT_EQ(body["dailyHour"], 9);
    EXPECT_EQ(body["trashRetentionDays"], 30);
    EXPECT_EQ(health.header("Cache-Control"), "no-store");
    EXPECT_EQ(health.header("X-Content-Type-Options"), "nosniff");

    const auto bare = call("GET", "/unread");
    EXPECT_EQ(bare.status, 401);
    EXPECT_EQ(detail(bare), "feedback_unauthorized");
    // "Feedback " and the token: 256 characters pass to the lookup, 257 do not.
    EXPECT_EQ(call("GET", "/unread", std::string(247, 'x')).status, 503);
    EXPECT_EQ(call("GET", "/unread", std::string(248, 'x')).status, 401);
    const auto bearer = call("GET", "/unread", "well-formed");
    EXPECT_EQ(bearer.status, 503);
    EXPECT_EQ(detail(bearer), "feedback_service_unavailable");
    // The local service's scheme is not the feedback credential's: refused
    // before any lookup, for users and staff alike.
    for (const char* scheme : {"Bearer ", "bearer ", "Feedback", "Feedbackwell-formed"}) {
        const auto other = call("GET", "/unread", {}, {}, {std::string("Authorization: ") + scheme + "well-formed"});
        EXPECT_EQ(other.status, 401) << scheme;
        EXPECT_EQ(detail(other), "feedback_unauthorized") << scheme;
        EXPECT_EQ(detail(call("GET", "/admin/devices", {}, {}, {std::string("Authorization: ") + scheme + "x"})),
                  "admin_unauthorized")
            << scheme;
    }
    EXPECT_EQ(detail(call("GET", "/admin/devices")), "admin_unauthorized");
    EXPECT_EQ(call("POST", "/admin/devices/pairing/complete", {}, R"({"code":"12345678"})").status, 503);
    EXPECT_EQ(call("POST", "/admin/devices/pairing/complete", {}, R"({"code":"1234"})").status, 422);
    EXPECT_EQ(call("POST", "/identity", {}, R"({"email":"a@example.com","deviceToken":")" + std::string(43, 'A') + "\"}")
                  .status,
              503);
}

TEST_F(FeedbackRoutesTest, AConversationFromDeviceToStaffAndBack) {
    start(true);
    const std::string device = zav_api::random_token(32);
    const auto opened = call("POST", "/identity", {}, R"({"email":"User@Example.com","deviceToken":")" + device + "\"}");
    ASSERT_EQ(opened.status, 200) << opened.body;
    const auto owner = json::parse(opened.body)["owner"].get<std::string>();

    const std::string message = R"({"text":"hello","requestId":"request-0001"})";
    EXPECT_EQ(detail(call("POST", "/messages", device, message, {"x-zav-feedback-source: phone"})), "invalid_client");
    EXPECT_EQ(detail(call("POST", "/messages", "unknown-token", message)), "feedback_unauthorized");
    EXPECT_EQ(call("POST", "/messages", device, R"({"text":"x","requestId":"request-0001","extra":1})").status, 422);
    const auto sent = call("POST", "/messages", device, message, {"User-Agent: Corvane-Feedback/1"});
    ASSERT_EQ(sent.status, 200) << sent.body;
    const auto id = json::parse(sent.body)["id"].get<std::int64_t>();

    EXPECT_EQ(detail(call("GET", "/admin/conversations", device)), "admin_unauthorized");
    const auto list = json::parse(call("GET", "/admin/conversations", ADMIN_TOKEN).body)["conversations"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["client"], (json{{"source", "desktop"}}));
    EXPECT_EQ(list[0]["unread"], 1);
    EXPECT_EQ(call("POST", "/admin/conversations/" + owner + "/read", ADMIN_TOKEN, R"({"through":")" +
                                                                                      std::to_string(id) + "\"}")
                  .status,
              200);  // a numeric text is a whole number here
    EXPECT_EQ(call("POST", "/admin/conversations/" + owner + "/messages", ADMIN_TOKEN,
                   R"({"text":"answer","requestId":"staff-0001"})")
                  .status,
              200);
    EXPECT_EQ(json::parse(call("GET", "/unread", device).body)["unread"], 1);
    const auto page = json::parse(call("GET", "/conversation?after=-5", device).body);
    EXPECT_EQ(page["messages"].size(), 2u);
    EXPECT_EQ(page["messages"][1]["mailState"], "manual");
    EXPECT_EQ(call("POST", "/read", device, R"({"through":5.0})").status, 200);
    EXPECT_EQ(json::parse(call("GET", "/unread", device).body)["unread"], 0);
    EXPECT_EQ(detail(call("POST", "/admin/conversations/" + owner + "/trash", ADMIN_TOKEN, R"({"through":1})")),
              "conversation_changed");
    EXPECT_EQ(call("POST", "/admin/conversations/" + owner + "/status", ADMIN_TOKEN, R"({"status":"closed"})").status,
              422);

    // A body one byte over the bound is refused while it is read.
    const std::string big = R"({"text":")" + std::string(zav_api::MAX_REQUEST - 40, 'x') + R"(","requestId":"request-big"})";
    const std::string over = big + std::string(zav_api::MAX_REQUEST + 1 - big.size(), ' ');
    ASSERT_EQ(over.size(), zav_api::MAX_REQUEST + 1);
    const auto refused = call("POST", "/messages", device, over);
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(detail(refused), "request_too_large");
}

TEST_F(FeedbackRoutesTest, PairedDevicesSignInUntilRevoked) {
    start(true);
    const auto started = call("POST", "/admin/devices/pairing", ADMIN_TOKEN);
    ASSERT_EQ(started.status, 200);
    const auto code = json::parse(started.body)["code"].get<std::string>();
    const auto paired = call("POST", "/admin/devices/pairing/complete", {}, R"({"code":")" + code + R"(","name":"tablet"})");
    ASSERT_EQ(paired.status, 200);
    const auto token = json::parse(paired.body)["token"].get<std::string>();
    const auto device_id = json::parse(paired.body)["deviceId"].get<std::string>();
    const auto devices = json::parse(call("GET", "/admin/devices", token).body)["devices"];
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["name"], "tablet");
    EXPECT_EQ(detail(call("POST", "/admin/devices/too-short/revoke", token)), "device_unavailable");
    EXPECT_EQ(call("POST", "/admin/devices/" + device_id + "/revoke", token).status, 200);
    EXPECT_EQ(detail(call("GET", "/admin/devices", token)), "admin_unauthorized");
    EXPECT_EQ(detail(call("POST", "/admin/devices/pairing/complete", {}, R"({"code":")" + code + "\"}")), "pairing_invalid");
    // Without an operations gateway the web views answer 503 to a signed-in
    // manager, 401 to anyone else.
    EXPECT_EQ(detail(call("GET", "/admin/web/status", ADMIN_TOKEN)), "web_operations_unavailable");
    EXPECT_EQ(detail(call("POST", "/admin/web/decision", token, R"({"request_id":")" + std::string(UUID) + "\"}")),
              "admin_unauthorized");
}

}  // namespace
}  // namespace feedback_test

namespace feedback_test {
namespace {

TEST_F(FeedbackRoutesTest, WebOperationsActForTheVerifiedAddressOnly) {
    start(true);
    // Refused on the public routes, whatever is sent.
    EXPECT_EQ(detail(call("POST", "/internal/web-operation", std::string(40, 'k'),
                          R"({"email":"a@example.com","operation":"health"})")),
              "feedback_unauthorized");

    const auto op = [&](const json& input) { return zav_api::feedback_web_operation(*service_, input); };
    EXPECT_EQ(op({{"email", "web@example.com"}, {"operation", "unread"}}), (json{{"unread", 0}}));
    EXPECT_EQ(op({{"email", "web@example.com"}, {"operation", "health"}})["schema"], "zav-feedback/2");
    EXPECT_EQ(json::parse(call("GET", "/admin/conversations", ADMIN_TOKEN).body)["conversations"].size(), 0u);
    const auto status = op({{"email", " Web@Example.com"}, {"operation", "status"}});
    EXPECT_EQ(status["platform"], "web");
    EXPECT_EQ(status["verified"], true);
    const auto owner = status["owner"].get<std::string>();
    EXPECT_EQ(op({{"email", "web@example.com"}, {"operation", "status"}})["owner"], owner);  // found, not made again

    const json sent = op({{"email", "web@example.com"},
                          {"operation", "send"},
                          {"args", {{"text", "from the web"}, {"requestId", "web-request-1"}}}});
    EXPECT_EQ(sent["duplicate"], false);
    const auto page = op({{"email", "web@example.com"}, {"operation", "messages"}, {"args", {{"after", "0"}}}});
    EXPECT_EQ(page["messages"][0]["client"], (json{{"source", "web"}}));
    EXPECT_EQ(page["emailVerified"], true);

    const auto code = [&](const json& input) {
        try {
            op(input);
        } catch (const zav_api::FeedbackError& e) {
            return e.code();
        }
        return std::string("none");
    };
    EXPECT_EQ(code({{"email", "web@example.com"}, {"operation", "messages"}, {"args", {{"after", true}}}}),
              "invalid_request");
    EXPECT_EQ(code({{"email", "web@example.com"}, {"operation", "send"}, {"args", {{"text", "no key"}}}}),
              "invalid_message");
    EXPECT_EQ(code({{"email", "web@example.com"}, {"operation", "read"}, {"args", {{"through", -1}}}}),
              "invalid_request");
    EXPECT_EQ(code({{"email", "web@example.com"}, {"operation", "setMailNotifications"},
                    {"args", {{"mailNotifications", "off"}}}}),
              "invalid_request");
    EXPECT_EQ(code({{"email", "web@example.com"}, {"operation", "delete"}}), "invalid_request");
    EXPECT_EQ(code({{"email", "not an address"}, {"operation", "status"}}), "invalid_email");
    EXPECT_EQ(op({{"email", "web@example.com"}, {"operation", "setMailNotifications"},
                  {"args", {{"mailNotifications", false}}}}),
              (json{{"mailNotifications", false}}));
}

}  // namespace
}  // namespace feedback_test

namespace feedback_test {
namespace {

// A socket that reads whatever has arrived, for a reply that never ends.
class StreamReader {
public:
    explicit StreamReader(unsigned short port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
    }
    ~StreamReader() { ::close(fd_); }
    bool send(const std::string& bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }
    // What arrives within `seconds`; nothing once the peer has closed.
    std::optional<std::string> read_some(double seconds) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return std::string();
        char buffer[8192];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    int fd_ = -1;
};

TEST_F(FeedbackRoutesTest, EventStreamDeliversNewMessagesAndEndsWhenTheDeviceIsRevoked) {
    start(true);
    const auto code = json::parse(call("POST", "/admin/devices/pairing", ADMIN_TOKEN).body)["code"].get<std::string>();
    const auto paired = json::parse(call("POST", "/admin/devices/pairing/complete", {}, R"({"code":")" + code + "\"}").body);
    const auto token = paired["token"].get<std::string>();
    const std::string device = zav_api::random_token(32);
    call("POST", "/identity", {}, R"({"email":"live@example.com","deviceToken":")" + device + "\"}");
    const auto before = service_->events(0).size();

    StreamReader events(port_);
    ASSERT_TRUE(events.send("GET /api/v1/feedback/admin/events?after=" + std::to_string(before) +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nAuthorization: Feedback " + token +
                            "\r\n\r\n"));
    const auto sent_at = std::chrono::steady_clock::now();
    ASSERT_EQ(call("POST", "/messages", device, R"({"text":"live","requestId":"request-live"})").status, 200);
    // The head and the first record arrive within two polls.
    std::string seen;
    const auto read_until = [&](const std::string& needle, double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
            const auto piece = events.read_some(0.5);
            if (!piece) break;
            seen += *piece;
        }
        return seen.find(needle) != std::string::npos;
    };
    ASSERT_TRUE(read_until("\"kind\":\"new_feedback\"", 3.0)) << seen;
    EXPECT_LT(std::chrono::steady_clock::now() - sent_at, std::chrono::milliseconds(2500));
    EXPECT_NE(seen.find("text/event-stream"), std::string::npos);
    EXPECT_NE(seen.find("X-Accel-Buffering: no"), std::string::npos);
    EXPECT_NE(seen.find("id: " + std::to_string(before + 1) + "\ndata: {"), std::string::npos) << seen;

    // Revoking the device ends its stream within about a second.
    ASSERT_EQ(call("POST", "/admin/devices/" + paired["deviceId"].get<std::string>() + "/revoke", ADMIN_TOKEN).status, 200);
    const auto revoked_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(read_until("0\r\n\r\n", 3.0)) << seen;  // the last chunk
    EXPECT_LT(std::chrono::steady_clock::now() - revoked_at, std::chrono::milliseconds(2500));
}

TEST_F(FeedbackRoutesTest, EventStreamsAreBoundedPerCredentialAndPerClient) {
    start(true);
    const auto pair_device = [&] {
        const auto code = json::parse(call("POST", "/admin/devices/pairing", ADMIN_TOKEN).body)["code"].get<std::string>();
        return json::parse(call("POST", "/admin/devices/pairing/complete", {}, R"({"code":")" + code + "\"}").body)["token"]
            .get<std::string>();
    };
    const std::string first_device = pair_device();
    const std::string second_device = pair_device();
    // Opens a stream and answers it with the status of its head.
    const auto open = [&](const std::string& token) {
        auto stream = std::make_unique<StreamReader>(port_);
        EXPECT_TRUE(stream->send("GET /api/v1/feedback/admin/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                 "\r\nAuthorization: Feedback " + token + "\r\n\r\n"));
        std::string head;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
            const auto piece = stream->read_some(0.5);
            if (!piece) break;
            head += *piece;
        }
        const int status = head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
        if (status == 429) {
            EXPECT_NE(head.find("event_streams_limited"), std::string::npos) << head;
        }
        return std::make_pair(status, std::move(stream));
    };
    std::vector<std::unique_ptr<StreamReader>> held;
    for (std::size_t i = 0; i < zav_api::EVENT_STREAMS_PER_CREDENTIAL; ++i) {
        auto [status, stream] = open(ADMIN_TOKEN);
        EXPECT_EQ(status, 200);
        held.push_back(std::move(stream));
    }
    EXPECT_EQ(open(ADMIN_TOKEN).first, 429) << "one credential past its share";
    for (std::size_t i = 0; i < zav_api::EVENT_STREAMS_PER_CLIENT - zav_api::EVENT_STREAMS_PER_CREDENTIAL; ++i) {
        auto [status, stream] = open(first_device);
        EXPECT_EQ(status, 200) << "another credential has a share of its own";
        held.push_back(std::move(stream));
    }
    EXPECT_EQ(open(second_device).first, 429) << "one client address past its share";
    // Other requests still get through, and a stream that ends gives its place back.
    EXPECT_EQ(call("GET", "/health").status, 200);
    held.erase(held.begin());
    int again = 0;
    for (int attempt = 0; attempt < 20 && again != 200; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        auto [status, stream] = open(ADMIN_TOKEN);
        again = status;
        if (status == 200) held.push_back(std::move(stream));
    }
    EXPECT_EQ(again, 200);
}

TEST(EventStreamPlaces, EveryBoundHoldsAndPlacesComeBack) {
    zav_api::EventStreamPlaces places(2, 3, 4);
    struct Step {
        std::string credential, client;
        bool given;
    };
    const Step steps[] = {
        {"a", "10.0.0.1", true},  {"a", "10.0.0.1", true},  {"a", "10.0.0.2", false},  // credential a holds 2
        {"b", "10.0.0.1", true},  {"c", "10.0.0.1", false},                          // client 10.0.0.1 holds 3
        {"c", "10.0.0.2", true},  {"d", "10.0.0.3", false},                          // 4 in all
    };
    std::vector<std::shared_ptr<void>> held;
    for (const Step& step : steps) {
        auto place = places.take(step.credential, step.client);
        EXPECT_EQ(place != nullptr, step.given) << step.credential << " " << step.client;
        if (place) held.push_back(std::move(place));
    }
    EXPECT_EQ(places.open(), 4U);
    held.erase(held.begin());  // one of a's
    EXPECT_NE(places.take("d", "10.0.0.3"), nullptr);
    held.clear();
    EXPECT_EQ(places.open(), 0U);
}

}  // namespace
}  // namespace feedback_test

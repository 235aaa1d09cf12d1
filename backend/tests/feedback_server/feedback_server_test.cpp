// The feedback service as its own program beside the account server, both
// real processes: the server on PostgreSQL behind a real nginx, the feedback
// service on SQLite mailing through the tests' SMTP server over implicit
// TLS. A web account with a verified address writes with two images through
// /api/v1/web-feedback; staff see it on the live event stream, answer, and
// the answer is counted unread and mailed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "accounts/account_fixture.h"
#include "feedback/images.h"
#include "support/programs.h"
#include "zav_api/web_feedback.h"
#include "web_workspaces/smtp_server.h"

namespace feedback_server_test {
namespace {

namespace fs = std::filesystem;
using account_test::AccountClient;
using nlohmann::json;
using test_support::HttpReply;
using test_support::RunningProgram;
using workspace_test::SmtpServer;

const std::string ADMIN(48, 'A');
const std::string BRIDGE_KEY(48, 'b');
const std::string SECRET(48, 's');
const std::string MAIL_PASSWORD = "mail-secret-value";
constexpr const char* PASSWORD = "dana's long password";

std::map<std::string, std::string> run_script(const std::string& command) {
    std::map<std::string, std::string> values;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    std::array<char, 512> line{};
    while (std::fgets(line.data(), line.size(), pipe) != nullptr) {
        std::string text(line.data());
        while (!text.empty() && text.back() == '\n') text.pop_back();
        const auto eq = text.find('=');
        if (eq != std::string::npos) values[text.substr(0, eq)] = text.substr(eq + 1);
    }
    if (::pclose(pipe) != 0) throw std::runtime_error(command + " failed");
    return values;
}

std::string proxy_script() { return std::string(ZAV_SOURCE_DIR) + "/scripts/nginx-test-proxy.sh"; }

void write_private(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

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
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Reads until `needle` has arrived or `seconds` passed.
    bool read_until(const std::string& needle, double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[8192];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        return seen.find(needle) != std::string::npos;
    }
    std::string seen;

private:
    int fd_ = -1;
};

class FeedbackServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        try {
            dsn_ = test_support::PostgresServer::instance().create_database();
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        std::string pattern = (fs::temp_directory_path() / "zav-feedback-server.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base_ = pattern;
        fs::create_directories(base_ / "dist");
        std::ofstream(base_ / "dist" / "index.html") << "<!doctype html><title>zav</title>";
        smtp_ = std::make_unique<SmtpServer>(SmtpServer::Security::implicit_tls, base_);

        // The feedback service first: the server is told its internal port.
        write_private(base_ / "mail.py", "import smtplib\nSMTP_SERVER = '127.0.0.1'\nSMTP_PORT = " +
                                             std::to_string(smtp_->port()) +
                                             "\nSENDER_EMAIL = \"staff@zav.example.test\"\nSENDER_PASSWORD = r'" +
                                             MAIL_PASSWORD + "'\n");
        const json feedback_config{{"database", (base_ / "feedback" / "feedback.sqlite3").string()},
                                   {"secret", SECRET},
                                   {"admin_token", ADMIN},
                                   {"port", 0},
                                   {"internal_port", 0},
                                   {"mail_script", (base_ / "mail.py").string()},
                                   {"mail_ca_file", smtp_->ca_file().string()},
                                   {"web_feedback_key", BRIDGE_KEY}};
        fs::create_directories(base_ / "feedback");
        write_private(base_ / "feedback.json", feedback_config.dump());
        feedback_.emplace(std::vector<std::string>{test_support::zav_binary(), "--zav-feedback", "--config",
                                                   (base_ / "feedback.json").string(), "--managed"});
        const auto ready = feedback_->line_within(30.0);
        ASSERT_TRUE(ready) << feedback_->errors();
        const json urls = json::parse(*ready);
        feedback_port_ = static_cast<unsigned short>(std::stoi(urls["url"].get<std::string>().substr(17)));
        internal_port_ = static_cast<unsigned short>(std::stoi(urls["internal"].get<std::string>().substr(17)));

        server_config_ = {{"dsn", dsn_},
                          {"signing_key", account_test::SIGNING_KEY},
                          {"public_origin", account_test::PUBLIC_ORIGIN},
                          {"trusted_proxies", json::array({"127.0.0.1"})},
                          {"web_feedback_key", BRIDGE_KEY},
                          {"feedback_internal_port", internal_port_}};
        write_private(base_ / "server.json", server_config_.dump());
        RunningProgram setup({test_support::zav_binary(), "--account-server", "--setup-database", "--config",
                              (base_ / "server.json").string()});
        setup.close_input();
        while (setup.line_within(60.0)) {
        }
        ASSERT_EQ(setup.exit_within(60.0), 0) << setup.errors();
        zav_api::PostgresAccountStore accounts(dsn_);
        dana_ = accounts.create_user("dana", PASSWORD)["id"].get<std::string>();
        accounts.create_user("erin", PASSWORD);
        zav_worker::db::PgConnection(dsn_).execute("INSERT INTO zav_web.emails (user_id, email) VALUES ($1::uuid, $2)",
                                                  {dana_, "dana@example.org"});
        zav_worker::db::close_pool(dsn_);
    }

    void start_server() {
        port_ = [] {
            boost::asio::io_context loop;
            return zav_api::http::bind_loopback(loop, 0).local_endpoint().port();
        }();
        server_.emplace(std::vector<std::string>{test_support::zav_binary(), "--account-server", "--frontend",
                                                 (base_ / "dist").string(), "--port", std::to_string(port_), "--config",
                                                 (base_ / "server.json").string(), "--managed"});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            try {
                if (test_support::http_request(port_, "GET", "/api/v1/health",
                                               {std::string("Host: ") + account_test::PUBLIC_HOST})
                        .status == 200) {
                    break;
                }
            } catch (const std::exception&) {
            }
            ASSERT_FALSE(server_->process().poll().has_value()) << server_->errors();
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "server did not answer";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const auto proxy = run_script("bash " + proxy_script() + " start " + std::to_string(port_) + " --watch " +
                                      std::to_string(::getpid()));
        proxy_dir_ = proxy.at("dir");
        proxy_port_ = static_cast<unsigned short>(std::stoi(proxy.at("port")));
    }

    void TearDown() override {
        if (!proxy_dir_.empty()) std::system(("bash " + proxy_script() + " stop " + proxy_dir_).c_str());
        std::string logs;
        for (auto* program : {server_ ? &*server_ : nullptr, feedback_ ? &*feedback_ : nullptr}) {
            if (program == nullptr) continue;
            program->close_input();
            EXPECT_EQ(program->exit_within(30.0), 0);
            logs += program->errors();
        }
        // Nothing secret reaches either log.
        for (const std::string& secret : {ADMIN, BRIDGE_KEY, SECRET, MAIL_PASSWORD}) {
            EXPECT_EQ(logs.find(secret), std::string::npos);
        }
        smtp_.reset();
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    AccountClient through_proxy(const std::string& name) const {
        AccountClient c;
        c.port = proxy_port_;
        EXPECT_TRUE(c.sign_in(name, PASSWORD));
        return c;
    }
    HttpReply staff(const std::string& method, const std::string& path, const std::string& body = {}) const {
        std::vector<std::string> lines{"Host: feedback.example.test", "Authorization: Feedback " + ADMIN};
        if (!body.empty()) lines.push_back("Content-Type: application/json");
        return test_support::http_request(feedback_port_, method, "/api/v1/feedback" + path, lines, body);
    }

    std::string dsn_;
    fs::path base_;
    json server_config_;
    std::unique_ptr<SmtpServer> smtp_;
    std::optional<RunningProgram> feedback_;
    std::optional<RunningProgram> server_;
    std::string dana_;
    unsigned short feedback_port_ = 0, internal_port_ = 0, port_ = 0, proxy_port_ = 0;
    std::string proxy_dir_;
};

TEST_F(FeedbackServerTest, AWebAccountWritesWithImagesAndStaffAnswerLiveAndByMail) {
    // The server refuses one key for both directions.
    {
        json equal = server_config_;
        equal["web_admin_key"] = BRIDGE_KEY;
        write_private(base_ / "equal.json", equal.dump());
        RunningProgram refused({test_support::zav_binary(), "--account-server", "--frontend",
                                (base_ / "dist").string(), "--port", "65000", "--config", (base_ / "equal.json").string()});
        refused.close_input();
        EXPECT_EQ(refused.exit_within(30.0), 1);
        const std::string errors = refused.errors();
        EXPECT_NE(errors.find(zav_api::BRIDGE_KEYS_MUST_DIFFER), std::string::npos) << errors;
        EXPECT_EQ(errors.find(BRIDGE_KEY), std::string::npos);
    }
    start_server();
    // The internal route is not reachable through the public host of
    // either side: the proxy forwards to the server, and the feedback
    // service's public listener refuses it.
    EXPECT_EQ(test_support::http_request(feedback_port_, "POST", "/api/v1/feedback/internal/web-operation",
                                         {"Host: 127.0.0.1", "Authorization: Bearer " + BRIDGE_KEY,
                                          "Content-Type: application/json"},
                                         R"({"email":"dana@example.org","operation":"status"})")
                  .status,
              401);

    AccountClient erin = through_proxy("erin");
    const auto unverified = erin.change("POST", "/api/v1/web-feedback", R"({"operation":"health"})");
    EXPECT_EQ(unverified.status, 403);
    EXPECT_EQ(account_test::body_of(unverified)["detail"], "verified_email_required");

    AccountClient dana = through_proxy("dana");
    const auto web = [&](const json& body) { return dana.change("POST", "/api/v1/web-feedback", body.dump()); };
    const auto smuggled = web({{"operation", "messages"}, {"args", {{"after", 0}, {"owner", "someone-else"}}}});
    EXPECT_EQ(smuggled.status, 422);
    EXPECT_EQ(account_test::body_of(smuggled)["detail"], "invalid_request");
    EXPECT_EQ(dana.get("/api/v1/web-feedback").status, 405);
    const auto status = web({{"operation", "status"}});
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(account_test::body_of(status)["email"], "dana@example.org");
    const std::string owner = account_test::body_of(status)["owner"];

    // Staff listen on the live event stream.
    StreamReader events(feedback_port_);
    ASSERT_TRUE(events.send("GET /api/v1/feedback/admin/events?after=0 HTTP/1.1\r\nHost: feedback.example.test\r\n"
                            "Authorization: Feedback " +
                            ADMIN + "\r\n\r\n"));
    ASSERT_TRUE(events.read_until("\r\n\r\n", 5.0)) << events.seen;
    EXPECT_NE(events.seen.find("text/event-stream"), std::string::npos);

    const json images = json::array(
        {{{"data", feedback_test::base64(feedback_test::encode(feedback_test::picture(64, 48, 3), ".png"))}},
         {{"data", feedback_test::base64(feedback_test::encode(feedback_test::picture(40, 30, 4), ".png"))}}});
    const auto sent_at = std::chrono::steady_clock::now();
    const auto sent = web({{"operation", "send"},
                           {"args", {{"text", "The formant view is empty"}, {"images", images}, {"requestId", "web-send-0001"}}}});
    ASSERT_EQ(sent.status, 200) << sent.body;
    const std::int64_t message = account_test::body_of(sent)["id"];
    ASSERT_TRUE(events.read_until("\"messageId\":" + std::to_string(message), 2.5)) << events.seen;
    EXPECT_LT(std::chrono::steady_clock::now() - sent_at, std::chrono::seconds(2));
    EXPECT_NE(events.seen.find("\"kind\":\"new_feedback\""), std::string::npos);

    const auto page = account_test::body_of(staff("GET", "/admin/conversations/" + owner));
    ASSERT_EQ(page["messages"].size(), 1u) << page;
    EXPECT_EQ(page["messages"][0]["images"].size(), 2u);
    EXPECT_EQ(page["messages"][0]["client"], (json{{"source", "web"}}));

    EXPECT_EQ(account_test::body_of(web({{"operation", "unread"}}))["unread"], 0);
    const auto reply = staff("POST", "/admin/conversations/" + owner + "/messages",
                             R"({"text":"Fixed in the next build","requestId":"staff-reply-0001"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(account_test::body_of(web({{"operation", "unread"}}))["unread"], 1);

    // The maintenance pass mails the answer over implicit TLS.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (smtp_->messages().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto mails = smtp_->messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(mails[0].tls);
    EXPECT_EQ(mails[0].to, std::vector<std::string>{"dana@example.org"});
    EXPECT_EQ(mails[0].user, "staff@zav.example.test");
    EXPECT_NE(workspace_test::decode_base64(mails[0].data.substr(mails[0].data.find("\r\n\r\n") + 4)).find("Fixed"),
              std::string::npos);
}

}  // namespace
}  // namespace feedback_server_test

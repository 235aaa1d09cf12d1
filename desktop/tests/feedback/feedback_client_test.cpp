// The desktop's feedback client: its credential file sealed under a key in
// the user's keyring (these tests run in a private D-Bus session with a
// GNOME keyring of their own), the base address rule, the operations
// against the real feedback service on loopback (test mode, plain HTTP),
// the event stream, and the failure texts against a server that answers
// what each case needs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "support/desktop_support.h"
#include "zav_api/auth.h"
#include "zav_api/feedback.h"
#include "zav_api/http/server.h"
#include "zav_api/main.h"
#include "zav_desktop/credential_protector.h"
#include "zav_desktop/feedback.h"
#include "zav_desktop/feedback_bridge.h"
#include "zav_desktop/native_messages_data.h"

namespace {

using nlohmann::json;
using zav_desktop::FeedbackClient;
using zav_desktop::FeedbackClientError;
using zav_desktop::FeedbackClientOptions;
namespace fs = std::filesystem;

const std::string ADMIN_TOKEN(40, 'a');

// The whole program runs again inside a private D-Bus session with a keyring
// of its own (scripts/keyring-session.sh), before any test or thread starts.
const bool IN_KEYRING_SESSION = [] {
    if (std::getenv("ZAV_KEYRING_SESSION") != nullptr) return true;
    std::vector<std::string> words;
    {
        std::ifstream line("/proc/self/cmdline", std::ios::binary);
        for (std::string word; std::getline(line, word, '\0');) words.push_back(word);
    }
    words.at(0) = fs::read_symlink("/proc/self/exe").string();
    words.insert(words.begin(), {"bash", ZAV_SOURCE_DIR "/scripts/keyring-session.sh"});
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execv("/bin/bash", argv.data());
    std::perror("keyring session");
    std::_Exit(1);
}();

std::string text_of(std::string_view key) { return zav_desktop::feedback_error(key).what(); }

// The message of the FeedbackClientError `action` raises ("" when none).
std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const FeedbackClientError& failure) {
        return failure.what();
    }
    return "";
}

// ---- the credential file --------------------------------------------------------

TEST(CredentialProtection, SealedUnderAKeyringKeyAndUselessElsewhere) {
    desktop_test::TempDir dir;
    auto protector = zav_desktop::system_credential_protector(dir / "identity.bin");
    const std::string plain = R"({"token":"secret-token","email":"邮件@example.com"})";
    const std::string sealed = protector->protect(plain);
    EXPECT_TRUE(sealed.starts_with(zav_desktop::SEALED_CREDENTIAL_MAGIC));
    EXPECT_EQ(sealed.find("secret-token"), std::string::npos);
    EXPECT_NE(protector->protect(plain), sealed);  // a fresh nonce each time
    EXPECT_EQ(protector->unprotect(sealed), plain);
    // A second protector for the same file finds the same key.
    EXPECT_EQ(zav_desktop::system_credential_protector(dir / "identity.bin")->unprotect(sealed), plain);

    using Kind = zav_desktop::CredentialProtectionError::Kind;
    const auto refused = [&](zav_desktop::CredentialProtector& reader, const std::string& bytes) {
        try {
            reader.unprotect(bytes);
        } catch (const zav_desktop::CredentialProtectionError& failure) {
            return failure.kind() == Kind::failed;
        }
        return false;
    };
    for (std::size_t at : {0ul, 10ul, 40ul, sealed.size() - 1}) {
        std::string altered = sealed;
        altered[at] = static_cast<char>(altered[at] ^ 0x01);
        EXPECT_TRUE(refused(*protector, altered)) << "byte " << at;
    }
    EXPECT_TRUE(refused(*protector, sealed.substr(0, 30)));
    // The file copied beside another credential file: that file's key (none
    // yet, then a different one) never opens it.
    auto other = zav_desktop::system_credential_protector(dir / "copy" / "identity.bin");
    EXPECT_TRUE(refused(*other, sealed));
    other->protect("{}");
    EXPECT_TRUE(refused(*other, sealed));
}

// Runs in a child process without a Secret Service (below).
TEST(CredentialProtection, DISABLED_WithoutASecretServiceNothingIsSaved) {
    desktop_test::TempDir dir;
    FeedbackClientOptions options;
    options.base_url = "https://feedback.example.org/api/v1/feedback";
    FeedbackClient client(dir.path(), options);
    EXPECT_EQ(failure_of([&] { client.request("resetIdentity", json::object()); }),
              text_of("errors.feedback.credentialKeyringUnavailable"));
    EXPECT_FALSE(fs::exists(client.credential_file()));
}

// Runs in a child process without a Secret Service (below).
TEST(CredentialProtection, DISABLED_WithoutASecretServiceAKeptFileIsNamedAsLockedNotDamaged) {
    desktop_test::TempDir dir;
    FeedbackClientOptions options;
    options.base_url = "https://feedback.example.org/api/v1/feedback";
    const std::string sealed = std::string(zav_desktop::SEALED_CREDENTIAL_MAGIC) + std::string(24 + 16 + 40, 'x');
    desktop_test::write_file(dir / std::string(zav_desktop::USER_CREDENTIAL_FILE), sealed);
    EXPECT_EQ(failure_of([&] { FeedbackClient(dir.path(), options); }),
              text_of("errors.feedback.credentialKeyringUnavailable"));
    EXPECT_EQ(desktop_test::read_file(dir / std::string(zav_desktop::USER_CREDENTIAL_FILE)), sealed);
}

TEST(CredentialProtection, WithoutASecretServiceAKeptFileSaysTheKeyringIsMissing) {
    const auto run = desktop_test::run_program(
        {"/proc/self/exe", "--gtest_also_run_disabled_tests",
         "--gtest_filter=CredentialProtection.DISABLED_WithoutASecretServiceAKeptFileIsNamedAsLockedNotDamaged"},
        {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zav-no-bus"}});
    EXPECT_EQ(run.status, 0) << run.output << run.errors;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
    // The keyring's text names it and what to start, in every language.
    for (const auto locale : zav_desktop::SUPPORTED_LOCALES) {
        const auto text = zav_desktop::native_messages().text(locale, "errors.feedback.credentialKeyringUnavailable");
        ASSERT_TRUE(text.has_value());
        EXPECT_NE(text->find("Secret Service"), std::string::npos) << locale;
    }
}

TEST(CredentialProtection, WithoutASecretServiceTheClientRefusesToSave) {
    const auto run = desktop_test::run_program(
        {"/proc/self/exe", "--gtest_also_run_disabled_tests",
         "--gtest_filter=CredentialProtection.DISABLED_WithoutASecretServiceNothingIsSaved"},
        {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zav-no-bus"}});
    EXPECT_EQ(run.status, 0) << run.output << run.errors;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

TEST(FeedbackBase, OnlyTheServicePathOverHttps) {
    struct Case {
        const char* text;
        bool test;
        const char* kept;  // nullptr: refused
    };
    const Case cases[] = {
        {"https://corvane.app/api/v1/feedback", false, "https://corvane.app/api/v1/feedback"},
        {"https://corvane.app:8443/api/v1/feedback///", false, "https://corvane.app:8443/api/v1/feedback"},
        {"HTTPS://[::1]:443/api/v1/feedback/", false, "https://[::1]:443/api/v1/feedback"},
        {"http://127.0.0.1:9/api/v1/feedback", true, "http://127.0.0.1:9/api/v1/feedback"},
        {"http://localhost/api/v1/feedback", true, "http://localhost/api/v1/feedback"},
        {"http://127.0.0.1:9/api/v1/feedback", false, nullptr},
        {"http://example.org/api/v1/feedback", true, nullptr},
        {"https://corvane.app/api/v1/feedback?x=1", false, nullptr},
        {"https://corvane.app/api/v1/feedback#top", false, nullptr},
        {"https://corvane.app/api/v1/feedback/admin", false, nullptr},
        {"https://corvane.app/api/v1", false, nullptr},
        {"https://user:pw@corvane.app/api/v1/feedback", false, nullptr},
        {"https:///api/v1/feedback", false, nullptr},
        {"https://corvane.app:x/api/v1/feedback", false, nullptr},
        {"ftp://corvane.app/api/v1/feedback", true, nullptr},
        {"corvane.app/api/v1/feedback", false, nullptr},
    };
    for (const auto& c : cases) {
        const auto kept = zav_desktop::valid_feedback_base(c.text, c.test);
        if (c.kept) {
            EXPECT_EQ(kept.value_or("(refused)"), c.kept) << c.text;
        } else {
            EXPECT_FALSE(kept) << c.text;
        }
    }
    desktop_test::TempDir dir;
    FeedbackClientOptions options;
    options.base_url = "http://127.0.0.1:9/api/v1/feedback";
    EXPECT_EQ(failure_of([&] { FeedbackClient(dir.path(), options); }), text_of("errors.feedback.httpsEndpointRequired"));
}

TEST(FeedbackBase, TheClientVersionIsOneTheServiceTakes) {
    const std::pair<std::string, std::string> cases[] = {
        {"1.4.2", "1.4.2"},
        {"1.4.2-rc.1", "1.4.2-rc.1"},
        {"1.4.2+g3f9a", "1.4.2+g3f9a"},
        {"1.4.2-rc.1+g3f9a", "1.4.2-rc.1"},
        {"0+source", "0.0.0+source"},
        {"", "0.0.0+source"},
        {"1.4", "0.0.0+source"},
        {"1.4.2 ", "0.0.0+source"},
        {"1.4.2-" + std::string(80, 'a'), "0.0.0+source"},
    };
    for (const auto& [given, sent] : cases) EXPECT_EQ(zav_desktop::feedback_client_version(given), sent) << given;
    // Whatever it is given, the service's own check takes the record.
    for (const auto& [given, sent] : cases) {
        EXPECT_NO_THROW(zav_api::feedback_client_info({{"source", "desktop"}, {"version", sent}})) << given;
    }
}

TEST(FeedbackBase, ATestEnvironmentReachesOnlyThisMachineAndOnlyFromACheckout) {
    struct Case {
        const char* url;  // nullptr: unset
        const char* ca;   // nullptr: unset
        const char* base;  // the options' base afterwards; nullptr: refused
    };
    const std::string shipped(zav_desktop::FEEDBACK_BASE_URL);
    // A package's layout: the program's folders without the sources.
    desktop_test::TempDir package;
    std::filesystem::create_directories(package.path() / "apps" / "resources");
    const Case cases[] = {
        {nullptr, nullptr, shipped.c_str()},
        {"", nullptr, shipped.c_str()},
        {"http://127.0.0.1:18766/api/v1/feedback/", nullptr, "http://127.0.0.1:18766/api/v1/feedback"},
        {"https://LOCALHOST:8443/api/v1/feedback", "/tmp/ca.pem", "https://LOCALHOST:8443/api/v1/feedback"},
        {"https://corvane.app/api/v1/feedback", nullptr, nullptr},
        {"http://127.0.0.1.example.org/api/v1/feedback", nullptr, nullptr},
        {"https://[::1]:8443/api/v1/feedback", nullptr, nullptr},
        {"http://127.0.0.1:9/api/v1", nullptr, nullptr},
        {nullptr, "/tmp/ca.pem", nullptr},
    };
    for (const auto& c : cases) {
        const auto put = [](const char* name, const char* value) {
            if (value) ::setenv(name, value, 1);
            else ::unsetenv(name);
        };
        put(zav_desktop::FEEDBACK_TEST_URL_VARIABLE, c.url);
        put(zav_desktop::FEEDBACK_TEST_CA_VARIABLE, c.ca);
        FeedbackClientOptions options;
        const std::string failure =
            failure_of([&] { zav_desktop::apply_feedback_test_environment(options, ZAV_SOURCE_DIR); });
        const std::string label = std::string(c.url ? c.url : "(unset)") + " " + (c.ca ? c.ca : "(unset)");
        // A packaged program (its bundle no source checkout) ignores the
        // variables whatever they say: the shipped address stays.
        FeedbackClientOptions packaged;
        EXPECT_EQ(failure_of([&] { zav_desktop::apply_feedback_test_environment(packaged, package.path()); }), "")
            << label;
        EXPECT_EQ(packaged.base_url, shipped) << label;
        EXPECT_FALSE(packaged.test) << label;
        EXPECT_FALSE(packaged.ca_file.has_value()) << label;
        if (c.base) {
            EXPECT_EQ(failure, "") << label;
            EXPECT_EQ(options.base_url, c.base) << label;
            EXPECT_EQ(options.test, c.url && *c.url) << label;
            EXPECT_EQ(options.ca_file.has_value(), c.ca != nullptr) << label;
        } else {
            EXPECT_EQ(failure, text_of("errors.feedback.httpsEndpointRequired")) << label;
            EXPECT_FALSE(options.test) << label;
        }
    }
    ::unsetenv(zav_desktop::FEEDBACK_TEST_URL_VARIABLE);
    ::unsetenv(zav_desktop::FEEDBACK_TEST_CA_VARIABLE);
}

// ---- a server that answers what each case needs ---------------------------------

struct Canned {
    Canned(int status_code = 200, std::string reply = "{}", std::string headers = {})
        : status(status_code), body(std::move(reply)), extra_headers(std::move(headers)) {}
    int status;
    std::string body;
    std::string extra_headers;
};

class CannedServer {
public:
    explicit CannedServer(std::function<Canned(const std::string& target)> answer) : answer_(std::move(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~CannedServer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/feedback"; }
    int requests() const { return requests_; }
    std::string last_head() {
        std::lock_guard guard(lock_);
        return last_head_;
    }

private:
    void serve() {
        for (;;) {
            const int peer = ::accept(listener_, nullptr, nullptr);
            if (peer < 0) return;
            std::string head;
            char piece[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const auto got = ::recv(peer, piece, sizeof piece, 0);
                if (got <= 0) break;
                head.append(piece, static_cast<std::size_t>(got));
            }
            const auto end = head.find("\r\n\r\n");
            const auto length_at = head.find("Content-Length: ");
            if (end != std::string::npos && length_at != std::string::npos && length_at < end) {
                const std::size_t wanted = end + 4 + std::stoul(head.substr(length_at + 16));
                while (head.size() < wanted) {
                    const auto got = ::recv(peer, piece, sizeof piece, 0);
                    if (got <= 0) break;
                    head.append(piece, static_cast<std::size_t>(got));
                }
            }
            ++requests_;
            {
                std::lock_guard guard(lock_);
                last_head_ = head;
            }
            const auto space = head.find(' ');
            const std::string target = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
            const Canned reply = answer_(target.substr(std::string("/api/v1/feedback").size()));
            const std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: application/json\r\n" +
                                    reply.extra_headers + "Content-Length: " + std::to_string(reply.body.size()) +
                                    "\r\nConnection: close\r\n\r\n" + reply.body;
            std::size_t sent = 0;
            while (sent < out.size()) {
                const auto wrote = ::send(peer, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                if (wrote <= 0) break;
                sent += static_cast<std::size_t>(wrote);
            }
            ::shutdown(peer, SHUT_WR);
            while (::recv(peer, piece, sizeof piece, 0) > 0) {
            }
            ::close(peer);
        }
    }

    std::function<Canned(const std::string&)> answer_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<int> requests_{0};
    std::mutex lock_;
    std::string last_head_;
    std::thread thread_;
};

FeedbackClientOptions test_options(const std::string& base, bool admin) {
    FeedbackClientOptions options;
    options.base_url = base;
    options.test = true;
    options.admin = admin;
    return options;
}

TEST(FeedbackClientReplies, FailureTextsFollowStatusPathAndCode) {
    CannedServer server([](const std::string& target) -> Canned {
        if (target.starts_with("/admin/conversations/owner-0001/trash")) return {404, R"({"detail":"Not Found"})"};
        if (target.starts_with("/admin/conversations/owner-0001/restore")) return {405, "not json"};
        if (target.starts_with("/admin/conversations/owner-0001/status")) return {404, R"({"detail":"conversation_unavailable"})"};
        if (target.starts_with("/admin/conversations/owner-0001/read")) return {422, R"({"detail":"invalid_request"})"};
        if (target.starts_with("/admin/conversations/owner-0001/messages")) return {422, R"({"detail":"invalid_client"})"};
        if (target.starts_with("/admin/web/status")) return {503, R"({"detail":"anything"})"};
        if (target.starts_with("/admin/web/requests")) return {200, "not json"};
        if (target.starts_with("/admin/devices/pairing")) return {302, "{}", "Location: http://127.0.0.1:1/elsewhere\r\n"};
        if (target.starts_with("/admin/mail/")) return {409, R"({"detail":"some_new_code"})"};
        if (target.starts_with("/admin/devices")) return {200, "[" + std::string(zav_desktop::MAX_FEEDBACK_REPLY_BYTES, ' ') + "]"};
        return {200, R"({"conversations":[]})"};
    });
    desktop_test::TempDir dir;
    FeedbackClient client(dir.path(), test_options(server.base(), true));
    ASSERT_NO_THROW(client.request("connect", {{"baseUrl", server.base()}, {"token", ADMIN_TOKEN}}));
    const json owner = {{"owner", "owner-0001"}};
    struct Case {
        const char* operation;
        json args;
        std::string text;
    };
    const Case cases[] = {
        {"trashConversation", {{"owner", "owner-0001"}, {"through", 3}}, "回收站尚未在此服务器启用，请先更新反馈服务。"},
        {"restoreConversation", owner, "回收站尚未在此服务器启用，请先更新反馈服务。"},
        {"resolve", {{"owner", "owner-0001"}, {"status", "resolved"}}, "会话已不存在，请刷新会话列表。"},
        // Refusals of the request's content and of the client have rows of their own.
        {"read", {{"owner", "owner-0001"}, {"through", 1}}, text_of("errors.feedback.requestRejected")},
        {"send", {{"owner", "owner-0001"}, {"text", "x"}, {"images", json::array()}, {"requestId", "request-0001"}},
         text_of("errors.feedback.clientRejected")},
        {"webStatus", json::object(), "网页版管理暂未连接，反馈功能仍可使用。"},
        {"webRequests", {{"state", "pending"}, {"before", nullptr}}, text_of("errors.feedback.webAdminUnavailable")},
        {"createPairing", json::object(), text_of("errors.feedback.redirectStopped")},
        {"retryMail", {{"id", 7}}, std::string(zav_desktop::FEEDBACK_SERVICE_UNAVAILABLE)},
        {"listDevices", json::object(), text_of("errors.feedback.responseInvalidOrLarge")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of([&] { client.request(c.operation, c.args); }), c.text) << c.operation;
    }
    // The redirect was not followed: one request per case and the connect.
    EXPECT_EQ(server.requests(), 1 + static_cast<int>(std::size(cases)));
    // Nothing listens: the connection text, with the web-admin variant.
    FeedbackClient offline(dir / "offline", test_options("http://127.0.0.1:1/api/v1/feedback", false));
    EXPECT_EQ(failure_of([&] { offline.request("health", json::object()); }), text_of("errors.feedback.connectionFailedRetained"));
}

TEST(FeedbackClientReplies, ArgumentsAreCheckedBeforeAnyExchange) {
    CannedServer server([](const std::string&) { return Canned{}; });
    desktop_test::TempDir dir;
    FeedbackClient staff(dir / "staff", test_options(server.base(), true));
    FeedbackClient user(dir / "user", test_options(server.base(), false));
    struct Case {
        FeedbackClient* client;
        const char* operation;
        json args;
        const char* key;
    };
    const Case cases[] = {
        {&staff, "send", {{"text", "x"}, {"images", json::array()}, {"requestId", "r-0001"}}, "errors.feedback.selectUserSession"},
        {&staff, "messages", {{"owner", "short"}, {"after", 0}}, "errors.feedback.sessionIdentityInvalid"},
        {&staff, "messages", {{"owner", "owner 0001"}, {"after", 0}}, "errors.feedback.sessionIdentityInvalid"},
        {&staff, "messages", {{"owner", "owner-0001"}, {"after", -1}}, "errors.feedback.sessionLocationInvalid"},
        {&staff, "messages", {{"owner", "owner-0001"}, {"after", true}}, "errors.feedback.sessionLocationInvalid"},
        {&staff, "messages", {{"owner", "owner-0001"}, {"after", 1.5}}, "errors.feedback.sessionLocationInvalid"},
        {&staff, "trashConversation", {{"owner", "owner-0001"}, {"through", 0}}, "errors.feedback.sessionLocationInvalid"},
        {&staff, "revokeDevice", {{"deviceId", std::string(23, 'd')}}, "errors.feedback.deviceIdentityInvalid"},
        {&staff, "revokeDevice", {{"deviceId", std::string(23, 'd') + "/"}}, "errors.feedback.deviceIdentityInvalid"},
        {&staff, "retryMail", {{"id", true}}, "errors.feedback.operationInvalid"},
        {&staff, "retryMail", {{"id", 0}}, "errors.feedback.operationInvalid"},
        {&staff, "webRequests", {{"state", "open"}, {"before", nullptr}}, "errors.feedback.applicationFilterInvalid"},
        {&staff, "webRequests", {{"state", "pending"}, {"before", "not-a-uuid"}}, "errors.feedback.applicationFilterInvalid"},
        {&staff, "connect", {{"baseUrl", server.base()}, {"token", std::string(31, 't')}}, "errors.feedback.adminCredentialsIncomplete"},
        {&staff, "connect", {{"baseUrl", server.base()}, {"token", std::string(129, 't')}}, "errors.feedback.adminCredentialsIncomplete"},
        {&staff, "connect", {{"baseUrl", server.base() + "/x"}, {"token", ADMIN_TOKEN}}, "errors.feedback.httpsEndpointRequired"},
        {&staff, "openDevice", {{"email", "a@example.com"}}, "errors.feedback.operationInvalid"},
        {&staff, "resetIdentity", json::object(), "errors.feedback.operationInvalid"},
        {&user, "conversations", json::object(), "errors.feedback.operationInvalid"},
        {&user, "windowAction", {{"action", "quit"}}, "errors.feedback.operationInvalid"},
        {&user, "setMailNotifications", {{"mailNotifications", 1}}, "errors.feedback.operationInvalid"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of([&] { c.client->request(c.operation, c.args); }), text_of(c.key)) << c.operation << " " << c.args;
    }
    EXPECT_EQ(user.request("unread", json::object()), (json{{"unread", 0}}));
    EXPECT_EQ(failure_of([&] { user.call("/x/../health"); }), text_of("errors.feedback.requestInvalid"));
    EXPECT_EQ(failure_of([&] { user.call("/health", json{{"text", std::string(zav_desktop::MAX_FEEDBACK_BODY_BYTES, 'x')}}); }),
              text_of("errors.feedback.imagesTooLarge"));
    EXPECT_EQ(server.requests(), 0);
    EXPECT_FALSE(fs::exists(staff.credential_file()));

    // A UUID in any accepted spelling goes out in its canonical form.
    staff.request("webRequests", {{"state", "declined"}, {"before", "{0123ABCD-0000-4000-8000-00000000000F}"}});
    EXPECT_NE(server.last_head().find("GET /api/v1/feedback/admin/web/requests?state=declined&before="
                                      "0123abcd-0000-4000-8000-00000000000f "),
              std::string::npos)
        << server.last_head();
}

// ---- against the real service ----------------------------------------------------

class FeedbackClientService : public ::testing::Test {
protected:
    void SetUp() override {
        zav_api::FeedbackOptions options;
        options.secret = std::string(40, 's');
        options.admin_token = ADMIN_TOKEN;
        options.allow_unverified = true;
        service_ = std::make_unique<zav_api::FeedbackService>(dir_ / "feedback.sqlite3", options);
        app_ = zav_api::create_app({.mode = "server", .feedback_service = service_.get()});
        auto acceptor = zav_api::http::bind_loopback(loop_, 0);
        base_ = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/api/v1/feedback";
        server_ = std::make_unique<zav_api::http::Server>(loop_, std::move(acceptor), *app_);
        server_->start();
        thread_ = std::thread([this] { loop_.run(); });
    }
    void TearDown() override {
        server_->stop();
        thread_.join();
    }
    FeedbackClientOptions options(bool admin) const {
        auto o = test_options(base_, admin);
        o.client_info = {{"source", "desktop"}, {"version", "1.2.3"}, {"packageKind", "source"}};
        return o;
    }

    desktop_test::TempDir dir_;
    std::unique_ptr<zav_api::FeedbackService> service_;
    std::unique_ptr<zav_api::Application> app_;
    boost::asio::io_context loop_{1};
    std::string base_;
    std::unique_ptr<zav_api::http::Server> server_;
    std::thread thread_;
};

// Events the staff client's thread delivers, awaited with a deadline.
class EventLog {
public:
    void add(const json& event) {
        std::lock_guard guard(lock_);
        events_.push_back(event);
        changed_.notify_all();
    }
    bool wait(const std::function<bool(const std::vector<json>&)>& done, std::chrono::milliseconds limit) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return done(events_); });
    }
    std::vector<json> of_kind(const std::string& kind) {
        std::lock_guard guard(lock_);
        std::vector<json> out;
        for (const auto& e : events_) {
            if (e.value("kind", "") == kind) out.push_back(e);
        }
        return out;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<json> events_;
};

bool has_kind(const std::vector<json>& events, const std::string& kind, std::size_t count = 1) {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const json& e) {
               return e.value("kind", "") == kind;
           })) >= count;
}

TEST(FeedbackClientReplies, APlainHttpExchangeNeverGoesThroughAProxy) {
    // Over plain HTTP (a loopback service in test mode) a proxy would read
    // the bearer credential in clear: the exchange goes straight to the service.
    CannedServer service([](const std::string&) { return Canned{200, R"({"unread":4})"}; });
    CannedServer proxy([](const std::string&) { return Canned{200, R"({"unread":99})"}; });
    const std::string proxy_url = "http://127.0.0.1:" + proxy.base().substr(17, proxy.base().find('/', 17) - 17);
    for (const char* variable : {"http_proxy", "all_proxy"}) {
        struct Setting {
            const char* name;
            ~Setting() { ::unsetenv(name); }
        } const setting{variable};
        ::setenv(variable, proxy_url.c_str(), 1);
        desktop_test::TempDir dir;
        FeedbackClient staff(dir.path(), test_options(service.base(), true));
        const json listed = staff.request("connect", {{"baseUrl", service.base()}, {"token", ADMIN_TOKEN}});
        EXPECT_EQ(listed["unread"], 4) << variable;
        EXPECT_EQ(proxy.requests(), 0) << variable;
    }
    EXPECT_EQ(service.requests(), 2);
}

TEST(FeedbackClientReplies, AnOpeningWhoseReplyIsLostIsRepeatedWithTheSameDeviceToken) {
    std::atomic<int> identities{0};
    CannedServer server([&](const std::string& target) -> Canned {
        if (target == "/identity" && identities++ == 0) return {500, "{}"};
        return {200, R"({"token":"ignored-here","email":"a@example.com","owner":"owner-0001","emailVerified":false})"};
    });
    desktop_test::TempDir dir;
    const auto token_sent = [&] {
        const std::string last = server.last_head();
        const auto at = last.find("\"deviceToken\":\"");
        return at == std::string::npos ? std::string() : last.substr(at + 15, 43);
    };
    std::string first;
    {
        FeedbackClient user(dir.path(), test_options(server.base(), false));
        EXPECT_EQ(failure_of([&] { user.request("openDevice", {{"email", "A@example.com"}}); }),
                  std::string(zav_desktop::FEEDBACK_SERVICE_UNAVAILABLE));
        first = token_sent();
        ASSERT_EQ(first.size(), 43u);
    }
    // After a restart the pending identity is read back from the file.
    FeedbackClient user(dir.path(), test_options(server.base(), false));
    EXPECT_EQ(user.request("openDevice", {{"email", " a@EXAMPLE.com"}})["owner"], "owner-0001");
    EXPECT_EQ(token_sent(), first);
    user.request("openDevice", {{"email", "b@example.com"}});
    EXPECT_NE(token_sent(), first);
    EXPECT_EQ(token_sent().size(), 43u);
    // A damaged file is never overwritten by the failed construction.
    std::string sealed = desktop_test::read_file(user.credential_file());
    sealed.back() = static_cast<char>(sealed.back() ^ 1);
    desktop_test::write_file(user.credential_file(), sealed);
    EXPECT_EQ(failure_of([&] { FeedbackClient(dir.path(), test_options(server.base(), false)); }),
              text_of("errors.feedback.credentialsUnreadable"));
    EXPECT_EQ(desktop_test::read_file(user.credential_file()), sealed);
}

TEST_F(FeedbackClientService, AUserAndTheStaffTalkWhileTheStaffFollowsTheEvents) {
    FeedbackClient user(dir_ / "user", options(false));
    const json opened = user.request("openDevice", {{"email", "  User@Example.COM "}});
    ASSERT_EQ(opened["connected"], true);
    EXPECT_EQ(opened["email"], "user@example.com");
    const std::string owner = opened["owner"].get<std::string>();
    const auto send = [&](FeedbackClient& client, const std::string& id, json extra = json::object()) {
        json args = {{"text", "你好 " + id}, {"images", json::array()}, {"requestId", id}};
        args.update(extra);
        return client.request("send", args);
    };
    const std::int64_t first = send(user, "request-0001")["id"].get<std::int64_t>();
    EXPECT_EQ(desktop_test::read_file(user.credential_file()).find(user.status()["email"].get<std::string>()), std::string::npos);

    FeedbackClient staff(dir_ / "staff", options(true));
    EXPECT_EQ(failure_of([&] { staff.request("connect", {{"baseUrl", base_}, {"token", std::string(40, 'b')}}); }),
              "管理员凭据无效，请重新连接。");
    EXPECT_EQ(staff.status()["connected"], false);
    const json list = staff.request("connect", {{"baseUrl", base_ + "/"}, {"token", " " + ADMIN_TOKEN + " "}});
    ASSERT_EQ(list["conversations"].size(), 1u);
    EXPECT_EQ(list["conversations"][0]["unread"], 1);
    EXPECT_EQ(list["conversations"][0]["client"]["version"], "1.2.3");

    EventLog log;
    staff.subscribe([&](const json& event) { log.add(event); });
    ASSERT_TRUE(log.wait([](const auto& e) { return has_kind(e, "connection"); }, std::chrono::seconds(5)));
    EXPECT_EQ(log.of_kind("connection")[0]["online"], true);
    send(user, "request-0002");
    ASSERT_TRUE(log.wait([](const auto& e) { return has_kind(e, "new_feedback", 2); }, std::chrono::seconds(5)));
    const auto seen = log.of_kind("new_feedback");

    const json on = {{"owner", owner}};
    const json page = staff.request("messages", {{"owner", owner}, {"after", 0}});
    ASSERT_EQ(page["messages"].size(), 2u);
    EXPECT_EQ(page["messages"][0]["text"], "你好 request-0001");
    send(staff, "staff-0001", on);
    EXPECT_EQ(user.request("unread", json::object())["unread"], 1);
    EXPECT_EQ(user.request("messages", {{"after", first}})["messages"].size(), 2u);

    const std::int64_t last = staff.request("messages", {{"owner", owner}, {"after", 0}})["messages"].back()["id"].get<std::int64_t>();
    staff.request("trashConversation", {{"owner", owner}, {"through", last}});
    EXPECT_EQ(failure_of([&] { send(staff, "staff-0002", on); }), "会话已移入回收站，请恢复后再回复。");
    staff.request("restoreConversation", on);
    EXPECT_NO_THROW(send(staff, "staff-0002", on));

    // Closing cuts the open stream at once (its read would wait 25 s).
    const auto before = std::chrono::steady_clock::now();
    staff.close();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));

    // A restarted manager resumes after the saved cursor: the next event it
    // delivers is the newest one, never one already seen.
    FeedbackClient again(dir_ / "staff", options(true));
    EventLog later;
    again.subscribe([&](const json& event) { later.add(event); });
    ASSERT_TRUE(later.wait([](const auto& e) { return has_kind(e, "connection"); }, std::chrono::seconds(5)));
    send(user, "request-0003");
    ASSERT_TRUE(later.wait([](const auto& e) { return has_kind(e, "new_feedback"); }, std::chrono::seconds(5)));
    const auto resumed = later.of_kind("new_feedback");
    EXPECT_GT(resumed.front()["id"].get<std::int64_t>(), seen.back()["id"].get<std::int64_t>());

    EXPECT_EQ(user.request("resetIdentity", json::object())["connected"], false);
    EXPECT_EQ(FeedbackClient(dir_ / "user", options(false)).status()["connected"], false);
}

// ---- the channel object ---------------------------------------------------------------

// What a bridge sent, awaited with a deadline.
struct BridgeLog {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, json> replies;
    std::vector<json> notifications;
    std::vector<std::string> actions;
    std::vector<std::pair<std::int64_t, std::int64_t>> inbox;

    zav_desktop::FeedbackBridgeCallbacks callbacks() {
        zav_desktop::FeedbackBridgeCallbacks c;
        c.ready = [this](const std::string& id, const std::string& reply) { note([&] { replies[id] = json::parse(reply); }); };
        c.notification = [this](const std::string& text) { note([&] { notifications.push_back(json::parse(text)); }); };
        c.window_action = [this](const std::string& action) { note([&] { actions.push_back(action); }); };
        c.inbox_state = [this](std::int64_t unread, std::int64_t conversations) {
            note([&] { inbox.emplace_back(unread, conversations); });
        };
        return c;
    }
    void note(const std::function<void()>& change) {
        std::lock_guard guard(lock);
        change();
        changed.notify_all();
    }
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, done);
    }
    json reply(const std::string& id) {
        std::lock_guard guard(lock);
        return replies.contains(id) ? replies[id] : json();
    }
};

std::string payload(const std::string& operation, const json& args) { return json{{"operation", operation}, {"args", args}}.dump(); }

TEST(FeedbackBridgeRequests, AdmissionArgumentsAndSides) {
    std::mutex gate;
    std::unique_lock held(gate);
    CannedServer server([&](const std::string& target) -> Canned {
        if (target == "/health") std::lock_guard wait_for_release(gate);
        return {200, R"({"ok":true})"};
    });
    desktop_test::TempDir dir;
    BridgeLog log;
    zav_desktop::FeedbackBridgeOptions user_options;
    user_options.client_options = test_options(server.base(), false);
    zav_desktop::FeedbackBridge user(dir / "user", log.callbacks(), std::move(user_options));

    // Ids out of bounds get no reply at all.
    user.request(std::string(97, 'a'), payload("status", json::object()));
    user.request("with space", payload("status", json::object()));
    // One blocked request and three behind it fill the bridge.
    user.request("blocked", payload("health", json::object()));
    for (const char* id : {"q1", "q2", "q3"}) user.request(id, payload("status", json::object()));
    user.request("q1", payload("status", json::object()));  // still pending: ignored
    user.request("fifth", payload("status", json::object()));
    EXPECT_EQ(log.reply("fifth")["error"], std::string(zav_desktop::FEEDBACK_BUSY));
    held.unlock();
    ASSERT_TRUE(log.wait([&] { return log.replies.size() == 5; }));
    // With nothing pending, a payload over the bound is refused as busy too.
    user.request("huge", std::string(zav_desktop::MAX_FEEDBACK_PAYLOAD_CHARACTERS + 1, ' '));
    EXPECT_EQ(log.reply("huge")["error"], std::string(zav_desktop::FEEDBACK_BUSY));
    EXPECT_EQ(log.reply("blocked")["value"], (json{{"ok", true}}));
    EXPECT_EQ(log.reply("q1")["value"]["connected"], false);

    zav_desktop::FeedbackBridgeOptions staff_options;
    staff_options.admin = true;
    staff_options.client_options = test_options(server.base(), true);
    zav_desktop::FeedbackBridge staff(dir / "staff", log.callbacks(), std::move(staff_options));
    struct Case {
        zav_desktop::FeedbackBridge* bridge;
        std::string payload;
        std::string error;  // "" for success
    };
    const json send = {{"text", "x"}, {"images", json::array()}, {"requestId", "r-0001"}};
    json send_extra = send;
    send_extra["owner"] = "owner-0001";
    send_extra["extra"] = 1;
    const Case cases[] = {
        {&staff, payload("send", send), text_of("errors.feedback.requestInvalid")},
        {&staff, payload("send", send_extra), text_of("errors.feedback.requestInvalid")},
        {&user, payload("webStatus", json::object()), text_of("errors.feedback.requestInvalid")},
        {&user, payload("status", json::array()), text_of("errors.feedback.requestInvalid")},
        {&user, payload("windowAction", {{"action", "quit"}}), text_of("errors.feedback.operationInvalid")},
        {&user, payload("conversations", json::object()), text_of("errors.feedback.operationInvalid")},
        {&user, "not json", std::string(zav_desktop::FEEDBACK_UNFINISHED)},
        {&user, R"({"args":{}})", std::string(zav_desktop::FEEDBACK_UNFINISHED)},
        {&staff, payload("windowAction", {{"action", "quit"}}), ""},
        {&user, R"({"operation":"status"})", ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string id = "case-" + std::to_string(i);
        cases[i].bridge->request(id, cases[i].payload);
        ASSERT_TRUE(log.wait([&] { return log.replies.contains(id); })) << cases[i].payload;
        const json reply = log.reply(id);
        EXPECT_EQ(reply["ok"], cases[i].error.empty()) << cases[i].payload;
        if (!cases[i].error.empty()) {
            EXPECT_EQ(reply["error"], cases[i].error) << cases[i].payload;
        }
    }
    EXPECT_EQ(log.actions, (std::vector<std::string>{"quit"}));  // the staff side only

    // A bridge whose client could not be built answers with its text.
    zav_desktop::FeedbackBridgeOptions broken;
    broken.client_options.base_url = "http://example.org/api/v1/feedback";
    zav_desktop::FeedbackBridge without(dir / "broken", log.callbacks(), std::move(broken));
    without.request("none", payload("status", json::object()));
    ASSERT_TRUE(log.wait([&] { return log.replies.contains("none"); }));
    EXPECT_EQ(log.reply("none")["error"], text_of("errors.feedback.httpsEndpointRequired"));
    // After close nothing more is answered.
    user.close();
    user.request("late", payload("status", json::object()));
    EXPECT_FALSE(log.wait([&] { return log.replies.contains("late"); }, std::chrono::milliseconds(200)));
}

TEST_F(FeedbackClientService, StaffEventsCarryTheCurrentUnreadFigures) {
    FeedbackClient user(dir_ / "user", options(false));
    const std::string owner = user.request("openDevice", {{"email", "user@example.com"}})["owner"].get<std::string>();
    auto client = std::make_unique<FeedbackClient>(dir_ / "staff", options(true));
    client->request("connect", {{"baseUrl", base_}, {"token", ADMIN_TOKEN}});
    BridgeLog log;
    zav_desktop::FeedbackBridgeOptions staff_options;
    staff_options.admin = true;
    staff_options.client = std::move(client);
    zav_desktop::FeedbackBridge staff(dir_ / "staff", log.callbacks(), std::move(staff_options));
    ASSERT_TRUE(log.wait([&] { return !log.notifications.empty(); }));
    EXPECT_EQ(log.notifications[0], (json{{"kind", "connection"}, {"online", true}}));
    for (const char* id : {"request-0001", "request-0002", "request-0003"}) {
        user.request("send", {{"text", id}, {"images", json::array()}, {"requestId", id}});
    }
    const auto three = [&] {
        return std::count_if(log.notifications.begin(), log.notifications.end(),
                             [](const json& n) { return n.value("kind", "") == "new_feedback"; }) == 3;
    };
    ASSERT_TRUE(log.wait(three)) << json(log.notifications).dump();
    std::lock_guard guard(log.lock);
    const json last = log.notifications.back();
    EXPECT_EQ(last["kind"], "new_feedback");
    EXPECT_EQ(last["owner"], owner);
    EXPECT_EQ(last["count"], 3);
    EXPECT_EQ(last["conversations"], 1);
    EXPECT_EQ(log.inbox.back(), std::make_pair(std::int64_t{3}, std::int64_t{1}));
}

TEST(FeedbackBridgeRequests, UnreadFiguresLeaveTrashedConversationsOut) {
    const json list = {{"conversations",
                        {{{"id", "owner-0001"}, {"unread", 3}, {"trashed", false}},
                         {{"id", "owner-0002"}, {"unread", 5}, {"trashed", true}},
                         {{"id", "owner-0003"}, {"unread", 0}, {"trashed", false}},
                         {{"id", "owner-0004"}, {"unread", 2}, {"trashed", false}}}}};
    EXPECT_EQ(zav_desktop::unread_figures(list), std::make_pair(std::int64_t{5}, std::int64_t{2}));
    EXPECT_EQ(zav_desktop::unread_figures(list, "owner-0001"), std::make_pair(std::int64_t{3}, std::int64_t{1}));
    EXPECT_EQ(zav_desktop::unread_figures(list, "owner-0002"), std::make_pair(std::int64_t{0}, std::int64_t{0}));
}

// ---- over HTTPS with a private authority --------------------------------------------

// A TLS front on 127.0.0.1 for the service: a throw-away self-signed
// certificate for 127.0.0.1 (its own authority, `ca_file()`), every
// connection relayed to the plain upstream port on a thread of its own.
class TlsFront {
public:
    TlsFront(const fs::path& folder, unsigned short upstream) : upstream_(upstream), ca_(folder / "ca.pem") {
        const auto made = desktop_test::run_program(
            {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1",
             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-addext",
             "basicConstraints=critical,CA:TRUE", "-keyout", (folder / "key.pem").string(), "-out", ca_.string()});
        if (made.status != 0) throw std::runtime_error("openssl req failed: " + made.errors);
        context_ = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_file(context_, ca_.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(context_, (folder / "key.pem").c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("the test certificate could not be loaded");
        }
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_all(); });
    }
    ~TlsFront() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        {
            std::lock_guard guard(lock_);
            for (const int socket : sockets_) ::shutdown(socket, SHUT_RDWR);
        }
        for (auto& relay : relays_) relay.join();
        SSL_CTX_free(context_);
    }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/api/v1/feedback"; }
    const fs::path& ca_file() const { return ca_; }

private:
    void accept_all() {
        for (;;) {
            const int peer = ::accept(listener_, nullptr, nullptr);
            if (peer < 0 || stop_) {
                if (peer >= 0) ::close(peer);
                return;
            }
            std::lock_guard guard(lock_);
            sockets_.push_back(peer);
            relays_.emplace_back([this, peer] { relay(peer); });
        }
    }
    void relay(int peer) {
        SSL* tls = SSL_new(context_);
        SSL_set_fd(tls, peer);
        const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(upstream_);
        {
            std::lock_guard guard(lock_);
            sockets_.push_back(upstream);
        }
        if (SSL_accept(tls) == 1 && ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            char buffer[16384];
            for (;;) {
                if (SSL_pending(tls) == 0) {
                    pollfd both[2] = {{peer, POLLIN, 0}, {upstream, POLLIN, 0}};
                    if (::poll(both, 2, -1) <= 0) break;
                    if (both[1].revents != 0) {
                        const auto got = ::recv(upstream, buffer, sizeof buffer, 0);
                        if (got <= 0 || SSL_write(tls, buffer, static_cast<int>(got)) <= 0) break;
                        continue;
                    }
                }
                const int got = SSL_read(tls, buffer, sizeof buffer);
                if (got <= 0 || ::send(upstream, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) <= 0) break;
            }
        }
        SSL_free(tls);
        ::shutdown(upstream, SHUT_RDWR);
        ::shutdown(peer, SHUT_RDWR);
    }

    unsigned short upstream_;
    fs::path ca_;
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<int> sockets_;
    std::vector<std::thread> relays_;
    std::thread acceptor_;
};

TEST_F(FeedbackClientService, OverHttpsOnlyTheTrustedAuthorityIsAccepted) {
    const unsigned short upstream = static_cast<unsigned short>(std::stoi(base_.substr(base_.rfind(':') + 1)));
    TlsFront front(dir_.path(), upstream);
    auto https = [&](bool test, bool with_ca) {
        FeedbackClientOptions o;
        o.base_url = front.base();
        o.admin = true;
        o.test = test;
        if (with_ca) o.ca_file = front.ca_file();
        return o;
    };
    const json credential = {{"baseUrl", front.base()}, {"token", ADMIN_TOKEN}};
    // Outside test mode the system's authorities apply: the private one is unknown.
    FeedbackClient strict(dir_ / "strict", https(false, true));
    EXPECT_EQ(failure_of([&] { strict.request("connect", credential); }), text_of("errors.feedback.connectionFailedRetained"));
    EXPECT_EQ(strict.status()["connected"], false);

    FeedbackClient staff(dir_ / "staff", https(true, true));
    EXPECT_EQ(staff.request("connect", credential)["conversations"], json::array());
    EventLog log;
    staff.subscribe([&](const json& event) { log.add(event); });
    FeedbackClient user(dir_ / "user", options(false));
    user.request("openDevice", {{"email", "tls@example.com"}});
    user.request("send", {{"text", "over TLS"}, {"images", json::array()}, {"requestId", "request-0001"}});
    ASSERT_TRUE(log.wait([](const auto& e) { return has_kind(e, "new_feedback"); }, std::chrono::seconds(5)));
    EXPECT_EQ(log.of_kind("connection").front()["online"], true);
    staff.close();
}

}  // namespace

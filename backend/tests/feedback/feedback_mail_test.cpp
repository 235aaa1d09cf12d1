// Verification codes and reply notifications through the outbox to a real
// SMTP server over TLS, the retry schedule, preferences, and SMTP settings
// read from a batch-mail script without running it.
#include <gtest/gtest.h>

#include <regex>

#include <unistd.h>

#include "support/postgres_server.h"
#include "feedback/images.h"
#include "web_workspaces/smtp_server.h"
#include "zav_api/auth.h"
#include "zav_api/feedback.h"
#include "zav_api/feedback_mail.h"

namespace feedback_test {
namespace {

using nlohmann::json;
using workspace_test::SmtpServer;
using zav_api::FeedbackError;
using zav_api::FeedbackService;

std::pair<std::string, int> failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const FeedbackError& e) {
        return {e.code(), e.status()};
    }
    return {"none", 0};
}
#define EXPECT_FAILS(call, code, status) \
    EXPECT_EQ(failure_of([&] { call; }), std::make_pair(std::string(code), status))

// The text part of a mail: its first base64 block after a blank line.
std::string mail_text(const std::string& data) {
    const auto start = data.find("Content-Transfer-Encoding: base64\r\n\r\n");
    if (start == std::string::npos) return {};
    const auto body = start + 37;
    const auto end = data.find("\r\n\r\n", body);
    std::string encoded = data.substr(body, end == std::string::npos ? std::string::npos : end - body);
    const auto dash = encoded.find("--");
    if (dash != std::string::npos) encoded.resize(dash);
    encoded.erase(std::remove(encoded.begin(), encoded.end(), '\r'), encoded.end());
    encoded.erase(std::remove(encoded.begin(), encoded.end(), '\n'), encoded.end());
    return workspace_test::decode_base64(encoded);
}

// Every case runs on SQLite (the stand-alone service) and on PostgreSQL.
class FeedbackMailTest : public ::testing::TestWithParam<bool> {
protected:
    void start(SmtpServer::Security security) {
        folder_ = std::filesystem::temp_directory_path() /
                  ("zav-feedback-mail-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        smtp_ = std::make_unique<SmtpServer>(security, folder_);
        zav_api::SmtpSettings settings;
        settings.host = "127.0.0.1";
        settings.port = smtp_->port();
        settings.user = "feedback";
        settings.password = "smtp-password-never-logged";
        settings.sender = "feedback@corvane.example";
        settings.ssl = security == SmtpServer::Security::implicit_tls;
        settings.ca_file = smtp_->ca_file().string();
        zav_api::FeedbackOptions options;
        options.secret = std::string(40, 's');
        options.admin_token = std::string(40, 'a');
        options.clock = [this] { return now_; };
        options.allow_unverified = true;
        options.mailer = std::make_shared<zav_api::SMTPMailer>(settings);
        const auto database =
            GetParam() ? zav_api::FeedbackDatabase::postgres_dsn(test_support::PostgresServer::instance().create_database(),
                                                                 folder_)
                       : zav_api::FeedbackDatabase::sqlite_file(folder_ / "feedback.sqlite3");
        service_ = std::make_unique<FeedbackService>(database, options);
    }
    void TearDown() override {
        service_.reset();
        smtp_.reset();
        std::filesystem::remove_all(folder_);
    }
    std::string code_of(const SmtpServer::Message& message) {
        std::smatch m;
        const std::string text = mail_text(message.data);
        EXPECT_TRUE(std::regex_search(text, m, std::regex("验证码：([0-9]{6})"))) << text;
        return m.size() > 1 ? m[1].str() : std::string();
    }
    json outbox(const std::string& where, const zav_worker::db::Params& params = {}) {
        auto tx = service_->begin(false);
        json rows = json::array();
        for (const auto& row : tx->run("SELECT key, state, attempts, next_at, body, error FROM outbox WHERE " + where +
                                           " ORDER BY id",
                                       params)) {
            rows.push_back({{"key", row.get<std::string>("key")},
                            {"state", row.get<std::string>("state")},
                            {"attempts", row.get<std::int64_t>("attempts")},
                            {"next_at", row.get<double>("next_at")},
                            {"body", row.get<std::string>("body")},
                            {"error", row["error"].is_null() ? json() : json(row.get<std::string>("error"))}});
        }
        return rows;
    }

    std::filesystem::path folder_;
    double now_ = 1'800'000'000;
    int made_up_ = 0;
    std::unique_ptr<SmtpServer> smtp_;
    std::unique_ptr<FeedbackService> service_;
};

TEST_P(FeedbackMailTest, VerificationCodeTravelsSealedAndCountsWrongCodes) {
    start(SmtpServer::Security::starttls);
    const auto started = service_->start_verification(" Reader@Example.com ");
    EXPECT_EQ(started["expiresIn"], 600);
    EXPECT_EQ(started["retryAfter"], 60);
    const auto challenge = started["challenge"].get<std::string>();
    EXPECT_EQ(challenge.size(), 32u);
    // The stored mail is sealed: neither the code's mail text nor the code.
    const auto queued = outbox("key = ?", {"verify-" + challenge});
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]["body"].get<std::string>().rfind("sealed1:", 0), 0u);
    EXPECT_EQ(queued[0]["body"].get<std::string>().find("验证码"), std::string::npos);

    EXPECT_TRUE(service_->deliver_one());
    EXPECT_FALSE(service_->deliver_one());
    const auto mails = smtp_->messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(mails[0].tls);
    EXPECT_EQ(mails[0].to, std::vector<std::string>{"reader@example.com"});
    EXPECT_NE(mails[0].data.find("Message-ID: <zav-feedback-verify-" + challenge + "@corvane.example>"), std::string::npos);
    const std::string code = code_of(mails[0]);
    EXPECT_NE(mail_text(mails[0].data).find("10 分钟内有效。验证后可查看并继续自己的反馈会话。\n如果您没有请求验证，请忽略此邮件。"),
              std::string::npos);
    EXPECT_EQ(outbox("key = ?", {"verify-" + challenge})[0]["body"], "");
    EXPECT_EQ(outbox("key = ?", {"verify-" + challenge})[0]["state"], "sent");
    {
        auto tx = service_->begin(false);
        EXPECT_EQ(tx->run("SELECT COUNT(*) FROM challenges WHERE hash LIKE ?", {"%" + code + "%"}).scalar<std::int64_t>(), 0);
    }

    const std::string wrong = code == "000000" ? "000001" : "000000";
    for (int i = 0; i < 5; ++i) EXPECT_FAILS(service_->verify(challenge, wrong), "verification_invalid", 422);
    EXPECT_FAILS(service_->verify(challenge, code), "verification_expired", 422);
    EXPECT_FAILS(service_->verify("unknown-challenge-id-000000000000", code), "verification_expired", 422);

    // One code a minute per address, five an hour.
    EXPECT_FAILS(service_->start_verification("reader@example.com"), "verification_rate_limited", 429);
    for (int i = 0; i < 4; ++i) {
        now_ += 61;
        EXPECT_NO_THROW(service_->start_verification("reader@example.com"));
    }
    now_ += 61;
    EXPECT_FAILS(service_->start_verification("reader@example.com"), "verification_rate_limited", 429);
    EXPECT_FAILS(service_->start_verification("not-an-address"), "invalid_email", 422);
}

TEST_P(FeedbackMailTest, AFloodFromOneClientUsesUpOnlyItsOwnStarts) {
    start(SmtpServer::Security::starttls);
    // Codes to made-up addresses: each client, then each network, runs out
    // of its own starts long before the service's bound.
    const auto accepted = [&](const std::string& client, int tries) {
        int count = 0;
        for (int i = 0; i < tries; ++i) {
            const std::string address = "made-up-" + std::to_string(++made_up_) + "@example.com";
            try {
                service_->start_verification(address, client);
                ++count;
            } catch (const FeedbackError& e) {
                EXPECT_EQ(e.code(), "verification_rate_limited");
                EXPECT_EQ(e.status(), 429);
            }
        }
        return count;
    };
    EXPECT_EQ(accepted("203.0.113.7", 25), zav_api::VERIFICATIONS_PER_CLIENT_MINUTE);
    EXPECT_EQ(accepted("203.0.113.8", 25),
              zav_api::VERIFICATIONS_PER_NETWORK_MINUTE - zav_api::VERIFICATIONS_PER_CLIENT_MINUTE);
    EXPECT_EQ(accepted("203.0.113.9", 5), 0) << "the network's minute is used up";
    EXPECT_EQ(accepted("2001:db8:7:1::5", 25), zav_api::VERIFICATIONS_PER_CLIENT_MINUTE);
    EXPECT_EQ(accepted("2001:db8:7:2::9", 25),
              zav_api::VERIFICATIONS_PER_NETWORK_MINUTE - zav_api::VERIFICATIONS_PER_CLIENT_MINUTE)
        << "one /48";
    // A real user elsewhere still gets a code.
    EXPECT_NO_THROW(service_->start_verification("reader@example.com", "198.51.100.20"));
    // A minute later the flooding client has starts again, up to its day.
    int over_the_day = 0;
    for (int minute = 0; minute < 12; ++minute) {
        now_ += 61;
        over_the_day += accepted("192.0.2.44", zav_api::VERIFICATIONS_PER_CLIENT_MINUTE);
    }
    EXPECT_EQ(over_the_day, zav_api::VERIFICATIONS_PER_CLIENT_DAY);
    now_ += 86'400;
    EXPECT_EQ(accepted("192.0.2.44", 1), 1) << "a day later";
}

TEST(FeedbackClientNetwork, AddressesGroupIntoTheirNetworks) {
    const std::pair<const char*, const char*> cases[] = {
        {"203.0.113.7", "203.0.113.0/24"},
        {"::ffff:203.0.113.7", "203.0.113.0/24"},
        {"2001:db8:1:2::5", "2001:db8:1::/48"},
        {"unknown", "unknown"},
    };
    for (const auto& [client, network] : cases) EXPECT_EQ(zav_api::client_network(client), network) << client;
}

TEST_P(FeedbackMailTest, ACorrectCodeVerifiesAndKeepsTheSignedInConversation) {
    start(SmtpServer::Security::starttls);
    const auto device = service_->open_device("writer@example.com", zav_api::random_token(32));
    const auto owner = device["owner"].get<std::string>();
    service_->send(owner, "user", "written before verifying", {}, "request-0001");
    const auto first = service_->start_verification("writer@example.com")["challenge"].get<std::string>();
    now_ += 61;
    const auto second = service_->start_verification("writer@example.com")["challenge"].get<std::string>();
    ASSERT_TRUE(service_->deliver_one());
    ASSERT_TRUE(service_->deliver_one());
    const std::string code = code_of(smtp_->messages()[1]);
    const auto verified = service_->verify(second, code, owner);
    EXPECT_EQ(verified["owner"], owner);
    EXPECT_EQ(verified["emailVerified"], true);
    EXPECT_EQ(verified["token"].get<std::string>().size(), 43u);
    EXPECT_EQ(service_->authenticate(verified["token"].get<std::string>()), owner);
    EXPECT_EQ(service_->messages(owner)["messages"].size(), 1u);
    EXPECT_EQ(service_->messages(owner)["emailVerified"], true);
    EXPECT_FAILS(service_->verify(first, code_of(smtp_->messages()[0])), "verification_expired", 422);

    // Another device identity of the same address cannot take it over.
    const auto other = service_->open_device("writer@example.com", zav_api::random_token(32))["owner"].get<std::string>();
    now_ += 61;
    const auto third = service_->start_verification("writer@example.com")["challenge"].get<std::string>();
    now_ += 61;
    service_->start_verification("writer@example.com");
    ASSERT_TRUE(service_->deliver_one());
    const std::string code3 = code_of(smtp_->messages()[2]);
    EXPECT_FAILS(service_->verify(third, code3, other), "email_identity_conflict", 409);
    // Without a session it signs in to the verified identity, and the other
    // pending code mail expires unsent.
    EXPECT_EQ(service_->verify(third, code3)["owner"], owner);
    EXPECT_EQ(outbox("state = 'expired'").size(), 1u);
    EXPECT_FALSE(service_->deliver_one());
}

TEST_P(FeedbackMailTest, RepliesCarryTheirImagesOverImplicitTls) {
    start(SmtpServer::Security::implicit_tls);
    const auto owner = service_->open_device("reader@example.com", zav_api::random_token(32))["owner"].get<std::string>();
    service_->send(owner, "user", "question", {}, "request-0001");
    const auto challenge = service_->start_verification("reader@example.com")["challenge"].get<std::string>();
    ASSERT_TRUE(service_->deliver_one());
    service_->verify(challenge, code_of(smtp_->messages()[0]), owner);
    const json images = json::array({{{"data", base64(encode(picture(40, 30, 3), ".png"))}},
                                     {{"data", base64(encode(picture(40, 30, 4), ".png"))}}});
    const auto reply = service_->send(owner, "admin", "see the pictures", images, "request-0002")["id"].get<std::int64_t>();
    EXPECT_EQ(service_->messages(owner)["messages"][1]["mailState"], "pending");
    ASSERT_TRUE(service_->deliver_one());
    const auto mail = smtp_->messages().back();
    EXPECT_TRUE(mail.tls);
    EXPECT_NE(mail.data.find("Message-ID: <zav-feedback-reply-" + owner + "-" + std::to_string(reply) + "@"),
              std::string::npos);
    const auto one = mail.data.find("filename=\"feedback-1.jpeg\"");
    const auto two = mail.data.find("filename=\"feedback-2.png\"");
    EXPECT_NE(one, std::string::npos);
    EXPECT_NE(two, std::string::npos);
    EXPECT_LT(one, two);
    const std::string text = mail_text(mail.data);
    EXPECT_EQ(text,
              "您的 Corvane 反馈收到回复：\n\nsee the pictures\n\n本次回复的图片附在邮件中，也可在应用的关于 → 问题反馈中查看。\n\n"
              "打开 Corvane → 关于 → 问题反馈，可查看完整会话并继续交流。\n本邮件用于反馈通知，直接回复邮箱暂不自动进入应用会话。");
    EXPECT_EQ(service_->messages(owner)["messages"][1]["mailState"], "sent");
}

TEST_P(FeedbackMailTest, FailingDeliveriesBackOffThenFailAndStaffRetry) {
    start(SmtpServer::Security::starttls);
    const auto owner = service_->open_device("reader@example.com", zav_api::random_token(32))["owner"].get<std::string>();
    service_->send(owner, "user", "question", {}, "request-0001");
    const auto challenge = service_->start_verification("reader@example.com")["challenge"].get<std::string>();
    ASSERT_TRUE(service_->deliver_one());
    service_->verify(challenge, code_of(smtp_->messages()[0]), owner);
    const auto reply = service_->send(owner, "admin", "answer", {}, "request-0002")["id"].get<std::int64_t>();
    smtp_->set_fault(SmtpServer::Fault::permanent);
    const double waits[] = {30, 60, 120, 240, 480, 960, 1920, 3600, 3600, 3600, 3600};
    for (int attempt = 1; attempt <= 12; ++attempt) {
        SCOPED_TRACE(attempt);
        const double at = now_;
        ASSERT_TRUE(service_->deliver_one());
        const auto row = outbox("message = ?", {reply})[0];
        EXPECT_EQ(row["attempts"], attempt);
        EXPECT_EQ(row["error"], "smtp_delivery_failed");
        if (attempt < 12) {
            EXPECT_EQ(row["state"], "pending");
            EXPECT_EQ(row["next_at"].get<double>() - at, waits[attempt - 1]);
            EXPECT_FALSE(service_->deliver_one());  // not due yet
            now_ = row["next_at"].get<double>();
        } else {
            EXPECT_EQ(row["state"], "failed");
        }
    }
    now_ += 86400;
    EXPECT_FALSE(service_->deliver_one());
    EXPECT_EQ(service_->messages(owner)["messages"][1]["mailState"], "failed");
    EXPECT_EQ(service_->messages(owner)["messages"][1]["mailError"], "smtp_delivery_failed");
    smtp_->set_fault(SmtpServer::Fault::none);
    EXPECT_EQ(service_->retry_mail(reply)["retried"], true);
    EXPECT_EQ(service_->retry_mail(reply)["retried"], false);
    EXPECT_EQ(outbox("message = ?", {reply})[0]["attempts"], 0);
    ASSERT_TRUE(service_->deliver_one());
    EXPECT_EQ(outbox("message = ?", {reply})[0]["state"], "sent");
    EXPECT_EQ(service_->retry_mail(999999)["retried"], false);
}

TEST_P(FeedbackMailTest, PreferencesSkipRepliesAndUndeliveredCodesExpire) {
    start(SmtpServer::Security::starttls);
    const auto owner = service_->open_device("reader@example.com", zav_api::random_token(32))["owner"].get<std::string>();
    service_->send(owner, "user", "question", {}, "request-0001");
    const auto challenge = service_->start_verification("reader@example.com")["challenge"].get<std::string>();
    ASSERT_TRUE(service_->deliver_one());
    service_->verify(challenge, code_of(smtp_->messages()[0]), owner);
    const auto queued = service_->send(owner, "admin", "first answer", {}, "request-0002")["id"].get<std::int64_t>();
    EXPECT_FAILS(service_->set_mail_notifications(owner, "no"), "invalid_request", 422);
    EXPECT_FAILS(service_->set_mail_notifications("AAAAAAAAAAAAAAAAAAAAAAAA", false), "conversation_unavailable", 404);
    EXPECT_EQ(service_->set_mail_notifications(owner, false)["mailNotifications"], false);
    const auto row = outbox("message = ?", {queued})[0];
    EXPECT_EQ(row["state"], "skipped");
    EXPECT_EQ(row["body"], "");
    EXPECT_EQ(row["error"], "mail_notifications_disabled");
    const auto later = service_->send(owner, "admin", "second answer", {}, "request-0003")["id"].get<std::int64_t>();
    EXPECT_EQ(outbox("message = ?", {later}).size(), 0u);
    EXPECT_EQ(service_->messages(owner)["messages"][2]["mailState"], "disabled");
    EXPECT_FAILS(service_->retry_mail(queued), "mail_notifications_disabled", 409);
    service_->set_mail_notifications(owner, true);
    EXPECT_EQ(outbox("message = ?", {queued})[0]["state"], "skipped");  // not revived

    now_ += 61;
    const auto late = service_->start_verification("late@example.com")["challenge"].get<std::string>();
    now_ += 600;
    EXPECT_FALSE(service_->deliver_one());
    const auto expired = outbox("key = ?", {"verify-" + late})[0];
    EXPECT_EQ(expired["state"], "expired");
    EXPECT_EQ(expired["body"], "");
    EXPECT_EQ(smtp_->messages().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, FeedbackMailTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "postgres" : "sqlite"); });

TEST(FeedbackMailScript, ReadsOnlyTopLevelLiteralAssignments) {
    const std::string good = "\xEF\xBB\xBF"
                             "import os, smtplib  # never imported\n"
                             "from email import message\n"
                             "SMTP_SERVER = 'old.example.com'\n"
                             "SMTP_SERVER = \"smtp.example.com\"  # the later one wins\n"
                             "SMTP_PORT = 4_65\n"
                             "SENDER_EMAIL = ('sender'\n"
                             "    '@example.com')\n"
                             "SENDER_PASSWORD = r'''p\\a\"ss'''\n"
                             "if False:\n"
                             "    SMTP_PORT = os.environ['PORT']\n"
                             "def send():\n"
                             "    SMTP_SERVER = compute()\n"
                             "SENDER_EMAIL: str = 'annotated@example.com'\n"
                             "SENDER_PASSWORD += 'augmented'\n"
                             "OTHER = open('/etc/passwd').read()\n"
                             "send()\n";
    const auto settings = zav_api::settings_from_script_text(good);
    EXPECT_EQ(settings.host, "smtp.example.com");
    EXPECT_EQ(settings.port, 465);
    EXPECT_EQ(settings.user, "sender@example.com");
    EXPECT_EQ(settings.sender, "sender@example.com");
    EXPECT_EQ(settings.password, "p\\a\"ss");
    EXPECT_TRUE(settings.ssl);
    EXPECT_EQ(zav_api::settings_from_script_text("SMTP_SERVER='h'; SMTP_PORT=0x1d1; SENDER_EMAIL=u'a\\x40b.c'\n"
                                                 "SENDER_PASSWORD = \"\\u5bc6\"\n")
                  .password,
              "密");

    const std::string base = "SMTP_SERVER = 'smtp.example.com'\nSENDER_EMAIL = 'a@example.com'\n";
    struct Case {
        const char* name;
        std::string script;
        std::string_view message;
    };
    const Case cases[] = {
        {"port as text", base + "SMTP_PORT = \"465\"\nSENDER_PASSWORD = 'x'\n", zav_api::SMTP_SETTINGS_UNAVAILABLE},
        {"port as truth", base + "SMTP_PORT = True\nSENDER_PASSWORD = 'x'\n", zav_api::SMTP_SETTINGS_UNAVAILABLE},
        {"port as float", base + "SMTP_PORT = 465.0\nSENDER_PASSWORD = 'x'\n", zav_api::SMTP_SETTINGS_UNAVAILABLE},
        {"no password", base + "SMTP_PORT = 465\n", zav_api::SMTP_SETTINGS_UNAVAILABLE},
        {"password computed", base + "SMTP_PORT = 465\nSENDER_PASSWORD = os.environ['P']\n",
         zav_api::SMTP_SETTINGS_UNAVAILABLE},
        {"password formatted", base + "SMTP_PORT = 465\nSENDER_PASSWORD = f'{x}'\n", zav_api::SMTP_SETTINGS_UNAVAILABLE},
        {"port negated", base + "SMTP_PORT = -465\nSENDER_PASSWORD = 'x'\n", zav_api::SMTP_SETTINGS_UNAVAILABLE},
        {"unterminated", base + "SMTP_PORT = 465\nSENDER_PASSWORD = 'x\n", zav_api::SMTP_SETTINGS_UNAVAILABLE},
        {"empty password", base + "SMTP_PORT = 465\nSENDER_PASSWORD = ''\n", zav_api::SMTP_SETTINGS_INVALID},
        {"line break in password", base + "SMTP_PORT = 465\nSENDER_PASSWORD = 'a\\nb'\n", zav_api::SMTP_SETTINGS_INVALID},
        {"bytes password", base + "SMTP_PORT = 465\nSENDER_PASSWORD = b'x'\n", zav_api::SMTP_SETTINGS_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            zav_api::settings_from_script_text(c.script);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), std::string(c.message));
        }
    }
}

TEST(FeedbackMailScript, AttachmentsOtherThanPngOrJpegAreRefused) {
    zav_api::SmtpSettings settings;
    settings.host = "127.0.0.1";
    settings.sender = "feedback@corvane.example";
    zav_api::SMTPMailer mailer(settings);
    EXPECT_THROW(mailer.compose("a@example.com", "s", "b", "zav-feedback-k", {{"image/gif", "GIF89a"}}),
                 zav_api::MailRefused);
    EXPECT_THROW(mailer.compose("a@example.com", "s\r\nBcc: x@example.com", "b", "zav-feedback-k"), zav_api::MailRefused);
}

}  // namespace
}  // namespace feedback_test

// Registration and password recovery by e-mail link, end to end: the link
// mail travels over TLS to the tests' own SMTP server, and the link's token
// comes back through the routes.
#include <gtest/gtest.h>

#include <regex>

#include "web_workspaces/smtp_server.h"
#include "web_workspaces/workspace_fixture.h"
#include "zav_api/email_address.h"
#include "zav_api/feedback_mail.h"
#include "zav_api/registration.h"
#include "zav_api/registration_store.h"

namespace workspace_test {
namespace {

using account_test::HttpReply;

// Long enough to be accepted, in contrast to the "short" password that the reset test sees
// refused.
const std::string NEW_PASSWORD = "a long new password 1";

// The server gets a working mail path: the service writes challenges through the store and hands
// mail to the SMTP client, which delivers to a server on the loopback address. The tests then read
// the mail there and send its token back through form, as a user following the link would do.
class RegistrationTest : public WorkspaceTest {
protected:
    void adjust(zav_api::AppOptions& options) override {
        WorkspaceTest::adjust(options);
        // The order follows the needs of each part. The settings want the SMTP server's port and
        // CA file, and the service is built on references to the store and the mailer, so it comes
        // last.
        smtp_ = std::make_unique<SmtpServer>(SmtpServer::Security::starttls, base_);
        zav_api::SmtpSettings settings;
        settings.host = "127.0.0.1";
        settings.port = smtp_->port();
        settings.user = "mailer";
        settings.password = "smtp-secret";
        settings.sender = "noreply@zav.example.test";
        // The client verifies the server's certificate against this file, so the tests run with
        // verification switched on.
        settings.ca_file = smtp_->ca_file().string();
        mailer_ = std::make_unique<zav_api::SMTPMailer>(settings);
        registrations_ = std::make_unique<zav_api::PostgresRegistrationStore>(dsn_);
        registrations_->check_schema();
        // The origin and this path form the front of the mailed link, which token_of matches in
        // full.
        service_ = std::make_unique<zav_api::EmailRegistration>(*registrations_, *mailer_, account_test::PUBLIC_ORIGIN,
                                                                 "/server/");
        // The options get a plain pointer and the fixture remains the owner, so the service has to
        // live as long as the server does.
        options.registration_service = service_.get();
    }
    void TearDown() override {
        // The base goes first, so the service is still alive while everything that was given a
        // pointer to it is taken down. The SMTP server goes last, as the service may still be
        // delivering until it ends.
        WorkspaceTest::TearDown();
        service_.reset();
        smtp_.reset();
    }
    // A POST of the public forms: Origin and the login form's token.
    HttpReply form(const std::string& target, const Json& body, const std::string& origin = account_test::PUBLIC_ORIGIN) {
        // Every call starts as a new browser without a session. The token it is given has to
        // arrive twice, in the header and in the cookie, for the server to compare.
        AccountClient c = client();
        const std::string token = c.challenge();
        return test_support::http_request(
            port_, "POST", target,
            {std::string("Host: ") + account_test::PUBLIC_HOST, "Origin: " + origin, "Content-Type: application/json",
             "x-csrf-token: " + token, std::string("Cookie: ") + account_test::CHALLENGE_COOKIE + "=" + token},
            body.dump());
    }
    // The link of the n-th recorded mail (after every queued mail went out).
    std::string link(std::size_t n) {
        service_->drain();
        const auto messages = smtp_->messages();
        // With too few mails the result is empty. token_of then finds nothing, and the caller sees
        // a failed check instead of a read past the end.
        if (messages.size() <= n) return {};
        const std::string& data = messages[n].data;
        // The first empty line ends the mail's headers. Skipping its four characters leaves the
        // body, which is sent in base64.
        return decode_base64(data.substr(data.find("\r\n\r\n") + 4));
    }
    static std::string token_of(const std::string& body, const std::string& fragment) {
        std::smatch found;
        // 43 characters of URL-safe base64 without padding hold 32 bytes. The token stands after
        // the '#', a part of the address that browsers do not send to the server when they open
        // the link.
        const std::regex pattern("https://zav\\.example\\.test/server/#" + fragment + "=([A-Za-z0-9_-]{43})");
        return std::regex_search(body, found, pattern) ? found[1].str() : std::string();
    }

    // Members are destroyed in reverse order, so the service would end before the store and the
    // mailer it refers to even if TearDown did not reset it.
    std::unique_ptr<SmtpServer> smtp_;
    std::unique_ptr<zav_api::SMTPMailer> mailer_;
    std::unique_ptr<zav_api::PostgresRegistrationStore> registrations_;
    std::unique_ptr<zav_api::EmailRegistration> service_;
};

TEST_F(RegistrationTest, ALinkMailedOverStartTlsCreatesTheAccountWhichThenWorksInItsWorkspace) {
    const auto options = client().get("/api/v1/auth/options");
    EXPECT_EQ(body_of(options), Json({{"registration", true}, {"password_recovery", true}, {"ephemeral_workspaces", true}}));

    const Json input{{"email", "  Carol@Example.ORG "}, {"username", "Carol_1"}, {"password", "carol's password"}};
    // 202 means accepted and no more. The account comes into being only when the link is used.
    const auto accepted = form("/api/v1/auth/register", input);
    ASSERT_EQ(accepted.status, 202) << accepted.body;
    EXPECT_EQ(body_of(accepted), Json({{"accepted", true}}));
    const std::string body = link(0);
    const auto mail = smtp_->messages().at(0);
    EXPECT_TRUE(mail.tls);
    EXPECT_EQ(mail.user, "mailer");
    EXPECT_EQ(mail.to, std::vector<std::string>{"carol@example.org"});
    // The subject is not plain ASCII, so it has to travel as a base64 encoded-word, the form mail
    // headers use for such text.
    EXPECT_NE(mail.data.find("Subject: =?UTF-8?B?"), std::string::npos);
    EXPECT_NE(mail.data.find("@zav.example.test>"), std::string::npos);
    EXPECT_NE(body.find("请打开以下链接验证邮箱，链接在30分钟内有效且只能使用一次。"), std::string::npos) << body;
    const std::string token = token_of(body, "verify");
    ASSERT_EQ(token.size(), 43u) << body;
    // Only the token's digest is stored.
    EXPECT_TRUE(sql("SELECT 1 FROM zav_web.email_challenges WHERE token_hash = $1", {token}).empty());
    // The challenge does exist, so the empty result above means that the token is not stored as it
    // was mailed, not that there is no row.
    EXPECT_EQ(sql("SELECT count(*)::int8 AS n FROM zav_web.email_challenges")[0].get<std::int64_t>("n"), 1);

    const auto verified = form("/api/v1/auth/verify-email", {{"token", token}});
    EXPECT_EQ(verified.status, 204) << verified.body;
    // The first use consumed the token, and the same link now gets 400.
    EXPECT_EQ(form("/api/v1/auth/verify-email", {{"token", token}}).status, 400);
    // The join finds a row only when both the account and its address were written.
    const auto account = sql("SELECT u.username, e.email FROM zav_accounts.users u JOIN zav_web.emails e ON e.user_id = u.id "
                             "WHERE u.username = 'carol_1'");
    ASSERT_EQ(account.size(), 1u);
    EXPECT_EQ(account[0].get<std::string>("email"), "carol@example.org");

    // Carol signs in with the password given at registration, which the verification step never
    // asked for again.
    AccountClient carol = client();
    ASSERT_TRUE(carol.sign_in("carol_1", "carol's password"));
    const auto opened = carol.change("POST", "/api/v1/workspaces/open", "{}");
    EXPECT_EQ(opened.header("X-ZAV-Web-Use"), "1");

    // A taken name or a taken address: the same answer, and no mail.
    EXPECT_EQ(form("/api/v1/auth/register", {{"email", "other@example.org"}, {"username", "carol_1"},
                                            {"password", "another password"}})
                  .status,
              202);
    EXPECT_EQ(form("/api/v1/auth/register", {{"email", "carol@example.org"}, {"username", "dave"},
                                            {"password", "another password"}})
                  .status,
              202);
    // Mail leaves in the background. Without waiting for the queue, a mail sent wrongly could
    // arrive after the count and go unnoticed. The one mail there is the verification from above.
    service_->drain();
    EXPECT_EQ(smtp_->messages().size(), 1u);
}

// Both registrations are accepted, as no account has the name until a link is used. The name is
// settled at verification, by whichever link comes first.
TEST_F(RegistrationTest, OfTwoLinksForOneNameOnlyTheFirstUsedCounts) {
    ASSERT_EQ(form("/api/v1/auth/register", {{"email", "e1@example.org"}, {"username", "erin"}, {"password", "erin password 1"}})
                  .status,
              202);
    ASSERT_EQ(form("/api/v1/auth/register", {{"email", "e2@example.org"}, {"username", "erin"}, {"password", "erin password 2"}})
                  .status,
              202);
    // The later registration's link is used first and wins, so the order of use decides and not
    // the order of asking.
    const std::string second = token_of(link(1), "verify");
    const std::string first = token_of(link(0), "verify");
    EXPECT_EQ(form("/api/v1/auth/verify-email", {{"token", second}}).status, 204);
    const auto late = form("/api/v1/auth/verify-email", {{"token", first}});
    EXPECT_EQ(late.status, 400);
    // The loser hears the same detail as for any invalid link and is not told that the name was
    // taken meanwhile.
    EXPECT_EQ(body_of(late)["detail"], "email_link_invalid");
    EXPECT_TRUE(sql("SELECT 1 FROM zav_web.email_challenges").empty());  // used up all the same
}

TEST_F(RegistrationTest, AResetLinkSetsThePasswordAndEndsEverySession) {
    // The fixture's alice gets her address directly in the table, since recovery finds the account
    // by its e-mail.
    sql("INSERT INTO zav_web.emails (user_id, email) VALUES ($1::uuid, 'alice@example.org')", {alice_});
    auto one = signed_in("alice");
    auto two = signed_in("alice");
    // An address without an account answers alike and mails nothing.
    EXPECT_EQ(form("/api/v1/auth/forgot-password", {{"email", "nobody@example.org"}}).status, 202);
    // The same address in capitals and in small letters leads to the same account, so two reset
    // mails go out.
    ASSERT_EQ(form("/api/v1/auth/forgot-password", {{"email", "ALICE@example.org"}}).status, 202);
    ASSERT_EQ(form("/api/v1/auth/forgot-password", {{"email", "alice@example.org"}}).status, 202);
    const std::string stale = token_of(link(0), "reset");
    const std::string token = token_of(link(1), "reset");
    // Two mails for three requests: the address without an account was sent nothing. link has
    // already waited for the queue, so the count is final.
    ASSERT_EQ(smtp_->messages().size(), 2u);
    // Asking again replaced the earlier link, so the first one no longer works although it was
    // never used.
    EXPECT_EQ(form("/api/v1/auth/reset-password", {{"token", stale}, {"password", NEW_PASSWORD}}).status, 400);
    // A password that is refused does not use up the link: the next request succeeds with the same
    // token.
    EXPECT_EQ(form("/api/v1/auth/reset-password", {{"token", token}, {"password", "short"}}).status, 422);
    const auto reset = form("/api/v1/auth/reset-password", {{"token", token}, {"password", NEW_PASSWORD}});
    ASSERT_EQ(reset.status, 204) << reset.body;
    // Both browsers signed in before the reset, and neither session survives it.
    EXPECT_EQ(one.get("/api/v1/auth/me").status, 401);
    EXPECT_EQ(two.get("/api/v1/auth/me").status, 401);
    EXPECT_FALSE(client().sign_in("alice", account_test::PASSWORD));
    EXPECT_TRUE(client().sign_in("alice", NEW_PASSWORD));
}

TEST_F(RegistrationTest, TheSixthActionForOneAddressWaitsFifteenMinutes) {
    for (int i = 0; i < 5; ++i) {
        // No account has this address. Its actions are counted all the same, and each still gets
        // the usual 202.
        ASSERT_EQ(form("/api/v1/auth/forgot-password", {{"email", "x@example.org"}}).status, 202) << i;
    }
    const auto limited = form("/api/v1/auth/forgot-password", {{"email", "x@example.org"}});
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(body_of(limited)["detail"], "email_rate_limited");
    // 900 seconds is the whole window of fifteen minutes.
    EXPECT_EQ(limited.header("Retry-After"), "900");
    // Another address from the same client still passes, until its 30.
    EXPECT_EQ(form("/api/v1/auth/forgot-password", {{"email", "y@example.org"}}).status, 202);
    // Once the window has passed, the address may act again.
    sql("UPDATE zav_web.rate_limits SET window_start = window_start - interval '15 minutes'");
    // The update above moves each stored window back, for the address and for the client alike, so
    // this request starts a new one.
    EXPECT_EQ(form("/api/v1/auth/forgot-password", {{"email", "x@example.org"}}).status, 202);
    // The public forms need the account origin and the form's token.
    EXPECT_EQ(form("/api/v1/auth/forgot-password", {{"email", "x@example.org"}}, "https://evil.example").status, 403);
    // Built by hand, because form always sends a token. Host and Origin are right here, so the 403
    // is owed to the absent token alone.
    EXPECT_EQ(test_support::http_request(port_, "POST", "/api/v1/auth/forgot-password",
                                         {std::string("Host: ") + account_test::PUBLIC_HOST,
                                          std::string("Origin: ") + account_test::PUBLIC_ORIGIN,
                                          "Content-Type: application/json"},
                                         R"({"email": "x@example.org"})")
                  .status,
              403);
}

TEST(EmailAddress, OneRuleForTheWholeServer) {
    // A null pointer means the address is refused; otherwise the second text is the normal form.
    // Blanks around the address are trimmed and capitals lowered. The domain needs a dot and
    // labels that neither begin nor end with a hyphen. The last row carries a line break, which in
    // a mail would begin a new header.
    const std::pair<const char*, const char*> cases[] = {
        {" Bob@Example.ORG ", "bob@example.org"},
        {"a.b+c@sub.example.co", "a.b+c@sub.example.co"},
        {"o'neil@example.org", "o'neil@example.org"},
        {".bob@example.org", nullptr},
        {"bob.@example.org", nullptr},
        {"b..ob@example.org", nullptr},
        {"bob@localhost", nullptr},
        {"bob@-example.org", nullptr},
        {"bob@example-.org", nullptr},
        {"bob@exa_mple.org", nullptr},
        {"bob@@example.org", nullptr},
        {"bob example@example.org", nullptr},
        {"bób@example.org", nullptr},
        {"bob@example.org\r\nBcc: x@y.z", nullptr},
    };
    for (const auto& [given, expected] : cases) {
        const auto normal = zav_api::normalize_email(given);
        if (expected == nullptr) EXPECT_FALSE(normal) << given;
        else EXPECT_EQ(normal, std::optional<std::string>(expected)) << given;
    }
    // The part before the @ may have 64 characters at most; 65 is one too many.
    EXPECT_FALSE(zav_api::normalize_email(std::string(65, 'a') + "@example.org"));
    EXPECT_TRUE(zav_api::normalize_email(std::string(64, 'a') + "@example.org"));
}

TEST(SmtpMail, TlsIsRequiredAndFailuresAreReported) {
    const auto dir = std::filesystem::temp_directory_path() / ("zav-smtp-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Sets no user or password, unlike the fixture. The ssl flag selects TLS from the first byte;
    // without it the connection starts plain and is upgraded by STARTTLS.
    const auto mailer_for = [](const SmtpServer& server, bool ssl) {
        zav_api::SmtpSettings settings;
        settings.host = "127.0.0.1";
        settings.port = server.port();
        settings.sender = "noreply@zav.example.test";
        settings.ssl = ssl;
        settings.ca_file = server.ca_file().string();
        return zav_api::SMTPMailer(settings);
    };
    {
        SmtpServer implicit(SmtpServer::Security::implicit_tls, dir);
        auto mailer = mailer_for(implicit, true);
        // Subject and body contain Chinese text to prove the encoding. The last argument is the
        // mail's key, which returns below as the left part of its Message-ID.
        mailer.send("to@example.org", "Corvane · 验证邮箱", "正文 body", "abcdefghijklmnopqrstuv");
        ASSERT_EQ(implicit.messages().size(), 1u);
        EXPECT_TRUE(implicit.messages()[0].tls);
        EXPECT_EQ(decode_base64(implicit.messages()[0].data.substr(implicit.messages()[0].data.find("\r\n\r\n") + 4)),
                  "正文 body");
        EXPECT_NE(implicit.messages()[0].data.find("Message-ID: <abcdefghijklmnopqrstuv@zav.example.test>"),
                  std::string::npos);
        // Header injection is refused before anything is built or sent.
        EXPECT_THROW(mailer.send("to@example.org\r\nBcc: x@example.org", "s", "b", "k"), zav_api::MailRefused);
        // A bare line feed in the subject is enough to be refused, as is the full line break in
        // the recipient before it.
        EXPECT_THROW(mailer.send("to@example.org", "s\nBcc: x@example.org", "b", "k"), zav_api::MailRefused);
        // The count is still that of the one good mail, so neither refused call reached the
        // server.
        EXPECT_EQ(implicit.messages().size(), 1u);
    }
    SmtpServer starttls(SmtpServer::Security::starttls, dir);
    auto mailer = mailer_for(starttls, false);
    // Whatever goes wrong, the caller sees the one exception MailFailed, apart from MailRefused
    // for input that may not be sent at all. The same server is used for each round, with only its
    // fault changed.
    for (const auto fault : {SmtpServer::Fault::no_tls, SmtpServer::Fault::temporary, SmtpServer::Fault::permanent,
                             SmtpServer::Fault::drop}) {
        starttls.set_fault(fault);
        EXPECT_THROW(mailer.send("to@example.org", "s", "b", "key"), zav_api::MailFailed) << static_cast<int>(fault);
    }
    EXPECT_EQ(starttls.plain_attempts(), 0);  // nothing went out before TLS
    // No fault left a recorded mail behind, not even the one that drops the connection.
    EXPECT_TRUE(starttls.messages().empty());
    // A certificate from an authority the sender does not trust is refused.
    starttls.set_fault(SmtpServer::Fault::none);
    // The fault was cleared just above, so the server would accept a mail now. The CA file named
    // here does not exist, which leaves nothing to verify the certificate against, and the send
    // has to fail for that reason alone.
    zav_api::SmtpSettings untrusted;
    untrusted.host = "127.0.0.1";
    untrusted.port = starttls.port();
    untrusted.sender = "noreply@zav.example.test";
    untrusted.ca_file = (dir / "missing-ca.pem").string();
    EXPECT_THROW(zav_api::SMTPMailer(untrusted).send("to@example.org", "s", "b", "key"), zav_api::MailFailed);
    EXPECT_TRUE(starttls.messages().empty());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace workspace_test

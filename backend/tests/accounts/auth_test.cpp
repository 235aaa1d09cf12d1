// Account identity: settings checks, the signed challenge, login with its
// throttling, sessions and their guards, against a real PostgreSQL.
#include <gtest/gtest.h>

#include "accounts/account_fixture.h"
#include "zav_api/auth.h"

namespace account_test {
namespace {

using zav_api::AuthSettings;

TEST(AuthSettingsChecks, OriginKeyAndLifetime) {
    const std::string key(32, 'k');
    struct Case {
        std::string origin;
        std::string key;
        bool insecure;
        int lifetime;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"https://zav.example.test", key, false, 28'800, nullptr},
        {"https://zav.example.test:8443", key, false, 60, nullptr},
        {"https://zav.example.test/", key, false, 28'800, "Invalid account origin, key or lifetime"},
        {"https://zav.example.test/app", key, false, 28'800, "Invalid account origin, key or lifetime"},
        {"https://user@zav.example.test", key, false, 28'800, "Invalid account origin, key or lifetime"},
        {"https://zav.example.test?x", key, false, 28'800, "Invalid account origin, key or lifetime"},
        {"ftp://zav.example.test", key, false, 28'800, "Invalid account origin, key or lifetime"},
        {"https://zav.example.test", std::string(31, 'k'), false, 28'800, "Invalid account origin, key or lifetime"},
        {"https://zav.example.test", key, false, 59, "Invalid account origin, key or lifetime"},
        {"https://zav.example.test", key, false, 86'401, "Invalid account origin, key or lifetime"},
        {"http://127.0.0.1:5175", key, true, 28'800, nullptr},
        {"http://127.0.0.1:5175", key, false, 28'800, "HTTP is limited to explicit loopback development"},
        {"http://localhost:5175", key, true, 28'800, "HTTP is limited to explicit loopback development"},
    };
    for (const auto& c : cases) {
        try {
            const AuthSettings settings(c.origin, c.key, c.insecure, c.lifetime);
            EXPECT_EQ(c.error, nullptr) << c.origin;
            EXPECT_EQ(settings.describe().find(c.key), std::string::npos);
        } catch (const std::invalid_argument& e) {
            ASSERT_NE(c.error, nullptr) << c.origin << ": " << e.what();
            EXPECT_EQ(std::string(e.what()), c.error) << c.origin;
        }
    }
    const AuthSettings secure("https://zav.example.test", key);
    EXPECT_EQ(secure.cookie(), "__Host-zav-session");
    EXPECT_EQ(secure.challenge_cookie(), "__Host-zav-login");
    EXPECT_EQ(secure.authority(), "zav.example.test");
    const AuthSettings dev("http://127.0.0.1:5175", key, true);
    EXPECT_EQ(dev.cookie(), "zav-dev-session");
    EXPECT_EQ(dev.challenge_cookie(), "zav-dev-login");
}

TEST(ChallengeTokens, SignatureAndAge) {
    const std::string key(40, 'x');
    const std::int64_t made = 1'800'000'000;
    const std::string token = zav_api::sign_challenge(key, zav_api::random_token(), made);
    EXPECT_TRUE(zav_api::challenge_valid(key, token, made));
    EXPECT_TRUE(zav_api::challenge_valid(key, token, made + 600));
    EXPECT_FALSE(zav_api::challenge_valid(key, token, made + 601));
    EXPECT_FALSE(zav_api::challenge_valid(key, token, made - 1));
    EXPECT_FALSE(zav_api::challenge_valid(std::string(40, 'y'), token, made));
    std::string tampered = token;
    tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(zav_api::challenge_valid(key, tampered, made));
    EXPECT_FALSE(zav_api::challenge_valid(key, "", made));
    EXPECT_EQ(zav_api::random_token().size(), 43u);
}

TEST_F(AccountTest, LoginMeLogout) {
    auto c = client();
    const std::string token = c.challenge();
    ASSERT_FALSE(token.empty());

    // A wrong password keeps the challenge usable.
    auto wrong = c.login("alice", "not the password", token);
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(body_of(wrong)["detail"], "invalid_credentials");
    // The name is one account whatever its capitals.
    auto ok = c.login("ALICE", PASSWORD, token);
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(body_of(ok)["user"]["username"], "alice");
    EXPECT_EQ(body_of(ok)["user"]["id"], alice_);
    EXPECT_EQ(ok.header("Cache-Control"), "no-store");
    const auto line = set_cookie_line(ok, SESSION_COOKIE).value_or("");
    for (const char* attribute : {"; Path=/", "; HttpOnly", "; SameSite=Strict", "; Secure", "; Max-Age=28800"}) {
        EXPECT_NE(line.find(attribute), std::string::npos) << attribute;
    }
    EXPECT_EQ(set_cookie(ok, CHALLENGE_COOKIE), "");
    EXPECT_EQ(c.session.size(), 43u);

    // Only the token's digest is stored.
    EXPECT_EQ(sql("SELECT count(*) FROM zav_accounts.sessions WHERE token_hash = $1", {zav_api::hash_token(c.session)})
                  .scalar<std::int64_t>(),
              1);
    EXPECT_EQ(sql("SELECT count(*) FROM zav_accounts.sessions WHERE token_hash = $1", {c.session}).scalar<std::int64_t>(), 0);

    auto me = c.get("/api/v1/auth/me");
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(body_of(me)["csrf_token"], c.csrf);
    EXPECT_EQ(body_of(me)["expires_at"], body_of(ok)["expires_at"]);

    // Logout needs the anti-forgery header; without it the session stays.
    auto bare = c;
    bare.csrf.clear();
    EXPECT_EQ(body_of(bare.change("POST", "/api/v1/auth/logout"))["detail"], "csrf_rejected");
    EXPECT_EQ(c.get("/api/v1/auth/me").status, 200);
    auto out = c.change("POST", "/api/v1/auth/logout");
    EXPECT_EQ(out.status, 204);
    EXPECT_EQ(set_cookie(out, SESSION_COOKIE), "");
    EXPECT_EQ(c.get("/api/v1/auth/me").status, 401);
}

TEST_F(AccountTest, LoginRevokesThePresentedSession) {
    auto c = signed_in();
    const std::string old = c.session;
    ASSERT_TRUE(c.sign_in("alice", PASSWORD));
    EXPECT_NE(c.session, old);
    auto stale = client();
    stale.session = old;
    EXPECT_EQ(stale.get("/api/v1/auth/me").status, 401);
    EXPECT_EQ(c.get("/api/v1/auth/me").status, 200);
}

TEST_F(AccountTest, EleventhAttemptIsRefusedEvenWithTheRightPassword) {
    auto c = client();
    const std::string token = c.challenge();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(c.login("alice", "wrong password", token).status, 401) << i;
    const auto refused = c.login("alice", PASSWORD, token);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(body_of(refused)["detail"], "login_rate_limited");
    EXPECT_EQ(refused.header("Retry-After"), "900");
    // Behind the proxy (this client connects from 127.0.0.1) the forwarded
    // client address is the one counted: another client has buckets of its own.
    EXPECT_EQ(c.login("alice", PASSWORD, token, {"X-Forwarded-For: 192.0.2.7"}).status, 200);
}

TEST_F(AccountTest, ASuccessfulLoginResetsTheNameCount) {
    auto c = client();
    const std::string token = c.challenge();
    for (int i = 0; i < 9; ++i) EXPECT_EQ(c.login("alice", "wrong password", token).status, 401);
    ASSERT_EQ(c.login("Alice", PASSWORD, token).status, 200);
    c.session.clear();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(c.login("alice", "wrong password", token).status, 401) << i;
    EXPECT_EQ(c.login("alice", "wrong password", token).status, 429);
}

TEST_F(AccountTest, ThrottleBucketsOnTheDatabaseClock) {
    const std::string address = "198.51.100.4";
    for (int i = 1; i <= 10; ++i) EXPECT_TRUE(store_->allow_login("carol", address)) << i;
    EXPECT_FALSE(store_->allow_login("carol", address));
    // A window that began exactly 15 minutes ago starts again at 1.
    sql("UPDATE zav_accounts.login_attempts SET window_start = clock_timestamp() - interval '15 minutes' "
        "WHERE bucket_key = $1",
        {zav_api::PostgresAccountStore::user_address_bucket("carol", address)});
    EXPECT_TRUE(store_->allow_login("carol", address));
    EXPECT_EQ(sql("SELECT attempts FROM zav_accounts.login_attempts WHERE bucket_key = $1",
                  {zav_api::PostgresAccountStore::user_address_bucket("carol", address)})
                  .scalar<std::int64_t>(),
              1);

    // Fifty attempts per address, whatever the names.
    const std::string other = "198.51.100.5";
    for (int i = 1; i <= 50; ++i) EXPECT_TRUE(store_->allow_login("user" + std::to_string(i), other)) << i;
    EXPECT_FALSE(store_->allow_login("fresh", other));
    // Both buckets count every attempt, also a refused one.
    EXPECT_EQ(sql("SELECT attempts FROM zav_accounts.login_attempts WHERE bucket_key = $1",
                  {zav_api::PostgresAccountStore::user_address_bucket("fresh", other)})
                  .scalar<std::int64_t>(),
              1);
    store_->login_succeeded("fresh", other);
    EXPECT_FALSE(store_->allow_login("fresh", other));
}

// Without a trusted proxy the peer's own address counts, whatever it claims.
class DirectPeerTest : public AccountTest {
protected:
    std::vector<std::string> trusted_proxies() const override { return {}; }
};

TEST_F(DirectPeerTest, AForgedForwardingHeaderBuysNoFurtherGuesses) {
    auto c = client();
    const std::string token = c.challenge();
    for (int i = 0; i < zav_api::LOGIN_USER_ADDRESS_LIMIT; ++i) {
        const std::vector<std::string> forged{"X-Forwarded-For: 203.0.113." + std::to_string(i)};
        EXPECT_EQ(c.login("alice", "wrong password", token, forged).status, 401) << i;
    }
    const auto refused = c.login("alice", PASSWORD, token, {"X-Forwarded-For: 198.51.100.77"});
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.header("Retry-After"), "900");
}

TEST(AccountLoginDelay, GrowsFromTheFreeAttemptsToItsCap) {
    using zav_api::ACCOUNT_FREE_ATTEMPTS;
    const std::pair<std::int64_t, int> table[] = {
        {0, 0}, {ACCOUNT_FREE_ATTEMPTS - 1, 0}, {ACCOUNT_FREE_ATTEMPTS, 1}, {ACCOUNT_FREE_ATTEMPTS + 1, 2},
        {ACCOUNT_FREE_ATTEMPTS + 5, 32}, {ACCOUNT_FREE_ATTEMPTS + 6, 60}, {1'000'000, 60}};
    for (const auto& [attempts, delay] : table) EXPECT_EQ(zav_api::account_login_delay(attempts), delay) << attempts;
}

TEST_F(AccountTest, GuessesFromManyAddressesMeetTheAccountDelay) {
    auto c = client();
    const std::string token = c.challenge();
    const auto from = [](int i) {
        return std::vector<std::string>{"X-Forwarded-For: 203.0.113." + std::to_string(i)};
    };
    for (int i = 0; i < zav_api::ACCOUNT_FREE_ATTEMPTS; ++i) {
        EXPECT_EQ(c.login("alice", "wrong password", token, from(i)).status, 401) << i;
    }
    const std::string bucket = zav_api::PostgresAccountStore::account_bucket("alice");
    // The last attempt counted just now, however long the verifications took.
    const auto just_now = [&] {
        sql("UPDATE zav_accounts.login_attempts SET window_start = clock_timestamp() WHERE bucket_key = $1", {bucket});
    };
    const auto age = [&](const std::string& interval) {
        sql("UPDATE zav_accounts.login_attempts SET window_start = window_start - $2::interval WHERE bucket_key = $1",
            {bucket, interval});
    };
    // The next attempt, from yet another address, waits; the real user too,
    // but only for the delay the reply names.
    just_now();
    const auto refused = c.login("alice", PASSWORD, token, from(200));
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(body_of(refused)["detail"], "login_rate_limited");
    EXPECT_EQ(refused.header("Retry-After"), "1");
    age("1 second");
    EXPECT_EQ(c.login("alice", "wrong password", token, from(201)).status, 401);
    just_now();
    EXPECT_EQ(c.login("alice", PASSWORD, token, from(202)).header("Retry-After"), "2");

    // However many attempts were counted, the wait stays within its cap, and
    // a quiet spell clears the count.
    sql("UPDATE zav_accounts.login_attempts SET attempts = 100000 WHERE bucket_key = $1", {bucket});
    const auto wait = store_->account_wait("alice");
    ASSERT_TRUE(wait.has_value());
    EXPECT_LE(*wait, zav_api::ACCOUNT_MAX_DELAY_SECONDS);
    age(std::to_string(zav_api::ACCOUNT_MEMORY_SECONDS) + " seconds");
    EXPECT_FALSE(store_->account_wait("alice").has_value());
    EXPECT_EQ(sql("SELECT attempts FROM zav_accounts.login_attempts WHERE bucket_key = $1", {bucket})
                  .scalar<std::int64_t>(),
              1);
    // A success clears it as well.
    c.session.clear();
    ASSERT_EQ(c.login("alice", PASSWORD, c.challenge(), from(203)).status, 200);
    EXPECT_TRUE(sql("SELECT 1 FROM zav_accounts.login_attempts WHERE bucket_key = $1", {bucket}).empty());
}

TEST_F(AccountTest, SessionCookieChecks) {
    auto c = signed_in();
    const int before = store_->sessions.load();
    for (const auto& bad : {std::string(31, 'a'), std::string(129, 'a'), std::string()}) {
        auto x = client();
        x.session = bad;
        const auto reply = x.get("/api/v1/auth/me");
        EXPECT_EQ(reply.status, 401) << bad.size();
        EXPECT_EQ(body_of(reply)["detail"], "authentication_required");
    }
    // Refused by their length alone: the store was never asked.
    EXPECT_EQ(store_->sessions.load(), before);
    auto unknown = client();
    unknown.session = std::string(43, 'a');
    EXPECT_EQ(unknown.get("/api/v1/auth/me").status, 401);
    EXPECT_EQ(store_->sessions.load(), before + 1);

    // x-zav-account must name the session's account when present.
    EXPECT_EQ(c.get("/api/v1/auth/me", {"x-zav-account: " + alice_}).status, 200);
    EXPECT_EQ(body_of(c.get("/api/v1/auth/me", {"x-zav-account: " + bob_}))["detail"], "account_changed");
    EXPECT_EQ(c.get("/api/v1/auth/me", {"x-zav-account:"}).status, 409);

    // Expired, revoked, and deactivated users' sessions end.
    sql("UPDATE zav_accounts.sessions SET expires_at = clock_timestamp() - interval '1 second'");
    EXPECT_EQ(c.get("/api/v1/auth/me").status, 401);
    auto d = signed_in();
    sql("UPDATE zav_accounts.users SET active = false WHERE id = $1::uuid", {alice_});
    EXPECT_EQ(d.get("/api/v1/auth/me").status, 401);
    EXPECT_EQ(body_of(d.login("alice", PASSWORD, d.challenge()))["detail"], "invalid_credentials");
}

TEST_F(AccountTest, IssueSessionRechecksThePasswordHash) {
    auto user = store_->get_user("bob");
    ASSERT_TRUE(user);
    sql("UPDATE zav_accounts.users SET password_hash = $1 WHERE id = $2::uuid",
        {zav_api::PASSWORDS.hash("another password!"), bob_});
    EXPECT_FALSE(store_->issue_session(*user, std::string(64, 'a'), "csrf", 2e9, ""));
    EXPECT_EQ(sql("SELECT count(*) FROM zav_accounts.sessions").scalar<std::int64_t>(), 0);
}

TEST_F(AccountTest, OriginAndChallengeRefusals) {
    auto c = client();
    const std::string token = c.challenge();
    const nlohmann::json body{{"username", "alice"}, {"password", PASSWORD}};
    const std::string cookie = std::string("Cookie: ") + CHALLENGE_COOKIE + "=" + token;
    auto post = [&](std::vector<std::string> lines) {
        lines.insert(lines.begin(), "Host: zav.example.test");
        return test_support::http_request(port_, "POST", "/api/v1/auth/login", lines, body.dump());
    };
    EXPECT_EQ(body_of(post({cookie, "x-csrf-token: " + token}))["detail"], "origin_rejected");
    EXPECT_EQ(body_of(post({"Origin: https://zav.example.test", "Origin: https://zav.example.test", cookie,
                            "x-csrf-token: " + token}))["detail"],
              "origin_rejected");
    EXPECT_EQ(body_of(post({"Origin: https://zav.example.test", "sec-fetch-site: cross-site", cookie,
                            "x-csrf-token: " + token}))["detail"],
              "origin_rejected");
    EXPECT_EQ(body_of(post({"Origin: https://zav.example.test", cookie}))["detail"], "csrf_rejected");
    EXPECT_EQ(body_of(post({"Origin: https://zav.example.test", "x-csrf-token: " + token}))["detail"], "csrf_rejected");
    const std::string long_token(513, 'a');
    EXPECT_EQ(body_of(post({"Origin: https://zav.example.test", std::string("Cookie: ") + CHALLENGE_COOKIE + "=" + long_token,
                            "x-csrf-token: " + long_token}))["detail"],
              "csrf_rejected");
    // A cookie and header that agree but carry no valid signature.
    const std::string forged = zav_api::sign_challenge(std::string(40, 'z'), "payload", std::time(nullptr));
    EXPECT_EQ(body_of(post({"Origin: https://zav.example.test", std::string("Cookie: ") + CHALLENGE_COOKIE + "=" + forged,
                            "x-csrf-token: " + forged}))["detail"],
              "csrf_rejected");
    // A malformed body answers 422 before the challenge is looked at.
    auto bad = test_support::http_request(port_, "POST", "/api/v1/auth/login",
                                          {"Host: zav.example.test", "Origin: https://zav.example.test",
                                           "Content-Type: application/json"},
                                          R"({"username": "al", "password": "x"})");
    EXPECT_EQ(bad.status, 422);
    EXPECT_EQ(body_of(bad)["detail"], "invalid_request");
}

TEST_F(AccountTest, HostAndOriginGuard) {
    auto c = signed_in();
    auto foreign = c;
    foreign.host = "evil.example.test";
    const auto refused = foreign.get("/api/v1/auth/me");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, R"({"detail":"origin_rejected"})");
    EXPECT_EQ(refused.header("Cache-Control"), "no-store");
    auto other_origin = c;
    other_origin.origin = "https://evil.example.test";
    EXPECT_EQ(body_of(other_origin.change("POST", "/api/v1/projects", R"({"name": "x"})"))["detail"], "origin_rejected");
    auto loopback = c;
    loopback.host = "127.0.0.1";
    EXPECT_EQ(loopback.get("/api/v1/health").status, 403);
    EXPECT_EQ(c.get("/api/v1/health").status, 200);
}

TEST(LocalMode, AccountRoutesAreNotAvailable) {
    boost::asio::io_context loop;
    auto app = zav_api::create_app({.mode = "local"});
    auto acceptor = zav_api::http::bind_loopback(loop, 0);
    const auto port = acceptor.local_endpoint().port();
    zav_api::http::Server server(loop, std::move(acceptor), *app);
    server.start();
    std::thread thread([&] { loop.run(); });
    const std::vector<std::string> host{"Host: 127.0.0.1"};
    for (const char* target : {"/api/v1/auth/me", "/api/v1/auth/challenge", "/api/v1/projects",
                               "/api/v1/assets/6d1f0b2e-8a4c-4e55-9f3a-1b2c3d4e5f60/content", "/api/v1/storage/usage"}) {
        const auto reply = test_support::http_request(port, "GET", target, host);
        EXPECT_EQ(reply.status, 404) << target;
        EXPECT_EQ(reply.body, R"({"detail":"account_not_available"})") << target;
    }
    server.stop();
    thread.join();
}

// The password lane admits its running and waiting places and no more; a
// place is given back when it is dropped, also when a moved place ends.
TEST(PasswordLaneBound, RunningAndWaitingPlacesOnly) {
    zav_api::PasswordLane lane(1, 2);
    EXPECT_EQ(lane.limit(), 3u);
    std::vector<zav_api::PasswordLane::Place> held;
    for (int i = 0; i < 3; ++i) {
        auto place = lane.enter();
        ASSERT_TRUE(place.has_value()) << i;
        held.push_back(std::move(*place));
    }
    EXPECT_FALSE(lane.enter().has_value());
    EXPECT_EQ(lane.inside(), 3u);
    held.pop_back();
    EXPECT_EQ(lane.inside(), 2u);
    EXPECT_TRUE(lane.enter().has_value());
    held.clear();
    EXPECT_EQ(lane.inside(), 0u);
    EXPECT_GE(zav_api::password_lane_threads(), 1u);
}

}  // namespace
}  // namespace account_test

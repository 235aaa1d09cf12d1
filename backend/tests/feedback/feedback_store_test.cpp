// The feedback conversation store on SQLite and on PostgreSQL: identities
// and sessions, sending with its checks, idempotency and limits, pages,
// trash and purge, read state, the daily summary and the refused databases.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "feedback/images.h"
#include "support/postgres_server.h"
#include "zav_api/auth.h"
#include "zav_api/feedback.h"
#include "zav_worker/db/postgres_pool.h"
#include "zav_worker/db/sqlite.h"

namespace feedback_test {
namespace {

using nlohmann::json;
using zav_api::FeedbackError;
using zav_api::FeedbackService;

const std::string SECRET(40, 'k');
const std::string ADMIN_TOKEN = "an admin token of at least thirty-two chars";
// 2026-12-16 00:00 UTC = 08:00 in UTC+8.
constexpr double MIDNIGHT_UTC = 1'797'379'200;

class RecordingMailer final : public zav_api::MailSender {
public:
    void send(const std::string&, const std::string&, const std::string&, const std::string&) override {}
};

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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

struct Backend {
    const char* name;
    bool postgres;
};

class FeedbackStoreTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("zav-feedback-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::remove_all(folder_);
        if (GetParam().postgres) {
            database_ = zav_api::FeedbackDatabase::postgres_dsn(
                test_support::PostgresServer::instance().create_database(), folder_);
        } else {
            database_ = zav_api::FeedbackDatabase::sqlite_file(folder_ / "feedback.sqlite3");
        }
        service_ = make();
    }
    void TearDown() override {
        service_.reset();
        std::filesystem::remove_all(folder_);
    }

    std::unique_ptr<FeedbackService> make(std::shared_ptr<zav_api::MailSender> mailer = nullptr) {
        zav_api::FeedbackOptions options;
        options.secret = SECRET;
        options.admin_token = ADMIN_TOKEN;
        options.clock = [this] { return now_; };
        options.allow_unverified = true;
        options.mailer = std::move(mailer);
        return std::make_unique<FeedbackService>(database_, options);
    }

    std::string owner(const std::string& address = "user@example.com") {
        return service_->open_device(address, zav_api::random_token(32))["owner"].get<std::string>();
    }
    json send(const std::string& who, const std::string& role, const std::string& text, const json& images = json::array()) {
        return service_->send(who, role, text, images, "request-" + std::to_string(request_++));
    }
    void verify(const std::string& who) {
        auto tx = service_->begin(true);
        tx->run("UPDATE identities SET email_verified = 1 WHERE id = ?", {who});
        tx->commit();
    }
    std::int64_t count(const std::string& sql, const zav_worker::db::Params& params = {}) {
        auto tx = service_->begin(false);
        return tx->run(sql, params).scalar<std::int64_t>();
    }

    static inline int counter_ = 0;
    std::filesystem::path folder_;
    zav_api::FeedbackDatabase database_;
    double now_ = MIDNIGHT_UTC;
    int request_ = 10000000;
    std::unique_ptr<FeedbackService> service_;
};

TEST_P(FeedbackStoreTest, DevicesOpenIdentitiesOnceAndSessionsSlide) {
    const std::string token = zav_api::random_token(32);
    const auto first = service_->open_device(" User@Example.COM ", token);
    EXPECT_EQ(first["email"], "user@example.com");
    EXPECT_EQ(first["emailVerified"], false);
    EXPECT_EQ(first["owner"].get<std::string>().size(), 24u);
    // A lost reply is repeated safely: same owner, nothing new.
    EXPECT_EQ(service_->open_device("user@example.com", token)["owner"], first["owner"]);
    EXPECT_EQ(count("SELECT COUNT(*) FROM identities"), 1);
    EXPECT_FAILS(service_->open_device("other@example.com", token), "identity_key_conflict", 409);
    EXPECT_FAILS(service_->open_device("not an address", token), "invalid_email", 422);
    // Only 32 random bytes in canonical form are device tokens.
    for (const std::string bad : {std::string(43, 'a') + "=", std::string(42, 'a'), std::string("short"),
                                  std::string(42, 'a') + "B"}) {
        EXPECT_FAILS(service_->open_device("user@example.com", bad), "feedback_unauthorized", 401);
    }
    // The token is never stored, only its digest under the secret.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE hash = ?", {service_->digest(token)}), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE hash = ?", {token}), 0);

    EXPECT_EQ(service_->authenticate(token), first["owner"].get<std::string>());
    now_ += 179 * 86400.0;
    EXPECT_TRUE(service_->authenticate(token));  // used: slides another 180 days
    now_ += 179 * 86400.0;
    EXPECT_TRUE(service_->authenticate(token));
    // Unused for more than 180 days it has ended, verified or not.
    now_ += 181 * 86400.0;
    EXPECT_FAILS(service_->authenticate(token), "feedback_unauthorized", 401);
    EXPECT_FAILS(service_->open_device("user@example.com", token), "feedback_unauthorized", 401);
    EXPECT_FAILS(service_->authenticate(""), "feedback_unauthorized", 401);

    EXPECT_EQ(service_->authenticate(ADMIN_TOKEN, true), std::nullopt);
    EXPECT_FAILS(service_->authenticate(ADMIN_TOKEN + "x", true), "admin_unauthorized", 401);
    EXPECT_FAILS(service_->authenticate(token, true), "admin_unauthorized", 401);
    const auto code = service_->admin_devices().start_pairing()["code"].get<std::string>();
    const auto device = service_->admin_devices().complete_pairing(code, "phone")["token"].get<std::string>();
    EXPECT_EQ(service_->authenticate(device, true), std::nullopt);
}

TEST_P(FeedbackStoreTest, NewIdentitiesAreRateLimited) {
    for (int i = 0; i < 20; ++i) owner("u" + std::to_string(i) + "@example.com");
    EXPECT_FAILS(owner("late@example.com"), "identity_rate_limited", 429);
    now_ += 61;
    EXPECT_NO_THROW(owner("late@example.com"));
    zav_api::FeedbackOptions closed;
    closed.secret = SECRET;
    closed.admin_token = ADMIN_TOKEN;
    FeedbackService verified_only(database_, closed);
    EXPECT_FAILS(verified_only.open_device("a@example.com", zav_api::random_token(32)), "email_verification_required", 403);
}

TEST_P(FeedbackStoreTest, MessagesAreCheckedAndRepeatedSendsAreIdempotent) {
    const auto user = owner();
    const json image = json::array({{{"data", base64(encode(picture(30, 20, 3), ".png"))}}});
    EXPECT_FAILS(send(user, "user", " \n\t\u3000 "), "invalid_message", 422);
    EXPECT_FAILS(send(user, "user", std::string(12001, 'x')), "invalid_message", 422);
    EXPECT_FAILS(send(owner("long@example.com"), "user", "  " + std::string(12000, 'x') + "  "), "none", 0);
    EXPECT_FAILS(send(user, "user", "five", json::array({image[0], image[0], image[0], image[0], image[0]})),
                 "invalid_message", 422);
    EXPECT_FAILS(service_->send(user, "user", "hi", {}, "short"), "invalid_message", 422);
    EXPECT_FAILS(service_->send(user, "user", "hi", {}, "bad id with spaces"), "invalid_message", 422);
    EXPECT_FAILS(send(user, "user", "x", json::array({{{"data", "AAAA"}}})), "invalid_image", 422);
    EXPECT_FAILS(send("AAAAAAAAAAAAAAAAAAAAAAAA", "user", "x"), "conversation_unavailable", 404);
    EXPECT_FAILS(service_->send(user, "user", "x", {}, "request-client", json{{"source", "web"}, {"extra", 1}}),
                 "invalid_request", 422);

    const auto first = service_->send(user, "user", "  with a picture ", image, "request-first",
                                      json{{"source", "desktop"}, {"version", "1.2.3-beta.1"}});
    EXPECT_EQ(first["duplicate"], false);
    for (int i = 0; i < 14; ++i) send(user, "user", "more " + std::to_string(i));
    EXPECT_FAILS(send(user, "user", "one too many"), "message_rate_limited", 429);
    // The stored message repeats successfully even over the limit...
    const auto again = service_->send(user, "user", "with a picture", image, "request-first");
    EXPECT_EQ(again["id"], first["id"]);
    EXPECT_EQ(again["duplicate"], true);
    // ...but the same key with other content is a conflict.
    EXPECT_FAILS(service_->send(user, "user", "with a picture", {}, "request-first"), "message_key_conflict", 409);
    EXPECT_FAILS(service_->send(user, "user", "other", image, "request-first"), "message_key_conflict", 409);
    // Staff are counted apart.
    EXPECT_NO_THROW(send(user, "admin", "staff answer"));
    now_ += 61;
    EXPECT_NO_THROW(send(user, "user", "a minute later"));

    const auto page = service_->messages(user);
    EXPECT_EQ(page["messages"][0]["text"], "with a picture");
    EXPECT_EQ(page["messages"][0]["client"], (json{{"source", "desktop"}, {"version", "1.2.3-beta.1"}}));
    ASSERT_EQ(page["messages"][0]["images"].size(), 1u);
    EXPECT_EQ(page["messages"][0]["images"][0]["mime"], "image/jpeg");
    EXPECT_EQ(page["messages"][0]["images"][0]["id"].get<std::string>().size(), 24u);
    EXPECT_EQ(page["messages"][1]["client"], nullptr);
    EXPECT_EQ(page["messages"][1]["mailState"], nullptr);
    EXPECT_EQ(page["messages"][15]["role"], "admin");
    EXPECT_EQ(page["messages"][15]["mailState"], "manual");
    EXPECT_EQ(page["hasMore"], false);
    EXPECT_EQ(page["cursor"], page["messages"].back()["id"]);
    const auto events = service_->events(0);
    ASSERT_FALSE(events.empty());
    const auto with_client = std::find_if(events.begin(), events.end(), [&](const json& e) {
        return e.value("messageId", json()) == first["id"];
    });
    ASSERT_NE(with_client, events.end());
    EXPECT_EQ((*with_client)["kind"], "new_feedback");
    EXPECT_EQ((*with_client)["client"], (json{{"source", "desktop"}, {"version", "1.2.3-beta.1"}}));
}

TEST_P(FeedbackStoreTest, PagesEndAfterOneHundredMessagesOrTheImageBound) {
    const auto user = owner();
    for (int i = 0; i < 100; ++i) {
        if (i % 15 == 14) now_ += 61;
        send(user, "user", "m" + std::to_string(i));
    }
    auto page = service_->messages(user);
    EXPECT_EQ(page["messages"].size(), 100u);
    EXPECT_EQ(page["hasMore"], true);  // a full page, even with nothing after it
    EXPECT_EQ(service_->messages(user, page["cursor"])["messages"].size(), 0u);
    EXPECT_EQ(service_->messages(user, page["cursor"])["cursor"], page["cursor"]);

    // Three noisy PNGs a message, about 6.7 M Base64 characters: the second
    // message crosses 9 M and ends the page.
    const auto other = owner("images@example.com");
    json images = json::array();
    for (unsigned seed = 1; seed <= 3; ++seed) {
        images.push_back({{"data", base64(encode(picture(640, 640, 4, true, seed), ".png"))}});
    }
    for (int i = 0; i < 3; ++i) send(other, "user", "", images);
    page = service_->messages(other);
    EXPECT_EQ(page["messages"].size(), 2u);
    EXPECT_EQ(page["hasMore"], true);
    EXPECT_EQ(page["messages"][0]["images"][0]["mime"], "image/png");
    // Images keep the order they were sent in.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(page["messages"][0]["images"][i]["data"], base64(zav_api::image_data(images[i]).bytes));
    }
    EXPECT_EQ(service_->messages(other, page["cursor"])["messages"].size(), 1u);
    // Four of them exceed the 6,000,000-byte budget of one message.
    images.push_back(images[0]);
    EXPECT_FAILS(send(other, "user", "", images), "attachment_budget", 422);
}

TEST_P(FeedbackStoreTest, TrashRestoreAndPurge) {
    const auto user = owner();
    const auto first = send(user, "user", "hello")["id"].get<std::int64_t>();
    const auto second = send(user, "admin", "answer")["id"].get<std::int64_t>();
    EXPECT_FAILS(service_->trash_conversation(user, first), "conversation_changed", 409);
    const auto trashed = service_->trash_conversation(user, second);
    EXPECT_EQ(trashed["trashed"], true);
    EXPECT_EQ(trashed["purgeAt"].get<double>() - trashed["deletedAt"].get<double>(), 2'592'000);
    now_ += 10;
    EXPECT_EQ(service_->trash_conversation(user, second)["deletedAt"], trashed["deletedAt"]);
    EXPECT_FAILS(send(user, "admin", "more"), "conversation_trashed", 409);
    EXPECT_FAILS(service_->set_status(user, "resolved"), "conversation_trashed", 409);
    EXPECT_EQ(service_->conversations()["conversations"].size(), 0u);
    EXPECT_EQ(service_->conversations(true)["conversations"][0]["trashed"], true);
    // A user message restores it.
    const auto third = send(user, "user", "still there?")["id"].get<std::int64_t>();
    EXPECT_EQ(service_->messages(user)["trashed"], false);
    EXPECT_NO_THROW(send(user, "admin", "yes"));

    const auto last = service_->messages(user)["cursor"].get<std::int64_t>();
    service_->trash_conversation(user, last);
    now_ += 2'592'000 - 5;
    EXPECT_EQ(service_->purge_trash()["purged"], 0);
    now_ += 10;
    // The next operation on the owner purges it.
    EXPECT_FAILS(send(user, "admin", "too late"), "conversation_unavailable", 404);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE owner = ?", {user}), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM identities WHERE id = ?", {user}), 1);
    const auto events = service_->events(0);
    EXPECT_EQ(events.back()["kind"], "conversation_deleted");
    EXPECT_EQ(service_->messages(user)["messages"].size(), 0u);
    EXPECT_FAILS(service_->restore_conversation(user), "conversation_unavailable", 404);
    // The user may start again, and then staff may answer.
    EXPECT_GT(send(user, "user", "again")["id"].get<std::int64_t>(), third);
    EXPECT_NO_THROW(send(user, "admin", "welcome back"));
}

TEST_P(FeedbackStoreTest, ReadStateStatusAndListing) {
    const auto user = owner();
    const auto other = owner("other@example.com");
    const auto a = send(user, "user", "one")["id"].get<std::int64_t>();
    send(user, "user", "two");
    send(other, "user", "elsewhere");
    const auto reply = send(user, "admin", "reply")["id"].get<std::int64_t>();
    EXPECT_EQ(service_->unread(user)["unread"], 1);
    EXPECT_EQ(service_->unread(other)["unread"], 0);
    auto list = service_->conversations()["conversations"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], user);  // newest message first
    EXPECT_EQ(list[0]["unread"], 2);
    EXPECT_EQ(list[0]["lastId"], reply);
    EXPECT_EQ(list[0]["email_verified"], 0);
    EXPECT_EQ(list[0]["lastUserId"], reply - 2);

    const auto before = service_->events(0).size();
    service_->mark_read(user, "user", a);
    EXPECT_EQ(service_->conversations()["conversations"][0]["unread"], 1);
    EXPECT_EQ(service_->events(0).size(), before + 1);
    service_->mark_read(user, "user", a);  // nothing changed, no event
    EXPECT_EQ(service_->events(0).size(), before + 1);
    service_->mark_read(user, "admin", reply);
    EXPECT_EQ(service_->unread(user)["unread"], 0);

    EXPECT_EQ(service_->set_status(user, "resolved")["status"], "resolved");
    EXPECT_FAILS(service_->set_status(user, "closed"), "invalid_status", 422);
    EXPECT_FAILS(service_->set_status("AAAAAAAAAAAAAAAAAAAAAAAA", "open"), "conversation_unavailable", 404);
    EXPECT_EQ(service_->messages(user)["status"], "resolved");
    send(user, "user", "reopen");
    EXPECT_EQ(service_->messages(user)["status"], "open");
    EXPECT_EQ(service_->events(0).size(), std::min<std::size_t>(service_->events(0).size(), 100));
}

TEST_P(FeedbackStoreTest, DailySummaryRunsOncePerShanghaiDay) {
    const auto user = owner();
    const auto other = owner("other@example.com");
    send(user, "user", "a");
    send(user, "user", "b");
    send(other, "user", "c");
    EXPECT_EQ(service_->daily_check(), std::nullopt);  // 08:00 in UTC+8
    now_ += 3600;                                      // 09:00
    const auto summary = service_->daily_check();
    ASSERT_TRUE(summary);
    EXPECT_EQ((*summary)["day"], "2026-12-16");
    EXPECT_EQ((*summary)["count"], 3);
    EXPECT_EQ((*summary)["conversations"], 2);
    EXPECT_EQ(service_->events(0).back()["id"], (*summary)["id"]);
    send(user, "user", "d");
    EXPECT_EQ(service_->daily_check(), std::nullopt);  // same day
    now_ += 86400;
    send(other, "user", "e");
    service_->mark_read(other, "user", 1'000'000);
    const auto next = service_->daily_check();
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["day"], "2026-12-17");
    EXPECT_EQ((*next)["count"], 1);  // only "d": earlier ones were counted, "e" is read
    now_ += 86400;
    EXPECT_EQ(service_->daily_check(), std::nullopt);  // nothing new, but the day is recorded
    EXPECT_EQ(count("SELECT COUNT(*) FROM checks"), 3);
}

TEST_P(FeedbackStoreTest, ReplyMailsFollowVerificationPreferenceAndTrash) {
    service_ = make(std::make_shared<RecordingMailer>());
    const auto user = owner();
    send(user, "user", "hi");
    send(user, "admin", "unverified: no mail");
    verify(user);
    const json image = json::array({{{"data", base64(encode(picture(30, 20, 3), ".png"))}}});
    const auto mailed = send(user, "admin", "", image)["id"];
    EXPECT_FAILS(send(user, "admin", ""), "invalid_message", 422);
    auto page = service_->messages(user);
    EXPECT_EQ(page["mailConfigured"], true);
    EXPECT_EQ(page["messages"][1]["mailState"], "manual");
    EXPECT_EQ(page["messages"][2]["mailState"], "pending");
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE key = ?", {"reply-" + user + "-" + mailed.dump()}), 1);
    service_->admin_devices().transaction(
        [&](zav_api::AdminState& state) { state["mailPreferences"][user] = false; }, true);
    send(user, "admin", "off");
    page = service_->messages(user);
    EXPECT_EQ(page["mailNotifications"], false);
    EXPECT_EQ(page["messages"][3]["mailState"], "disabled");
    service_->trash_conversation(user, page["cursor"]);
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE state = 'skipped' AND body = '' AND error = 'conversation_trashed'"), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, FeedbackStoreTest,
                         ::testing::Values(Backend{"sqlite", false}, Backend{"postgres", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the database file -----------------------------------------------------------

class FeedbackDatabaseFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() / ("zav-feedback-file-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    zav_api::FeedbackOptions options(int hour = 9) {
        zav_api::FeedbackOptions o;
        o.secret = SECRET;
        o.admin_token = ADMIN_TOKEN;
        o.daily_hour = hour;
        return o;
    }
    std::filesystem::path folder_;
};

TEST_F(FeedbackDatabaseFileTest, ForeignAndOlderDatabasesAreRefusedUnchanged) {
    struct Case {
        const char* name;
        const char* script;
        std::string_view message;
    };
    const Case cases[] = {
        {"foreign", "CREATE TABLE notes (x TEXT);", zav_api::NOT_A_FEEDBACK_DATABASE},
        {"version 1", "CREATE TABLE feedback_meta (version INTEGER NOT NULL); INSERT INTO feedback_meta VALUES (1);",
         zav_api::FEEDBACK_VERSION_REVIEW},
        {"no version row", "CREATE TABLE feedback_meta (version INTEGER NOT NULL);", zav_api::FEEDBACK_VERSION_REVIEW},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder_ / (std::string(c.name) + ".sqlite3");
        {
            zav_worker::db::SqliteConnection conn(path, zav_worker::db::SqliteMode::create);
            conn.execute_script(c.script);
        }
        const std::string before = read_all(path);
        try {
            FeedbackService service(path, options());
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), std::string(c.message));
        }
        EXPECT_EQ(read_all(path), before);
    }
    const auto text = folder_ / "text.sqlite3";
    std::ofstream(text) << "plain text, not a database at all, long enough to have a header";
    EXPECT_THROW(FeedbackService(text, options()), std::runtime_error);

    const auto fresh = folder_ / "new" / "feedback.sqlite3";
    { FeedbackService service(fresh, options()); }
    zav_worker::db::SqliteConnection conn(fresh, zav_worker::db::SqliteMode::read_only);
    EXPECT_EQ(conn.execute("SELECT version FROM feedback_meta").scalar<std::int64_t>(), 2);
    EXPECT_EQ(conn.execute("PRAGMA journal_mode").scalar<std::string>(), "wal");
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NO_THROW(FeedbackService(fresh, options()));  // ours, opened again

    EXPECT_THROW(FeedbackService(fresh, options(24)), std::invalid_argument);
    auto short_key = options();
    short_key.secret = std::string(31, 'k');
    EXPECT_THROW(FeedbackService(fresh, short_key), std::invalid_argument);
}

TEST(FeedbackPostgres, AnotherVersionInTheSchemaIsRefused) {
    const auto dsn = test_support::PostgresServer::instance().create_database();
    const auto folder = std::filesystem::temp_directory_path() / ("zav-feedback-pg-" + std::to_string(::getpid()));
    zav_api::FeedbackOptions o;
    o.secret = SECRET;
    o.admin_token = ADMIN_TOKEN;
    { FeedbackService service(zav_api::FeedbackDatabase::postgres_dsn(dsn, folder), o); }
    { FeedbackService again(zav_api::FeedbackDatabase::postgres_dsn(dsn, folder), o); }
    zav_worker::db::connection(dsn)->execute("UPDATE zav_feedback.feedback_meta SET version = 3");
    try {
        FeedbackService service(zav_api::FeedbackDatabase::postgres_dsn(dsn, folder), o);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), std::string(zav_api::FEEDBACK_VERSION_REVIEW));
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace feedback_test

// Capacity requests, their review through the operations interface, quotas,
// presence and the public load.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>

#include "web_workspaces/workspace_fixture.h"
#include "zav_api/web_capacity.h"
#include "zav_api/web_status.h"

namespace workspace_test {
namespace {

namespace fs = std::filesystem;

// The same 48 characters go to the server in adjust and to the client in ops, so the two cannot
// drift apart. The refusal cases of the key test are built from this length too: 48 times 'x'
// differs in content alone.
const std::string OPS_KEY(48, 'k');

// Two voices share this fixture. ops speaks as the operator, with the bearer key and no session,
// while ask speaks as a signed-in account through its AccountClient. A request made by ask is
// therefore decided through ops, and its effect is then read back by SQL or by the account's own
// routes.
class CapacityTest : public WorkspaceTest {
protected:
    void adjust(zav_api::AppOptions& options) override {
        // The base sets its options first and the key is added after it, so nothing the base
        // assigns can overwrite the key.
        WorkspaceTest::adjust(options);
        options.web_admin_key = OPS_KEY;
    }
    account_test::HttpReply ops(const std::string& method, const std::string& target, const std::string& body = {},
                                std::vector<std::string> extra = {}) {
        std::vector<std::string> lines{std::string("Host: ") + account_test::PUBLIC_HOST,
                                       "Authorization: Bearer " + OPS_KEY};
        // The content type is announced only with a body, so the GET requests go out without one.
        if (!body.empty()) lines.push_back("Content-Type: application/json");
        lines.insert(lines.end(), extra.begin(), extra.end());
        return test_support::http_request(port_, method, target, lines, body);
    }
    account_test::HttpReply ask(const AccountClient& c, std::int64_t bytes, const std::string& duration = "today") {
        // The reason is padded with two blanks on each side on purpose. The operator's page must
        // show it trimmed, which the first test compares.
        return c.change("POST", "/api/v1/workspaces/capacity-request",
                        Json{{"requested_bytes", bytes}, {"reason", "  corpus of 40 speakers  "}, {"duration", duration}}
                            .dump());
    }
};

// The steps build on each other: refused asks, one pending request, its decision, the end of the
// grant, then the daily limit. The limit counts the first request as well, so an extra accepted
// ask inserted anywhere above would break the last part.
TEST_F(CapacityTest, ARequestIsReviewedByTheOperatorAndItsGrantEndsByItself) {
    auto alice = signed_in("alice");
    open(alice);
    // An account that never asked gets a JSON null with the route's normal answer, not an error.
    EXPECT_TRUE(body_of(alice.get("/api/v1/workspaces/capacity-request")).is_null());
    // No more than the current quota (the default, 1 GB) is no request.
    EXPECT_EQ(body_of(ask(alice, 1'000'000'000))["detail"], "capacity_not_increase");
    // The amount, 5 GB, is well above the quota, so only the reason can be at fault. Three blanks
    // count as no reason at all.
    EXPECT_EQ(body_of(alice.change("POST", "/api/v1/workspaces/capacity-request",
                                   R"({"requested_bytes": 5000000000, "reason": "   "})"))["detail"],
              "capacity_reason_required");
    // One byte more than ten billion is refused as invalid input. None of the refused asks uses up
    // the day's three requests, since the loop at the end still gets two more after the first
    // accepted one.
    EXPECT_EQ(ask(alice, 10'000'000'001).status, 422);

    // The user asks for seven days so that the decision below, which ends up as "today", can be
    // told apart from a value merely copied from the request.
    const auto first = ask(alice, 5'000'000'000, "7d");
    ASSERT_EQ(first.status, 200) << first.body;
    const Json request = body_of(first);
    EXPECT_EQ(request["state"], "pending");
    // The reason is left out of the answer to the user; the operator's page is where it is shown.
    EXPECT_FALSE(request.contains("reason"));
    // While it is pending, asking again answers the same request.
    EXPECT_EQ(body_of(ask(alice, 6'000'000'000, "30d"))["id"], request["id"]);

    // The operator's page shows it with the reason and the account's figures.
    const auto page = ops("GET", "/api/v1/_ops/requests");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.header("Cache-Control"), "no-store");
    ASSERT_EQ(body_of(page)["requests"].size(), 1u);
    const Json item = body_of(page)["requests"][0];
    EXPECT_EQ(item["reason"], "corpus of 40 speakers");
    EXPECT_EQ(item["username"], "alice");
    // The request is still pending, so the quota shown is the default of 1 GB and not the 5 GB
    // asked for.
    EXPECT_EQ(item["quota_bytes"], 1'000'000'000);
    // One request fits on the page, so there is no cursor to a next one.
    EXPECT_TRUE(body_of(page)["next_cursor"].is_null());

    // Typed strictly, and decided once. The grant's room is checked against
    // the disk, so the safety margin is the store's (0 in this fixture).
    EXPECT_EQ(ops("POST", "/api/v1/_ops/decision",
                  Json{{"request_id", request["id"]}, {"granted_bytes", "5000000000"}}.dump())
                  .status,
              422);
    // The typed refusal above, for an amount sent as text, left the request open, or this decision
    // would get 409. It grants 2 GB of the 5 GB asked and names no duration, which then comes out
    // as "today".
    const auto decided = ops("POST", "/api/v1/_ops/decision",
                             Json{{"request_id", request["id"]}, {"granted_bytes", 2'000'000'000}, {"note", "ok"}}.dump());
    ASSERT_EQ(decided.status, 200) << decided.body;
    EXPECT_EQ(body_of(decided)["state"], "approved");
    EXPECT_EQ(body_of(decided)["granted_duration"], "today");  // the operator's, not the user's 7d
    // This body names no amount and is still well formed: the same shape gets 200 in the loop
    // below. The 409 therefore comes from the request being closed already.
    const auto again = ops("POST", "/api/v1/_ops/decision", Json{{"request_id", request["id"]}}.dump());
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(body_of(again)["detail"], "capacity_request_closed");
    // The grant is not kept apart from the quota: the account's own row carries the raised
    // quota_bytes, next to the columns that mark it as an override and say when it ends.
    const auto quota = sql("SELECT quota_bytes, web_override FROM zav_storage.quota_accounts WHERE owner_id = $1::uuid",
                           {alice_});
    ASSERT_EQ(quota.size(), 1u);
    EXPECT_EQ(quota[0].get<std::int64_t>("quota_bytes"), 2'000'000'000);
    EXPECT_EQ(body_of(alice.get("/api/v1/workspaces/capacity-request"))["state"], "approved");

    // The grant ends: the next exclusive pass gives the default back.
    sql("UPDATE zav_storage.quota_accounts SET web_override_expires_at = now() - interval '1 second'");
    // The expiry was moved one second into the past above, so the test need not wait. It is
    // cleanup that restores the quota, so the call has to come before the next query.
    storage_->cleanup();
    // The row itself stays and goes from 2 GB back to 1 GB. Taking element 0 relies on that.
    EXPECT_EQ(sql("SELECT quota_bytes FROM zav_storage.quota_accounts WHERE owner_id = $1::uuid", {alice_})[0]
                  .get<std::int64_t>("quota_bytes"),
              1'000'000'000);

    // Three requests a day, whatever became of them; the fourth is refused
    // without Retry-After.
    for (int i = 0; i < 2; ++i) {
        // With the first request these two make three. The amount is above the default quota, as
        // an ask for no more than the current quota would be refused before it counts.
        const Json next = body_of(ask(alice, 3'000'000'000));
        ASSERT_EQ(next["state"], "pending") << next.dump();
        // Each request must be decided before the next ask. A pending one would simply be answered
        // again, the count would stay where it is, and the fourth ask below would not be limited.
        ASSERT_EQ(ops("POST", "/api/v1/_ops/decision", Json{{"request_id", next["id"]}}.dump()).status, 200);
    }
    const auto limited = ask(alice, 3'000'000'000);
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(body_of(limited)["detail"], "capacity_request_limited");
    EXPECT_FALSE(limited.header("Retry-After"));
}

// grant_end takes the moment as an argument, so the boundary cases need no clock and give the same
// result on every day the test runs.
TEST_F(CapacityTest, ATodayGrantEndsAtTheNextMidnightOfUtcPlusEight) {
    zav_worker::db::PgConnection conn(dsn_);
    // The expected values are compared as text, and PostgreSQL prints a timestamptz in the
    // session's zone. With UTC set, each of them ends in +00 whatever the server's default is.
    conn.execute("SET TIME ZONE 'UTC'");
    // The result goes through the database once more, as timestamptz and back to text, so the
    // comparison does not depend on how grant_end writes its time.
    const auto end = [&](const std::string& duration, const std::string& at) {
        return conn.execute("SELECT $1::timestamptz::text", {zav_api::grant_end(conn, duration, at)})
            .scalar<std::string>();
    };
    // 23:30 at UTC+8 is 15:30 UTC; the day ends at 16:00 UTC.
    EXPECT_EQ(end("today", "2026-03-01 15:30:00+00"), "2026-03-01 16:00:00+00");
    // 16:00 UTC is exactly midnight at UTC+8. That moment belongs to the new day, so the grant
    // lasts a full 24 hours and not zero.
    EXPECT_EQ(end("today", "2026-03-01 16:00:00+00"), "2026-03-02 16:00:00+00");
    // 00:10 UTC is 08:10 at UTC+8, still the same day there, which again ends at 16:00 UTC.
    EXPECT_EQ(end("today", "2026-03-01 00:10:00+00"), "2026-03-01 16:00:00+00");
    // The longer grants run from the moment itself and are not cut at midnight: 15:30 stays 15:30,
    // seven days later. Thirty days from 1 March likewise give 31 March.
    EXPECT_EQ(end("7d", "2026-03-01 15:30:00+00"), "2026-03-08 15:30:00+00");
    EXPECT_EQ(end("30d", "2026-03-01 15:30:00+00"), "2026-03-31 15:30:00+00");
}

TEST_F(CapacityTest, TheOperationsKeyIsCheckedBeforeAnyWork) {
    const std::string host = std::string("Host: ") + account_test::PUBLIC_HOST;
    // Sends exactly the lines given. Unlike ops it adds no key, so each case controls the whole
    // Authorization header.
    const auto refused = [&](std::vector<std::string> lines) {
        return test_support::http_request(port_, "GET", "/api/v1/_ops/status", lines);
    };
    // The cases are no header, a wrong key of the right length, the right key without the Bearer
    // word, and the right key with 120 more characters. The last one would pass if only the first
    // 48 characters were compared.
    for (const auto& lines : std::vector<std::vector<std::string>>{
             {host},
             {host, "Authorization: Bearer " + std::string(48, 'x')},
             {host, "Authorization: " + OPS_KEY},
             {host, "Authorization: Bearer " + OPS_KEY + std::string(120, 'k')},
         }) {
        const auto reply = refused(lines);
        EXPECT_EQ(reply.status, 401) << reply.body;
        EXPECT_EQ(body_of(reply)["detail"], "web_admin_unauthorized");
    }
    // Two Authorization headers, the right one first: refused before the key.
    const auto doubled = refused({host, "Authorization: Bearer " + OPS_KEY, "Authorization: Bearer x"});
    EXPECT_EQ(doubled.status, 400);

    // The status is read before the loop of wrong keys below, because that loop ends with this
    // address being cut off.
    const auto status = ops("GET", "/api/v1/_ops/status");
    ASSERT_EQ(status.status, 200) << status.body;
    const Json snapshot = body_of(status);
    struct statvfs st {};
    ASSERT_EQ(::statvfs((base_ / "root").c_str(), &st), 0);
    // f_blocks counts in units of f_frsize, so the product is the size in bytes. Both are widened
    // before the multiplication. The free space is only checked to be above zero, since it can
    // change between the request and a second measurement.
    EXPECT_EQ(snapshot["disk_total_bytes"].get<std::int64_t>(),
              static_cast<std::int64_t>(st.f_blocks) * static_cast<std::int64_t>(st.f_frsize));
    EXPECT_GT(snapshot["disk_free_bytes"].get<std::int64_t>(), 0);
    EXPECT_EQ(snapshot["default_quota_bytes"], 1'000'000'000);
    EXPECT_EQ(snapshot["pending_requests"], 0);
    EXPECT_EQ(snapshot["load"]["task_slots"], 2);
    // Repeated wrong keys from one address are cut off for a while.
    for (int i = 0; i < 20; ++i) refused({host, "Authorization: Bearer wrong"});
    // The replies inside the loop are not looked at, so the limit may set in during any of its
    // rounds. What counts is that the next wrong key gets 429 and no longer 401.
    EXPECT_EQ(refused({host, "Authorization: Bearer wrong"}).status, 429);
}

// The rows are written straight to the tables, as creating 51 accounts and their requests through
// the routes would add nothing to what is tested: the paging and the reach of a new default.
TEST_F(CapacityTest, TheRequestPageTurnsAfterFiftyAndQuotasLeaveGrantsAlone) {
    // 51 pending requests of 51 accounts, one created after the other.
    for (int i = 0; i < 51; ++i) {
        // Numbering from 100 keeps every name at three digits, from user100 to user150, so a name
        // tells its place in the order of creation.
        const std::string user = sql("INSERT INTO zav_accounts.users (id, username, password_hash) VALUES "
                                     "(gen_random_uuid(), $1, 'unused') RETURNING id::text AS id",
                                     {"user" + std::to_string(100 + i)})[0]
                                     .get<std::string>("id");
        // Each request is dated i seconds after the insertion time, which keeps the order fixed
        // however fast the loop runs. The last one, user150, is the newest.
        sql("INSERT INTO zav_web.capacity_requests (id, owner_id, requested_bytes, reason, duration, created_at) "
            "VALUES (gen_random_uuid(), $1::uuid, 2000000000, 'r', 'today', now() + make_interval(secs => $2::int))",
            {user, i});
    }
    const Json first = body_of(ops("GET", "/api/v1/_ops/requests"));
    ASSERT_EQ(first["requests"].size(), 50u);
    EXPECT_EQ(first["requests"][0]["username"], "user150");
    // The cursor is the id of the last request shown. Given back as "before" it continues with the
    // older ones, so the 51 requests split into 50 and 1, and the one left over is the oldest,
    // user100.
    EXPECT_EQ(first["next_cursor"], first["requests"][49]["id"]);
    const Json second = body_of(ops("GET", "/api/v1/_ops/requests?before=" + first["next_cursor"].get<std::string>()));
    ASSERT_EQ(second["requests"].size(), 1u);
    EXPECT_EQ(second["requests"][0]["username"], "user100");
    EXPECT_TRUE(second["next_cursor"].is_null());
    // Nothing has been approved here, so the state filter leaves an empty array, not null. Without
    // the filter the page lists the pending ones.
    EXPECT_EQ(body_of(ops("GET", "/api/v1/_ops/requests?state=approved"))["requests"], Json::array());

    // A running grant for alice, an own quota for bob; then a new default.
    sql("INSERT INTO zav_storage.quota_accounts (owner_id, quota_bytes, web_override, web_override_expires_at) "
        "VALUES ($1::uuid, 4000000000, true, now() + interval '1 day')",
        {alice_});
    // With an owner_id the change is for that account alone, which the scope in the answer
    // confirms. Without one, as in the next call, it is the default that changes.
    EXPECT_EQ(body_of(ops("POST", "/api/v1/_ops/quota", Json{{"quota_bytes", 300'000'000}, {"owner_id", bob_}}.dump()))
                  ["scope"],
              "account");
    const auto changed = ops("POST", "/api/v1/_ops/quota", Json{{"quota_bytes", 200'000'000}}.dump());
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(body_of(changed)["scope"], "default");
    EXPECT_EQ(body_of(changed)["existing_data_deleted"], false);
    // Sorted by size, bob's 300 MB comes first and alice's 4 GB grant second. Neither became the
    // new default of 200 MB, and the count of two shows that no rows were written for the other
    // accounts.
    const auto quotas = sql("SELECT owner_id::text AS o, quota_bytes FROM zav_storage.quota_accounts ORDER BY quota_bytes");
    ASSERT_EQ(quotas.size(), 2u);
    EXPECT_EQ(quotas[0].get<std::int64_t>("quota_bytes"), 300'000'000);
    EXPECT_EQ(quotas[1].get<std::int64_t>("quota_bytes"), 4'000'000'000);
    // One byte less than 100,000,000 is refused as invalid.
    EXPECT_EQ(ops("POST", "/api/v1/_ops/quota", Json{{"quota_bytes", 99'999'999}}.dump()).status, 422);
    // The id is a well-formed UUID and the amount was accepted for bob above, so only the unknown
    // account can be the reason.
    EXPECT_EQ(body_of(ops("POST", "/api/v1/_ops/quota",
                          Json{{"quota_bytes", 300'000'000}, {"owner_id", "00000000-0000-4000-8000-000000000000"}}.dump()))
                  ["detail"],
              "account_not_found");
}

TEST_F(CapacityTest, PresenceCountsAccountsSeenWithinNinetySeconds) {
    auto alice = signed_in("alice");
    auto again = signed_in("alice");
    auto bob = signed_in("bob");
    // Two of the three browsers belong to alice. Presence counts accounts and not sessions, so the
    // answer below is 2.
    for (auto* c : {&alice, &again, &bob}) open(*c);
    const auto seen = alice.get("/api/v1/workspaces/presence");
    ASSERT_EQ(seen.status, 200) << seen.body;
    EXPECT_EQ(body_of(seen)["online_accounts"], 2);
    EXPECT_EQ(body_of(seen)["window_seconds"], 90);
    EXPECT_EQ(body_of(seen)["server"]["task_slots"], 2);
    // Bob is put 91 seconds back, one more than the window, which saves the test from waiting.
    // Alice still counts, so the number falls from 2 to 1.
    sql("UPDATE zav_web.workspaces SET last_seen = last_seen - 91 WHERE owner_id = $1::uuid", {bob_});
    const Json quiet = body_of(alice.get("/api/v1/workspaces/presence?include_load=false"));
    EXPECT_EQ(quiet["online_accounts"], 1);
    EXPECT_TRUE(quiet["server"].is_null());
    const Json load = body_of(alice.get("/api/v1/workspaces/server-load"));
    // The processor's share is worked out from the difference between two probes, so a server that
    // was only just asked for its load has no figure yet. The field is present and null.
    EXPECT_TRUE(load["cpu_percent"].is_null());
    EXPECT_EQ(load["running_tasks"], 0);
}

TEST_F(CapacityTest, TheLoadSampleReadsOncePerSecondAndTheProcessorBetweenTwoProbes) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    int probes = 0;
    unsigned long long total = 1000;
    // Both functions capture by reference, so changing now, total or probes below steers the same
    // object. These variables have to outlive load, which is why they are declared before it.
    zav_api::PublicLoad load(
        *workspaces_, jobs_.get(), [&] { return now; },
        [&] {
            ++probes;
            zav_api::HostCounters host;
            // The pair is all ticks and idle ticks. Probe one gives 1000 and 250, probe two 3000
            // and 750. Of the 2000 ticks between them 500 were idle, which makes the 75 percent
            // expected below.
            host.ticks = std::make_pair(total, total / 4);  // three quarters busy
            host.memory_percent = 42.5;
            return host;
        });
    const Json first = *load.sample(true);
    EXPECT_TRUE(first["cpu_percent"].is_null());
    EXPECT_EQ(first["memory_percent"], 42.5);
    // No time has passed since the first sample, so this call is answered from it. The read count
    // and the probe count both stay at 1.
    load.sample(false);
    EXPECT_EQ(load.count_reads(), 1);
    EXPECT_EQ(probes, 1);
    // 1.2 seconds is past the second for which a sample is kept, yet within the 2.5 seconds in
    // which two probes still make a pair.
    now += std::chrono::milliseconds(1200);
    total = 3000;
    const Json second = *load.sample(true);
    EXPECT_EQ(load.count_reads(), 2);
    EXPECT_EQ(second["cpu_percent"], 75.0);
    // After a pause longer than 2.5 s the pair is stale again.
    now += std::chrono::seconds(3);
    // This step again adds 2000 ticks with 500 idle, which would give 75 percent. The null can
    // therefore come only from the age of the earlier probe.
    total = 5000;
    EXPECT_TRUE((*load.sample(true))["cpu_percent"].is_null());
}

TEST(HostCounters, OurOwnParseOfProcStatAndMeminfo) {
    // host_counters accepts a directory to read in place of the system's own. The process id in
    // the name keeps test runs at the same time from sharing files.
    const fs::path dir = fs::temp_directory_path() / ("zav-proc-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Each stream is a temporary that closes at the end of its statement, so the file is complete
    // before it is read. The first line sums to 1000, and idle plus iowait, 800 and 50, make the
    // 850. The cpu0 line must not be taken for the total.
    std::ofstream(dir / "stat") << "cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 1 2 3\n";
    // Use is reckoned from MemAvailable: 250 of 1000 left means 75 percent used. Reckoning from
    // MemFree would give 99.
    std::ofstream(dir / "meminfo") << "MemTotal:       1000 kB\nMemFree: 10 kB\nMemAvailable:    250 kB\n";
    auto host = zav_api::host_counters(dir);
    ASSERT_TRUE(host.ticks);
    EXPECT_EQ(host.ticks->first, 1000u);
    EXPECT_EQ(host.ticks->second, 850u);
    EXPECT_EQ(host.memory_percent, 75.0);
    // Opening the files again replaces their contents. Three numbers do not reach the idle field,
    // which is the fourth, and more memory available than there is in total makes no sense. Both
    // figures are then left empty, not guessed.
    std::ofstream(dir / "stat") << "cpu  1 2 3\n";
    std::ofstream(dir / "meminfo") << "MemTotal: 100 kB\nMemAvailable: 200 kB\n";
    host = zav_api::host_counters(dir);
    EXPECT_FALSE(host.ticks);
    EXPECT_FALSE(host.memory_percent);
    // A directory that does not exist gives an empty result too and throws nothing.
    EXPECT_FALSE(zav_api::host_counters(dir / "missing").ticks);
    fs::remove_all(dir);
    // The real host answers both.
    const auto real = zav_api::host_counters();
    EXPECT_TRUE(real.ticks && real.memory_percent);
}

}  // namespace
}  // namespace workspace_test

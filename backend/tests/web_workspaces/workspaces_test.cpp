// The ephemeral web workspaces on PostgreSQL: the lease of a session, the
// confinement of every signed-in request to its own workspace, the close at
// logout and expiry, and the clean-up that deletes files and rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "web_workspaces/workspace_fixture.h"
#include "zav_api/server_setup.h"

namespace workspace_test {
namespace {

namespace fs = std::filesystem;

// Follows one lease from opening through logout to clean-up. Each step leans on the rows the
// earlier ones left behind: the asset and jobs made under the lease are what the heartbeat renews,
// logout ends and cleanup() finally deletes, so the steps cannot be reordered on their own.
TEST_F(WorkspaceTest, ASessionsLeaseOpensOnceAndMovesEveryFileWithItsHeartbeat) {
    auto alice = signed_in("alice");
    // No workspace yet: confined routes answer that it has ended.
    EXPECT_EQ(body_of(alice.get("/api/v1/projects"))["detail"], "workspace_expired");

    // The X-ZAV-Web-Use header tells whether the call made a new lease: it is "1" here and "0" for
    // the repeated open below, which answers the same id.
    const auto first = alice.change("POST", "/api/v1/workspaces/open", "{}");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.header("X-ZAV-Web-Use"), "1");
    EXPECT_EQ(first.header("Cache-Control"), "no-store");
    const Json lease = body_of(first);
    EXPECT_EQ(lease["generation"], 1);
    EXPECT_EQ(lease["grace_seconds"], 1800);
    // Both times arrive as floating-point seconds, so their difference is compared with a
    // tolerance; it has to equal grace_seconds, 1800.
    EXPECT_NEAR(lease["expires_at"].get<double>() - lease["last_seen"].get<double>(), 1800.0, 1e-6);
    // Again, even asking for a fresh one: the same live lease.
    const auto second = alice.change("POST", "/api/v1/workspaces/open", R"({"fresh": true})");
    EXPECT_EQ(second.header("X-ZAV-Web-Use"), "0");
    EXPECT_EQ(body_of(second)["id"], lease["id"]);
    // The body is required and strict.
    EXPECT_EQ(alice.change("POST", "/api/v1/workspaces/open", R"({"fresh": 1})").status, 422);

    const std::string project = default_project(alice);
    // Asking again must give back the project already made, otherwise every page load would add
    // one.
    EXPECT_EQ(default_project(alice), project);
    EXPECT_EQ(sql("SELECT name FROM zav_accounts.projects WHERE id = $1::uuid", {project})[0].get<std::string>("name"),
              "默认项目");
    const std::string asset = upload(alice, project, std::string(1000, 'x'), "upload-key-0000001");
    const std::string job = queue_job(alice, project, "job-key-000000001");
    const Json usage = body_of(alice.get("/api/v1/storage/usage"));
    EXPECT_EQ(usage["workspace_policy_version"], 1);
    EXPECT_EQ(usage["retention_seconds"], 1800);
    EXPECT_EQ(usage["upload_limit_bytes"], 100'000'000);
    // Exactly the 1000 bytes uploaded above; the queued job adds nothing to the usage.
    EXPECT_EQ(usage["used_bytes"], 1000);

    // A heartbeat names the lease exactly.
    const Json wrong_generation{{"id", lease["id"]}, {"generation", 2}};
    // The id is right and only the generation differs (2 against 1), so this is a 409 for a
    // changed lease, not the 410 an ended lease gets.
    const auto changed = alice.change("POST", "/api/v1/workspaces/heartbeat", wrong_generation.dump());
    EXPECT_EQ(changed.status, 409);
    EXPECT_EQ(body_of(changed)["detail"], "workspace_changed");
    // Moves the asset's end ten minutes back, so that the equality below can only hold if the
    // heartbeat rewrites the asset's row and not just the workspace's.
    sql("UPDATE zav_storage.assets SET expires_at = expires_at - 600 WHERE id = $1::uuid", {asset});
    const Json beat{{"id", lease["id"]}, {"generation", 1}};
    const auto renewed = alice.change("POST", "/api/v1/workspaces/heartbeat", beat.dump());
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    const double end = body_of(renewed)["expires_at"].get<double>();
    EXPECT_GT(end, lease["expires_at"].get<double>());
    // The file's end is the lease's new end itself, not a time worked out separately that could
    // drift from it.
    EXPECT_DOUBLE_EQ(sql("SELECT expires_at FROM zav_storage.assets WHERE id = $1::uuid", {asset})[0].get<double>(
                         "expires_at"),
                     end);

    // A second job that a worker runs when the session ends.
    const std::string running = queue_job(alice, project, "job-key-000000002");
    // Puts the job by hand into the state of a claimed one, with a worker and a lease that has 30
    // seconds left. Logout therefore has to cancel it although its worker still holds a valid
    // lease. Generation 3 is a known start for the check further down.
    sql("UPDATE zav_jobs.jobs SET state = 'running', worker_id = 'worker-1', generation = 3, lease_until = "
        "extract(epoch FROM clock_timestamp()) + 30 WHERE id = $1",
        {running});

    // Logout closes the workspace at once and cancels its jobs; the running
    // one's worker is fenced out by a new generation.
    const auto out = alice.change("POST", "/api/v1/auth/logout");
    ASSERT_EQ(out.status, 204) << out.body;
    const std::string id = lease["id"];
    EXPECT_EQ(workspace_column(id, "state"), "closed");
    // Closing raises the generation from 1 to 2, so a heartbeat that still names generation 1 no
    // longer matches the row.
    EXPECT_EQ(workspace_column(id, "generation"), "2");
    // Queued and running jobs must end alike: cancelled, with no worker or lease left, and with a
    // last event (the highest sequence) that tells the same state and code as the job's row.
    for (const std::string& ended : {job, running}) {
        const auto job_row = sql("SELECT state, error_code, worker_id, lease_until FROM zav_jobs.jobs WHERE id = $1",
                                 {ended});
        ASSERT_EQ(job_row.size(), 1u);
        EXPECT_EQ(job_row[0].get<std::string>("state"), "cancelled");
        EXPECT_EQ(job_row[0].get<std::string>("error_code"), "workspace_expired");
        EXPECT_TRUE(job_row[0]["worker_id"].is_null() && job_row[0]["lease_until"].is_null());
        const auto last = sql("SELECT state, code FROM zav_jobs.events WHERE job_id = $1 ORDER BY sequence DESC "
                              "LIMIT 1",
                              {ended});
        ASSERT_EQ(last.size(), 1u);
        EXPECT_EQ(last[0].get<std::string>("state"), "cancelled");
        EXPECT_EQ(last[0].get<std::string>("code"), "workspace_expired");
    }
    // One up from the 3 set above; whatever the old worker reports under generation 3 belongs to a
    // past claim.
    EXPECT_EQ(sql("SELECT generation FROM zav_jobs.jobs WHERE id = $1", {running})[0].get<std::int64_t>("generation"),
              4);
    // Logout only marks the asset. The file stays on disk until a clean-up pass, which is why the
    // existence check below still expects it.
    EXPECT_EQ(sql("SELECT state FROM zav_storage.assets WHERE id = $1::uuid", {asset})[0].get<std::string>("state"),
              "deleting");
    EXPECT_TRUE(fs::exists(base_ / "root" / (asset + ".bin")));

    // The next clean-up removes the file and every row of the workspace;
    // the revoked session's cleaned row goes too.
    storage_->cleanup();
    EXPECT_FALSE(fs::exists(base_ / "root" / (asset + ".bin")));
    EXPECT_TRUE(sql("SELECT 1 FROM zav_storage.assets WHERE id = $1::uuid", {asset}).empty());
    for (const std::string& ended : {job, running}) {
        EXPECT_TRUE(sql("SELECT 1 FROM zav_jobs.jobs WHERE id = $1", {ended}).empty());
        EXPECT_TRUE(sql("SELECT 1 FROM zav_jobs.events WHERE job_id = $1", {ended}).empty());
    }
    EXPECT_TRUE(sql("SELECT 1 FROM zav_accounts.projects WHERE id = $1::uuid", {project}).empty());
    EXPECT_EQ(workspace_column(id, "state"), "<none>");
    // The quota row belongs to the account and outlives the workspace; deleting the asset has to
    // give its 1000 bytes back, or the account would slowly fill up with files that no longer
    // exist.
    EXPECT_EQ(sql("SELECT used_bytes FROM zav_storage.quota_accounts WHERE owner_id = $1::uuid", {alice_})[0]
                  .get<std::int64_t>("used_bytes"),
              0);
}

TEST_F(WorkspaceTest, ARequestReachesOnlyWhatItsOwnSessionsWorkspaceCreated) {
    auto first = signed_in("alice");
    open(first);
    const std::string project = default_project(first);
    const std::string asset = upload(first, project, "abc", "upload-key-0000001");
    const std::string job = queue_job(first, project, "job-key-000000001");
    // The creator's own reads succeed first, which shows that the 404 answers below depend on who
    // asks and not on a missing row.
    EXPECT_EQ(first.get("/api/v1/assets/" + asset).status, 200);
    EXPECT_EQ(first.get("/api/v1/jobs/" + job).status, 200);

    // The same account in another browser, and another account.
    auto second = signed_in("alice");
    open(second);
    auto bob = signed_in("bob");
    open(bob);
    // Both callers have opened workspaces of their own, so they are refused for the resource they
    // name; without a lease the answer would be workspace_expired instead.
    for (const AccountClient* other : {&second, &bob}) {
        // The braced list sends all six requests, in order, before the first reply is checked.
        // Reads, a filtered list, a cancel and a delete must all be confined, since a gap in one
        // of them would be enough to reach the other session's work.
        for (const auto& reply : {other->get("/api/v1/assets/" + asset), other->get("/api/v1/jobs/" + job),
                                  other->get("/api/v1/projects/" + project),
                                  other->get("/api/v1/jobs?project_id=" + project),
                                  other->change("POST", "/api/v1/jobs/" + job + "/cancel"),
                                  other->change("DELETE", "/api/v1/assets/" + asset)}) {
            EXPECT_EQ(reply.status, 404) << reply.body;
            EXPECT_EQ(body_of(reply)["detail"], "resource_not_found") << reply.body;
        }
        // Nor may it upload into that project.
        const Json body{{"project_id", project}, {"name", "b.wav"}, {"expected_bytes", 3},
                        {"idempotency_key", "upload-key-0000009"}};
        // The key differs from the one used for the first upload, so the refusal cannot be mixed
        // up with a repeated request; the foreign project is the reason for the 404.
        EXPECT_EQ(other->change("POST", "/api/v1/uploads", body.dump()).status, 404);
    }
    // Each session lists only its workspace's projects.
    EXPECT_EQ(body_of(second.get("/api/v1/projects"))["projects"], Json::array());
    EXPECT_EQ(body_of(first.get("/api/v1/projects"))["projects"].size(), 1u);
    // A malformed id is refused as such, before any look-up.
    EXPECT_EQ(body_of(first.get("/api/v1/assets/not-a-uuid"))["detail"], "invalid_request");
    // The account's own paths are not confined.
    EXPECT_EQ(second.get("/api/v1/auth/me").status, 200);
}

TEST_F(WorkspaceTest, AnEndedLeaseAnswersGoneUntilThePageAsksForAFreshOne) {
    auto alice = signed_in("alice");
    const Json lease = open(alice);
    const std::string project = default_project(alice);
    const std::string job = queue_job(alice, project, "job-key-000000001");
    // Ends the lease without waiting out its 1800 seconds. Counting from last_seen puts the end in
    // the past whatever the test machine's clock says.
    sql("UPDATE zav_web.workspaces SET expires_at = last_seen - 1 WHERE id = $1::uuid", {lease["id"].get<std::string>()});

    // A plain open is among the requests that answer 410: it does not replace an ended lease, so a
    // page left open learns that its files are gone instead of silently going on in an empty
    // workspace.
    for (const auto& reply : {alice.get("/api/v1/projects/" + project), alice.get("/api/v1/jobs/" + job),
                              alice.change("POST", "/api/v1/workspaces/heartbeat",
                                           Json{{"id", lease["id"]}, {"generation", 1}}.dump()),
                              alice.change("POST", "/api/v1/workspaces/open", "{}")}) {
        EXPECT_EQ(reply.status, 410) << reply.body;
        EXPECT_EQ(body_of(reply)["detail"], "workspace_expired");
    }
    // While a lease is live the fresh flag changes nothing, as the first test shows; only here,
    // after the end, does it lead to a new workspace with another id.
    const auto fresh = alice.change("POST", "/api/v1/workspaces/open", R"({"fresh": true})");
    ASSERT_EQ(fresh.status, 200) << fresh.body;
    EXPECT_EQ(fresh.header("X-ZAV-Web-Use"), "1");
    EXPECT_NE(body_of(fresh)["id"], lease["id"]);
    // By now the expired workspace is closed and its queued job ended, although the test has not
    // called cleanup().
    EXPECT_EQ(workspace_column(lease["id"], "state"), "closed");
    EXPECT_EQ(sql("SELECT error_code FROM zav_jobs.jobs WHERE id = $1", {job})[0].get<std::string>("error_code"),
              "workspace_expired");
    // The new workspace starts empty, and the old project is out of reach.
    EXPECT_EQ(body_of(alice.get("/api/v1/projects"))["projects"], Json::array());
    // Now 404 and no longer 410: the session has a live lease again, and the old project simply
    // lies outside it.
    EXPECT_EQ(alice.get("/api/v1/projects/" + project).status, 404);
}

TEST_F(WorkspaceTest, AWorkspaceHoldsAtMostAHundredProjects) {
    auto alice = signed_in("alice");
    open(alice);
    // Makes p0 to p99. No default project is asked for, so these hundred are all the workspace
    // holds, and the next one is the first over the limit.
    for (int i = 0; i < 100; ++i) {
        const auto reply = alice.change("POST", "/api/v1/projects", Json{{"name", "p" + std::to_string(i)}}.dump());
        ASSERT_EQ(reply.status, 201) << i << reply.body;
    }
    const auto refused = alice.change("POST", "/api/v1/projects", R"({"name": "one too many"})");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(body_of(refused)["detail"], "project_limit_reached");
    // The refused request must leave no row behind, so the list still has 100 entries; it runs
    // newest first, with p99 at its head.
    const auto listed = body_of(alice.get("/api/v1/projects"))["projects"];
    ASSERT_EQ(listed.size(), 100u);
    EXPECT_EQ(listed[0]["name"], "p99");
}

TEST_F(WorkspaceTest, AFileThatCannotBeRemovedKeepsItsWorkspaceClosedForTheNextPass) {
    auto alice = signed_in("alice");
    const Json lease = open(alice);
    const std::string asset = upload(alice, default_project(alice), "abc", "upload-key-0000001");
    // Logout marks the asset for deletion, so the passes below have something to remove at once,
    // without the lease having to run out.
    ASSERT_EQ(alice.change("POST", "/api/v1/auth/logout").status, 204);

    // A folder in the file's place cannot be unlinked.
    const fs::path file = base_ / "root" / (asset + ".bin");
    // The file has to go first, since a folder cannot be created under a name that a regular file
    // holds. The inner folder "held" keeps the new one from being empty, so a plain remove fails
    // on it as well.
    fs::remove(file);
    fs::create_directories(file / "held");
    storage_->cleanup();
    EXPECT_EQ(workspace_column(lease["id"], "state"), "closed");
    // The failure is kept in the asset's state, and the workspace row stays, so a later pass still
    // knows which file is left to delete.
    EXPECT_EQ(sql("SELECT state FROM zav_storage.assets WHERE id = $1::uuid", {asset})[0].get<std::string>("state"),
              "delete_failed");
    // A second failing pass changes nothing: repeated failures must not drop the row and leave the
    // file on disk with no record of it.
    storage_->cleanup();
    EXPECT_EQ(workspace_column(lease["id"], "state"), "closed");

    // With the folder gone there is nothing at the path at all, and the pass still completes: a
    // file that is already missing counts as removed.
    fs::remove_all(file);
    storage_->cleanup();
    EXPECT_EQ(workspace_column(lease["id"], "state"), "<none>");
    EXPECT_TRUE(sql("SELECT 1 FROM zav_storage.assets WHERE id = $1::uuid", {asset}).empty());
}

TEST_F(WorkspaceTest, ACleanedWorkspaceOfALiveSessionStaysSoItsOpenStillAnswersGone) {
    auto alice = signed_in("alice");
    const Json lease = open(alice);
    sql("UPDATE zav_web.workspaces SET expires_at = last_seen - 1 WHERE id = $1::uuid", {lease["id"].get<std::string>()});
    storage_->cleanup();
    // The state "cleaned" lies between "closed" and the row's deletion: the contents are gone, but
    // the row remains while its session lives.
    EXPECT_EQ(workspace_column(lease["id"], "state"), "cleaned");
    // The kept row is what gives this answer. With no row for the session, the same call would
    // open a first workspace, as it does at the start of the first test.
    EXPECT_EQ(alice.change("POST", "/api/v1/workspaces/open", "{}").status, 410);
    // Once the session is revoked, the row goes.
    sql("UPDATE zav_accounts.sessions SET revoked_at = now()");
    storage_->cleanup();
    EXPECT_EQ(workspace_column(lease["id"], "state"), "<none>");
}

TEST_F(WorkspaceTest, ATemporaryGrantFallsBackToTheAccountsBaseOrTheDefault) {
    sql("UPDATE zav_web.capacity_policy SET default_quota_bytes = 2000000000");
    // Two grants of 5,000,000,000 bytes that ran out a second ago. Alice has no base quota to
    // return to, while Bob has one of 3,000,000,000.
    sql("INSERT INTO zav_storage.quota_accounts (owner_id, quota_bytes, web_override, web_override_expires_at, "
        "web_base_quota_bytes) VALUES ($1::uuid, 5000000000, true, now() - interval '1 second', NULL), "
        "($2::uuid, 5000000000, true, now() - interval '1 second', 3000000000)",
        {alice_, bob_});
    storage_->cleanup();  // an exclusive pass ends every grant that ran out
    // Sorting by quota puts Alice's 2,000,000,000 ahead of Bob's 3,000,000,000, so the rows can be
    // checked by position.
    const auto rows = sql("SELECT owner_id::text AS owner, quota_bytes, web_override, "
                          "web_override_expires_at IS NULL AS ended FROM zav_storage.quota_accounts ORDER BY quota_bytes");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].get<std::string>("owner"), alice_);
    EXPECT_EQ(rows[0].get<std::int64_t>("quota_bytes"), 2'000'000'000);
    // Alice is back on the default and loses the override mark. Bob keeps his, since his base is
    // still a quota of his own, but its end time is cleared so that it no longer runs out.
    EXPECT_FALSE(rows[0].get<bool>("web_override"));
    EXPECT_EQ(rows[1].get<std::int64_t>("quota_bytes"), 3'000'000'000);
    EXPECT_TRUE(rows[1].get<bool>("web_override"));
    EXPECT_TRUE(rows[0].get<bool>("ended") && rows[1].get<bool>("ended"));
    EXPECT_EQ(workspaces_->default_quota(), 2'000'000'000);
}

TEST_F(WorkspaceTest, AnOlderSchemaIsRefusedAtActivation) {
    // A second service on the same store lets activation be tried against a changed schema apart
    // from the one the application already uses. The check passes first, so each refusal below
    // comes from the change made just before it.
    zav_api::PostgresWorkspaces again(*storage_);
    EXPECT_NO_THROW(again.check_schema());
    sql("DELETE FROM zav_web.workspace_policy");
    try {
        again.activate();
        // FAIL() records the failure and returns from the test; it throws nothing, so the catch
        // below cannot swallow it.
        FAIL() << "activated on an older schema";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Workspace migration required");
    }
    // Restores the workspace policy, so that the next refusal can only come from the capacity
    // policy's version.
    sql("INSERT INTO zav_web.workspace_policy (version) VALUES (1)");
    sql("UPDATE zav_web.capacity_policy SET version = 2");
    try {
        again.check_schema();
        FAIL() << "accepted another capacity policy";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Web capacity migration required");
    }
    // With the table itself missing only the exception's type is checked, not its text.
    sql("DROP TABLE zav_web.workspace_policy");
    EXPECT_THROW(again.check_schema(), std::runtime_error);
}

}  // namespace
}  // namespace workspace_test

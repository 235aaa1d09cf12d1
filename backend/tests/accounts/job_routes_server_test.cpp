// The job routes on the server: the session's account is the owner of every
// job it submits and reads; another account's jobs are not found, and the
// desktop's local-only routes are unavailable once the caller is known.
#include "accounts/account_fixture.h"

namespace account_test {
namespace {

class ServerJobRoutes : public AccountTest {
protected:
    bool with_jobs() const override { return true; }

    std::string project_of(const AccountClient& c) {
        const auto reply = c.change("POST", "/api/v1/projects", R"({"name": "Jobs"})");
        EXPECT_EQ(reply.status, 201) << reply.body;
        return body_of(reply)["id"];
    }
    static std::string probe(const std::string& project, const std::string& key) {
        return Json{{"project_id", project},
                    {"idempotency_key", key},
                    {"operation", "pipeline_check"},
                    {"config", {{"sample_count", 64}, {"seed", 1}}}}
            .dump();
    }
};

TEST_F(ServerJobRoutes, TheSessionsAccountOwnsItsJobs) {
    auto alice = signed_in("alice");
    auto bob = signed_in("bob");
    const std::string project = project_of(alice);

    // Unknown callers first: no session, then a change without the token.
    EXPECT_EQ(body_of(client().get("/api/v1/jobs?project_id=" + project))["detail"], "authentication_required");
    auto forged = alice;
    forged.csrf = "wrong";
    EXPECT_EQ(body_of(forged.change("POST", "/api/v1/jobs", probe(project, "server-job-key-01")))["detail"],
              "csrf_rejected");
    auto no_origin = alice;
    no_origin.origin = "https://elsewhere.example.test";
    EXPECT_EQ(no_origin.change("POST", "/api/v1/jobs", probe(project, "server-job-key-01")).status, 403);

    const auto created = alice.change("POST", "/api/v1/jobs", probe(project, "server-job-key-01"));
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string job = body_of(created)["id"];
    EXPECT_EQ(body_of(created)["project_id"], project);
    // The same key and body answer the same job.
    EXPECT_EQ(body_of(alice.change("POST", "/api/v1/jobs", probe(project, "server-job-key-01")))["id"], job);

    EXPECT_EQ(alice.get("/api/v1/jobs/" + job).status, 200);
    EXPECT_EQ(body_of(alice.get("/api/v1/jobs?project_id=" + project))["jobs"].size(), 1u);
    EXPECT_EQ(alice.get("/api/v1/jobs/" + job + "/events").status, 200);

    // Another account: the job does not exist for it, on every route.
    for (const auto& reply : {bob.get("/api/v1/jobs/" + job), bob.get("/api/v1/jobs/" + job + "/events"),
                              bob.change("POST", "/api/v1/jobs/" + job + "/cancel")}) {
        EXPECT_EQ(reply.status, 404) << reply.body;
        EXPECT_EQ(body_of(reply)["detail"], "job_not_found");
    }
    EXPECT_EQ(body_of(bob.get("/api/v1/jobs?project_id=" + project))["jobs"], Json::array());
    // Nor may it submit into a project that is not its own.
    EXPECT_EQ(bob.change("POST", "/api/v1/jobs", probe(project, "server-job-key-02")).status, 404);

    // The desktop's routes: 404 unavailable after the caller check, 401 before.
    EXPECT_EQ(body_of(alice.get("/api/v1/jobs/local-results/" + job))["detail"], "unavailable");
    EXPECT_EQ(client().get("/api/v1/jobs/local-results/" + job).status, 401);
    // The aligner runs on a desktop only: its catalogue says so, its jobs are refused.
    const Json aligner = body_of(alice.get("/api/v1/jobs/m11/catalog"));
    EXPECT_EQ(aligner["download_reason"], "m11_web_disabled");
    EXPECT_EQ(aligner["execution_available"], false);
    const auto alignment = alice.change("POST", "/api/v1/jobs/m11/create",
                                        Json{{"project_id", project}, {"idempotency_key", "server-m11-key"}}.dump());
    EXPECT_EQ(alignment.status, 403) << alignment.body;
    EXPECT_EQ(body_of(alignment)["detail"], "m11_web_disabled");
    // No batch service on this store.
    EXPECT_EQ(body_of(alice.get("/api/v1/jobs/batches/list?project_id=" + project))["detail"],
              "acoustic_tasks_unavailable");

    const auto cancelled = alice.change("POST", "/api/v1/jobs/" + job + "/cancel");
    EXPECT_EQ(cancelled.status, 200) << cancelled.body;
}

}  // namespace
}  // namespace account_test

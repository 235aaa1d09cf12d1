#pragma once
// The account application with ephemeral web workspaces: the account
// fixture's database with the job tables, the job-file links and the web
// schema laid down as the server's setup lays them, and the workspace
// service activated on the file store.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "accounts/account_fixture.h"
#include "zav_api/workspaces.h"
#include "zav_contracts/sha256.h"

namespace workspace_test {

using account_test::AccountClient;
using account_test::body_of;
using zav_api::Json;

class WorkspaceTest : public account_test::AccountTest {
protected:
    bool with_jobs() const override { return true; }
    void adjust(zav_api::AppOptions& options) override {
        {
            zav_worker::db::PgConnection conn(dsn_);
            conn.execute_script(test_support::source_text("backend/migrations/007_job_files_postgres.sql"));
            conn.execute_script(test_support::source_text("backend/migrations/008_web_postgres.sql"));
        }
        workspaces_ = std::make_unique<zav_api::PostgresWorkspaces>(*storage_);
        workspaces_->activate();
        options.workspace_service = workspaces_.get();
    }
    void TearDown() override {
        AccountTest::TearDown();
        workspaces_.reset();
    }

    // Opens the client's workspace; its view.
    Json open(const AccountClient& c, bool fresh = false) {
        const auto reply = c.change("POST", "/api/v1/workspaces/open", Json{{"fresh", fresh}}.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        return body_of(reply);
    }
    std::string default_project(const AccountClient& c) {
        const auto reply = c.change("POST", "/api/v1/workspaces/default-project");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return body_of(reply)["id"].get<std::string>();
    }
    // A small finished upload into `project`; the asset id.
    std::string upload(const AccountClient& c, const std::string& project, const std::string& bytes,
                       const std::string& key) {
        const Json body{{"project_id", project}, {"name", "a.wav"}, {"expected_bytes", bytes.size()},
                        {"idempotency_key", key}};
        const auto created = c.change("POST", "/api/v1/uploads", body.dump());
        EXPECT_EQ(created.status, 201) << created.body;
        const std::string id = body_of(created)["id"];
        const auto put = c.change("PUT", "/api/v1/uploads/" + id + "/blocks?offset=0", bytes,
                                  {"Content-Type: application/octet-stream"});
        EXPECT_EQ(put.status, 200) << put.body;
        const auto done = c.change("POST", "/api/v1/uploads/" + id + "/finalize",
                                   Json{{"sha256", zav_worker::sha256_hex(bytes)}}.dump());
        EXPECT_EQ(done.status, 200) << done.body;
        return id;
    }
    // A queued job of the store's probe operation in `project`; its id.
    std::string queue_job(const AccountClient& c, const std::string& project, const std::string& key) {
        const Json body{{"project_id", project},
                        {"idempotency_key", key},
                        {"operation", "pipeline_check"},
                        {"config", {{"sample_count", 64}, {"seed", 1}}}};
        const auto reply = c.change("POST", "/api/v1/jobs", body.dump());
        EXPECT_EQ(reply.status, 201) << reply.body;
        return body_of(reply)["id"].get<std::string>();
    }
    // The workspace row's column as text.
    std::string workspace_column(const std::string& id, const std::string& column) {
        const auto rows = sql("SELECT " + column + "::text AS v FROM zav_web.workspaces WHERE id = $1::uuid", {id});
        return rows.empty() ? std::string("<none>") : rows[0].get<std::string>("v");
    }

    std::unique_ptr<zav_api::PostgresWorkspaces> workspaces_;
};

}  // namespace workspace_test

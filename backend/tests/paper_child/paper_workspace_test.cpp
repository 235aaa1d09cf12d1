// The web paper service inside ephemeral web workspaces: a request whose
// workspace ends while its child runs commits nothing, and a project whose
// workspace has ended is refused before any child starts.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "web_workspaces/workspace_fixture.h"
#include "zav_api/papers.h"
#include "zav_contracts/coded_error.h"

namespace workspace_test {
namespace {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

// The store's view of the workspaces, which ends the project's workspace as
// soon as a request's new state has been published and not yet committed.
class EndsAfterDraft : public zav_api::StorageWorkspaces {
public:
    EndsAfterDraft(zav_api::StorageWorkspaces& inner, std::string dsn) : inner_(inner), dsn_(std::move(dsn)) {}

    std::optional<double> project_deadline(zav_worker::db::PgConnection& conn, const std::string& owner,
                                           const std::string& project, std::optional<double> deadline) override {
        if (!ended_ && conn.execute("SELECT 1 FROM zav_storage.assets WHERE owner_id = $1::uuid AND project_id = "
                                    "$2::uuid AND name = $3 AND state = 'ready'",
                                    {owner, project, std::string(zav_api::PAPER_STATE_DRAFT_NAME)})
                           .first()) {
            ended_ = true;
            zav_worker::db::PgConnection other(dsn_);
            other.execute("UPDATE zav_web.workspaces SET expires_at = extract(epoch FROM clock_timestamp()) - 1 "
                          "WHERE id IN (SELECT workspace_id FROM zav_web.workspace_projects WHERE project_id = $1::uuid)",
                          {project});
        }
        return inner_.project_deadline(conn, owner, project, deadline);
    }
    std::int64_t default_quota() override { return inner_.default_quota(); }
    void expire_quota(zav_worker::db::PgConnection& conn, const std::optional<std::string>& owner) override {
        inner_.expire_quota(conn, owner);
    }
    void cleanup() override { inner_.cleanup(); }
    bool ended() const { return ended_; }

private:
    zav_api::StorageWorkspaces& inner_;
    std::string dsn_;
    bool ended_ = false;
};

using PaperWorkspaceTest = WorkspaceTest;

TEST_F(PaperWorkspaceTest, AWorkspaceThatEndsBeforeTheCommitKeepsTheStateItHad) {
    auto alice = signed_in();
    open(alice);
    const std::string project = default_project(alice);
    zav_api::WebPapers papers(*storage_);
    std::atomic<bool> cancel{false};
    ASSERT_EQ(papers.call(alice_, project, "status", OrderedJson::object(), cancel, {}, {})["ok"], true);
    const auto states = [&] {
        return sql("SELECT id::text AS id FROM zav_storage.assets WHERE project_id = $1::uuid AND name = $2 AND "
                   "state = 'ready'",
                   {project, std::string(zav_api::PAPER_STATE_NAME)});
    };
    ASSERT_EQ(states().size(), 1u);
    const std::string before = states()[0].get<std::string>("id");

    EndsAfterDraft ending(*workspaces_, dsn_);
    storage_->attach_workspaces(&ending);
    std::string code;
    int status = 0;
    try {
        papers.call(alice_, project, "createFolder", OrderedJson{{"name", "Prosody"}}, cancel, {}, {});
    } catch (const zav_worker::CodedError& error) {
        code = error.code();
        status = error.status();
    }
    storage_->attach_workspaces(workspaces_.get());
    ASSERT_TRUE(ending.ended());
    EXPECT_EQ(code, "workspace_expired");
    EXPECT_EQ(status, 410);
    ASSERT_EQ(states().size(), 1u);
    EXPECT_EQ(states()[0].get<std::string>("id"), before);

    // The ended workspace is refused before anything is rebuilt.
    code.clear();
    try {
        papers.call(alice_, project, "library", OrderedJson::object(), cancel, {}, {});
    } catch (const zav_worker::CodedError& error) {
        code = error.code();
    }
    EXPECT_EQ(code, "workspace_expired");
    for (const auto& entry : fs::directory_iterator(storage_->root().parent_path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(zav_api::PAPER_SCRATCH_PREFIX)) << entry.path();
    }
}

}  // namespace
}  // namespace workspace_test

#pragma once
// The ephemeral web workspaces of the server deployment on PostgreSQL.
//
// Every signed-in browser session works inside one workspace: a lease bound
// to the account and to the hash of that session's cookie, renewed by
// heartbeats and ended GRACE_SECONDS after the last one. Every project the
// session creates is linked to its workspace, so every upload, job, batch
// and result of those projects lives and dies with it. The leases live in
// the schema zav_web (backend/migrations/008_web_postgres.sql); the service
// never creates or alters tables.
//
//     PostgresWorkspaces workspaces(storage, &jobs);
//     workspaces.activate();                    // checks the schema, binds the store
//     auto lease = workspaces.open(owner, hash_token(cookie), false);
//     workspaces.authorize_targets(owner, hash, {.asset = id});   // 404 for another session's
//
// Locking: open, heartbeat, the project operations and close run in one
// transaction on the connection of the file store's exclusive scope (its
// instance file lock and advisory lock 577707); closing a workspace then
// takes the job store's transaction lock 577606, always in that order.
// authorize only reads, on a pooled connection without the storage lock.
// Every lease time is the database clock (clock_timestamp) in epoch seconds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zav_api/http/router.h"
#include "zav_api/web_services.h"
#include "zav_contracts/wire_model.h"

namespace zav_worker {
class JobStore;
}

namespace zav_api {

class AccountContext;

inline constexpr int GRACE_SECONDS = static_cast<int>(WEB_RETENTION_SECONDS);
inline constexpr int WORKSPACE_PROJECT_LIMIT = 100;
inline constexpr int WORKSPACE_CLEANUP_BATCH = 100;
inline constexpr int WORKSPACE_POLICY_VERSION = 1;
inline constexpr std::int64_t DEFAULT_QUOTA = 1'000'000'000;
inline constexpr std::string_view DEFAULT_PROJECT_NAME = "默认项目";
inline constexpr std::string_view WORKSPACE_MIGRATION_REQUIRED = "Workspace migration required";
inline constexpr std::string_view CAPACITY_MIGRATION_REQUIRED = "Web capacity migration required";
inline constexpr std::string_view WEB_USE_HEADER = "X-ZAV-Web-Use";

// Wire records of the workspace routes.
const WireModel& WorkspaceView();
const WireModel& WorkspaceOpen();
const WireModel& WorkspaceHeartbeat();

class PostgresWorkspaces final : public WorkspaceService {
public:
    // Over the private file store; the job store is the one whose jobs the
    // workspaces' projects hold (none: jobs are not touched).
    explicit PostgresWorkspaces(Storage& storage);

    Storage* storage() const override { return &storage_; }
    // "Workspace migration required" unless zav_web.workspace_policy holds
    // exactly one row of version 1 (a missing table included); "Web capacity
    // migration required" likewise for zav_web.capacity_policy. Reads under
    // the storage lock.
    void check_schema();
    // check_schema, then binds the service as the store's workspaces.
    void activate();

    using WorkspaceService::authorize;
    void authorize(const std::string& owner, const std::string& session_hash, const std::string& project) override;
    void authorize_targets(const std::string& owner, const std::string& session_hash,
                           const WorkspaceTargets& targets) override;
    WorkspaceLease open(const std::string& owner, const std::string& session_hash, bool fresh) override;
    Json heartbeat(const std::string& owner, const std::string& session_hash, const Json& body) override;
    bool owns_projects() const override { return true; }
    std::vector<Json> list_projects(const std::string& owner, const std::string& session_hash) override;
    Json create_project(const std::string& owner, const std::string& session_hash, const std::string& name) override;
    Json default_project(const std::string& owner, const std::string& session_hash) override;
    void close(const std::string& owner, const std::string& session_hash) override;
    void release_expired_preview(zav_worker::egg_interactive::InteractivePreview* host) override;

    // The file store's hooks.
    std::optional<double> project_deadline(db::PgConnection& conn, const std::string& owner,
                                           const std::string& project, std::optional<double> deadline) override;
    std::int64_t default_quota() override;
    std::int64_t default_quota(db::PgConnection& conn);
    void expire_quota(db::PgConnection& conn, const std::optional<std::string>& owner) override;
    // One clean-up pass: closes ended leases, deletes the files and rows of
    // closed workspaces (in batches), drops cleaned rows of dead sessions and
    // the stale e-mail links and rate buckets.
    void cleanup() override;

    // Closes one workspace row inside the caller's transaction: its open
    // batches closed, its jobs cancelled with workspace_expired (a job store
    // step, JobStore::cancel_project_jobs), its assets marked for deletion.
    // Nothing leaves the disk here.
    static void close_row(db::PgConnection& conn, const std::string& workspace);

private:
    enum class Projects { list, create, ensure_default };
    std::vector<Json> projects(const std::string& owner, const std::string& session_hash, Projects what,
                               const std::string& name);
    // Visits one closed workspace: deletes up to a batch of its files, and
    // its rows once none is left. False when files remain.
    bool clean_closed(const std::string& workspace);

    Storage& storage_;
};

// The routes under /api/v1/workspaces: open, heartbeat and default-project
// (the capacity, presence and load routes join them where they exist).
void create_workspace_router(http::Router& router, const AccountContext& accounts, WorkspaceService* workspaces,
                             zav_worker::JobStore* jobs);

}  // namespace zav_api

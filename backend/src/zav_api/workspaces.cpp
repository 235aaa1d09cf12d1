#include "zav_api/workspaces.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "zav_api/account_store.h"
#include "zav_api/auth.h"
#include "zav_api/http/uuid_text.h"
#include "zav_api/web_capacity.h"
#include "zav_api/web_status.h"
#include "zav_contracts/account_models.h"
#include "zav_contracts/quota.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/db/postgres_pool.h"
#include "zav_worker/db/transaction.h"
#include "zav_worker/egg_interactive.h"
#include "zav_worker/store.h"

namespace zav_api {

namespace {

using beast::http::verb;
using db::Row;
using http::HttpError;
using http::Request;
using http::Response;

constexpr int GONE = 410;
constexpr int NOT_FOUND = 404;
constexpr int CONFLICT = 409;
constexpr int UNAUTHORIZED = 401;
constexpr int UNAVAILABLE = 503;

[[noreturn]] void refuse(const char* code, int status) { throw StorageError(code, status); }

const char* const NOW = "extract(epoch FROM clock_timestamp())::float8";

double now(db::PgConnection& conn) { return conn.execute(std::string("SELECT ") + NOW).scalar<double>(); }

// The columns of a lease as the routes answer it.
const char* const LEASE_COLUMNS =
    "id::text AS id, state, generation::int8 AS generation, last_seen, expires_at, created_at ";

Json view_of(const Row& row) {
    Json view = Json::object();
    view["id"] = row.get<std::string>("id");
    view["generation"] = row.get<std::int64_t>("generation");
    view["last_seen"] = row.get<double>("last_seen");
    view["expires_at"] = row.get<double>("expires_at");
    view["grace_seconds"] = GRACE_SECONDS;
    return WorkspaceView().validate(view);
}

// A time stamp column as ISO 8601 text in UTC with microseconds.
std::string iso(std::string_view column) {
    return "to_char(" + std::string(column) + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')";
}

Json project_of(const Row& row) {
    Json project = Json::object();
    project["id"] = row.get<std::string>("id");
    project["name"] = row.get<std::string>("name");
    project["created_at"] = row.get<std::string>("created_at");
    return ProjectView().validate(project);
}

const std::string PROJECT_COLUMNS = "p.id::text AS id, p.name, " + iso("p.created_at") + " AS created_at ";

// The session's active row whose lease has not ended, locked for update when
// `lock`, or nothing.
std::optional<Row> live_row(db::PgConnection& conn, const std::string& owner, const std::string& session_hash,
                            bool lock) {
    return conn
        .execute(std::string("SELECT ") + LEASE_COLUMNS +
                     "FROM zav_web.workspaces WHERE owner_id = $1::uuid AND session_hash = $2 AND state = 'active' "
                     "AND expires_at > " + NOW + (lock ? " FOR UPDATE" : ""),
                 {owner, session_hash})
        .first();
}

std::string canonical(const std::string& owner) {
    auto id = normalize_uuid(owner);
    if (!id) refuse("authentication_required", UNAUTHORIZED);
    return *id;
}

// The ids of the projects linked to a workspace, as text.
std::vector<std::string> project_ids(db::PgConnection& conn, const std::string& workspace) {
    std::vector<std::string> ids;
    for (const Row& row : conn.execute("SELECT project_id::text AS project_id FROM zav_web.workspace_projects WHERE "
                                       "workspace_id = $1::uuid ORDER BY project_id",
                                       {workspace})) {
        ids.push_back(row.get<std::string>("project_id"));
    }
    return ids;
}

bool table_present(db::PgConnection& conn, std::string_view table) {
    return conn.execute("SELECT to_regclass($1) IS NOT NULL", {std::string(table)}).scalar<bool>();
}

void policy_version_one(db::PgConnection& conn, std::string_view table, std::string_view message) {
    if (!table_present(conn, table)) throw std::runtime_error(std::string(message));
    const auto rows = conn.execute("SELECT version::int8 AS version FROM " + std::string(table));
    if (rows.size() != 1 || rows[0].get<std::int64_t>("version") != WORKSPACE_POLICY_VERSION) {
        throw std::runtime_error(std::string(message));
    }
}

}  // namespace

// --- wire records ----------------------------------------------------------------

const WireModel& WorkspaceView() {
    using namespace wire;
    static const WireModel model("WorkspaceView", {{"id", text()},
                                                   {"generation", whole()},
                                                   {"last_seen", fractional()},
                                                   {"expires_at", fractional()},
                                                   {"grace_seconds", whole()}});
    return model;
}

const WireModel& WorkspaceOpen() {
    using namespace wire;
    static const WireModel model("WorkspaceOpen", {{"fresh", truth(), false}});
    return model;
}

const WireModel& WorkspaceHeartbeat() {
    using namespace wire;
    static const WireModel model(
        "WorkspaceHeartbeat",
        {{"id", text().pattern("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")},
         {"generation", whole().at_least(1)}});
    return model;
}

// --- the interface's defaults ---------------------------------------------------------

WorkspaceLease WorkspaceService::open(const std::string&, const std::string&, bool) {
    refuse("workspace_service_unavailable", UNAVAILABLE);
}
Json WorkspaceService::heartbeat(const std::string&, const std::string&, const Json&) {
    refuse("workspace_service_unavailable", UNAVAILABLE);
}
std::vector<Json> WorkspaceService::list_projects(const std::string&, const std::string&) {
    refuse("workspace_service_unavailable", UNAVAILABLE);
}
Json WorkspaceService::create_project(const std::string&, const std::string&, const std::string&) {
    refuse("workspace_service_unavailable", UNAVAILABLE);
}
Json WorkspaceService::default_project(const std::string&, const std::string&) {
    refuse("workspace_service_unavailable", UNAVAILABLE);
}
void WorkspaceService::close(const std::string&, const std::string&) {}

// --- the service --------------------------------------------------------------------------

PostgresWorkspaces::PostgresWorkspaces(Storage& storage) : storage_(storage) {}

void PostgresWorkspaces::check_schema() {
    auto scope = storage_.locked_scope();
    db::PgConnection& conn = scope->conn();
    policy_version_one(conn, "zav_web.workspace_policy", WORKSPACE_MIGRATION_REQUIRED);
    policy_version_one(conn, "zav_web.capacity_policy", CAPACITY_MIGRATION_REQUIRED);
    // The tables a close and a clean-up touch.
    for (const char* table : {"zav_jobs.jobs", "zav_jobs.acoustic_batches", "zav_storage.job_assets",
                              "zav_web.email_challenges", "zav_web.rate_limits"}) {
        if (!table_present(conn, table)) throw std::runtime_error(std::string(WORKSPACE_MIGRATION_REQUIRED));
    }
    // The web columns of the quota rows in the types the migration gives them.
    const auto type = conn.execute("SELECT data_type FROM information_schema.columns WHERE table_schema = "
                                   "'zav_storage' AND table_name = 'quota_accounts' AND column_name = 'web_override'")
                          .first();
    if (!type || type->get<std::string>("data_type") != "boolean") {
        throw std::runtime_error(std::string(WORKSPACE_MIGRATION_REQUIRED));
    }
}

void PostgresWorkspaces::activate() {
    check_schema();
    storage_.attach_workspaces(this);
}

std::int64_t PostgresWorkspaces::default_quota(db::PgConnection& conn) {
    const auto row = conn.execute("SELECT default_quota_bytes FROM zav_web.capacity_policy WHERE version = 1").first();
    return row ? row->get<std::int64_t>("default_quota_bytes") : DEFAULT_QUOTA;
}

std::int64_t PostgresWorkspaces::default_quota() {
    auto conn = db::connection(storage_.dsn());
    return default_quota(*conn);
}

void PostgresWorkspaces::expire_quota(db::PgConnection& conn, const std::optional<std::string>& owner) {
    // One statement: a grant that ran out falls back to the account's own
    // quota when the operator set one, else to the default.
    conn.execute("UPDATE zav_storage.quota_accounts q SET "
                 "quota_bytes = coalesce(q.web_base_quota_bytes, (SELECT default_quota_bytes FROM "
                 "zav_web.capacity_policy WHERE version = 1), q.quota_bytes), "
                 "web_override = q.web_base_quota_bytes IS NOT NULL, web_override_expires_at = NULL "
                 "WHERE q.web_override_expires_at IS NOT NULL AND q.web_override_expires_at <= clock_timestamp() "
                 "AND ($1::uuid IS NULL OR q.owner_id = $1::uuid)",
                 {owner ? db::Value(*owner) : db::Value(nullptr)});
}

std::optional<double> PostgresWorkspaces::project_deadline(db::PgConnection& conn, const std::string& owner,
                                                           const std::string& project,
                                                           std::optional<double> deadline) {
    const auto row = conn.execute(std::string("SELECT w.expires_at, w.expires_at > ") + NOW +
                                      " AS live FROM zav_web.workspace_projects l JOIN zav_web.workspaces w "
                                      "ON w.id = l.workspace_id WHERE l.owner_id = $1::uuid AND l.project_id = "
                                      "$2::uuid AND w.state = 'active'",
                                  {owner, project})
                         .first();
    if (!row || !row->get<bool>("live")) refuse("workspace_expired", GONE);
    const double end = row->get<double>("expires_at");
    return deadline && *deadline < end ? *deadline : end;
}

void PostgresWorkspaces::authorize(const std::string& owner, const std::string& session_hash,
                                   const std::string& project) {
    WorkspaceTargets targets;
    if (!project.empty()) targets.project = project;
    authorize_targets(owner, session_hash, targets);
}

void PostgresWorkspaces::authorize_targets(const std::string& owner_in, const std::string& session_hash,
                                           const WorkspaceTargets& targets) {
    const std::string owner = canonical(owner_in);
    auto conn = db::connection(storage_.dsn());
    conn->execute("BEGIN READ ONLY");
    try {
        const auto live = live_row(*conn, owner, session_hash, false);
        if (!live) refuse("workspace_expired", GONE);
        std::optional<std::string> project = targets.project;
        const auto lookup = [&](const std::optional<std::string>& id, const char* sql) {
            if (!id) return;
            const auto row = conn->execute(sql, {*id, owner}).first();
            if (!row) refuse("resource_not_found", NOT_FOUND);
            project = row->get<std::string>("project_id");
        };
        lookup(targets.asset,
               "SELECT project_id::text AS project_id FROM zav_storage.assets WHERE id = $1::uuid AND owner_id = $2::uuid");
        lookup(targets.job, "SELECT project_id::text AS project_id FROM zav_jobs.jobs WHERE id = $1 AND owner_id = $2");
        lookup(targets.batch,
               "SELECT project_id::text AS project_id FROM zav_jobs.acoustic_batches WHERE id = $1::uuid AND owner_id = $2");
        if (project &&
            conn->execute("SELECT 1 FROM zav_web.workspace_projects WHERE workspace_id = $1::uuid AND owner_id = "
                          "$2::uuid AND project_id = $3::uuid",
                          {live->get<std::string>("id"), owner, *project})
                .empty()) {
            refuse("resource_not_found", NOT_FOUND);
        }
        conn->execute("COMMIT");
    } catch (...) {
        try {
            conn->execute("ROLLBACK");
        } catch (...) {
        }
        throw;
    }
}

void PostgresWorkspaces::close_row(db::PgConnection& conn, const std::string& workspace) {
    // The job store's step joins this transaction and takes its scheduling
    // lock first, before any row of the workspace changes.
    db::PostgresTransaction jobs(conn, true);
    const auto closed = conn.execute(std::string("UPDATE zav_web.workspaces SET state = 'closed', generation = "
                                                 "generation + 1, closed_at = ") + NOW +
                                         " WHERE id = $1::uuid AND state = 'active' RETURNING id",
                                     {workspace});
    if (closed.empty()) return;
    const std::string projects = "(SELECT project_id FROM zav_web.workspace_projects WHERE workspace_id = $1::uuid)";
    conn.execute(std::string("UPDATE zav_jobs.acoustic_batches SET cancel_requested = true, closed_at = ") + NOW +
                     ", updated_at = " + NOW + " WHERE closed_at IS NULL AND project_id IN " + projects,
                 {workspace});
    // The new generation fences the worker that runs a job; its event says why.
    zav_worker::JobStore::cancel_project_jobs(jobs, project_ids(conn, workspace), "workspace_expired", jobs.now());
    conn.execute(std::string("UPDATE zav_storage.assets SET state = 'deleting', expires_at = least(expires_at, ") + NOW +
                     ") WHERE state NOT IN ('deleted', 'deleting', 'delete_failed') AND project_id IN " + projects,
                 {workspace});
    jobs.commit();
}

WorkspaceLease PostgresWorkspaces::open(const std::string& owner_in, const std::string& session_hash, bool fresh) {
    const std::string owner = canonical(owner_in);
    auto scope = storage_.locked_scope();
    db::PgConnection& conn = scope->conn();
    return db::in_transaction(conn, [&]() -> WorkspaceLease {
        const double t = now(conn);
        const auto rows = conn.execute(std::string("SELECT ") + LEASE_COLUMNS +
                                           "FROM zav_web.workspaces WHERE owner_id = $1::uuid AND session_hash = $2 "
                                           "ORDER BY created_at DESC, id DESC FOR UPDATE",
                                       {owner, session_hash});
        if (!rows.empty()) {
            const Row& newest = rows[0];
            if (newest.get<std::string>("state") == "active" && newest.get<double>("expires_at") > t) {
                return {view_of(newest), false};
            }
            if (!fresh) refuse("workspace_expired", GONE);
            for (const Row& row : rows) {
                if (row.get<std::string>("state") == "active") close_row(conn, row.get<std::string>("id"));
            }
        }
        // A concurrent logout waits on the session's row, and a revoked or
        // ended session gets no workspace.
        const bool live =
            !conn.execute("SELECT 1 FROM zav_accounts.sessions s JOIN zav_accounts.users u ON u.id = s.user_id "
                          "WHERE s.token_hash = $1 AND s.user_id = $2::uuid AND s.revoked_at IS NULL AND "
                          "s.expires_at > clock_timestamp() AND u.active FOR SHARE OF s",
                          {session_hash, owner})
                 .empty();
        if (!live) refuse("authentication_required", UNAUTHORIZED);
        const Row row = *conn.execute(std::string("INSERT INTO zav_web.workspaces (id, owner_id, session_hash, "
                                                  "last_seen, expires_at, created_at) SELECT $1::uuid, $2::uuid, $3, "
                                                  "t, t + $4::float8, t FROM (SELECT ") + NOW +
                                          " AS t) now RETURNING " + LEASE_COLUMNS,
                                      {zav_worker::random_uuid(), owner, session_hash, double(GRACE_SECONDS)})
                             .first();
        return {view_of(row), true};
    });
}

Json PostgresWorkspaces::heartbeat(const std::string& owner_in, const std::string& session_hash, const Json& body) {
    const std::string owner = canonical(owner_in);
    const Json input = WorkspaceHeartbeat().validate(body);
    auto scope = storage_.locked_scope();
    db::PgConnection& conn = scope->conn();
    return db::in_transaction(conn, [&] {
        const auto live = live_row(conn, owner, session_hash, true);
        if (!live) refuse("workspace_expired", GONE);
        if (live->get<std::string>("id") != input["id"].get<std::string>() ||
            live->get<std::int64_t>("generation") != input["generation"].get<std::int64_t>()) {
            refuse("workspace_changed", CONFLICT);
        }
        const std::string id = live->get<std::string>("id");
        const Row row = *conn.execute(std::string("UPDATE zav_web.workspaces SET last_seen = t, expires_at = t + "
                                                  "$2::float8 FROM (SELECT ") + NOW +
                                          " AS t) now WHERE id = $1::uuid RETURNING " + LEASE_COLUMNS,
                                      {id, double(GRACE_SECONDS)})
                             .first();
        const double deadline = row.get<double>("expires_at");
        const std::string projects =
            "(SELECT project_id FROM zav_web.workspace_projects WHERE workspace_id = $2::uuid)";
        conn.execute("UPDATE zav_storage.assets SET expires_at = $1 WHERE state IN ('uploading', 'ready') AND "
                     "project_id IN " + projects,
                     {deadline, id});
        conn.execute("UPDATE zav_storage.job_assets SET input_expires_at = $1 WHERE role = 'input' AND project_id IN " +
                         projects,
                     {deadline, id});
        return view_of(row);
    });
}

std::vector<Json> PostgresWorkspaces::projects(const std::string& owner_in, const std::string& session_hash,
                                               Projects what, const std::string& name) {
    const std::string owner = canonical(owner_in);
    auto scope = storage_.locked_scope();
    db::PgConnection& conn = scope->conn();
    return db::in_transaction(conn, [&] {
        const auto live = live_row(conn, owner, session_hash, true);
        if (!live) refuse("workspace_expired", GONE);
        const std::string id = live->get<std::string>("id");
        std::vector<Json> out;
        const auto create = [&](const std::string& project_name) {
            const auto count = conn.execute("SELECT count(*)::int8 FROM zav_web.workspace_projects WHERE "
                                            "workspace_id = $1::uuid",
                                            {id})
                                   .scalar<std::int64_t>();
            if (count >= WORKSPACE_PROJECT_LIMIT) refuse("project_limit_reached", CONFLICT);
            const std::string project = zav_worker::random_uuid();
            const Row row = *conn.execute("INSERT INTO zav_accounts.projects AS p (id, owner_id, name) VALUES "
                                          "($1::uuid, $2::uuid, $3) RETURNING " + PROJECT_COLUMNS,
                                          {project, owner, project_name})
                                 .first();
            conn.execute("INSERT INTO zav_web.workspace_projects (workspace_id, owner_id, project_id) VALUES "
                         "($1::uuid, $2::uuid, $3::uuid)",
                         {id, owner, project});
            out.push_back(project_of(row));
        };
        const std::string linked = "SELECT " + PROJECT_COLUMNS +
                                   "FROM zav_accounts.projects p JOIN zav_web.workspace_projects l ON l.project_id = "
                                   "p.id WHERE l.workspace_id = $1::uuid ";
        switch (what) {
            case Projects::create:
                create(name);
                break;
            case Projects::ensure_default: {
                const auto oldest = conn.execute(linked + "ORDER BY p.created_at, p.id LIMIT 1", {id}).first();
                if (oldest) out.push_back(project_of(*oldest));
                else create(std::string(DEFAULT_PROJECT_NAME));
                break;
            }
            case Projects::list:
                for (const Row& row : conn.execute(linked + "ORDER BY p.created_at DESC, p.id DESC", {id})) {
                    out.push_back(project_of(row));
                }
                break;
        }
        return out;
    });
}

std::vector<Json> PostgresWorkspaces::list_projects(const std::string& owner, const std::string& session_hash) {
    return projects(owner, session_hash, Projects::list, {});
}

Json PostgresWorkspaces::create_project(const std::string& owner, const std::string& session_hash,
                                        const std::string& name) {
    return projects(owner, session_hash, Projects::create, name).front();
}

Json PostgresWorkspaces::default_project(const std::string& owner, const std::string& session_hash) {
    return projects(owner, session_hash, Projects::ensure_default, {}).front();
}

void PostgresWorkspaces::close(const std::string& owner_in, const std::string& session_hash) {
    const auto owner = normalize_uuid(owner_in);
    if (!owner) return;
    auto scope = storage_.locked_scope();
    db::PgConnection& conn = scope->conn();
    db::in_transaction(conn, [&] {
        for (const Row& row : conn.execute("SELECT id::text AS id FROM zav_web.workspaces WHERE owner_id = $1::uuid "
                                           "AND session_hash = $2 AND state = 'active' ORDER BY created_at FOR UPDATE",
                                           {*owner, session_hash})) {
            close_row(conn, row.get<std::string>("id"));
        }
    });
}

bool PostgresWorkspaces::clean_closed(const std::string& workspace) {
    auto scope = storage_.locked_scope();
    db::PgConnection& conn = scope->conn();
    const std::string projects = "(SELECT project_id FROM zav_web.workspace_projects WHERE workspace_id = $1::uuid)";
    const auto assets = conn.execute("SELECT * FROM zav_storage.assets WHERE state <> 'deleted' AND project_id IN " +
                                         projects + " ORDER BY created_at, id LIMIT $2::int8",
                                     {workspace, std::int64_t{WORKSPACE_CLEANUP_BATCH}});
    // The file store's delete: the file goes and its bytes return to the
    // quota, or the asset is marked delete_failed for a later pass.
    for (const Row& row : assets) storage_.discard(conn, row, true);
    if (conn.execute("SELECT 1 FROM zav_storage.assets WHERE state <> 'deleted' AND project_id IN " + projects +
                         " LIMIT 1",
                     {workspace})
            .size() > 0) {
        return false;
    }
    db::in_transaction(conn, [&] {
        db::PostgresTransaction jobs(conn, true);
        const std::vector<std::string> linked = project_ids(conn, workspace);
        if (!linked.empty()) {
            for (const char* table : {"zav_jobs.acoustic_batch_items", "zav_jobs.acoustic_batches"}) {
                conn.execute("DELETE FROM " + std::string(table) + " WHERE project_id IN " + projects, {workspace});
            }
            // The store removes the jobs with their events; the file store's
            // links to them go in between.
            zav_worker::JobStore::delete_project_jobs(jobs, linked, [&] {
                conn.execute("DELETE FROM zav_storage.job_assets WHERE project_id IN " + projects, {workspace});
            });
            conn.execute("DELETE FROM zav_storage.assets WHERE project_id IN " + projects, {workspace});
            conn.execute("WITH links AS (DELETE FROM zav_web.workspace_projects WHERE workspace_id = $1::uuid "
                         "RETURNING project_id) DELETE FROM zav_accounts.projects WHERE id IN (SELECT project_id "
                         "FROM links)",
                         {workspace});
        }
        conn.execute("UPDATE zav_web.workspaces SET state = 'cleaned' WHERE id = $1::uuid AND state = 'closed'",
                     {workspace});
    });
    return true;
}

void PostgresWorkspaces::cleanup() {
    std::vector<std::string> closed;
    {
        auto scope = storage_.locked_scope();
        db::PgConnection& conn = scope->conn();
        db::in_transaction(conn, [&] {
            const auto ended = conn.execute(
                std::string("SELECT w.id::text AS id FROM zav_web.workspaces w LEFT JOIN zav_accounts.sessions s ON "
                            "s.token_hash = w.session_hash AND s.user_id = w.owner_id WHERE w.state = 'active' AND "
                            "(w.expires_at <= ") + NOW +
                    " OR s.token_hash IS NULL OR s.revoked_at IS NOT NULL OR s.expires_at <= clock_timestamp()) "
                    "ORDER BY w.expires_at, w.id LIMIT $1::int8 FOR UPDATE OF w",
                {std::int64_t{WORKSPACE_CLEANUP_BATCH}});
            for (const Row& row : ended) close_row(conn, row.get<std::string>("id"));
        });
        for (const Row& row : conn.execute("SELECT id::text AS id FROM zav_web.workspaces WHERE state = 'closed' "
                                           "ORDER BY closed_at, id LIMIT $1::int8",
                                           {std::int64_t{WORKSPACE_CLEANUP_BATCH}})) {
            closed.push_back(row.get<std::string>("id"));
        }
    }
    for (const std::string& id : closed) clean_closed(id);
    auto scope = storage_.locked_scope();
    db::PgConnection& conn = scope->conn();
    db::in_transaction(conn, [&] {
        // A cleaned row stays while its session lives, so that the session's
        // next open still answers workspace_expired.
        conn.execute("DELETE FROM zav_web.workspaces w WHERE w.state = 'cleaned' AND NOT EXISTS (SELECT 1 FROM "
                     "zav_accounts.sessions s WHERE s.token_hash = w.session_hash AND s.user_id = w.owner_id AND "
                     "s.revoked_at IS NULL AND s.expires_at > clock_timestamp())");
        conn.execute("DELETE FROM zav_web.email_challenges WHERE expires_at <= clock_timestamp()");
        conn.execute("DELETE FROM zav_web.rate_limits WHERE window_start < clock_timestamp() - interval '1 day'");
    });
}

void PostgresWorkspaces::release_expired_preview(zav_worker::egg_interactive::InteractivePreview* host) {
    if (host == nullptr) return;
    const auto owner = host->owner();
    const auto token = host->token();
    if (!owner || !token) return;
    const auto account = normalize_uuid(*owner);
    if (!account) return;
    // The preview is held for an account; once none of that account's
    // workspaces is live, nothing it previews can still be read.
    auto conn = db::connection(storage_.dsn());
    const bool live = !conn->execute(std::string("SELECT 1 FROM zav_web.workspaces WHERE owner_id = $1::uuid AND "
                                                 "state = 'active' AND expires_at > ") + NOW + " LIMIT 1",
                                     {*account})
                           .empty();
    if (!live) host->release(*owner, *token);
}

// --- routes -------------------------------------------------------------------------------

namespace {

void workspace_available(const AccountContext& accounts, WorkspaceService* workspaces) {
    accounts.available();
    if (workspaces == nullptr) throw HttpError(UNAVAILABLE, "workspace_service_unavailable");
}

PostgresWorkspaces& postgres_workspaces(WorkspaceService* workspaces) {
    auto* service = dynamic_cast<PostgresWorkspaces*>(workspaces);
    if (service == nullptr) throw HttpError(UNAVAILABLE, "workspace_service_unavailable");
    return *service;
}

// A query switch: "true"/"1" or "false"/"0", the default when absent.
bool query_switch(const Request& request, std::string_view name, bool fallback) {
    const auto value = request.query(name);
    if (!value) return fallback;
    if (*value == "true" || *value == "1") return true;
    if (*value == "false" || *value == "0") return false;
    throw HttpError(422, "invalid_request");
}

std::string session_hash_of(const AccountContext& accounts, const Request& request) {
    return hash_token(request_cookie(request, accounts.settings()->cookie()).value_or(""));
}

}  // namespace

void create_workspace_router(http::Router& router, const AccountContext& accounts, WorkspaceService* workspaces,
                             zav_worker::JobStore* jobs) {
    const AccountContext* context = &accounts;

    router.add(
        verb::post, "/api/v1/workspaces/open",
        [context, workspaces](Request& request) -> asio::awaitable<Response> {
            workspace_available(*context, workspaces);
            const SessionRecord who = co_await context->mutation(request);
            const Json input = WorkspaceOpen().validate(request.json_body());
            const std::string hash = session_hash_of(*context, request);
            const WorkspaceLease lease = co_await request.blocking(
                [&] { return workspaces->open(who.id, hash, input["fresh"].get<bool>()); });
            Response reply = Response::json(200, lease.view);
            reply.set_header(std::string(WEB_USE_HEADER), lease.created ? "1" : "0");
            co_return reply;
        },
        {.operation_id = "open_web_workspace", .reply = &WorkspaceView()});

    router.add(
        verb::post, "/api/v1/workspaces/heartbeat",
        [context, workspaces](Request& request) -> asio::awaitable<Response> {
            workspace_available(*context, workspaces);
            const SessionRecord who = co_await context->mutation(request);
            const Json body = request.json_body();
            const std::string hash = session_hash_of(*context, request);
            const Json view = co_await request.blocking([&] { return workspaces->heartbeat(who.id, hash, body); });
            co_return Response::json(200, view);
        },
        {.operation_id = "heartbeat_web_workspace", .reply = &WorkspaceView()});

    router.add(
        verb::post, "/api/v1/workspaces/default-project",
        [context, workspaces](Request& request) -> asio::awaitable<Response> {
            workspace_available(*context, workspaces);
            const SessionRecord who = co_await context->mutation(request);
            const std::string hash = session_hash_of(*context, request);
            const Json project = co_await request.blocking([&] { return workspaces->default_project(who.id, hash); });
            co_return Response::json(200, project);
        },
        {.operation_id = "open_default_web_project", .reply = &ProjectView()});

    // The workspace router's own load cache.
    std::shared_ptr<PublicLoad> load;
    if (auto* service = dynamic_cast<PostgresWorkspaces*>(workspaces)) load = std::make_shared<PublicLoad>(*service, jobs);

    router.add(
        verb::get, "/api/v1/workspaces/presence",
        [context, workspaces, load](Request& request) -> asio::awaitable<Response> {
            workspace_available(*context, workspaces);
            co_await context->session(request);
            const bool include_load = query_switch(request, "include_load", true);
            PostgresWorkspaces& service = postgres_workspaces(workspaces);
            Json view = co_await request.blocking([&] {
                Json out = presence(service);
                if (include_load && load) {
                    if (auto sample = load->sample(true)) out["server"] = std::move(*sample);
                }
                return out;
            });
            co_return Response::json(200, view);
        },
        {.operation_id = "get_web_presence", .reply = &PresenceView()});

    router.add(
        verb::get, "/api/v1/workspaces/server-load",
        [context, workspaces, load](Request& request) -> asio::awaitable<Response> {
            workspace_available(*context, workspaces);
            co_await context->session(request);
            const bool details = query_switch(request, "details", false);
            postgres_workspaces(workspaces);
            auto sample = co_await request.blocking([&] { return load->sample(details); });
            if (!sample) throw HttpError(UNAVAILABLE, "task_service_unavailable");
            co_return Response::json(200, *sample);
        },
        {.operation_id = "get_web_server_load", .reply = &ServerLoadView()});

    router.add(
        verb::get, "/api/v1/workspaces/capacity-request",
        [context, workspaces](Request& request) -> asio::awaitable<Response> {
            workspace_available(*context, workspaces);
            const SessionRecord who = co_await context->session(request);
            PostgresWorkspaces& service = postgres_workspaces(workspaces);
            const Json view = co_await request.blocking([&] { return latest_request(service, who.id); });
            co_return Response::json(200, view);
        },
        {.operation_id = "get_web_capacity_request"});

    router.add(
        verb::post, "/api/v1/workspaces/capacity-request",
        [context, workspaces](Request& request) -> asio::awaitable<Response> {
            workspace_available(*context, workspaces);
            const SessionRecord who = co_await context->mutation(request);
            const Json body = request.json_body();
            PostgresWorkspaces& service = postgres_workspaces(workspaces);
            const Json view = co_await request.blocking([&] { return request_capacity(service, who.id, body); });
            co_return Response::json(200, view);
        },
        {.operation_id = "request_web_capacity", .reply = &CapacityRequestView()});
}

}  // namespace zav_api

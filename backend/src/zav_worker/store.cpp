#include "zav_worker/store.h"
#include "zav_worker/work_wake.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "zav_contracts/models.h"
#include "zav_contracts/storage_policy.h"
#include "zav_worker/retry_faults.h"
#include "zav_worker/db/migrations.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/policy.h"
#include "zav_worker/resource_profiles.h"
#include "zav_contracts/sha256.h"

namespace zav_worker {

namespace {

// HTTP statuses of the store's refusals (409 is JobError's default).
using namespace http_status;

// Only these states may be retried.
constexpr CodeSet<3> RETRYABLE{{"failed", "interrupted", "cancelled"}};
constexpr CodeSet<2> BATCH_OPERATIONS{{"acoustic_analysis", "textgrid_segment"}};

constexpr std::string_view QUEUED = "queued";
constexpr std::string_view RUNNING = "running";
constexpr std::string_view CANCEL_REQUESTED = "cancel_requested";

// The batch tables the store counts; on PostgreSQL in the job schema.
constexpr std::string_view BATCHES_TABLE = "acoustic_batches";
constexpr std::string_view BATCH_ITEMS_TABLE = "acoustic_batch_items";

// Jobs whose lease, deadline or queue wait has expired at the time of the
// parameters from expired_params().
// A queued job waiting for a verified node (REMOTE_PENDING_MARK) is exempt
// from the queue's one-day limit: it ends at its own deadline.
std::string expired_jobs(const db::Transaction& tx) {
    const std::string find = tx.postgres() ? "strpos" : "instr";
    return "(state IN (?, ?) AND (lease_until <= ? OR deadline <= ?)) OR (state = ? AND created_at <= ? AND " + find +
           "(snapshot, ?) = 0) OR (state = ? AND deadline <= ? AND " + find + "(snapshot, ?) > 0)";
}

db::Params expired_params(double now) {
    return {RUNNING, CANCEL_REQUESTED, now, now, QUEUED, now - QUEUE_WAIT_SECONDS, REMOTE_PENDING_MARK,
            QUEUED, now, REMOTE_PENDING_MARK};
}

std::string table(const db::Transaction& tx, std::string_view name) {
    std::string out;
    if (tx.postgres()) out.append(db::JOB_SCHEMA).push_back('.');
    out.append(name);
    return out;
}

bool batch_tables_present(db::Transaction& tx) {
    if (tx.postgres()) {
        return tx.execute("SELECT to_regclass(?) IS NOT NULL", {table(tx, BATCHES_TABLE)}).scalar<bool>();
    }
    return !tx.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {BATCHES_TABLE}).empty();
}

// Items without a child job of open, not cancel-requested batches; `owner`
// names the column that selects whose (the batch's or the item's owner).
std::string unstarted_items(const db::Transaction& tx, std::string_view owner_column) {
    return "SELECT COUNT(*) FROM " + table(tx, BATCH_ITEMS_TABLE) + " i JOIN " + table(tx, BATCHES_TABLE) +
           " b ON b.id = i.batch_id WHERE " + std::string(owner_column) +
           " = ? AND i.child_job_id IS NULL AND b.closed_at IS NULL AND b.cancel_requested = ?";
}

// The owner column as a filter only. SQLite plans without statistics and
// would otherwise walk every job the owner ever had through the owner index
// (on the desktop: every job), where the state index finds the few pending
// ones; its unary plus keeps a term out of index selection. PostgreSQL
// plans from statistics and has no unary plus for text.
std::string owner_filter(const db::Transaction& tx, std::string_view alias) {
    std::string column = tx.postgres() ? "" : "+";
    if (!alias.empty()) column.append(alias).push_back('.');
    return column + "owner_id";
}

std::int64_t pending_jobs(db::Transaction& tx, const std::string* owner) {
    std::string sql = "SELECT COUNT(*) FROM {jobs} WHERE state IN (?, ?, ?)";
    db::Params params{QUEUED, RUNNING, CANCEL_REQUESTED};
    if (owner != nullptr) {
        sql += " AND " + owner_filter(tx, "") + " = ?";
        params.emplace_back(*owner);
    }
    return tx.execute(sql, params).scalar<std::int64_t>();
}

// Python's round(x, 2): the decimal value of the double rounded to two
// places, exact ties to even. printf rounds the exact binary value, so 0.005
// (slightly above a half) gives 0.01 and 0.125 (an exact tie) gives 0.12.
double round_hundredths(double x) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", x);
    return std::strtod(text, nullptr);
}

// A member of an object, or null when the value is no object or lacks it.
Json member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : *it;
}

bool has_member(const Json& object, std::string_view key) { return object.is_object() && object.contains(key); }

std::string text_member(const Json& object, std::string_view key, std::string_view fallback) {
    const Json value = member(object, key);
    return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

// ---- Re-admission requests, by operation

// A module request rebuilt from an old snapshot; `base` holds project_id and
// the new idempotency_key.
struct Rebuilt {
    Json request;
    Json drawing = nullptr;
};
using RequestBuilder = Rebuilt (*)(const Json& snapshot, Json base);

Rebuilt stored_request(const Json& snapshot, Json base) {
    Json request = member(snapshot, "request");
    if (request.is_object()) request.erase("retry_of");
    request["idempotency_key"] = base["idempotency_key"];
    return {std::move(request)};
}

Rebuilt recording_request(const Json& snapshot, Json base) {
    base["config"] = member(snapshot, "config");
    return {std::move(base)};
}

Rebuilt synthesis_request(const Json& snapshot, Json base) {
    const Json refs = member(snapshot, "input_refs");
    base["action"] = member(member(snapshot, "config"), "action");
    if (has_member(refs, "audio")) base["audio"] = refs["audio"];
    base["parameters"] = member(refs, "table");
    return {std::move(base)};
}

Json analysis_of(const Json& snapshot) { return member(member(snapshot, "config"), "analysis"); }

Rebuilt pitch_request(const Json& snapshot, Json base) {
    if (member(snapshot, "saved_copy") == Json(true)) throw JobError("m08_saved_copy_retry_requires_save");
    base["audio"] = member(member(snapshot, "input_refs"), "audio");
    base["config"] = analysis_of(snapshot);
    return {std::move(base)};
}

Rebuilt lpc_request(const Json& snapshot, Json base) {
    const Json refs = member(snapshot, "input_refs");
    base["audio"] = member(refs, "audio");
    base["textgrid"] = member(refs, "textgrid");
    base["config"] = analysis_of(snapshot);
    return {std::move(base)};
}

Rebuilt egg_request(const Json& snapshot, Json base) {
    base["audio"] = member(member(snapshot, "input_refs"), "audio");
    base["config"] = analysis_of(snapshot);
    return {std::move(base)};
}

Rebuilt phonology_request(const Json& snapshot, Json base) {
    base["table"] = member(member(snapshot, "input_refs"), "table");
    base["config"] = analysis_of(snapshot);
    return {std::move(base)};
}

Rebuilt spectrogram_request(const Json& snapshot, Json base) {
    const Json refs = member(snapshot, "input_refs");
    base["image"] = has_member(refs, "image") ? refs["image"] : member(refs, "audio");
    base["config"] = analysis_of(snapshot);
    return {std::move(base), member(refs, "spectral_drawing")};
}

struct ModuleRetry {
    std::string_view operation;
    RequestBuilder build;
};
// Operations re-admitted through a module's own attached admission.
constexpr ModuleRetry MODULE_RETRIES[] = {
    {"lip_analysis", stored_request},
    {"recording_audio", recording_request},
    {"mfa_alignment", stored_request},
    {"phonation_synthesis", stored_request},
    {"speech_synthesis", synthesis_request},
    {"pitch_manipulation", pitch_request},
    {"lpc_analysis", lpc_request},
    {"egg_analysis", egg_request},
    {"spectrogram_to_audio", spectrogram_request},
    {"phonology_induction", phonology_request},
};

bool is_file_operation(std::string_view operation) {
    return std::find(zav_api::FILE_JOB_OPERATIONS.begin(), zav_api::FILE_JOB_OPERATIONS.end(), operation) !=
           zav_api::FILE_JOB_OPERATIONS.end();
}

}  // namespace

// ---- Module-level helpers ----------------------------------------------------

std::string canonical(const Json& value) { return canonical_json(value); }

Json snapshot_of(const db::Row& row) { return read_ordered_json(row.get<std::string>("snapshot")); }

Json public_view(const db::Row& row) {
    const Json snapshot = snapshot_of(row);
    const auto manifest = row.get<std::optional<std::string>>("result_manifest");
    Json view = Json::object();
    view["id"] = row.get<std::string>("id");
    view["project_id"] = row.get<std::string>("project_id");
    view["operation"] = text_member(snapshot, "operation", "pipeline_check");
    view["state"] = row.get<std::string>("state");
    view["progress"] = row.get<double>("progress");
    view["generation"] = row.get<std::int64_t>("generation");
    view["created_at"] = row.get<double>("created_at");
    view["updated_at"] = row.get<double>("updated_at");
    view["result_manifest"] = manifest && !manifest->empty() ? read_ordered_json(*manifest) : Json(nullptr);
    const auto error_code = row.get<std::optional<std::string>>("error_code");
    view["error_code"] = error_code ? Json(*error_code) : Json(nullptr);
    view["retry_of"] = member(snapshot, "retry_of");
    view["waiting_reason"] = member(snapshot, "waiting_reason");
    view["retryable"] = retry_can_change(view["state"].get<std::string>(), error_code);
    return view;
}

bool fenced(const db::Row& row, std::string_view worker_id, std::int64_t generation, double now) {
    if (!ACTIVE.contains(row.get<std::string>("state"))) return false;
    const auto worker = row.get<std::optional<std::string>>("worker_id");
    const auto lease = row.get<std::optional<double>>("lease_until");
    return worker && *worker == worker_id && row.get<std::int64_t>("generation") == generation && lease &&
           *lease > now && row.get<double>("deadline") > now;
}

std::optional<std::string_view> cancel_state(std::string_view state) {
    if (state == QUEUED) return "cancelled";
    if (state == RUNNING) return CANCEL_REQUESTED;
    return std::nullopt;
}

// ---- JobStore ------------------------------------------------------------------

JobStore::JobStore(bool postgres, int max_running, int lease_seconds)
    : postgres_(postgres), max_running_(max_running), lease_seconds_(lease_seconds) {
    if (max_running < MIN_MAX_RUNNING || max_running > MAX_MAX_RUNNING || lease_seconds < MIN_LEASE_SECONDS ||
        lease_seconds > MAX_LEASE_SECONDS) {
        throw std::invalid_argument(std::string(INVALID_SCHEDULER_SETTINGS));
    }
}

void JobStore::attach_admission(std::string_view operation, Admission admission) {
    admissions_.insert_or_assign(std::string(operation), std::move(admission));
}

void JobStore::check_schema() {
    auto tx = transaction(false);
    db::commit_after(*tx, [](db::Transaction& t) { db::require_schema_version(t, db::SchemaPart::jobs); });
}

void JobStore::recover() {
    write_transaction([this](db::Transaction& tx) { _recover(tx, tx.now()); });
}

bool JobStore::recovery_due(db::Transaction& tx) const {
    return !tx.execute("SELECT 1 FROM {jobs} WHERE " + expired_jobs(tx) + " LIMIT 1", expired_params(tx.now()))
                .empty();
}

// ---- Admission

Json JobStore::submit(const std::string& owner, const Json& body, const std::optional<std::string>& retry_of) {
    if (is_file_operation(text_member(body, "operation", ""))) {
        zav_api::FileJobInput().validate(body);
        ServerAdmissionPort* server = files_ != nullptr ? files_->admission() : nullptr;
        if (server == nullptr) throw JobError("file_tasks_unavailable", UNAVAILABLE);
        return server->submit(owner, body, retry_of);
    }
    Json request = zav_api::JobInput().validate(body);
    const std::string key = request["idempotency_key"].get<std::string>();
    const std::string project = request["project_id"].get<std::string>();
    request.erase("idempotency_key");
    request["retry_of"] = retry_of ? Json(*retry_of) : Json(nullptr);
    const std::string request_hash = sha256_hex(canonical(request));

    return write_transaction([&](db::Transaction& tx) {
        const double now = tx.now();
        const auto known =
            tx.execute("SELECT * FROM {jobs} WHERE owner_id = ? AND idempotency_key = ?", {owner, key}).first();
        if (known) {
            if (known->get<std::string>("request_hash") != request_hash) throw JobError("idempotency_conflict");
            return public_view(*known);
        }
        if (capacity_used(tx, owner) >= ACTIVE_JOB_LIMIT) throw JobError("job_limit_reached");
        check_web_queue(tx, owner);
        check_project(tx, owner, project);

        Json snapshot = request;
        snapshot["core_version"] = core_version();
        snapshot["adapter_version"] = adapter_version();
        snapshot["source_ids"] = Json::array();
        snapshot["input_sha256"] = sha256_hex(canonical(request["config"]));
        NewJob job;
        job.id = random_uuid();
        job.owner = owner;
        job.project = project;
        job.idempotency_key = key;
        job.request_hash = request_hash;
        job.snapshot = canonical(snapshot);
        job.deadline = now + PIPELINE_CHECK_RUN_SECONDS;
        return public_view(insert_job(tx, job, QUEUED, now));
    });
}

std::int64_t JobStore::capacity_used(db::Transaction& tx, const std::string& owner) const {
    std::int64_t used = pending_jobs(tx, &owner);
    if (batch_tables_present(tx)) {
        used += tx.execute(unstarted_items(tx, "b.owner_id"), {owner, false}).scalar<std::int64_t>();
    }
    return used;
}

void JobStore::check_project(db::Transaction& tx, const std::string& owner, const std::string& project_id) const {
    const bool found = tx.postgres() ? !tx.execute("SELECT 1 FROM zav_accounts.projects p JOIN zav_accounts.users u "
                                                   "ON u.id::text = p.owner_id::text "
                                                   "WHERE p.id::text = ? AND p.owner_id::text = ? AND u.active",
                                                   {project_id, owner})
                                            .empty()
                                     : owner == LOCAL_OWNER && project_id == LOCAL_PROJECT;
    if (!found) throw JobError("project_not_found", NOT_FOUND);
}

void JobStore::check_web_queue(db::Transaction& tx, const std::string& owner, std::int64_t count) const {
    const ServerAdmissionPort* server = files_ != nullptr ? files_->admission() : nullptr;
    if (!postgres_ || server == nullptr || !server->web_workspaces()) return;
    const bool batches = batch_tables_present(tx);
    std::int64_t mine = pending_jobs(tx, &owner);
    std::int64_t all = pending_jobs(tx, nullptr);
    if (batches) {
        mine += tx.execute(unstarted_items(tx, "i.owner_id"), {owner, false}).scalar<std::int64_t>();
        all += tx.execute("SELECT COUNT(*) FROM " + table(tx, BATCH_ITEMS_TABLE) + " i JOIN " +
                              table(tx, BATCHES_TABLE) +
                              " b ON b.id = i.batch_id WHERE i.child_job_id IS NULL AND b.closed_at IS NULL "
                              "AND b.cancel_requested = ?",
                          {false})
                   .scalar<std::int64_t>();
    }
    if (mine + count > ACCOUNT_QUEUE_LIMIT) throw JobError("account_queue_full", TOO_MANY_REQUESTS);
    if (all + count > SERVER_QUEUE_LIMIT) throw JobError("server_queue_full", TOO_MANY_REQUESTS);
}

// ---- Reads

Json JobStore::list(const std::string& owner, const std::string& project_id) {
    return read_transaction([&](db::Transaction& tx) {
        Json jobs = Json::array();
        for (const db::Row& row :
             tx.execute("SELECT * FROM {jobs} WHERE owner_id = ? AND project_id = ? "
                        "ORDER BY created_at DESC, id DESC LIMIT ?",
                        {owner, project_id, PAGE_LIMIT})) {
            jobs.push_back(public_view(row));
        }
        return jobs;
    });
}

Json JobStore::get(const std::string& owner, const std::string& job_id) {
    return read_transaction([&](db::Transaction& tx) {
        const auto row = _row(tx, job_id, owner);
        if (!row) throw JobError("job_not_found", NOT_FOUND);
        return public_view(*row);
    });
}

Json JobStore::events(const std::string& owner, const std::string& job_id, std::int64_t after) {
    return read_transaction([&](db::Transaction& tx) {
        if (!_row(tx, job_id, owner)) throw JobError("job_not_found", NOT_FOUND);
        Json events = Json::array();
        for (const db::Row& e :
             tx.execute("SELECT sequence, state, progress, code, created_at FROM {events} "
                        "WHERE job_id = ? AND sequence > ? ORDER BY sequence LIMIT ?",
                        {job_id, after, PAGE_LIMIT})) {
            Json event = Json::object();
            event["sequence"] = e.get<std::int64_t>("sequence");
            event["state"] = e.get<std::string>("state");
            event["progress"] = e.get<double>("progress");
            event["code"] = e.get<std::string>("code");
            event["created_at"] = e.get<double>("created_at");
            events.push_back(std::move(event));
        }
        return events;
    });
}

// ---- Steps inside a caller's transaction

std::optional<db::Row> JobStore::find_job(db::Transaction& tx, const std::string& job_id) const {
    return _row(tx, job_id);
}

std::optional<db::Row> JobStore::find_job(db::Transaction& tx, const std::string& job_id,
                                          const std::optional<std::string>& owner) const {
    return _row(tx, job_id, owner);
}

db::Row JobStore::insert_job(db::Transaction& tx, const NewJob& job, std::string_view code, double now,
                             const std::function<void()>& link) {
    if (job.error_code) {
        tx.execute(
            "INSERT INTO {jobs} (id, owner_id, project_id, idempotency_key, request_hash, snapshot, state, error_code, "
            "deadline, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {job.id, job.owner, job.project, job.idempotency_key, job.request_hash, job.snapshot, job.state,
             *job.error_code, job.deadline, now, now});
    } else {
        tx.execute(
            "INSERT INTO {jobs} (id, owner_id, project_id, idempotency_key, request_hash, snapshot, state, "
            "deadline, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {job.id, job.owner, job.project, job.idempotency_key, job.request_hash, job.snapshot, job.state,
             job.deadline, now, now});
    }
    if (link) link();
    db::Row row = *_row(tx, job.id);
    _event(tx, row, code, now);
    return row;
}

void JobStore::extend_lease(db::Transaction& tx, const std::string& job_id, double until) const {
    tx.execute("UPDATE {jobs} SET lease_until = ? WHERE id = ?", {until, job_id});
}

db::Result JobStore::extend_lease_with(db::Transaction& tx, const std::string& job_id, double until,
                                       std::string_view select, db::Params params) const {
    params.insert(params.begin(), {db::Value(until), db::Value(job_id)});
    return tx.execute("WITH lease AS (UPDATE {jobs} SET lease_until = ? WHERE id = ?) " + std::string(select), params);
}

namespace {

constexpr std::string_view MARK_SUCCEEDED =
    "UPDATE {jobs} SET state = 'succeeded', progress = 1, result_manifest = ?, error_code = NULL, "
    "worker_id = NULL, lease_until = NULL WHERE id = ?";

}  // namespace

db::Row JobStore::mark_succeeded(db::Transaction& tx, const std::string& job_id, std::string_view manifest,
                                 std::optional<double> now) const {
    tx.execute(std::string(MARK_SUCCEEDED), {manifest, job_id});
    db::Row row = *_row(tx, job_id);
    _event(tx, row, "succeeded", now ? *now : tx.now());
    return row;
}

void JobStore::mark_succeeded(db::Transaction& tx, db::Row& row, std::string_view manifest,
                              std::optional<double> now) const {
    tx.execute(std::string(MARK_SUCCEEDED), {manifest, row["id"]});
    row.set("state", std::string("succeeded"));
    row.set("progress", 1.0);
    row.set("result_manifest", std::string(manifest));
    row.set("error_code", db::Value(nullptr));
    row.set("worker_id", db::Value(nullptr));
    row.set("lease_until", db::Value(nullptr));
    _event(tx, row, "succeeded", now ? *now : tx.now());
}

void JobStore::replace_manifest(db::Transaction& tx, const std::string& job_id, std::string_view manifest) const {
    tx.execute("UPDATE {jobs} SET result_manifest = ? WHERE id = ? AND state = 'succeeded'", {manifest, job_id});
}

bool JobStore::release_waiting(db::Transaction& tx, const std::string& job_id, std::string_view snapshot,
                               double deadline, double now) const {
    return !tx.execute("UPDATE {jobs} SET snapshot = ?, deadline = ?, updated_at = ? WHERE id = ? AND state = ? "
                       "RETURNING id",
                       {snapshot, deadline, now, job_id, QUEUED})
                .empty();
}

void JobStore::end_run(db::Transaction& tx, db::Row& row, std::string_view state, std::string_view code,
                       double now) const {
    tx.execute("UPDATE {jobs} SET state = ?, error_code = ?, worker_id = NULL, lease_until = NULL WHERE id = ?",
               {state, code, row["id"]});
    row.set("state", std::string(state));
    _event(tx, row, code, now);
}

void JobStore::fail_queued(db::Transaction& tx, db::Row& row, std::string_view code, double now) const {
    tx.execute("UPDATE {jobs} SET state = 'failed', error_code = ? WHERE id = ?", {code, row["id"]});
    row.set("state", std::string("failed"));
    row.set("error_code", std::string(code));
    _event(tx, row, code, now);
}

db::Row JobStore::start_run(db::Transaction& tx, const std::string& job_id, const std::string& worker_id,
                            std::int64_t generation, double lease_until, double deadline, std::string_view code,
                            double now) const {
    tx.execute("UPDATE {jobs} SET state = 'running', worker_id = ?, generation = ?, lease_until = ?, deadline = ?, "
               "error_code = NULL WHERE id = ?",
               {worker_id, generation, lease_until, deadline, job_id});
    db::Row row = *_row(tx, job_id);
    _event(tx, row, code, now);
    return row;
}

std::optional<std::string_view> JobStore::request_cancel(db::Transaction& tx, db::Row& row, double now,
                                                         std::optional<std::string_view> code) const {
    const auto next = cancel_state(row.get<std::string>("state"));
    if (!next) return std::nullopt;
    if (code) {
        tx.execute("UPDATE {jobs} SET state = ?, error_code = ? WHERE id = ?", {*next, *code, row["id"]});
    } else {
        tx.execute("UPDATE {jobs} SET state = ? WHERE id = ?", {*next, row["id"]});
    }
    row.set("state", std::string(*next));
    if (code) row.set("error_code", std::string(*code));
    _event(tx, row, code ? *code : *next, now);
    return next;
}

namespace {

// "project_id IN (?, ?, ...)" for the ids, whose values join `params`.
std::string in_projects(const std::vector<std::string>& project_ids, db::Params& params) {
    std::string out = "project_id IN (";
    for (std::size_t i = 0; i < project_ids.size(); ++i) {
        out += i == 0 ? "?" : ", ?";
        params.emplace_back(project_ids[i]);
    }
    return out + ")";
}

}  // namespace

std::int64_t JobStore::cancel_project_jobs(db::Transaction& tx, const std::vector<std::string>& project_ids,
                                           std::string_view code, double now) {
    if (project_ids.empty()) return 0;
    db::Params params;
    const std::string projects = in_projects(project_ids, params);
    for (std::string_view state : {QUEUED, RUNNING, CANCEL_REQUESTED}) params.emplace_back(state);
    const db::Result active = tx.execute(
        "SELECT * FROM {jobs} WHERE " + projects + " AND state IN (?, ?, ?) ORDER BY created_at, id", params);
    for (db::Row row : active) {
        tx.execute("UPDATE {jobs} SET state = 'cancelled', generation = generation + 1, worker_id = NULL, "
                   "lease_until = NULL, result_manifest = NULL, error_code = ? WHERE id = ?",
                   {code, row["id"]});
        row.set("state", std::string("cancelled"));
        _event(tx, row, code, now);
    }
    return static_cast<std::int64_t>(active.size());
}

std::int64_t JobStore::delete_project_jobs(db::Transaction& tx, const std::vector<std::string>& project_ids,
                                           const std::function<void()>& unlink) {
    if (project_ids.empty()) {
        if (unlink) unlink();
        return 0;
    }
    db::Params params;
    const std::string projects = in_projects(project_ids, params);
    tx.execute("DELETE FROM {events} WHERE job_id IN (SELECT id FROM {jobs} WHERE " + projects + ")", params);
    if (unlink) unlink();
    const db::Result removed = tx.execute("DELETE FROM {jobs} WHERE " + projects + " RETURNING id", params);
    return static_cast<std::int64_t>(removed.size());
}

std::optional<db::Row> JobStore::_row(db::Transaction& tx, const std::string& job_id,
                                      const std::optional<std::string>& owner) const {
    if (owner) return tx.execute("SELECT * FROM {jobs} WHERE id = ? AND owner_id = ?", {job_id, *owner}).first();
    return tx.execute("SELECT * FROM {jobs} WHERE id = ?", {job_id}).first();
}

void JobStore::_event(db::Transaction& tx, db::Row& row, std::string_view code, double now) {
    const std::int64_t sequence = row.get<std::int64_t>("event_seq") + 1;
    const std::string id = row.get<std::string>("id");
    tx.execute("UPDATE {jobs} SET event_seq = ?, updated_at = ? WHERE id = ?", {sequence, now, id});
    tx.execute("INSERT INTO {events} (job_id, sequence, state, progress, code, created_at) VALUES (?, ?, ?, ?, ?, ?)",
               {id, sequence, row["state"], row["progress"], code, now});
    row.set("event_seq", sequence);
    row.set("updated_at", now);
    // Idle workers on PostgreSQL listen for new work and freed running slots
    // (work_wake.h); the notification is delivered when this transaction
    // commits, and one per transaction suffices (the server folds repeats).
    if (tx.postgres()) {
        const std::string state = row.get<std::string>("state");
        if (state == QUEUED || TERMINAL.contains(state)) tx.execute("NOTIFY " + std::string(JOB_WORK_CHANNEL));
    }
}

void JobStore::_recover(db::Transaction& tx, double now) const {
    const db::Result expired = tx.execute(
        "SELECT * FROM {jobs} WHERE " + expired_jobs(tx) + " ORDER BY created_at, id", expired_params(now));
    for (db::Row row : expired) {
        std::string_view state = "failed";
        std::string_view code = "deadline_exceeded";
        if (row.get<std::string>("state") != QUEUED) {
            state = "interrupted";
            if (row.get<double>("deadline") > now) code = "worker_interrupted";
        }
        end_run(tx, row, state, code, now);
    }
}

// ---- Claim, heartbeat, finish

std::optional<db::Row> JobStore::claim(const std::string& worker_id) {
    const bool pending = [this] {
        auto tx = transaction(false);
        return db::commit_after(*tx, [this](db::Transaction& t) {
            if (!t.execute("SELECT 1 FROM {jobs} WHERE state IN (?, ?, ?) LIMIT 1", {QUEUED, RUNNING, CANCEL_REQUESTED})
                     .empty()) {
                return true;
            }
            return batches_ != nullptr &&
                   !t.execute("SELECT 1 FROM " + table(t, BATCHES_TABLE) + " WHERE closed_at IS NULL LIMIT 1").empty();
        });
    }();
    if (!pending) return std::nullopt;
    if (files_ != nullptr) return files_->claim(worker_id);
    return write_transaction([&](db::Transaction& tx) { return _claim(tx, worker_id); });
}

std::optional<db::Row> JobStore::_claim(db::Transaction& tx, const std::string& worker_id) {
    const double now = tx.now();
    _recover(tx, now);
    if (batches_ != nullptr) batches_->advance(tx, now);
    const auto active =
        tx.execute("SELECT COUNT(*) FROM {jobs} WHERE state IN (?, ?)", {RUNNING, CANCEL_REQUESTED}).scalar<std::int64_t>();
    if (active >= max_running_) return std::nullopt;

    // Exact substring tests on the canonical snapshot text (0: absent).
    const std::string find = tx.postgres() ? "strpos" : "instr";
    std::string sql = "SELECT j.* FROM {jobs} j WHERE j.state = ? AND " + find +
                      "(j.snapshot, ?) = 0 AND NOT EXISTS (SELECT 1 FROM {jobs} a WHERE " + owner_filter(tx, "a") +
                      " = j.owner_id AND a.state IN (?, ?))";
    db::Params params{QUEUED, REMOTE_PENDING_MARK, RUNNING, CANCEL_REQUESTED};
    if (files_ == nullptr) {
        sql += " AND " + find + "(j.snapshot, ?) > 0";
        params.emplace_back(PIPELINE_CHECK_MARK);
    }
    sql += " ORDER BY j.created_at, j.id LIMIT 1";
    if (tx.postgres()) sql += " FOR UPDATE OF j SKIP LOCKED";
    const auto picked = tx.execute(sql, params).first();
    if (!picked) return std::nullopt;

    const std::string id = picked->get<std::string>("id");
    const double budget = std::max(0.0, picked->get<double>("deadline") - picked->get<double>("created_at"));
    tx.execute(
        "UPDATE {jobs} SET state = ?, worker_id = ?, generation = ?, lease_until = ?, deadline = ? WHERE id = ?",
        {RUNNING, worker_id, picked->get<std::int64_t>("generation") + 1, now + lease_seconds_, now + budget, id});
    db::Row row = *_row(tx, id);
    _event(tx, row, RUNNING, now);
    return row;
}

std::optional<std::string> JobStore::heartbeat(const std::string& job_id, const std::string& worker_id,
                                               std::int64_t generation, double progress) {
    if (!(progress >= 0.0 && progress < 1.0)) throw std::invalid_argument(std::string(PROGRESS_NOT_COMMITTED));
    // A beat changes the lease and the shown progress only: losing it to a
    // power failure shortens the lease and shows the progress of the beat
    // before, so it commits without waiting for the disk.
    auto beat = transaction(true, db::CommitSync::lease_only);
    return db::commit_after(*beat, [&](db::Transaction& tx) -> std::optional<std::string> {
        const double now = tx.now();
        auto row = _row(tx, job_id);
        if (!row || !fenced(*row, worker_id, generation, now)) return std::nullopt;
        if (row->get<std::string>("state") == CANCEL_REQUESTED) return std::string(CANCEL_REQUESTED);
        const double stored = row->get<double>("progress");
        const double next = std::max(stored, std::min(MAX_HEARTBEAT_PROGRESS, round_hundredths(progress)));
        tx.execute("UPDATE {jobs} SET progress = ?, lease_until = ? WHERE id = ?",
                   {next, now + lease_seconds_, job_id});
        if (next > stored) {
            row->set("progress", next);
            _event(tx, *row, "progress", now);
        }
        return std::string(RUNNING);
    });
}

bool JobStore::note_event(const std::string& job_id, const std::string& worker_id, std::int64_t generation,
                          std::string_view code) {
    return write_transaction([&](db::Transaction& tx) {
        const double now = tx.now();
        auto row = _row(tx, job_id);
        if (!row || !fenced(*row, worker_id, generation, now)) return false;
        _event(tx, *row, code, now);
        return true;
    });
}

bool JobStore::finish(const std::string& job_id, const std::string& worker_id, std::int64_t generation,
                      const std::optional<Json>& result, const std::optional<std::string>& error) {
    if (error && !FINISH_ERRORS.contains(*error)) throw std::invalid_argument(std::string(UNSAFE_ERROR_CODE));
    const std::optional<Json> manifest = result ? std::optional<Json>(zav_api::JobManifest().validate(*result))
                                                : std::nullopt;
    return write_transaction([&](db::Transaction& tx) {
        const double now = tx.now();
        auto row = _row(tx, job_id);
        if (!row || !fenced(*row, worker_id, generation, now)) return false;
        std::string state;
        db::Value stored_manifest;
        db::Value code;
        double progress = row->get<double>("progress");
        if (row->get<std::string>("state") == CANCEL_REQUESTED || error == "cancelled") {
            state = "cancelled";
        } else if (manifest) {
            const Json snapshot = snapshot_of(*row);
            if ((*manifest)["core_version"] != member(snapshot, "core_version") ||
                (*manifest)["sample_count"] != member(member(snapshot, "config"), "sample_count")) {
                throw std::invalid_argument(std::string(MANIFEST_MISMATCH));
            }
            state = "succeeded";
            progress = 1.0;
            stored_manifest = canonical(*manifest);
        } else {
            state = "failed";
            code = error.value_or("execution_failed");
        }
        tx.execute(
            "UPDATE {jobs} SET state = ?, progress = ?, result_manifest = ?, error_code = ?, worker_id = NULL, "
            "lease_until = NULL WHERE id = ?",
            {state, progress, stored_manifest, code, job_id});
        row->set("state", state);
        row->set("progress", progress);
        _event(tx, *row, code.is_null() ? state : code.as<std::string>(), now);
        return true;
    });
}

// ---- Cancel and retry

Json JobStore::cancel(const std::string& owner, const std::string& job_id) {
    return write_transaction([&](db::Transaction& tx) {
        const double now = tx.now();
        _recover(tx, now);
        auto row = _row(tx, job_id, owner);
        if (!row) throw JobError("job_not_found", NOT_FOUND);
        request_cancel(tx, *row, now);
        return public_view(*_row(tx, job_id));
    });
}

Json JobStore::retry(const std::string& owner, const std::string& job_id, const std::string& key) {
    // The check commits before the re-admission, which runs in a transaction of its own.
    auto [row, snapshot] = write_transaction([&](db::Transaction& tx) {
        _recover(tx, tx.now());
        auto found = _row(tx, job_id, owner);
        if (!found) throw JobError("job_not_found", NOT_FOUND);
        if (!RETRYABLE.contains(found->get<std::string>("state"))) throw JobError("job_not_retryable");
        Json parsed = snapshot_of(*found);
        return std::make_pair(std::move(*found), std::move(parsed));
    });
    return readmit(owner, job_id, row, snapshot, key);
}

Json JobStore::readmit(const std::string& owner, const std::string& job_id, const db::Row& row, const Json& snapshot,
                       const std::string& key) {
    const std::string operation = text_member(snapshot, "operation", "pipeline_check");
    Json base = Json::object();
    base["project_id"] = row.get<std::string>("project_id");
    base["idempotency_key"] = key;

    if (BATCH_OPERATIONS.contains(operation)) {
        if (batches_ == nullptr) throw JobError("acoustic_tasks_unavailable", UNAVAILABLE);
        return batches_->retry(owner, job_id, key);
    }
    if (operation == "pipeline_check" || is_file_operation(operation)) {
        const Json config = member(snapshot, "config");
        if (is_file_operation(operation)) {
            const Json budget = member(config, "max_output_bytes");
            if (budget.is_number() && budget.get<double>() > static_cast<double>(zav_api::QUOTA_BYTES)) {
                throw JobError("output_budget_exceeded", PAYLOAD_TOO_LARGE);
            }
            base["operation"] = operation;
        }
        base["config"] = config;
        return submit(owner, base, job_id);
    }
    for (const ModuleRetry& route : MODULE_RETRIES) {
        if (route.operation != operation) continue;
        Rebuilt rebuilt = route.build(snapshot, std::move(base));
        const auto admission = admissions_.find(operation);
        if (admission == admissions_.end()) throw JobError("task_service_unavailable", UNAVAILABLE);
        return admission->second(*this, Readmission{owner, std::move(rebuilt.request), job_id, rebuilt.drawing});
    }
    // An operation without an admission that takes a retry link cannot be
    // re-admitted.
    throw JobError("job_not_retryable");
}

// ---- Back ends -------------------------------------------------------------------

int local_store_max_running() {
    return host_os() == HostOs::gnu_linux ? LINUX_LOCAL_MAX_RUNNING : DEFAULT_MAX_RUNNING;
}

SQLiteJobStore::SQLiteJobStore(const std::filesystem::path& path, int max_running, int lease_seconds)
    : JobStore(false, max_running, lease_seconds), path_(std::filesystem::absolute(path)) {}

std::unique_ptr<db::Transaction> SQLiteJobStore::transaction(bool write, db::CommitSync sync) {
    hold_log_open();
    return std::make_unique<db::SqliteTransaction>(path_, write, sync);
}

void SQLiteJobStore::hold_log_open() {
    const std::lock_guard lock(keeper_mutex_);
    if (keeper_) return;
    // Opened like every transaction's connection: a missing file is an error.
    db::SqliteConnection conn(path_, db::SqliteMode::read_write);
    db::use_write_ahead_log(conn);
    conn.busy_timeout(db::JOB_DATABASE_BUSY_TIMEOUT);
    // A read maps the log's index, which then stays while this connection does.
    conn.execute("SELECT COUNT(*) FROM sqlite_master");
    keeper_.emplace(std::move(conn));
}

std::unique_ptr<WorkWake> SQLiteJobStore::work_wake() { return WorkWake::for_sqlite(path_); }

PostgresJobStore::PostgresJobStore(std::string dsn, int max_running, int lease_seconds)
    : JobStore(true, max_running, lease_seconds), dsn_(std::move(dsn)) {}

std::unique_ptr<db::Transaction> PostgresJobStore::transaction(bool write, db::CommitSync sync) {
    return std::make_unique<db::PostgresTransaction>(dsn_, write, sync);
}

std::unique_ptr<WorkWake> PostgresJobStore::work_wake() { return WorkWake::for_postgres(dsn_); }

}  // namespace zav_worker

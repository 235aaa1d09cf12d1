/*
 * Ties the job table to the asset storage, so that links, output rows, quota and leases change
 * together under the storage lock. submit queues a job with links to its inputs and claim hands it
 * to a worker. The worker's reads, writes and publication then pass _fence, which proves that the
 * caller still holds the job and extends its lease. An output is created, written and sealed
 * before complete publishes the whole batch, while fail and reconcile discard what was left
 * unpublished. The storage side calls back to learn of, or cancel, jobs that use an asset.
 */
#include "zav_worker/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>


#include "zav_contracts/models.h"
#include "zav_contracts/quota.h"
#include "zav_contracts/storage_models.h"
#include "zav_contracts/storage_policy.h"
#include "zav_worker/db/migrations.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/policy.h"
#include "zav_contracts/sha256.h"

namespace zav_worker {

namespace {

using namespace http_status;
using zav_api::Storage;

// The state names also stand as literals in the SQL of impact() and reconcile(), so a change here
// has to be made there too.
constexpr std::string_view QUEUED = "queued";
constexpr std::string_view RUNNING = "running";
constexpr std::string_view CANCEL_REQUESTED = "cancel_requested";
constexpr std::string_view ROLE_INPUT = "input";
constexpr std::string_view ROLE_OUTPUT = "output";
constexpr std::string_view RECORDING_OPERATION = "recording_audio";
constexpr std::string_view STALE_WORKER_CODE = "stale_worker";
constexpr std::string_view INPUT_UNAVAILABLE = "input_unavailable";
constexpr std::string_view EXECUTION_FAILED_CODE = "execution_failed";
constexpr std::string_view RESOURCE_REMOVED = "resource_removed";

// Thrown inside a commit_after callback, the error leaves before the commit, so what the
// transaction had changed is rolled back.
[[noreturn]] void refuse(std::string code, int status = CONFLICT) { throw JobError(std::move(code), status); }

// An asset row's id as canonical text.
std::string id_of(const db::Row& row) { return row.get<std::string>("id"); }

// A missing config, a missing budget and a budget that is not an integer all give the default. An
// integer is taken as it stands, so a budget of 0 lets no byte through.
std::int64_t config_budget(const Json& snapshot) {
    const auto config = snapshot.find("config");
    if (config == snapshot.end() || !config->is_object()) return DEFAULT_FILE_OUTPUT_BYTES;
    const auto budget = config->find("max_output_bytes");
    if (budget == config->end() || !budget->is_number_integer()) return DEFAULT_FILE_OUTPUT_BYTES;
    return budget->get<std::int64_t>();
}

// An output weighs what it has written plus what it still holds in reserve: 300 written with 700
// reserved counts as 1000, the same as 1000 written with none reserved.
std::int64_t held_bytes(const std::vector<db::Row>& outputs) {
    std::int64_t sum = 0;
    for (const db::Row& row : outputs) sum += row.get<std::int64_t>("size_bytes") + row.get<std::int64_t>("reserved_bytes");
    return sum;
}

// Only the name is folded, so the ending has to be passed in lower case. The unsigned char
// parameter keeps tolower defined for bytes above 127, as in UTF-8 names.
bool ends_with_lower(const std::string& name, std::string_view ending) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.ends_with(ending);
}

// Bound to one generation, so a new run of a job does not see the outputs of an earlier one. The
// trailing space lets the caller append an ORDER BY.
const char* const JOB_ASSET_OUTPUTS =
    "SELECT a.* FROM zav_storage.job_assets ja JOIN zav_storage.assets a ON a.id::text = ja.asset_id::text "
    "WHERE ja.job_id::text = $1 AND ja.role = 'output' AND ja.generation = $2 ";

}  // namespace

// ---- Construction -------------------------------------------------------------

FilePipeline::FilePipeline(JobStore& jobs, Storage& storage) : jobs_(jobs), storage_(storage) {
    // The methods below run the job store's statements on the storage's connection, inside one
    // transaction. That needs a PostgreSQL job store on the same database, so any other pairing is
    // refused here.
    const auto* pg = dynamic_cast<const PostgresJobStore*>(&jobs);
    if (pg == nullptr || pg->dsn() != storage.dsn()) throw std::invalid_argument(std::string(FILE_JOBS_SAME_DATABASE));
    {
        auto scope = storage.locked_scope();
        const db::Result versions = scope->conn().execute("SELECT version::bigint FROM zav_storage.job_files_version");
        if (versions.size() != 1 || versions[0][0].as<std::int64_t>() != JOB_FILES_VERSION) {
            throw db::SchemaVersionError(std::string(FILE_JOBS_SCHEMA_MISMATCH));
        }
    }
    // Attached last: a throw from the checks above leaves neither store pointing at an object that
    // was never finished.
    jobs.attach_files(this);
    storage.attach_port(this);
}

// Each store is released only while it still points here, so a pipeline attached later stays in
// place. Both stores are used here and therefore have to outlive the pipeline.
FilePipeline::~FilePipeline() {
    if (jobs_.files() == this) jobs_.attach_files(nullptr);
    if (storage_.files() == this) storage_.attach_port(nullptr);
}

// Opens a transaction on the connection of a scope the caller already holds, which is what puts
// job statements and storage statements into one commit. One opened inside another, as _fence does
// within complete(), joins it.
std::unique_ptr<db::Transaction> FilePipeline::tx(db::PgConnection& conn, db::CommitSync sync) const {
    return std::make_unique<db::PostgresTransaction>(conn, true, sync);
}

// Finds the owner before any storage lock is held, because write, read_input and seal need it to
// choose their locks. The answer may come from memory, so those callers compare it with the fenced
// row through same_owner. The mutex is not held during the database read: two threads may both
// look up the same job, and emplace then keeps the first entry.
std::string FilePipeline::job_owner(const std::string& job_id) {
    {
        const std::lock_guard lock(owners_mutex_);
        if (const auto known = owners_.find(job_id); known != owners_.end()) return known->second;
    }
    auto read = jobs_.transaction(false);
    std::string owner = db::commit_after(*read, [&](db::Transaction& t) {
        const auto row = jobs_.find_job(t, job_id);
        if (!row) refuse(std::string(STALE_WORKER_CODE));
        return row->get<std::string>("owner_id");
    });
    const std::lock_guard lock(owners_mutex_);
    // The memory is emptied whole when full. That costs only another read, since a forgotten owner
    // is looked up again from the job row.
    if (owners_.size() >= JOB_OWNER_MEMORY) owners_.clear();
    owners_.emplace(job_id, owner);
    return owner;
}

void FilePipeline::same_owner(const Fenced& fence, const std::string& owner) {
    // A job keeps its owner for life; a remembered owner that is not the
    // row's would have taken another account's locks.
    if (fence.job.get<std::string>("owner_id") != owner) refuse(std::string(STALE_WORKER_CODE));
}

// Returns up to size bytes from the offset and fewer when the file ends sooner: asking for 100
// with 60 left gives 60. A negative size counts as 0.
std::vector<std::uint8_t> FilePipeline::read_file(const std::string& asset_id, std::int64_t offset,
                                                  std::int64_t size) const {
    const std::filesystem::path path = storage_.asset_path(asset_id);
    // O_NOFOLLOW makes the open fail if the asset's file name is a symbolic link, and O_CLOEXEC
    // keeps the descriptor out of programs started by exec.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open the asset file");
    std::vector<std::uint8_t> out(static_cast<std::size_t>(std::max<std::int64_t>(0, size)));
    std::size_t done = 0;
    // pread may deliver less than asked, so the loop goes on from the bytes already read; a call
    // interrupted by a signal is simply repeated.
    while (done < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno before the exception is built.
            const int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "Cannot read the asset file");
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(done);
    return out;
}

// ---- Admission --------------------------------------------------------------------

Json FilePipeline::submit(const std::string& owner, const Json& body, const std::optional<std::string>& retry_of) {
    const bool recording = body.is_object() && body.value("operation", "") == RECORDING_OPERATION;
    // A recording request arrives validated by its own admission.
    Json request = recording ? body : zav_api::FileJobInput().validate(body);
    const std::string key = request.at("idempotency_key").get<std::string>();
    const std::string project = request.at("project_id").get<std::string>();
    request.erase("idempotency_key");
    request["retry_of"] = retry_of ? Json(*retry_of) : Json(nullptr);
    // The hash covers the request without its idempotency key but with retry_of. The same request
    // sent again under its key therefore matches, while the same body sent as a retry of another
    // job does not.
    const std::string request_hash = sha256_hex(canonical(request));
    const Json config = request.value("config", Json::object());
    const Json input_ids = config.value("inputs", Json::array());

    auto scope = storage_.locked_scope();
    db::PgConnection& conn = scope->conn();
    auto t = tx(conn);
    return db::commit_after(*t, [&](db::Transaction& tx) {
        storage_.require_writable(conn);
        storage_.project_deadline(conn, owner, project, std::nullopt);
        const auto known =
            tx.execute("SELECT * FROM {jobs} WHERE owner_id = ? AND idempotency_key = ?", {owner, key}).first();
        // Looked up before the limits below, so repeating a request that was already accepted
        // returns its job even when the owner's queue or quota is full by now. The same key with a
        // different request is a conflict.
        if (known) {
            if (known->get<std::string>("request_hash") != request_hash) refuse("idempotency_conflict");
            return public_view(*known);
        }
        jobs_.check_project(tx, owner, project);
        if (jobs_.capacity_used(tx, owner) >= ACTIVE_JOB_LIMIT) refuse("job_limit_reached");
        jobs_.check_web_queue(tx, owner);
        const auto account =
            tx.execute("SELECT used_bytes, reserved_bytes, quota_bytes FROM zav_storage.quota_accounts "
                       "WHERE owner_id::text = ?",
                       {owner})
                .first();
        // A full account is refused, not just an overdrawn one: 600 used and 400 reserved of 1000
        // fails, 399 reserved passes. An owner without an account row is not held back here.
        if (account && account->get<std::int64_t>("used_bytes") + account->get<std::int64_t>("reserved_bytes") >=
                           account->get<std::int64_t>("quota_bytes")) {
            refuse("quota_exceeded", PAYLOAD_TOO_LARGE);
        }
        // One reading of the clock serves the lifetime checks, the link rows and the job's
        // deadline, so they agree with each other.
        const double now = tx.now();
        Json input_assets = Json::array();
        std::vector<db::Row> inputs;
        for (const Json& id_json : input_ids) {
            const std::string id = id_json.get<std::string>();
            const db::Row asset = storage_.readable_asset(conn, owner, id);
            // The owner's own asset is still refused when it belongs to another project than the
            // job.
            if (asset.get<std::string>("project_id") != zav_api::canonical_uuid(project)) {
                refuse("asset_not_found", NOT_FOUND);
            }
            if (recording) {
                // A recording request brings the hash it expects for each input. A missing or
                // different hash, a wrong name ending and a size over the limit share one code; a
                // size exactly at the limit passes.
                const Json hashes = config.value("hashes", Json::object());
                const auto expected = hashes.find(id);
                if (expected == hashes.end() || !expected->is_string() ||
                    *expected != asset.get<std::optional<std::string>>("sha256").value_or("") ||
                    !ends_with_lower(asset.get<std::string>("name"), RECORDING_INPUT_ENDING) ||
                    asset.get<std::int64_t>("size_bytes") > RECORDING_INPUT_MAX_BYTES) {
                    refuse("input_unavailable", GONE);
                }
            }
            // The input must last longer than the margin: an expiry exactly INPUT_LIFETIME_SECONDS
            // from now is refused.
            if (asset.get<double>("expires_at") <= now + INPUT_LIFETIME_SECONDS) refuse("input_lifetime_too_short");
            input_assets.push_back(Json{{"id", id_of(asset)},
                                        {"sha256", asset.get<std::optional<std::string>>("sha256").value_or("")},
                                        {"expires_at", asset.get<double>("expires_at")}});
            inputs.push_back(asset);
        }
        // The snapshot adds the versions and input details of this moment to the request, and
        // later steps read their config from it. The request hash was taken before these were
        // added, so a new core version does not turn a repeated request into a conflict.
        Json snapshot = request;
        snapshot["core_version"] = core_version();
        snapshot["adapter_version"] = adapter_version();
        snapshot["source_ids"] = recording ? Json(std::vector<std::string>(RECORDING_SOURCE_IDS.begin(),
                                                                           RECORDING_SOURCE_IDS.end()))
                                           : Json::array({std::string(FILE_JOB_SOURCE_ID)});
        snapshot["input_assets"] = input_assets;
        NewJob job;
        job.id = random_uuid();
        job.owner = owner;
        job.project = project;
        job.idempotency_key = key;
        job.request_hash = request_hash;
        job.snapshot = canonical(snapshot);
        job.deadline = now + FILE_JOB_RUN_SECONDS;
        const db::Row row = jobs_.insert_job(tx, job, QUEUED, now, [&] {
            // Each link copies the asset's hash and expiry as they are now, which lets claim and
            // _fence notice a change later. Input links carry generation 0 because they belong to
            // the job and not to one run; _fence reads them without asking for a generation.
            for (const db::Row& asset : inputs) {
                tx.execute(
                    "INSERT INTO zav_storage.job_assets (job_id, asset_id, owner_id, project_id, role, generation, "
                    "input_sha256, input_expires_at, created_at) VALUES (?, ?, ?, ?, ?, 0, ?, ?, ?)",
                    {job.id, id_of(asset), owner, project, ROLE_INPUT, asset["sha256"],
                     asset.get<double>("expires_at"), now});
            }
        });
        return public_view(row);
    });
}

// ---- Claim and fence ------------------------------------------------------------------

std::optional<db::Row> FilePipeline::claim(const std::string& worker_id) {
    // Runs before the storage lock and the transaction below are taken, so the cleanup is no part
    // of either.
    if (zav_api::StorageWorkspaces* workspaces = storage_.workspaces()) workspaces->cleanup();
    auto scope = storage_.locked_scope();
    db::PgConnection& conn = scope->conn();
    auto t = tx(conn);
    return db::commit_after(*t, [&](db::Transaction& tx) {
        storage_.require_writable(conn);
        const double now = tx.now();
        // Finds queued jobs whose inputs can no longer carry a run: not ready, expiring at or
        // before the job's deadline, or changed since submission. With a deadline of 5000, an
        // input expiring at 5000 is already too short. IS DISTINCT FROM also counts a hash that is
        // null on one side as a change, where a plain <> would yield null and miss it.
        const db::Result unusable = tx.execute(
            "SELECT DISTINCT j.id FROM {jobs} j JOIN zav_storage.job_assets ja ON ja.job_id::text = j.id "
            "AND ja.role = ? JOIN zav_storage.assets a ON a.id::text = ja.asset_id::text "
            "WHERE j.state = ? AND (a.state <> 'ready' OR a.expires_at <= j.deadline "
            "OR ja.input_expires_at <= j.deadline OR a.sha256 IS DISTINCT FROM ja.input_sha256)",
            {ROLE_INPUT, QUEUED});
        for (const db::Row& found : unusable) {
            db::Row row = *jobs_.find_job(tx, found.get<std::string>("id"));
            jobs_.fail_queued(tx, row, INPUT_UNAVAILABLE, now);
        }
        // Shares the transaction with the sweep above, so the worker is offered a job only after
        // those with unusable inputs have been failed.
        return jobs_.claim_next(tx, worker_id);
    });
}

// The gate for a worker's call: the job must still belong to this worker and generation, be
// running, and have its inputs unchanged. Passing it extends the lease and returns the job row
// with its inputs. The caller must hold the storage scope that conn comes from, and calls it again
// after slow steps, since an earlier pass says nothing about the present.
FilePipeline::Fenced FilePipeline::_fence(db::PgConnection& conn, const JobIdentity& job) {
    storage_.require_writable(conn);
    // Its only change is the lease: alone it commits unsynced; joined, with
    // the caller's transaction.
    auto t = tx(conn, db::CommitSync::lease_only);
    return db::commit_after(*t, [&](db::Transaction& tx) {
        // The database clock and the job row in one statement (a row of
        // nulls when the job is gone).
        const db::Row read = *tx.execute("SELECT EXTRACT(EPOCH FROM clock_timestamp())::double precision AS fence_now, "
                                         "j.* FROM (SELECT 1) AS t0 LEFT JOIN {jobs} j ON j.id = ?",
                                         {job.job_id})
                                  .first();
        const double now = read.get<double>("fence_now");
        std::optional<db::Row> row;
        if (!read["id"].is_null()) {
            // Drops the leading fence_now from names and values alike, so both stay aligned and
            // the rest reads like a plain job row.
            auto columns = std::make_shared<std::vector<std::string>>(read.columns().begin() + 1, read.columns().end());
            std::vector<db::Value> values;
            values.reserve(columns->size());
            for (std::size_t i = 1; i < read.size(); ++i) values.push_back(read[i]);
            row.emplace(std::move(columns), std::move(values));
        }
        // Ownership is tested before the state. A worker that lost the job hears stale_worker,
        // while one that still holds it but was asked to stop hears cancelled.
        if (!row || !fenced(*row, job.worker_id, job.generation, now)) refuse(std::string(STALE_WORKER_CODE));
        if (row->get<std::string>("state") != RUNNING) refuse("cancelled");
        const std::string owner = row->get<std::string>("owner_id");
        storage_.project_deadline(conn, owner, row->get<std::string>("project_id"), std::nullopt);
        // The input links with their assets, and the lease extended by the
        // same statement: a refusal below rolls the extension back with the
        // transaction.
        const db::Result links = jobs_.extend_lease_with(
            tx, job.job_id, now + jobs_.lease_seconds(),
            "SELECT a.*, ja.input_sha256 AS link_sha256, ja.input_expires_at AS link_expires_at "
            "FROM zav_storage.job_assets ja JOIN zav_storage.assets a ON a.id::text = ja.asset_id::text "
            "WHERE ja.job_id::text = ? AND ja.role = ?",
            {job.job_id, ROLE_INPUT});
        std::map<std::string, db::Row> by_id;
        for (const db::Row& link : links) {
            const auto link_expiry = link.get<std::optional<double>>("link_expires_at");
            // The earlier of the asset's expiry and the one recorded in the link counts, and a
            // link without one falls back to the asset's. With 900 on the asset and 700 on the
            // link, the input is refused from 700 on.
            const double expiry = std::min(link.get<double>("expires_at"), link_expiry.value_or(link.get<double>("expires_at")));
            if (link.get<std::string>("state") != "ready" || expiry <= now ||
                link.get<std::optional<std::string>>("sha256") != link.get<std::optional<std::string>>("link_sha256")) {
                refuse(std::string(INPUT_UNAVAILABLE), GONE);
            }
            by_id.emplace(id_of(link), link);
        }
        Fenced out{*row, {}};
        const Json snapshot = snapshot_of(*row);
        const auto config = snapshot.find("config");
        if (config != snapshot.end() && config->is_object() && config->contains("inputs")) {
            // The link query has no ORDER BY, so the order is taken from the config;
            // execute_file_claim relies on it when it unpacks the first input. Ids are made
            // canonical first because the map is keyed by the database's text form. One that is
            // not a UUID or has no link is left out.
            for (const Json& id : (*config)["inputs"]) {
                const auto canonical_id = id.is_string() ? zav_api::canonical_uuid(id.get<std::string>()) : std::nullopt;
                const auto found = canonical_id ? by_id.find(*canonical_id) : by_id.end();
                if (found != by_id.end()) out.inputs.push_back(found->second);
            }
        }
        return out;
    });
}

// The order by creation time, then id, is also the order of the files in the published manifest.
std::vector<db::Row> FilePipeline::_outputs(db::PgConnection& conn, const JobIdentity& job) {
    const db::Result rows =
        conn.execute(std::string(JOB_ASSET_OUTPUTS) + "ORDER BY a.created_at, a.id", {job.job_id, job.generation});
    return {rows.begin(), rows.end()};
}

// Searches only this run's outputs, so an asset of another job, one from an earlier generation and
// a malformed id all meet the same refusal.
db::Row FilePipeline::_output(db::PgConnection& conn, const JobIdentity& job, const std::string& asset_id) {
    const auto canonical_id = zav_api::canonical_uuid(asset_id);
    if (canonical_id) {
        for (const db::Row& row : _outputs(conn, job)) {
            if (id_of(row) == *canonical_id) return row;
        }
    }
    refuse("worker_owned_asset", FORBIDDEN);
}

// Counts links without joining the assets. Since it is read before the new link is added, it
// numbers the next output: 0 for the first, 3 when three are linked.
std::int64_t FilePipeline::output_sequence(db::PgConnection& conn, const JobIdentity& job) {
    return conn
        .execute("SELECT count(*)::bigint FROM zav_storage.job_assets WHERE job_id::text = $1 AND role = 'output' "
                 "AND generation = $2",
                 {job.job_id, job.generation})
        .scalar<std::int64_t>();
}

std::int64_t FilePipeline::output_limit(const db::Row&) const { return FILE_OUTPUT_LIMIT; }

// When true, complete() leaves the inputs' expiry times out of the results' deadline.
bool FilePipeline::independent_expiry(const Json& snapshot) const {
    return zav_api::independent_result_expiry(snapshot);
}

// The operation is ignored, and the validator's return value, not the draft, is what gets stored.
// complete() calls this only after its checks on the whole batch, which is what makes the complete
// flag true.
Json FilePipeline::manifest(const std::string&, const Json& entries) const {
    Json draft = Json::object();
    draft["policy_version"] = PUBLISHED_POLICY_VERSION;
    draft["complete"] = true;
    draft["kind"] = "managed_files";
    draft["files"] = entries;
    draft["core_version"] = core_version();
    return zav_api::FileManifest().validate(draft);
}

// ---- Outputs ------------------------------------------------------------------------

Json FilePipeline::output(const JobIdentity& job, const std::string& name, std::string_view kind,
                          std::optional<std::int64_t> expected_size) {
    if (kind != OUTPUT_RESULT && kind != OUTPUT_ARCHIVE && kind != OUTPUT_TEMPORARY) {
        refuse("invalid_output_kind", UNPROCESSABLE);
    }
    auto scope = storage_.locked_scope();
    db::PgConnection& conn = scope->conn();
    const Fenced fence = _fence(conn, job);
    const std::vector<db::Row> outputs = _outputs(conn, job);
    // Tested before the new one is added, so a run may hold exactly the limit and no more.
    if (static_cast<std::int64_t>(outputs.size()) >= output_limit(fence.job)) {
        refuse("output_count_exceeded", PAYLOAD_TOO_LARGE);
    }
    const Json snapshot = snapshot_of(fence.job);
    // With a budget of 1000 and 700 held, a declared size of 300 passes and 301 is refused. An
    // undeclared size counts as 0 here; write() then checks the growth block by block.
    if (held_bytes(outputs) + expected_size.value_or(0) > config_budget(snapshot)) {
        refuse("output_budget_exceeded", PAYLOAD_TOO_LARGE);
    }
    double deadline = fence.job.get<double>("deadline");
    // The unfinished output gets the earliest of the job's deadline and its inputs' expiry times:
    // 5000 for the job and 4200 for one input gives 4200.
    for (const db::Row& input : fence.inputs) deadline = std::min(deadline, input.get<double>("expires_at"));
    const std::string owner = fence.job.get<std::string>("owner_id");
    const std::string project = fence.job.get<std::string>("project_id");
    // The key is made of job, generation and sequence number, so the first output of generation 2
    // ends in "-2-0" and cannot collide with one from generation 1.
    const Json upload{{"project_id", project},
                      {"name", name},
                      {"expected_bytes", expected_size ? Json(*expected_size) : Json(nullptr)},
                      {"idempotency_key", "job-" + job.job_id + "-" + std::to_string(job.generation) + "-" +
                                              std::to_string(output_sequence(conn, job))}};
    // The callback gets the new asset's id and links it to this run. It fences again first, so
    // that a job lost since the check above gets no link.
    return storage_.create_output(conn, owner, upload, kind, deadline, [&](db::PgConnection& c, const std::string& id) {
        _fence(c, job);
        c.execute("INSERT INTO zav_storage.job_assets (job_id, asset_id, owner_id, project_id, role, generation, "
                  "created_at) VALUES ($1, $2, $3, $4, 'output', $5, "
                  "extract(epoch FROM clock_timestamp())::float8)",
                  {job.job_id, id, owner, project, job.generation});
    });
}

// Lowers the declared size of an output that has no bytes yet. Declared as 1000, it can become 400
// or stay at 1000, but 0 and 1001 are refused, as is any size for an output declared without one.
// Because it cannot grow, the budget check made in output() still holds.
void FilePipeline::resize(const JobIdentity& job, const std::string& asset_id, std::int64_t size) {
    auto scope = storage_.locked_scope();
    db::PgConnection& conn = scope->conn();
    _fence(conn, job);
    const db::Row out = _output(conn, job, asset_id);
    const auto expected = out.get<std::optional<std::int64_t>>("expected_bytes");
    if (size <= 0 || !expected || size > *expected || out.get<std::int64_t>("size_bytes") != 0) {
        refuse("output_budget_exceeded", PAYLOAD_TOO_LARGE);
    }
    conn.execute("UPDATE zav_storage.assets SET expected_bytes = $1 WHERE id::text = $2", {size, id_of(out)});
}

// Appends one block to an output of this run. The owner is found first because the scope locks by
// owner and asset, and is confirmed once the fence has read the row.
Json FilePipeline::write(const JobIdentity& job, const std::string& asset_id, std::int64_t offset,
                         std::span<const std::uint8_t> bytes) {
    const std::string owner = job_owner(job.job_id);
    auto scope = storage_.locked_scope(owner, asset_id);
    db::PgConnection& conn = scope->conn();
    const Fenced fence = _fence(conn, job);
    same_owner(fence, owner);
    // All outputs are loaded, not just this one, since the budget applies to their sum.
    const std::vector<db::Row> outputs = _outputs(conn, job);
    const auto canonical_id = zav_api::canonical_uuid(asset_id);
    const auto out = std::find_if(outputs.begin(), outputs.end(),
                                  [&](const db::Row& r) { return canonical_id && id_of(r) == *canonical_id; });
    if (out == outputs.end()) refuse("worker_owned_asset", FORBIDDEN);
    // A hash means seal() has finished with this output; more bytes would make that hash wrong.
    if (out->get<std::optional<std::string>>("sha256")) refuse("output_sealed");
    const auto length = static_cast<std::int64_t>(bytes.size());
    // Bytes reserved for this output are already in held_bytes, so only the part of the block
    // beyond them is new. A block of 500 with 200 reserved adds 300; with 800 reserved it adds 0.
    const std::int64_t extra = std::max<std::int64_t>(0, length - out->get<std::int64_t>("reserved_bytes"));
    if (held_bytes(outputs) + extra > config_budget(snapshot_of(fence.job))) {
        refuse("output_budget_exceeded", PAYLOAD_TOO_LARGE);
    }
    // The output's row as just read under these locks: the append step
    // need not read it again.
    return storage_.append_block(conn, owner, asset_id, offset,
                            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), &*out);
}

// Reads one block of an input. The asset must be among the inputs of this very job: belonging to
// the same owner is not enough.
std::vector<std::uint8_t> FilePipeline::read_input(const JobIdentity& job, const std::string& asset_id,
                                                   std::int64_t offset, std::int64_t size) {
    if (size < 1 || size > FILE_BLOCK_BYTES || offset < 0) refuse("invalid_chunk", UNPROCESSABLE);
    const std::string owner = job_owner(job.job_id);
    auto scope = storage_.locked_scope(owner, asset_id, true);
    db::PgConnection& conn = scope->conn();
    const Fenced fence = _fence(conn, job);
    same_owner(fence, owner);
    const auto canonical_id = zav_api::canonical_uuid(asset_id);
    const bool input = canonical_id && std::any_of(fence.inputs.begin(), fence.inputs.end(),
                                                   [&](const db::Row& r) { return id_of(r) == *canonical_id; });
    if (!input) refuse("asset_not_found", NOT_FOUND);
    const db::Row asset = storage_.readable_asset(conn, owner, asset_id);
    // Cut at the end of the asset: for 1000 bytes, offset 900 and size 200 give 100. An offset of
    // 1000 or more gives 0, so the caller gets an empty block and no error.
    const std::int64_t count = std::min(size, std::max<std::int64_t>(0, asset.get<std::int64_t>("size_bytes") - offset));
    std::vector<std::uint8_t> out;
    if (count > 0) out = read_file(*canonical_id, offset, count);
    // Fenced again after the disk read, so the bytes are handed out only if the job is still held
    // and its inputs still stand.
    _fence(conn, job);
    return out;
}

// Hashes the stored file itself, one block per round. The scope is taken and released in each
// round, so the locks are not held for the whole file and each fence extends the lease of a long
// job. Storing the hash is what seals the output: write() refuses it from then on and complete()
// demands it.
void FilePipeline::seal(const JobIdentity& job, const std::string& asset_id) {
    const std::string owner = job_owner(job.job_id);
    Sha256 digest;
    std::int64_t offset = 0;
    for (;;) {
        auto scope = storage_.locked_scope(owner, asset_id);
        db::PgConnection& conn = scope->conn();
        same_owner(_fence(conn, job), owner);
        const db::Row out = storage_.settle(conn, _output(conn, job, asset_id));
        if (out.get<std::string>("state") != "uploading") refuse("output_closed");
        const auto expected = out.get<std::optional<std::int64_t>>("expected_bytes");
        // A declared size must be met exactly: 999 bytes written of 1000 declared is refused.
        // Without a declared size, whatever was written is the whole.
        if (expected && *expected != out.get<std::int64_t>("size_bytes")) refuse("upload_incomplete");
        const std::int64_t left = out.get<std::int64_t>("size_bytes") - offset;
        const std::vector<std::uint8_t> block =
            left > 0 ? read_file(id_of(out), offset, std::min(left, FILE_BLOCK_BYTES)) : std::vector<std::uint8_t>{};
        // Nothing left to read ends the loop. A file of two and a half blocks takes three rounds
        // of hashing and a fourth that stores the result; an empty output is sealed in the first
        // round.
        if (block.empty()) {
            conn.execute("UPDATE zav_storage.assets SET sha256 = $1 WHERE id = $2", {digest.hex(), id_of(out)});
            return;
        }
        digest.update(block.data(), block.size());
        offset += static_cast<std::int64_t>(block.size());
    }
}

// ---- Publication and failure -------------------------------------------------------------

Json FilePipeline::complete(const JobIdentity& job) {
    auto scope = storage_.locked_scope();
    db::PgConnection& conn = scope->conn();
    // Opened around the fence and the publication, so the lease, the quota, the assets and the
    // job's success are committed together or not at all.
    auto t = tx(conn);
    return db::commit_after(*t, [&](db::Transaction& tx) {
        const Fenced fence = _fence(conn, job);
        const std::vector<db::Row> outputs = _outputs(conn, job);
        // The batch is all or nothing. No outputs at all, one not in the uploading state, one
        // without a hash or one of the temporary kind stops the publication.
        const bool incomplete = outputs.empty() || std::any_of(outputs.begin(), outputs.end(), [](const db::Row& r) {
                                    return r.get<std::string>("state") != "uploading" ||
                                           !r.get<std::optional<std::string>>("sha256") ||
                                           r.get<std::string>("kind") == OUTPUT_TEMPORARY;
                                });
        if (incomplete) refuse("incomplete_output_batch");
        const Json snapshot = snapshot_of(fence.job);
        std::vector<double> input_deadlines;
        if (!independent_expiry(snapshot)) {
            for (const db::Row& input : fence.inputs) {
                const double asset = input.get<double>("expires_at");
                input_deadlines.push_back(std::min(asset, input.get<std::optional<double>>("link_expires_at").value_or(asset)));
            }
        }
        const std::string owner = fence.job.get<std::string>("owner_id");
        const std::string project = fence.job.get<std::string>("project_id");
        // Kept as a function because it runs twice: the clock moves on while the files are
        // checked, and the second value replaces the first.
        const auto result_deadline = [&] {
            const double deadline = zav_api::expiry(tx.now(), input_deadlines);
            return storage_.project_deadline(conn, owner, project, deadline).value_or(deadline);
        };
        double deadline = result_deadline();
        Json entries = Json::array();
        for (const db::Row& out : outputs) {
            const std::string id = id_of(out);
            std::error_code error;
            // The error_code form keeps a missing file from throwing, so it is reported as
            // storage_inconsistent just like a file whose length differs from its row.
            const auto length = std::filesystem::file_size(storage_.asset_path(id), error);
            if (error || static_cast<std::int64_t>(length) != out.get<std::int64_t>("size_bytes")) {
                refuse("storage_inconsistent", UNAVAILABLE);
            }
            entries.push_back(Json{{"id", id},
                                   {"name", out.get<std::string>("name")},
                                   {"kind", out.get<std::string>("kind")},
                                   {"size_bytes", out.get<std::int64_t>("size_bytes")},
                                   {"sha256", *out.get<std::optional<std::string>>("sha256")},
                                   {"expires_at", deadline}});
            // Gives back what the output still holds in reserve, matching the 0 set on its row
            // next. An output with 200 left lowers the account's reserve by 200; doing only one of
            // the two would put the account and its assets at odds.
            tx.execute("UPDATE zav_storage.quota_accounts SET reserved_bytes = reserved_bytes - ?::bigint "
                       "WHERE owner_id::text = ?",
                       {out.get<std::int64_t>("reserved_bytes"), out.get<std::string>("owner_id")});
            tx.execute("UPDATE zav_storage.assets SET state = 'ready', reserved_bytes = 0, expires_at = ? "
                       "WHERE id::text = ?",
                       {deadline, id});
        }
        // Checked again after the file checks, which take time: if the job was lost meanwhile, the
        // refusal undoes the updates above.
        _fence(conn, job);
        deadline = result_deadline();
        // Puts the final deadline on both the entry and its asset row, so the manifest and the
        // storage name the same expiry for the whole batch.
        for (Json& entry : entries) {
            entry["expires_at"] = deadline;
            tx.execute("UPDATE zav_storage.assets SET expires_at = ?, policy_version = ? WHERE id::text = ?",
                       {deadline, PUBLISHED_POLICY_VERSION, entry["id"].get<std::string>()});
        }
        const Json result = manifest(snapshot.value("operation", std::string()), entries);
        jobs_.mark_succeeded(tx, job.job_id, canonical(result));
        return result;
    });
}

// Ends the run and discards its unpublished outputs. It does not use _fence, which would refuse a
// cancelled or lost job, the very cases that need the cleanup. A code that admits() rejects is
// replaced by execution_failed.
void FilePipeline::fail(const JobIdentity& job, const std::string& code_in) {
    const std::string code = admits(code_in) ? code_in : std::string(EXECUTION_FAILED_CODE);
    auto scope = storage_.locked_scope();
    db::PgConnection& conn = scope->conn();
    {
        auto t = tx(conn);
        db::commit_after(*t, [&](db::Transaction& tx) {
            const double now = tx.now();
            // Runs before the row is read, so the test below sees the state that recovery leaves
            // behind.
            jobs_.recover_expired(tx, now);
            auto row = jobs_.find_job(tx, job.job_id);
            // Leaves the job row alone if another worker or generation has it or it has already
            // ended. The return leaves only the callback, so this identity's outputs are still
            // discarded below.
            if (!row || row->get<std::int64_t>("generation") != job.generation ||
                row->get<std::optional<std::string>>("worker_id") != job.worker_id ||
                !ACTIVE.contains(row->get<std::string>("state"))) {
                return;
            }
            // Either the row or the code can make it a cancellation, and the code is kept as
            // given. A job asked to stop that then hits execution_failed ends as cancelled with
            // that code.
            const bool cancelled = row->get<std::string>("state") == CANCEL_REQUESTED || code == "cancelled";
            jobs_.end_run(tx, *row, cancelled ? "cancelled" : "failed", code, now);
        });
    }
    // An unpublished output is linked to this job alone and is nobody's
    // input (inputs are ready), so no job is told: telling would cancel the
    // job itself while another identity still runs it.
    for (const db::Row& out : FilePipeline::_outputs(conn, job)) {
        // A ready output has been published and stays, even if fail is called afterwards.
        if (out.get<std::string>("state") != "ready") storage_.discard(conn, out, false);
    }
}

// Refuses whatever the arguments, so with this version a job cannot take parameters from a
// reference.
void FilePipeline::read_parameter_reference(db::Transaction&, const std::string&, const std::string&, const Json&) {
    refuse(std::string(INPUT_UNAVAILABLE));
}

// ---- Hooks of the file store ---------------------------------------------------------------

void FilePipeline::before_delete(db::PgConnection& conn, const db::Row& asset) {
    auto t = tx(conn);
    db::commit_after(*t, [&](db::Transaction& tx) {
        const double now = tx.now();
        // The role is not asked for, so deleting an output of a running job cancels it just as
        // deleting an input does. Jobs in cancel_requested are left out because they have already
        // been asked to stop.
        const db::Result hit = tx.execute(
            "SELECT DISTINCT j.id FROM {jobs} j JOIN zav_storage.job_assets ja ON ja.job_id::text = j.id "
            "WHERE ja.asset_id::text = ? AND j.state IN (?, ?)",
            {id_of(asset), QUEUED, RUNNING});
        for (const db::Row& found : hit) {
            db::Row row = *jobs_.find_job(tx, found.get<std::string>("id"));
            jobs_.request_cancel(tx, row, now, RESOURCE_REMOVED);
        }
    });
}

// Lists the jobs that a change to this asset would touch, without changing them. Unlike
// before_delete it includes cancel_requested, since such a job has not ended yet. The asset is
// looked up for its owner first.
Json FilePipeline::impact(const std::string& owner, const std::string& asset) {
    auto scope = storage_.locked_scope();
    db::PgConnection& conn = scope->conn();
    const db::Row row = storage_.owned_asset(conn, owner, asset);
    Json active = Json::array();
    for (const db::Row& found :
         conn.execute("SELECT DISTINCT j.id FROM zav_storage.job_assets ja JOIN zav_jobs.jobs j "
                      "ON j.id = ja.job_id::text WHERE ja.asset_id::text = $1 "
                      "AND j.state IN ('queued', 'running', 'cancel_requested') ORDER BY j.id",
                      {id_of(row)})) {
        active.push_back(found.get<std::string>("id"));
    }
    return Json{{"active_jobs", active}};
}

// Cleans up after runs that ended without discarding their outputs. Expired leases are recovered
// and committed first, so the query below already sees those jobs in their new state.
void FilePipeline::reconcile(db::PgConnection& conn) {
    {
        auto t = tx(conn);
        db::commit_after(*t, [&](db::Transaction& tx) { jobs_.recover_expired(tx, tx.now()); });
    }
    // Picks unpublished outputs whose job is neither queued nor running, or whose generation is
    // not the job's present one. For a job running at generation 3, leftovers of generation 2 go
    // and those of generation 3 stay.
    const db::Result stale = conn.execute(
        "SELECT a.* FROM zav_storage.assets a JOIN zav_storage.job_assets ja ON ja.asset_id::text = a.id::text "
        "AND ja.role = 'output' JOIN zav_jobs.jobs j ON j.id = ja.job_id::text "
        "WHERE a.state NOT IN ('ready', 'deleted') AND (j.state NOT IN ('queued', 'running') "
        "OR ja.generation <> j.generation) ORDER BY a.created_at, a.id");
    // As in fail(): these outputs are no job's input, and their own job has
    // ended or moved on to a newer generation that must not be cancelled.
    for (const db::Row& row : stale) storage_.discard(conn, row, false);
}

}  // namespace zav_worker

#pragma once
// The job store: the one durable record of every job and the only authority
// over its lifecycle.
//
// One set of rules runs over two back ends: SQLiteJobStore (the desktop's
// jobs.sqlite3; BEGIN IMMEDIATE with a 5 s busy timeout; the process's wall
// clock) and PostgresJobStore (schema zav_jobs; every write transaction takes
// the advisory lock 577606 first; the database clock; pooled connections).
// Both differ only in the Transaction they open (db/transaction.h); every rule
// below is written once, in JobStore.
//
// A mutating call holds one short scheduling transaction and never a
// computation. Executors run outside and prove at every step that they still
// own the job: the fence of (job id, worker id, generation), see fenced().
//
// Durability: a commit that changes what exists or what a job is (admission,
// claim, new output, block of a result, seal, success, failure, cancel,
// retry, recovery) answers only once it is on disk. A commit whose only
// change is a job's lease (the heartbeat, and the fence's extension that
// rides with each block an executor reads or writes) does not wait for the
// disk (db::CommitSync::lease_only): after a power failure the lease may end
// earlier than its worker thought, which the fence already covers, and no
// later synced change can be lost with it, because a synced commit syncs
// everything logged before it.
//
// States and their changes:
//
//     (new) --submit--> queued --claim--> running --finish--> succeeded | failed | cancelled
//                         |                  |  \--cancel--> cancel_requested --finish--> cancelled
//                         |                  \--recovery (lease or deadline passed)--> interrupted
//                         |--cancel--> cancelled
//                         \--recovery (queued for QUEUE_WAIT_SECONDS)--> failed (deadline_exceeded)
//
// Every change appends one event; a job's events are numbered 1, 2, 3 ...
// without gaps. A terminal state never changes again.
//
// Typical use by a worker:
//
//     SQLiteJobStore store(path);            // or PostgresJobStore store(dsn);
//     store.check_schema();
//     if (auto row = store.claim(worker_id)) {
//         auto id = row->get<std::string>("id");
//         auto generation = row->get<std::int64_t>("generation");
//         while (store.heartbeat(id, worker_id, generation, 0.5) == "running") { ... }
//         store.finish(id, worker_id, generation, manifest);
//     }
//
// Store objects are shared by threads: each call opens a transaction of its
// own (a new SQLite connection, or a pooled PostgreSQL one). Attach the ports
// and admissions before sharing the store; they are not guarded.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zav_contracts/protocol_version.h"
#include "zav_contracts/wire_model.h"
#include "zav_worker/code_set.h"
#include "zav_contracts/coded_error.h"
#include "zav_worker/db/transaction.h"
#include "zav_worker/db/value.h"
#include "zav_worker/job_resources.h"
#include "zav_worker/work_wake.h"

namespace zav_worker {

using Json = zav_api::Json;
// The versions admissions stamp into snapshots.
using zav_api::adapter_version;
using zav_api::core_version;
using db::SCHEDULING_LOCK_KEY;

// The one project of the desktop owner LOCAL_OWNER.
inline constexpr std::string_view LOCAL_PROJECT = "00000000-0000-4000-8000-000000000001";
inline constexpr std::string_view LOCAL_OWNER = "local";
// A job still queued this long after its creation fails (deadline_exceeded).
inline constexpr double QUEUE_WAIT_SECONDS = 86400;
// Admission refuses an owner at this many active jobs plus unstarted batch items.
inline constexpr std::int64_t ACTIVE_JOB_LIMIT = 1000;
// Hosted queue limits (only with web workspaces): pending work per account and in all.
inline constexpr std::int64_t ACCOUNT_QUEUE_LIMIT = 8;
inline constexpr std::int64_t SERVER_QUEUE_LIMIT = 128;
// Run budget of a pipeline check: deadline = creation + this, re-based at the claim.
inline constexpr double PIPELINE_CHECK_RUN_SECONDS = 300;
// Scheduler settings: running jobs of all owners together, and the lease length.
inline constexpr int MIN_MAX_RUNNING = 1;
inline constexpr int MAX_MAX_RUNNING = 16;
inline constexpr int DEFAULT_MAX_RUNNING = 2;
// The desktop's local store on Linux runs one job at a time: the Linux
// capability check admits science only under a single running slot.
inline constexpr int LINUX_LOCAL_MAX_RUNNING = 1;
inline constexpr int MIN_LEASE_SECONDS = 2;
inline constexpr int MAX_LEASE_SECONDS = 60;
inline constexpr int DEFAULT_LEASE_SECONDS = 10;
// A heartbeat stores at most this progress; only a success reaches 1.
inline constexpr double MAX_HEARTBEAT_PROGRESS = 0.99;
// Lists and event pages hold at most this many rows.
inline constexpr std::size_t PAGE_LIMIT = 100;

// Snapshot texts (canonical JSON) the claim looks for: a job waiting for a
// remote node is never claimed here; without a job-resources port only
// pipeline checks are.
inline constexpr std::string_view REMOTE_PENDING_MARK = R"("execution_route":"remote_pending")";
inline constexpr std::string_view PIPELINE_CHECK_MARK = R"("operation":"pipeline_check")";

// The error codes finish() accepts from an executor.
inline constexpr CodeSet<3> FINISH_ERRORS{{"execution_failed", "cancelled", "core_version_mismatch"}};

// Failures of the caller (std::invalid_argument with these texts).
inline constexpr std::string_view INVALID_SCHEDULER_SETTINGS = "Invalid scheduler settings";
inline constexpr std::string_view PROGRESS_NOT_COMMITTED = "Only committed results reach progress 1";
inline constexpr std::string_view UNSAFE_ERROR_CODE = "Unsafe error code";
inline constexpr std::string_view MANIFEST_MISMATCH = "Manifest does not match immutable snapshot";

// A refusal with a public snake_case code and an HTTP status (default 409);
// its message is the code. A 429 is answered with Retry-After "5".
class JobError : public CodedError {
public:
    static constexpr int DEFAULT_STATUS = 409;
    explicit JobError(std::string code, int status = DEFAULT_STATUS) : CodedError(std::move(code), status) {}
};

// The canonical JSON text of a value: what is hashed and stored
// (canonical_json of json_text.h).
std::string canonical(const Json& value);

// The job's snapshot, parsed from its canonical text.
Json snapshot_of(const db::Row& row);

// The public view of a jobs row (a JobView): id, project_id (as text),
// operation (from the snapshot), state, progress, generation, created_at,
// updated_at, result_manifest (parsed; null when the column is null or
// empty), error_code, retry_of and waiting_reason (from the snapshot, null
// when absent). `public` itself is a C++ keyword.
Json public_view(const db::Row& row);

// The fence of every job-bound step: the row is "running" or
// "cancel_requested", holds this worker id and generation, and both its lease
// and its deadline lie after `now` (the database clock).
bool fenced(const db::Row& row, std::string_view worker_id, std::int64_t generation, double now);

// The state a cancel moves a job to: queued to "cancelled", running to
// "cancel_requested"; nothing for any other state.
std::optional<std::string_view> cancel_state(std::string_view state);

// What the store needs of the batch service (attached as `batches`).
class BatchService {
public:
    virtual ~BatchService() = default;
    // Inside every claim transaction: may queue the next item job of each open batch.
    virtual void advance(db::Transaction& tx, double now) = 0;
    // Retry of an acoustic item job; answers the new job's public view.
    virtual Json retry(const std::string& owner, const std::string& job_id, const std::string& key) = 0;
};

// One re-admission of a retried job through its module's own admission.
struct Readmission {
    std::string owner;
    // The module's request object, holding the new idempotency key.
    Json request;
    // The id of the retried job.
    std::string retry_of;
    // The spectrogram admission's drawing reference; null for all others.
    Json drawing = nullptr;
};

class LocalAcousticFiles;

// A job as an admission inserts it (JobStore::insert_job).
struct NewJob {
    std::string id;
    std::string owner;
    std::string project;
    std::string idempotency_key;
    std::string request_hash;
    // The canonical snapshot text.
    std::string snapshot;
    std::string state = "queued";
    // Stored only when given (the column stays null otherwise).
    std::optional<std::string> error_code;
    double deadline = 0;
};

// A module admission (lip, recording, aligner, synthesis, phonation, pitch,
// LPC, EGG, spectrogram): answers the new job's public view.
class JobStore;
using Admission = std::function<Json(JobStore& store, const Readmission& call)>;

class JobStore : public JobTransactionSteps {
public:
    JobStore(const JobStore&) = delete;
    JobStore& operator=(const JobStore&) = delete;
    virtual ~JobStore() = default;

    int max_running() const { return max_running_; }
    int lease_seconds() const { return lease_seconds_; }
    bool postgres() const { return postgres_; }

    // ---- Attachment points (absent until a port, service or module attaches)

    // The job-resources port (job_resources.h): the store claims through it
    // and admits file jobs through its server-admission part.
    JobResourcesPort* files() const { return files_; }
    // The port's acoustic part, or null (no port, or one without it).
    AcousticResourcesPort* acoustic_files() const { return files_ != nullptr ? files_->acoustic() : nullptr; }
    // The desktop's local file back end when that is the attached port
    // (it attaches itself here too), else null.
    LocalAcousticFiles* local_files() const { return local_files_; }
    BatchService* batches() const { return batches_; }
    // Non-owning; the attached object must outlive the store's use. Null detaches.
    void attach_files(JobResourcesPort* port) { files_ = port; }
    void attach_local_files(LocalAcousticFiles* files) { local_files_ = files; }
    void attach_batches(BatchService* batches) { batches_ = batches; }
    // The admission a retry of `operation` re-admits through.
    void attach_admission(std::string_view operation, Admission admission);

    // A watch that reports changes of the job database to a waiting claim
    // loop (work_wake.h); null where the back end or host offers none.
    virtual std::unique_ptr<WorkWake> work_wake() { return nullptr; }

    // ---- Transactions

    // One transaction on a connection of its own; a write transaction holds
    // the scheduling lock. The destructor rolls back what was not committed.
    // `sync` lease_only declares a write whose only change is a lease
    // extension, committed without waiting for the disk (db/transaction.h);
    // every other commit is synced.
    virtual std::unique_ptr<db::Transaction> transaction(bool write = true,
                                                         db::CommitSync sync = db::CommitSync::synced) = 0;

    // Runs body(tx) in a write transaction and commits; any failure rolls back.
    template <class Body>
    auto write_transaction(Body&& body) {
        auto tx = transaction(true);
        return db::commit_after(*tx, std::forward<Body>(body));
    }

    // Runs body(tx) for reads. One LIMIT 1 probe checks whether any lease,
    // deadline or queue wait has expired; only then is the read transaction
    // left for a write transaction that runs the recovery step first, and the
    // body reads inside that one.
    template <class Body>
    auto read_transaction(Body&& body) {
        auto tx = transaction(false);
        if (recovery_due(*tx)) {
            tx.reset();
            tx = transaction(true);
            _recover(*tx, tx->now());
        }
        return db::commit_after(*tx, std::forward<Body>(body));
    }

    // ---- Operations

    // db::SchemaVersionError "P06 schema version mismatch" unless the table
    // schema_version holds exactly one row, version 1.
    void check_schema();
    // One write transaction running the recovery step.
    void recover();

    // Admits a pipeline check (JobInput) and answers its public view; a
    // FileJobInput goes to the port (file_tasks_unavailable 503 without one).
    // Idempotent per owner and key: the same request answers the same job and
    // appends nothing; another request fails with idempotency_conflict 409.
    // Also job_limit_reached 409, account_queue_full / server_queue_full 429,
    // project_not_found 404; zav_api::ValidationError for an invalid body.
    Json submit(const std::string& owner, const Json& body, const std::optional<std::string>& retry_of = std::nullopt);
    // The owner's PAGE_LIMIT newest jobs of the project, newest first.
    Json list(const std::string& owner, const std::string& project_id);
    // The public view; job_not_found 404 when absent or another owner's.
    Json get(const std::string& owner, const std::string& job_id);
    // Up to PAGE_LIMIT events with sequence > after, ascending, each
    // {sequence, state, progress, code, created_at}; job_not_found 404.
    Json events(const std::string& owner, const std::string& job_id, std::int64_t after = 0);
    // queued -> cancelled, running -> cancel_requested, others unchanged;
    // answers the view. job_not_found 404.
    Json cancel(const std::string& owner, const std::string& job_id);
    // Re-admits a failed, interrupted or cancelled job under a new key
    // through its operation's admission, with retry_of = job_id. job_not_found
    // 404, job_not_retryable 409 and the failures of the re-admission.
    Json retry(const std::string& owner, const std::string& job_id, const std::string& key);
    // The whole jobs row of the claimed job, or nothing. Probes first, so an
    // idle worker takes no write lock; with a port attached the port claims.
    std::optional<db::Row> claim(const std::string& worker_id);
    // "running" (lease renewed, progress stored), "cancel_requested"
    // (nothing changed), or nothing when the caller is fenced out.
    // std::invalid_argument PROGRESS_NOT_COMMITTED unless 0 <= progress < 1.
    std::optional<std::string> heartbeat(const std::string& job_id, const std::string& worker_id,
                                         std::int64_t generation, double progress);
    // Appends an event carrying `code` (state and progress unchanged) while
    // the job still runs for this worker and generation; false otherwise.
    bool note_event(const std::string& job_id, const std::string& worker_id, std::int64_t generation,
                    std::string_view code);
    // Records the end of a fenced job: cancelled when a cancel was requested
    // or error is "cancelled"; succeeded with a result (a JobManifest that must
    // match the snapshot: MANIFEST_MISMATCH); failed with the error (default
    // execution_failed). False when fenced out. std::invalid_argument
    // UNSAFE_ERROR_CODE for an error outside FINISH_ERRORS.
    bool finish(const std::string& job_id, const std::string& worker_id, std::int64_t generation,
                const std::optional<Json>& result = std::nullopt,
                const std::optional<std::string>& error = std::nullopt);

    // ---- Steps run inside a caller's open write transaction
    //
    // Every change of a jobs row goes through these (or the operations
    // above): each writes the row and appends the change's event. Callers
    // that change other tables with it pass their transaction, so that both
    // commit or roll back together.

    // The row, restricted to the owner when one is given.
    std::optional<db::Row> find_job(db::Transaction& tx, const std::string& job_id) const override;
    std::optional<db::Row> find_job(db::Transaction& tx, const std::string& job_id,
                                    const std::optional<std::string>& owner) const;
    // Inserts a new job and appends its first event (`code`: "queued", or
    // the error code of a job admitted already failed). `link` runs after
    // the insert and before the event, for the caller's rows that refer to
    // the new job. Answers the row.
    db::Row insert_job(db::Transaction& tx, const NewJob& job, std::string_view code, double now,
                       const std::function<void()>& link = {});
    // The lease of an active job now ends at `until` (the fence's caller has
    // checked the job).
    void extend_lease(db::Transaction& tx, const std::string& job_id, double until) const override;
    // The same as one statement with the caller's SELECT `select` (whose
    // parameters are `params`): answers the SELECT's rows.
    db::Result extend_lease_with(db::Transaction& tx, const std::string& job_id, double until,
                                 std::string_view select, db::Params params) const;
    // The job succeeds with the canonical manifest text: progress 1, no
    // error, worker and lease cleared; the event "succeeded" at `now` (the
    // transaction's clock at the event when absent). The first form reads
    // the row after the change and answers it; the second updates the
    // caller's copy.
    db::Row mark_succeeded(db::Transaction& tx, const std::string& job_id, std::string_view manifest,
                           std::optional<double> now = std::nullopt) const;
    void mark_succeeded(db::Transaction& tx, db::Row& row, std::string_view manifest,
                        std::optional<double> now = std::nullopt) const override;
    // The result manifest of a succeeded job is now the canonical text
    // `manifest` (results renamed or removed after the run); its state,
    // events and files stay as they are.
    void replace_manifest(db::Transaction& tx, const std::string& job_id, std::string_view manifest) const;
    // A queued job that waited for this host (its snapshot names a waiting
    // route) may now run here: its snapshot becomes the canonical text
    // `snapshot` and its deadline `deadline`; its state and events stay as
    // they are. False, with nothing changed, unless the job is still queued.
    bool release_waiting(db::Transaction& tx, const std::string& job_id, std::string_view snapshot, double deadline,
                         double now) const;
    // A run ends: the job takes `state` (failed, cancelled, interrupted, or
    // queued again for another attempt) with the error `code`, its worker and
    // lease are cleared, and the event carries `code`. Updates the copy.
    void end_run(db::Transaction& tx, db::Row& row, std::string_view state, std::string_view code,
                 double now) const override;
    // A queued job fails with `code` before any run (its event carries the
    // code). Updates the copy.
    void fail_queued(db::Transaction& tx, db::Row& row, std::string_view code, double now) const;
    // A run of a queued job starts for `worker_id` at `generation` under the
    // given lease and deadline, its earlier error cleared; the event carries
    // `code`. Answers the row as it now is.
    db::Row start_run(db::Transaction& tx, const std::string& job_id, const std::string& worker_id,
                      std::int64_t generation, double lease_until, double deadline, std::string_view code,
                      double now) const;
    // Asks the job to stop (cancel_state): queued becomes cancelled, running
    // becomes cancel_requested. With `code` the error code is set too and the
    // event carries it; else the event carries the new state. Answers the new
    // state, or nothing (row untouched) when the state allows no cancel.
    std::optional<std::string_view> request_cancel(db::Transaction& tx, db::Row& row, double now,
                                                   std::optional<std::string_view> code = std::nullopt) const;
    // The close of a project's workspace: every queued or active job of the
    // projects `project_ids` is cancelled at once, whatever runs it: the
    // state becomes cancelled with the error `code`, a new generation fences
    // out its worker, worker, lease and result are cleared, and the event
    // carries `code`. Jobs in any other state stay as they are. Answers how
    // many jobs ended.
    static std::int64_t cancel_project_jobs(db::Transaction& tx, const std::vector<std::string>& project_ids,
                                            std::string_view code, double now);
    // The removal of the projects `project_ids`: every job of theirs goes
    // with its events, in whatever state. `unlink` runs after the events
    // and before the jobs, for the caller's rows that refer to the jobs.
    // Answers how many jobs went.
    static std::int64_t delete_project_jobs(db::Transaction& tx, const std::vector<std::string>& project_ids,
                                            const std::function<void()>& unlink = {});
    // The owner's queued and active jobs plus the unstarted items of its open,
    // not cancel-requested batches.
    std::int64_t capacity_used(db::Transaction& tx, const std::string& owner) const;
    // project_not_found 404 unless the owner may submit to the project: on
    // PostgreSQL an active account owning it, on SQLite LOCAL_OWNER and
    // LOCAL_PROJECT.
    void check_project(db::Transaction& tx, const std::string& owner, const std::string& project_id) const;
    // The hosted queue limits (PostgreSQL with web workspaces only):
    // account_queue_full 429, then server_queue_full 429.
    void check_web_queue(db::Transaction& tx, const std::string& owner, std::int64_t count = 1) const;

    // Ends expired work: active jobs whose lease or deadline passed become
    // interrupted (deadline_exceeded / worker_interrupted), jobs queued for
    // QUEUE_WAIT_SECONDS fail with deadline_exceeded.
    void recover_expired(db::Transaction& tx, double now) const override { _recover(tx, now); }
    // The claim step: recovery, batch advance, the running limit, then the
    // oldest claimable queued job (see claim()).
    std::optional<db::Row> claim_next(db::Transaction& tx, const std::string& worker_id) override {
        return _claim(tx, worker_id);
    }

protected:
    // std::invalid_argument INVALID_SCHEDULER_SETTINGS outside the ranges.
    JobStore(bool postgres, int max_running, int lease_seconds);

private:
    std::optional<db::Row> _row(db::Transaction& tx, const std::string& job_id,
                                const std::optional<std::string>& owner = std::nullopt) const;
    // Appends the next event for `row` (whose new state and progress the
    // caller has set on its copy and written); moves the row's event_seq and
    // updated_at, in the table and on the copy.
    static void _event(db::Transaction& tx, db::Row& row, std::string_view code, double now);
    void _recover(db::Transaction& tx, double now) const;
    std::optional<db::Row> _claim(db::Transaction& tx, const std::string& worker_id);
    bool recovery_due(db::Transaction& tx) const;
    Json readmit(const std::string& owner, const std::string& job_id, const db::Row& row, const Json& snapshot,
                 const std::string& key);

    const bool postgres_;
    const int max_running_;
    const int lease_seconds_;
    JobResourcesPort* files_ = nullptr;
    LocalAcousticFiles* local_files_ = nullptr;
    BatchService* batches_ = nullptr;
    std::map<std::string, Admission, std::less<>> admissions_;
};

// The desktop store over the SQLite file `path` (made absolute once; a
// missing file is an error, never created).
// Running jobs of the desktop's local store on this host:
// LINUX_LOCAL_MAX_RUNNING on Linux, DEFAULT_MAX_RUNNING elsewhere.
int local_store_max_running();

// Every transaction opens a connection of its own and closes it. The
// database keeps a write-ahead log (one sync per commit instead of the
// rollback journal's four; none for a lease-only commit, which runs under
// synchronous=NORMAL and is synced with the next synced commit); so that the log and its index outlive each
// transaction's connection, the store holds one more connection open, idle,
// from its first transaction to its end. A database still on a rollback
// journal is switched to the log then, when no other connection is busy.
class SQLiteJobStore final : public JobStore {
public:
    explicit SQLiteJobStore(const std::filesystem::path& path, int max_running = DEFAULT_MAX_RUNNING,
                            int lease_seconds = DEFAULT_LEASE_SECONDS);
    std::unique_ptr<db::Transaction> transaction(bool write = true,
                                                 db::CommitSync sync = db::CommitSync::synced) override;
    std::unique_ptr<WorkWake> work_wake() override;
    const std::filesystem::path& path() const { return path_; }

private:
    void hold_log_open();

    std::filesystem::path path_;
    std::mutex keeper_mutex_;
    std::optional<db::SqliteConnection> keeper_;
};

// The server store over PostgreSQL `dsn`, through the process's pool.
class PostgresJobStore final : public JobStore {
public:
    explicit PostgresJobStore(std::string dsn, int max_running = DEFAULT_MAX_RUNNING,
                              int lease_seconds = DEFAULT_LEASE_SECONDS);
    std::unique_ptr<db::Transaction> transaction(bool write = true,
                                                 db::CommitSync sync = db::CommitSync::synced) override;
    std::unique_ptr<WorkWake> work_wake() override;
    const std::string& dsn() const { return dsn_; }

private:
    std::string dsn_;
};

}  // namespace zav_worker

#pragma once
// The server's job-resources port: job outputs are assets of the private file
// store (zav_worker/storage.h) on the PostgreSQL database of the job store,
// linked to their jobs by rows of zav_storage.job_assets.
//
// FilePipeline admits the file jobs (storage_check, archive_zip,
// extract_zip), claims with a re-check of the queued jobs' inputs, fences
// every job-bound step, writes outputs through the store's own upload steps
// and publishes them "ready" in the same transaction in which the job
// becomes "succeeded". AcousticFiles (acoustic_files.h) extends it for the
// science jobs.
//
//     PostgresJobStore jobs(dsn);
//     Storage storage(dsn, root);
//     FilePipeline files(jobs, storage);   // attaches itself to both
//     storage.recover();                   // runs reconcile() of the port
//     Json view = files.submit(owner, file_job_request, std::nullopt);
//     ... the worker claims through jobs.claim(); the file executor writes ...
//
// Locks, outermost first: the store's locked scope (locked_scope: the instance's
// file lock and advisory lock 577707, then the owner's and the asset's), then
// the scheduling lock 577606 that tx() takes. Admission, claim, output,
// complete, fail and impact take the store's exclusive instance scope; write
// (exclusive), read_input (shared) and seal (exclusive, retaken for every
// block) take the owner-and-asset scope. File work (appends, reads, hashing)
// runs outside the scheduling transaction.
//
// Outputs stay "uploading" until complete(); fail() and reconcile() delete
// the unpublished outputs of a generation (they never become visible).
//
// Durability: every commit here answers once it is on disk, except the
// fence's own transaction when it runs alone (the heartbeat, and the fence
// before each block that write, read_input and seal move): its only change
// is the lease extension, so it commits with synchronous_commit off for that
// transaction (db::CommitSync::lease_only). Appending a block, creating an
// output, recording a digest, publishing and failing stay synced. A fence
// that joins a caller's transaction (complete, create_output) commits with it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zav_worker/storage.h"
#include "zav_worker/code_set.h"
#include "zav_worker/job_resources.h"
#include "zav_worker/store.h"

namespace zav_worker {

// What a store that is not the same PostgreSQL as the file store hears.
inline constexpr std::string_view FILE_JOBS_SAME_DATABASE = "File jobs require the same PostgreSQL and private storage";
// The failure of a ledger without exactly the version row 1.
inline constexpr std::string_view FILE_JOBS_SCHEMA_MISMATCH = "File job schema version mismatch";
inline constexpr std::int64_t JOB_FILES_VERSION = 1;

// Outputs of one job generation under the plain file pipeline.
inline constexpr std::int64_t FILE_OUTPUT_LIMIT = 16;
// The budget of a snapshot without max_output_bytes.
inline constexpr std::int64_t DEFAULT_FILE_OUTPUT_BYTES = 16'777'216;
// Job owners the pipeline remembers before it forgets them all.
inline constexpr std::size_t JOB_OWNER_MEMORY = 256;
// Largest block of a write, read or seal pass: the private file store's own.
inline constexpr std::int64_t FILE_BLOCK_BYTES = zav_api::CHUNK_BYTES;
// Admission: an input must outlive the admission by more than this, and a
// file job's deadline lies this far after its admission.
inline constexpr double INPUT_LIFETIME_SECONDS = 300;
inline constexpr double FILE_JOB_RUN_SECONDS = 300;
// Recording admissions: the input's name ending and largest size.
inline constexpr std::string_view RECORDING_INPUT_ENDING = ".wav";
inline constexpr std::int64_t RECORDING_INPUT_MAX_BYTES = 100'000'000;
// The sources a job's snapshot cites.
inline constexpr std::string_view FILE_JOB_SOURCE_ID = "SRC-LIBZIP";
inline constexpr std::array<std::string_view, 2> RECORDING_SOURCE_IDS{"METHOD-M16-SPECTRAL-SUBTRACTION", "SRC-PRAAT"};
// The policy version of published outputs and manifests.
inline constexpr std::int64_t PUBLISHED_POLICY_VERSION = 2;

// Codes fail() keeps as they are under the plain file pipeline.
inline constexpr CodeSet<11> FILE_SAFE_ERRORS{{
    "cancelled", "stale_worker", "disk_space_low", "quota_exceeded", "archive_rejected", "input_unavailable",
    "storage_write_failed", "output_count_exceeded", "output_budget_exceeded", "recording_invalid_input",
    "server_export_unavailable",
}};

class FilePipeline : public virtual JobResourcesPort, public ServerAdmissionPort, public zav_api::StoragePort {
public:
    // Refuses (std::invalid_argument FILE_JOBS_SAME_DATABASE) a store that is
    // not a PostgresJobStore on the storage's connection string; then, under
    // the store's exclusive scope, refuses (db::SchemaVersionError
    // FILE_JOBS_SCHEMA_MISMATCH) unless zav_storage.job_files_version holds
    // exactly the one row 1; then attaches itself as `files` of both. Both
    // must outlive it; it detaches itself when it goes.
    FilePipeline(JobStore& jobs, zav_api::Storage& storage);
    ~FilePipeline() override;
    FilePipeline(const FilePipeline&) = delete;
    FilePipeline& operator=(const FilePipeline&) = delete;

    JobStore& jobs() const { return jobs_; }
    zav_api::Storage& storage() const { return storage_; }

    // A job's inputs and row as the fence found them.
    struct Fenced {
        db::Row job;
        // The input assets in config.inputs order, each with the link's
        // input_sha256 and input_expires_at.
        std::vector<db::Row> inputs;
    };

    // A scheduling transaction on an open storage connection: joins the
    // connection's open transaction block (or opens one) and takes the
    // scheduling lock.
    std::unique_ptr<db::Transaction> tx(db::PgConnection& conn,
                                        db::CommitSync sync = db::CommitSync::synced) const;

    // ---- Port operations (job_resources.h)

    // The private file store's block: FILE_BLOCK_BYTES.
    std::int64_t block_bytes() const override { return FILE_BLOCK_BYTES; }

    std::optional<db::Row> claim(const std::string& worker_id) override;
    Json output(const JobIdentity& job, const std::string& name, std::string_view kind,
                std::optional<std::int64_t> expected_size) override;
    Json write(const JobIdentity& job, const std::string& asset_id, std::int64_t offset,
               std::span<const std::uint8_t> bytes) override;
    std::vector<std::uint8_t> read_input(const JobIdentity& job, const std::string& asset_id, std::int64_t offset,
                                         std::int64_t size) override;
    void seal(const JobIdentity& job, const std::string& asset_id) override;
    Json complete(const JobIdentity& job) override;
    void fail(const JobIdentity& job, const std::string& code) override;
    ServerAdmissionPort* admission() override { return this; }

    // Narrows an unwritten output's reservation to its exact length `size`
    // (0 < size <= its expected_bytes), so that sealing finds the size it
    // expects; else output_budget_exceeded (413). Under the store's
    // exclusive scope, after fencing the job.
    void resize(const JobIdentity& job, const std::string& asset_id, std::int64_t size);
    // ---- Server admission (job_resources.h)

    Json submit(const std::string& owner, const Json& body, const std::optional<std::string>& retry_of) override;
    bool web_workspaces() const override { return storage_.workspaces() != nullptr; }
    // Plain file jobs publish no parameter tables: input_unavailable (409).
    void read_parameter_reference(db::Transaction& tx, const std::string& owner, const std::string& project_id,
                                  const Json& reference) override;

    // ---- Hooks of the private file store

    void before_delete(db::PgConnection& conn, const db::Row& asset) override;
    Json impact(const std::string& owner, const std::string& asset) override;
    void reconcile(db::PgConnection& conn) override;

    // ---- Steps other modules use inside a scope of the store

    // Fences the identity (stale_worker, cancelled, input_unavailable) and
    // extends the lease; answers the job row and its inputs. Alone, its
    // commit does not wait for the disk (lease_only).
    Fenced _fence(db::PgConnection& conn, const JobIdentity& job);
    // The outputs of the identity's generation (asset rows), by creation
    // time, then id.
    virtual std::vector<db::Row> _outputs(db::PgConnection& conn, const JobIdentity& job);
    // One of them, else worker_owned_asset (403).
    db::Row _output(db::PgConnection& conn, const JobIdentity& job, const std::string& asset_id);
    // Output links of the generation, deleted outputs included.
    std::int64_t output_sequence(db::PgConnection& conn, const JobIdentity& job);

    // ---- Points a subclass changes

    virtual std::int64_t output_limit(const db::Row& job) const;
    // The result manifest of `operation` over its file entries.
    virtual Json manifest(const std::string& operation, const Json& entries) const;
    // Whether a code passes fail() unchanged.
    virtual bool admits(std::string_view code) const { return FILE_SAFE_ERRORS.contains(code); }
    // Whether the job's results expire on their own clock.
    bool independent_expiry(const Json& snapshot) const;

protected:
    // The owner of a job, read in a short transaction the first time (then
    // remembered: a job never changes owner); stale_worker when gone.
    std::string job_owner(const std::string& job_id);
    // stale_worker unless the fenced job belongs to `owner`.
    static void same_owner(const Fenced& fence, const std::string& owner);
    // The output's file bytes [offset, offset + size).
    std::vector<std::uint8_t> read_file(const std::string& asset_id, std::int64_t offset, std::int64_t size) const;

    JobStore& jobs_;
    zav_api::Storage& storage_;

private:
    std::mutex owners_mutex_;
    std::unordered_map<std::string, std::string> owners_;
};

}  // namespace zav_worker

#pragma once
// The desktop's job-resources port: every input and output of the local jobs
// is one file, named by its asset id and ".bin", in one folder, indexed by the
// state file ".zav-local.json" beside it and guarded by a byte lock on
// ".zav-local.lock". The job rows live in the SQLite job database.
//
// The job's success in SQLite is the visibility gate: an output becomes
// readable only when the job that produced it has succeeded and lists it in
// its manifest. complete() saves the outputs as "ready" before the job's
// success commits; a crash in between leaves them unreadable
// (output_not_committed) and the next recovery deletes them.
//
// Two processes open the same folder, each with its own object: the local
// service (inputs, result reads, batches) and the worker (claims, executors,
// retention). Lock order, outermost first, everywhere:
//
//   1. the object's re-entrant thread lock (threads of one process queue here);
//   2. the exclusive byte lock on ".zav-local.lock", tried every 10 ms for 5 s,
//      then local_storage_busy (503);
//   3. in batch_transaction only: the SQLite write transaction of the job store.
//
// Every locked section reloads the state from disk; nothing cached is trusted
// across sections, and nothing is saved automatically: each operation saves
// where it must, through the next file, a sync and one rename, so the state
// file on disk is always one whole version.
//
// Durability: every step answers only once what it changed is on disk: the
// state file (next file, sync, rename), an output's file (created, or a
// block appended, then synced with its folder where the name is new) and the
// job database's commit. The one exception is a commit of the job database
// whose only change is the lease extension of the fence (the heartbeat, and
// the steps whose changes are all in this folder: output, write, read_input,
// seal, scratch_path): it does not wait for the disk
// (db::CommitSync::lease_only), while the records and bytes those steps
// change are still synced before they answer. Claim, complete and fail
// change the job itself and commit synced. A power failure thus loses at
// most lease extensions; a result counted in a succeeded job's manifest
// always has its bytes and its ready record on disk before the success
// commits.
//
// A job's steps on several files (outputs, seal_all, release_scratch_all,
// and fail's removal of the unpublished outputs) save the state file once
// (twice for a removal) for all of them: each record is still on disk before
// its file is made, and marked "deleting" on disk before its file goes.
//
//   initialize_local_files(root);                       // once, on a new empty folder
//   LocalAcousticFiles files(store, root, reaper);      // attaches itself as store.files()
//   files.recover();                                    // start-up repair
//   auto input = files.import_input(bytes, "a.wav", "audio");
//   ... admissions, claims and executors go through the port operations ...
//   auto bytes = files.read_result("local", output_id, 0, 65536);
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include "zav_worker/job_resources.h"
#include "zav_worker/store.h"

namespace zav_worker {

// Files of the folder.
inline constexpr std::string_view LOCAL_LOCK_FILE = ".zav-local.lock";
inline constexpr std::string_view LOCAL_STATE_FILE = ".zav-local.json";
inline constexpr std::string_view LOCAL_NEXT_STATE_FILE = ".zav-local-next.json";
inline constexpr std::string_view ASSET_FILE_SUFFIX = ".bin";
// The single byte the lock file is created with.
inline constexpr std::string_view LOCK_FILE_CONTENT = "0";
inline constexpr std::int64_t LOCAL_STATE_VERSION = 1;
inline constexpr std::uintmax_t MAX_LOCAL_METADATA_BYTES = 16'000'000;

// The byte lock is tried every LOCK_RETRY_INTERVAL for LOCK_WAIT.
inline constexpr std::chrono::milliseconds LOCK_RETRY_INTERVAL{10};
inline constexpr std::chrono::seconds LOCK_WAIT{5};

// Budgets: live records, and the free space that must remain after every
// reservation.
inline constexpr std::size_t MAX_LIVE_ASSETS = 10'000;
inline constexpr std::int64_t DISK_MARGIN_BYTES = 1'000'000'000;
// Outputs of one job generation.
inline constexpr std::size_t MAX_GENERATION_OUTPUTS = 3004;
// Largest piece of one read, write or stream append.
inline constexpr std::int64_t MAX_PIECE_BYTES = 1'048'576;
// Hash blocks of a seal and of a finished stream.
inline constexpr std::size_t SEAL_HASH_BLOCK_BYTES = 65'536;
inline constexpr std::size_t STREAM_HASH_BLOCK_BYTES = 1'048'576;
// Input names: 1 to 220 characters without "/", "\", ":" or NUL.
inline constexpr std::size_t MAX_INPUT_NAME_CHARS = 220;
// A result read refreshes the record's touch time at most this often.
inline constexpr double TOUCH_REFRESH_SECONDS = 3600;
// Record fields of the content checks: the identity of the file (inode,
// size, modification and status-change times in nanoseconds) when its
// digest was taken or last confirmed, and the mark of a record whose file
// no longer holds the digested bytes (kept for inspection, never readable).
inline constexpr const char* CONTENT_IDENTITY = "content_identity";
inline constexpr const char* QUARANTINED = "quarantined";
inline constexpr std::string_view QUARANTINE_CONTENT_CHANGED = "content_changed";
// Bytes that one recovery re-hashes at most; files past that are confirmed
// at their next use, so that a start never waits on gigabytes.
inline constexpr std::int64_t RECOVERY_REHASH_BYTES = 268'435'456;
// What the service route reads unless told otherwise.
inline constexpr std::int64_t DEFAULT_RESULT_READ_BYTES = 65'536;

inline constexpr std::string_view INITIALIZATION_REFUSED = "Initialization requires a new empty owned directory";
inline constexpr std::string_view LOCAL_SQLITE_REQUIRED = "Local SQLite required";

// Record states and kinds.
inline constexpr std::string_view ASSET_UPLOADING = "uploading";
inline constexpr std::string_view ASSET_READY = "ready";
inline constexpr std::string_view ASSET_FAILED = "failed";
inline constexpr std::string_view ASSET_DELETING = "deleting";
inline constexpr std::string_view ASSET_DELETED = "deleted";
inline constexpr std::string_view KIND_INPUT = "input";

// An input role: the name endings it accepts (compared in lower case) and
// its largest size in bytes.
struct InputRole {
    std::string_view role;
    std::span<const std::string_view> endings;
    std::int64_t max_bytes;
};
// Roles of import_input, and of the streamed inputs.
std::span<const InputRole> import_roles();
std::span<const InputRole> stream_roles();

// An input as stored: {"asset_id", "sha256"}.
struct StoredInput {
    std::string asset_id;
    std::string sha256;
    Json to_json() const;
};

// Prepares a new store folder: `root` (made absolute, no link on it) must be
// an existing empty directory, else std::runtime_error
// INITIALIZATION_REFUSED. Writes the lock file holding "0" and the state
// file of version 1 with a new instance id and no assets.
void initialize_local_files(const std::filesystem::path& root);

class LocalAcousticFiles : public AcousticResourcesPort {
public:
    // Opens the store folder `root` over the SQLite job store `jobs`
    // (std::invalid_argument LOCAL_SQLITE_REQUIRED for PostgreSQL). Refuses a
    // linked root, runs one empty locked section (which fails on a missing
    // lock file, an unreadable or oversized state file or a wrong version)
    // and attaches itself as the store's `files` and `local_files`. Never
    // creates or repairs anything. The store must outlive the object.
    LocalAcousticFiles(JobStore& jobs, const std::filesystem::path& root,
                       std::optional<std::filesystem::path> reaper_binary = std::nullopt);
    // Detaches itself from the store when it is still attached there.
    ~LocalAcousticFiles() override;
    LocalAcousticFiles(const LocalAcousticFiles&) = delete;
    LocalAcousticFiles& operator=(const LocalAcousticFiles&) = delete;

    JobStore& jobs() const { return jobs_; }
    const std::filesystem::path& root() const { return root_; }
    std::optional<std::filesystem::path> reaper_binary() const override { return reaper_binary_; }
    std::optional<io::WavFileInfo> audio_layout(const ResolvedInput& input) override;
    // The root: executors create their scratch folders under it.
    std::filesystem::path scratch_root() const override { return root_; }

    // ---- Locked sections

    // Runs body(state) in a locked section and answers what it returns; the
    // state is loaded from disk at the start. A section entered again by the
    // thread that holds one joins it.
    template <class Body>
    auto locked(Body&& body) {
        using Result = std::invoke_result_t<Body&, Json&>;
        if constexpr (std::is_void_v<Result>) {
            run_locked([&](Json& state) { body(state); });
        } else {
            std::optional<Result> result;
            run_locked([&](Json& state) { result.emplace(body(state)); });
            return std::move(*result);
        }
    }
    // The state loaded by the current locked section.
    Json& state() { return state_; }

    // ---- Port operations (job_resources.h), with the local rules

    // The local store's block: MAX_PIECE_BYTES.
    std::int64_t block_bytes() const override { return MAX_PIECE_BYTES; }
    std::optional<db::Row> claim(const std::string& worker_id) override;
    // Fences the job; its commit only extends the lease (lease_only).
    void heartbeat(const JobIdentity& job) override;
    // kind "result" or "temporary", expected size above 0 (invalid_output
    // 422); output_budget_exceeded 413 past MAX_GENERATION_OUTPUTS or
    // config.max_output_bytes; disk_space_low 507. Answers a copy of the record.
    Json output(const JobIdentity& job, const std::string& name, std::string_view kind,
                std::optional<std::int64_t> declared_size) override;
    // Appends 1..MAX_PIECE_BYTES bytes at the output's current size, flushed
    // and synced (invalid_output_chunk 409 otherwise). Answers null.
    Json write(const JobIdentity& job, const std::string& asset_id, std::int64_t offset,
               std::span<const std::uint8_t> bytes) override;
    std::vector<std::uint8_t> read_input(const JobIdentity& job, const std::string& asset_id, std::int64_t offset,
                                         std::int64_t size) override;
    void seal(const JobIdentity& job, const std::string& asset_id) override;
    // output() for every request in one locked section and one save, all or
    // none: each request is judged as output() would judge it after the
    // ones before it. The files are made once their records are on disk.
    std::vector<Json> outputs(const JobIdentity& job, const std::vector<OutputRequest>& requests) override;
    // seal() for every output in one locked section and one save, all or none.
    void seal_all(const JobIdentity& job, const std::vector<std::string>& asset_ids) override;
    Json complete(const JobIdentity& job) override;
    void fail(const JobIdentity& job, const std::string& code) override;
    std::filesystem::path scratch_path(const JobIdentity& job, const std::string& asset_id) override;
    void release_scratch(const JobIdentity& job, const std::string& asset_id) override;
    // Every temporary output of the list that release_scratch() would
    // release, deleted together (_delete_all); then the first refusal, if any.
    void release_scratch_all(const JobIdentity& job, const std::vector<std::string>& asset_ids) override;
    ResolvedInputs validate_batch_input(db::Transaction& tx, const std::string& owner, const std::string& project_id,
                                        const Json& references, double now) override;
    // Does nothing: the snapshot's input_assets is the only link.
    void link_batch_inputs(db::Transaction& tx, const std::string& job_id, const Json& record,
                           const ResolvedInputs& inputs, double now) override;

    // ---- Desktop inputs (the service's routes)

    // Stores a whole input; the same bytes under the same name and role
    // answer the existing asset (its touch time refreshed).
    StoredInput import_input(std::span<const std::uint8_t> bytes, const std::string& name, const std::string& role);
    // Starts a streamed input of `size` bytes; answers its id.
    std::string begin_stream_input(const std::string& name, const std::string& role, std::int64_t size);
    template <class B>
        requires std::same_as<B, bool>
    std::string begin_stream_input(const std::string&, const std::string&, B) = delete;
    // Appends one piece of 1..MAX_PIECE_BYTES bytes.
    void append_stream_input(const std::string& asset_id, std::span<const std::uint8_t> bytes);
    // Hashes the complete stream outside the lock (an audio stream is also
    // admitted by its WAV header) and makes it ready; a file changed in
    // between answers invalid_local_input.
    StoredInput finish_stream_input(const std::string& asset_id);
    // Marks an unfinished stream "failed"; its file stays until recovery.
    void stream_input_failed(const std::string& asset_id);

    // Up to `size` bytes at `offset` of a visible input or published result.
    std::vector<std::uint8_t> read_result(const std::string& owner, const std::string& asset_id, std::int64_t offset,
                                          std::int64_t size = DEFAULT_RESULT_READ_BYTES);

    // ---- Managed results (job_resources.h): only the owner LOCAL_OWNER has
    // any; the deletions are _delete's, after the commit, in the same
    // locked section.
    void check_result(db::Transaction& tx, const std::string& owner, const std::string& asset_id,
                      const std::string& sha256, std::int64_t size_bytes) override;
    std::vector<std::uint8_t> read_result_file(db::Transaction& tx, const std::string& owner,
                                               const std::string& asset_id, const std::string& sha256,
                                               std::int64_t size_bytes, std::int64_t limit) override;
    std::vector<std::string> commit_then_delete(
        const std::string& owner, const std::function<std::vector<std::string>(db::Transaction&)>& body) override;

    // The start-up repair: the store's recovery, then every record that can
    // no longer become visible is deleted. A published result whose file was
    // changed is left as it is (unreadable) and reported on standard error;
    // recovery carries on with the other records.
    void recover();

    // ---- Building blocks for other modules, inside a locked section

    // The record of an asset (input_unavailable 404 when unknown).
    Json& _asset(const std::string& asset_id);
    // The file of an asset: the id parsed as a UUID (std::invalid_argument
    // otherwise), lower-case hyphenated + ".bin" under the root; no links;
    // an existing path that is no regular file or has several hard links
    // answers local_path_rejected (403).
    std::filesystem::path _path(const std::string& asset_id) const;
    // Drops the "deleted" records (from `state` too) and writes the state
    // file through the next file (local_metadata_limit 413 when too large).
    void _save(Json& state);
    // asset_limit_reached (413) at MAX_LIVE_ASSETS live records;
    // disk_space_low (507) when free space minus all reservations minus
    // `extra_bytes` falls below DISK_MARGIN_BYTES.
    void _budget(std::int64_t extra_bytes);
    // Visibility: an output's job has succeeded and lists it (else
    // output_not_committed 409); the record is "ready" and not quarantined
    // (else input_unavailable 410); the file has the recorded size (else
    // input_unavailable 410) and, when its identity changed since its digest
    // was taken, still the recorded digest (else the record is quarantined
    // and input_unavailable 410).
    void _readable(db::Transaction& tx, const Json& record);
    // The fence of a job step: the row passes `fenced` (stale_worker 409) and
    // is "running" (cancelled 409); every input of the snapshot is known
    // (input_unavailable 404), visible and unchanged (input_unavailable 410).
    // Extends the lease; answers the row.
    db::Row _fence(db::Transaction& tx, const JobIdentity& job);
    // Deletes an asset: "deleting" (saved), file removed, then dropped from
    // the state (saved). References into the state are invalid afterwards.
    void _delete(const std::string& asset_id);
    // _delete for several assets with two saves in all: every record
    // "deleting" (saved), every file removed, then all dropped (saved). A
    // file that cannot be removed raises and leaves the records "deleting"
    // for recovery.
    void _delete_all(const std::vector<std::string>& asset_ids);

protected:
    void run_batch_transaction(const std::function<void(db::Transaction&)>& body) override;
    // Free bytes of the folder's file system for unprivileged writers.
    virtual std::int64_t free_disk_bytes() const;

private:
    class Section;

    // A record whose text a save made anew: its place among the state's
    // records and where it stands in that text; `record` null for one left
    // out in favour of a quarantined record of its key.
    struct RecordText {
        std::string_view key;
        const Json* record;
        std::size_t index;
        std::size_t offset;
        std::size_t length;
    };
    // A record as last written and its canonical text.
    struct KnownRecord {
        Json record;
        std::string text;
    };
    // Room kept past the expected size of a state text; the smallest text of
    // a record (what a pile of texts of records that are gone may take up).
    static constexpr std::size_t MIN_STATE_TEXT_ROOM = 4096;
    static constexpr std::size_t MIN_RECORD_TEXT_BYTES = 64;

    void run_locked(const std::function<void(Json&)>& body);
    // batch_transaction with the durability of its commit (db/transaction.h).
    void run_transaction(const std::function<void(db::Transaction&)>& body, db::CommitSync sync);
    // batch_transaction for a step whose database change is only the fence's
    // lease extension.
    template <class Body>
    auto lease_transaction(Body&& body) {
        using Result = std::invoke_result_t<Body&, db::Transaction&>;
        if constexpr (std::is_void_v<Result>) {
            run_transaction([&](db::Transaction& tx) { body(tx); }, db::CommitSync::lease_only);
        } else {
            std::optional<Result> result;
            run_transaction([&](db::Transaction& tx) { result.emplace(body(tx)); }, db::CommitSync::lease_only);
            return std::move(*result);
        }
    }
    void load_state();
    // Keeps an unreadable state file aside and writes one rebuilt from the
    // job database (local_state_rebuild.h); answers the new text.
    std::string rebuild_unreadable_state();
    std::string state_text(const Json& state, std::vector<RecordText>& written) const;
    void remember_state(const Json& state, const std::vector<RecordText>& written);
    // Keeps the texts of `written` (offsets into known_text_) for later saves.
    void remember_record_texts(const std::vector<RecordText>& written);
    // The records of a state file's text, checked: bad records go to the
    // quarantine, "deleted" ones are dropped.
    Json parse_state(const std::string& text);
    // Uploads whose file passed its declared size (found by the last load).
    void require_within_declared(const std::string& asset_id) const;
    // Whether the file (`st` its status) still holds the record's digested
    // bytes: see _readable. Re-hashes only on a changed or missing identity.
    bool content_unchanged(const std::string& asset_id, const std::filesystem::path& path, const struct stat& st);
    Json& generation_output(const JobIdentity& job, const std::string& asset_id, bool include_deleted = false);
    std::vector<std::string> generation_outputs(const JobIdentity& job);
    void delete_generation_outputs(db::Transaction& tx, const JobIdentity& job);
    double wall_now() const;

    JobStore& jobs_;
    // What the port runs of the store inside its own transactions.
    JobTransactionSteps& steps_;
    std::filesystem::path root_;
    std::optional<std::filesystem::path> reaper_binary_;
    std::recursive_mutex thread_lock_;
    // Valid inside a locked section.
    Json state_;
    std::set<std::string> oversized_;
    // Records of the last load that failed validation, by their raw key:
    // never used, never turned into a path, written back as they were.
    Json quarantined_ = Json::object();
    std::set<std::string> logged_quarantine_;
    // The state file's text as this object last read or wrote it, with the
    // records and quarantine that text gave (before the upload sizes are
    // taken from disk). A load that finds the same text on disk takes these
    // instead of parsing and checking every record again; any other text,
    // written by another process or by hand, is read in full.
    std::optional<std::string> known_text_;
    Json known_state_;
    Json known_quarantined_ = Json::object();
    // The canonical text of each record as a save last wrote it, by key,
    // with the record it was made from: a save writes a record that is
    // still identical to it by taking that text. Where known_state_ holds a
    // record of the same key, the two are identical.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    std::unordered_map<std::string, KnownRecord, KeyHash, std::equal_to<>> record_texts_;
    std::size_t last_text_bytes_ = 0;
    // Bytes recovery may still re-hash; unlimited outside recovery.
    std::optional<std::int64_t> rehash_allowance_;
    int depth_ = 0;
    db::Transaction* open_tx_ = nullptr;
    // Set during the constructor's section: only a start rebuilds an
    // unreadable state file; later sections refuse it.
    bool starting_ = false;
};

}  // namespace zav_worker

#pragma once
// The private file store of the server deployment.
//
// Every uploaded input and every job output is one managed asset: a row of
// the PostgreSQL ledger (schema zav_storage, laid down by the deployment) and
// one file "<uuid>.bin" of raw bytes directly in the storage root. Owners
// upload inputs in blocks of at most CHUNK_BYTES at exact offsets under
// byte-exact quota reservations; job outputs are created by the job-resources
// port through the narrow interface below; assets expire and are deleted; a
// recovery pass compares the ledger with the disk and freezes the store on
// any disagreement.
//
//     Storage storage(dsn, "/srv/zav/storage");
//     storage.recover();                                  // once, at start-up
//     Json view = storage.create(owner, upload);           // "uploading"
//     storage.append(owner, id, 0, block);                 // exact offsets
//     storage.finalize(owner, id);                         // "ready"
//
// Every operation runs inside `_locked` (the gate: the root must be the
// initialised instance the database describes, then the locks of
// storage_concurrency.h in their fixed order). Files are written outside
// database transactions in the order: reserve in the ledger, write and force
// the file, settle in the ledger; a crash in between leaves a file longer
// than the settled size by at most the reservation, settled by the next
// `_sync`. All times come from the database clock.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zav_contracts/quota.h"
#include "zav_worker/storage_concurrency.h"
#include "zav_contracts/wire_model.h"
#include "zav_worker/db/postgres_pool.h"

namespace zav_api {

namespace db = zav_worker::db;

inline constexpr std::int64_t DEFAULT_MIN_FREE_BYTES = 1'000'000'000;
inline constexpr std::int64_t DEFAULT_ACCOUNT_QUOTA_BYTES = 1'000'000'000;
inline constexpr std::int64_t ASSET_LIMIT = 10'000;
inline constexpr std::int64_t LIST_LIMIT = 1'000;
inline constexpr std::int64_t CLEANUP_BATCH = 100;
inline constexpr std::int64_t SPACE_LOW_MARGIN_BYTES = 1'000'000'000;
inline constexpr std::string_view MARKER_NAME = ".zav-storage.json";
inline constexpr std::string_view LOCK_NAME = ".zav-storage.lock";
inline constexpr std::string_view ASSET_SUFFIX = ".bin";
inline constexpr std::string_view DELETED_NAME = "[deleted]";
inline constexpr std::string_view DISK_KEY_VALUE = "reservation";

// True when `path` exists and is a regular file, judged without following links.
bool regular(const std::filesystem::path& path);
// Refuses (StorageError storage_path_rejected, 503) a path of which the item
// itself or a lexical parent is a symbolic link; a missing item is a
// file-system error.
void no_links(const std::filesystem::path& path);

// The job-resources port as the store sees it.
class StoragePort {
public:
    virtual ~StoragePort() = default;
    // Before an asset is deleted: cancel the jobs that use it.
    virtual void before_delete(db::PgConnection& conn, const db::Row& asset) = 0;
    // {"active_jobs": [...]} of the jobs deleting the asset would hit.
    virtual Json impact(const std::string& owner, const std::string& asset) = 0;
    // At each recovery and cleanup pass.
    virtual void reconcile(db::PgConnection& conn) = 0;
};

// The web workspaces as the store sees them.
// How long files of a web workspace outlive its last heartbeat.
inline constexpr std::int64_t WEB_RETENTION_SECONDS = 1'800;

class StorageWorkspaces {
public:
    static constexpr std::int64_t UPLOAD_LIMIT = 100'000'000;
    virtual ~StorageWorkspaces() = default;
    // The project's lease end (fails with workspace_expired 410 when its
    // workspace is not active), or the smaller of it and `deadline`.
    virtual std::optional<double> project_deadline(db::PgConnection& conn, const std::string& owner,
                                                   const std::string& project, std::optional<double> deadline) = 0;
    virtual std::int64_t default_quota() = 0;
    // Ends the temporary quota overrides that ran out (for one owner, or all).
    virtual void expire_quota(db::PgConnection& conn, const std::optional<std::string>& owner) = 0;
    // Closes expired workspaces and deletes their assets.
    virtual void cleanup() = 0;
};

struct CleanupResult {
    std::int64_t attempted = 0;
    std::optional<double> next_due;
    double now = 0;  // the database clock at the end of the pass
};

class Storage {
public:
    // Records the settings only. A negative margin is std::invalid_argument
    // ("Invalid disk safety margin").
    Storage(std::string dsn, const std::filesystem::path& root, std::int64_t min_free_bytes = DEFAULT_MIN_FREE_BYTES);

    const std::string& dsn() const { return _dsn; }
    const std::filesystem::path& root() const { return root_; }
    std::int64_t min_free_bytes() const { return min_free_bytes_; }
    bool ready() const { return ready_.load(); }
    void attach_port(StoragePort* port) { files_ = port; }
    void attach_workspaces(StorageWorkspaces* workspaces) { workspaces_ = workspaces; }
    StoragePort* files() const { return files_; }
    StorageWorkspaces* workspaces() const { return workspaces_; }

    // Public operations; `owner` is an account id (UUID text).
    Json usage(const std::string& owner);
    Json list(const std::string& owner, const std::string& project, std::string_view order = "expires");
    Json create(const std::string& owner, const Json& upload);
    Json append(const std::string& owner, const std::string& asset, std::int64_t offset, std::string_view block);
    Json finalize(const std::string& owner, const std::string& asset,
                  const std::optional<std::string>& sha256 = std::nullopt);
    Json metadata(const std::string& owner, const std::string& asset);
    std::string read_block(const std::string& owner, const std::string& asset, std::int64_t offset,
                           std::int64_t size);
    // metadata() and, in the same locked scope, read_block() of the block
    // `first` picks from the asset's view (offset and size; nothing reads no
    // block): one pass through the gate for the start of a download.
    using FirstBlock = std::function<std::optional<std::pair<std::int64_t, std::int64_t>>(const Json& view)>;
    std::pair<Json, std::string> metadata_and_block(const std::string& owner, const std::string& asset,
                                                    const FirstBlock& first);
    Json delete_asset(const std::string& owner, const std::string& asset);
    Json impact(const std::string& owner, const std::string& asset);
    void recover();
    CleanupResult cleanup();
    std::optional<double> project_deadline(db::PgConnection& conn, const std::string& owner,
                                           const std::string& project, std::optional<double> deadline);

    // The locked scope of every operation: yields a pooled connection holding
    // the gate's locks; released in the opposite order when it ends.
    class Scope {
    public:
        Scope(Scope&&) = delete;
        ~Scope();
        db::PgConnection& conn() { return **conn_; }

    private:
        friend class Storage;
        Scope(const Storage& storage, const std::optional<std::string>& owner, const std::optional<std::string>& asset,
              bool read, bool reservation);
        void enter(const Storage& storage, const std::optional<std::string>& owner,
                   const std::optional<std::string>& asset, bool read, bool reservation);
        std::unique_ptr<InstanceFileLock> file_lock_;
        std::optional<db::PooledConnection> conn_;
        // The instance's, owner's, asset's and disk-reservation locks of the gate.
        std::optional<AdvisoryLockSet> gate_locks_;
        std::vector<std::unique_ptr<AdvisoryLock>> locks_;
    };

    // ---- The narrow interface of the job-resources port and the server's
    // routes. Each runs on a connection of a locked scope whose locks cover
    // the assets it touches.

    // The locked scope (the gate, then the owner's and the asset's locks;
    // shared for `read`).
    std::unique_ptr<Scope> locked_scope(const std::optional<std::string>& owner = std::nullopt,
                                        const std::optional<std::string>& asset = std::nullopt,
                                        bool read = false) const {
        return _locked(owner, asset, read);
    }
    // The file of an asset.
    std::filesystem::path asset_path(const std::string& asset) const { return _path(asset); }
    // The owner's asset row, whatever its state (asset_not_found 404).
    db::Row owned_asset(db::PgConnection& conn, const std::string& owner, const std::string& asset) {
        return _row(conn, owner, asset);
    }
    // storage_recovery_required (503) before recovery or while the store is
    // frozen, storage_policy_migration_required (503) under an older policy.
    void require_writable(db::PgConnection& conn) { _writable(conn); }
    // The owner's ready, unexpired asset whose file has its settled size
    // (asset_expired / asset_unavailable 410; a file of another size freezes
    // the store).
    db::Row readable_asset(db::PgConnection& conn, const std::string& owner, const std::string& asset) {
        return _readable(conn, owner, asset);
    }
    // The asset row with its file's length settled in the ledger.
    db::Row settle(db::PgConnection& conn, const db::Row& row) { return _sync(conn, row); }
    // A new asset of `kind` ("uploading"); `callback` runs with its id inside
    // the creating transaction.
    using CreateCallback = std::function<void(db::PgConnection&, const std::string&)>;
    Json create_output(db::PgConnection& conn, const std::string& owner, const Json& upload, std::string_view kind,
                       std::optional<double> deadline, const CreateCallback& callback) {
        return _create(conn, owner, upload, kind, deadline, callback);
    }
    // Appends a block at `offset`; `known` is the asset's row as the caller
    // has just read it under the same locks (read again when null).
    Json append_block(db::PgConnection& conn, const std::string& owner, const std::string& asset,
                      std::int64_t offset, std::string_view block, const db::Row* known = nullptr) {
        return _append(conn, owner, asset, offset, block, known);
    }
    // Deletes the asset (a deleted one stays as it is); with `notify_jobs`
    // the port first cancels the jobs that use it.
    db::Row discard(db::PgConnection& conn, const db::Row& row, bool notify_jobs = true) {
        return _delete(conn, row, notify_jobs);
    }
    // Stores the freeze at once on a connection of its own (so that a caller's
    // rolled-back transaction cannot lose it), then fails with
    // storage_inconsistent (503).
    [[noreturn]] void freeze(db::PgConnection& conn, const std::string& reason) { _freeze(conn, reason); }

    // disk_space_low (507) unless the root's file system keeps the safety
    // margin free after all reservations and `extra` more bytes.
    void disk_headroom(db::PgConnection& conn, std::int64_t extra) { _disk_budget(conn, extra); }

    // The public record of an asset row (AssetView).
    static Json public_asset(const db::Row& row);
    // The request hash of a creation (64 lower-case hex digits).
    static std::string request_hash(const Json& upload, std::string_view kind);

private:
    std::unique_ptr<Scope> _locked(const std::optional<std::string>& owner = std::nullopt,
                                   const std::optional<std::string>& asset = std::nullopt, bool read = false,
                                   bool reservation = false) const;
    // The disk-reservation lock, exclusively, on a connection of a scope.
    std::unique_ptr<AdvisoryLock> _reservation(db::PgConnection& conn) const;

    // Internal operations, on a connection whose locks cover the asset.
    std::filesystem::path _path(const std::string& asset) const;
    db::Row _row(db::PgConnection& conn, const std::string& owner, const std::string& asset);
    double _now(db::PgConnection& conn);
    [[noreturn]] void _freeze(db::PgConnection& conn, const std::string& reason);
    void _writable(db::PgConnection& conn);
    void _disk_budget(db::PgConnection& conn, std::int64_t extra);
    db::Row _sync(db::PgConnection& conn, const db::Row& row);
    Json _create(db::PgConnection& conn, const std::string& owner, const Json& upload, std::string_view kind = "input",
                 std::optional<double> deadline = std::nullopt, const CreateCallback& callback = {});
    Json _append(db::PgConnection& conn, const std::string& owner, const std::string& asset, std::int64_t offset,
                 std::string_view block, const db::Row* known = nullptr);
    db::Row _readable(db::PgConnection& conn, const std::string& owner, const std::string& asset);
    db::Row _delete(db::PgConnection& conn, const db::Row& row, bool notify_jobs = true);
    db::Row state_row(db::PgConnection& conn);
    std::int64_t free_disk_bytes() const;

    std::string _dsn;
    std::filesystem::path root_;
    std::int64_t min_free_bytes_;
    std::atomic<bool> ready_{false};
    StoragePort* files_ = nullptr;
    StorageWorkspaces* workspaces_ = nullptr;
};

}  // namespace zav_api

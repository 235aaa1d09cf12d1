#pragma once
// Ownership of the start-up cache: the owner marker, one cross-process
// maintenance lock, per-process leases and clearing when no lease is held.
//
// A packaged program runs from a content-addressed cache that several
// windows, their services, workers and computation children and the
// launchers of other windows share. Every one of them holds a lease (a
// one-byte lock on its own file under `leases`) while it runs; whoever wants
// to clear or repair the cache takes the maintenance lock first and counts
// the leases still held:
//
//   {
//       auto scope = maintenance(root);           // creates root + owner.json
//       FileLock mine = lease(scope.root());       // held until closed or exit
//   }
//   ...
//   ClearResult r = clear_if_idle(root, {.requested_only = true});
//
// Locks are per handle: a probe through a second descriptor of the same
// process sees a lease as held (Linux open-file-description locks, Win32
// LockFile). The process ending drops its locks, so a crashed holder leaves
// only a stale file that the next count deletes.
//
// Nothing here loads Qt or the science libraries: the launcher, the start-up
// hook and the clean-up code all apply the same rules from this file.
#include <chrono>
#include <cstdint>
#include <map>
#include <tuple>
#include <utility>
#include <vector>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "zav_contracts/json_text.h"
#include "zav_desktop/byte_lock.h"
#include "zav_desktop/compact_runtime.h"
#include "zav_desktop/owned_files.h"

namespace zav_desktop {

inline constexpr std::string_view STARTUP_CACHE_SCHEMA = "zav-startup-cache/1";
inline constexpr std::string_view OWNER_FILE = "owner.json";
inline constexpr std::string_view LEASES_FOLDER = "leases";
inline constexpr std::string_view CLEAR_REQUEST_FILE = "clear-request.json";
inline constexpr std::string_view LAST_LAUNCH_FILE = "last-launch.json";
inline constexpr std::string_view STAGING_FOLDER = "staging";
inline constexpr std::string_view MAINTENANCE_LOCK_FILE = ".startup-cache.lock";
inline constexpr std::string_view COMPONENT_NAMES[] = {"science", "host", "apps"};

// Markers and small records are read up to this size.
inline constexpr std::uintmax_t MAX_MARKER_BYTES = 4'096;

// Environment of a packaged launch.
inline constexpr std::string_view BOOTSTRAP_LOG_ENVIRONMENT = "ZAV_OWNED_BOOTSTRAP_LOG";

inline constexpr std::string_view OWNERSHIP_UNVERIFIED = "Existing cache ownership could not be verified";
inline constexpr std::string_view UNEXPECTED_LEASE = "Unexpected cache lease";
inline constexpr std::string_view INVALID_REMOVAL_TARGET = "Invalid cache removal target";

// ---- ownership ----------------------------------------------------------------

// The maintenance scope: the lock `.startup-cache.lock` beside the root,
// with the owner marker verified (or written for a new root).
class Maintenance {
public:
    Maintenance(FileLock lock, std::filesystem::path root) : lock_(std::move(lock)), root_(std::move(root)) {}
    const std::filesystem::path& root() const { return root_; }
    void release() { lock_.close(); }

private:
    FileLock lock_;
    std::filesystem::path root_;
};

// Checks `root` against its parent, takes the maintenance lock (notify is
// called while it waits) and verifies `owner.json` (OWNERSHIP_UNVERIFIED),
// creating the root with its marker when it does not exist.
Maintenance maintenance(const std::filesystem::path& root, const FileLock::Notify& notify = {},
                        double timeout_seconds = DEFAULT_LOCK_TIMEOUT_SECONDS);

// Whether `text` is exactly the owner marker's JSON value.
bool owner_marker_valid(std::string_view text);

// A new held lease in the root's `leases` folder. Take it inside maintenance.
FileLock lease(const std::filesystem::path& root);

// Whether `name` is a lease file name (32 lower-case hex digits + ".lock").
bool lease_name(std::string_view name);

// The number of lease files some handle still holds; unlocked (stale) ones
// are deleted. UNEXPECTED_LEASE for any other name. Hold maintenance.
int active_leases(const std::filesystem::path& root);

// Removes the folder `path` under `root` after checking every entry of its
// tree (INVALID_REMOVAL_TARGET for the root itself or a non-folder).
void remove_owned(const std::filesystem::path& path, const std::filesystem::path& root);

// The start-up cache of this process (startup_directory of the cache
// locations).
std::filesystem::path cache_root();

// Records a clear request under maintenance; answers {"scheduled": true}.
nlohmann::ordered_json request_clear(std::optional<std::filesystem::path> root = std::nullopt);

struct ClearResult {
    bool complete = true;
    int active = 0;
    bool skipped = false;
    nlohmann::ordered_json to_json() const;
};

struct ClearOptions {
    bool requested_only = false;
    // Runs under the maintenance lock when no lease is held; answers
    // whether its part was complete.
    std::function<bool()> extra_cleanup;
};

// Clears the cache when no lease is held (see the header comment).
ClearResult clear_if_idle(std::optional<std::filesystem::path> root = std::nullopt, const ClearOptions& options = {});


// ---- start-up hook --------------------------------------------------------------

// Run first in every process of the packaged program: when the executable's
// folder (links resolved) lies under the cache's `apps`, takes a lease held
// for the life of the process. Failures are written to ZAV_OWNED_BOOTSTRAP_LOG
// (then the process exits 1) or passed on. Answers whether a lease is held.
bool persistent_cache_runtime();

// The hook's rule for an explicit executable folder and cache root: whether
// `bundle` (resolved) lies under `root`/apps (resolved).
bool runs_from_cache(const std::filesystem::path& bundle, const std::filesystem::path& root);

// ---- preparation from the launcher payload ---------------------------------------
//
// The launcher file carries the program as three xz TAR blobs (`science`,
// `host`, `apps`) between its own code and its trailing archive. Before each
// start `prepare` makes sure each component exists in the cache as a folder
// named by its identity, verified byte for byte, and rebuilds a missing or
// damaged one from its blob:
//
//   Payload payload(launcher, description);
//   Prepared ready = prepare(payload, std::nullopt, progress);
//   start(ready.application);  ...  ready.lease.close();

inline constexpr std::string_view PAYLOAD_SCHEMA = "zav-cache-payload/1";
inline constexpr unsigned char TRAILER_MAGIC[8] = {0x4D, 0x45, 0x49, 0x0C, 0x0B, 0x0A, 0x0B, 0x0E};
inline constexpr std::size_t TRAILER_BYTES = 88;
inline constexpr std::uint64_t MIN_LAUNCHER_BYTES = 1'024;
inline constexpr std::uint64_t MAX_BLOB_BYTES = 500'000'000;
inline constexpr std::size_t MAX_CACHE_RECORDS = 30'000;
inline constexpr std::uint64_t MAX_CACHE_MEMBER_BYTES = 536'870'912;
inline constexpr std::uint64_t MAX_CACHE_TOTAL_BYTES = 3'221'225'472;
inline constexpr std::uint64_t FREE_SPACE_MARGIN_BYTES = 67'108'864;
inline constexpr std::size_t DIGEST_PIECE_BYTES = 1'048'576;
inline constexpr int VERIFY_THREADS = 4;
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{50};
inline constexpr std::string_view APPLICATION_FILE = "Corvane";
inline constexpr std::string_view ATTACHMENT_FOLDER = "_internal";
inline constexpr std::string_view READY_FILE = "ready.json";

inline constexpr std::string_view APPLICATION_INTEGRITY_FAILED = "程序文件校验失败，请重新下载完整安装包。";
inline constexpr std::string_view CLEANUP_PENDING = "已预约清除缓存，请先关闭其他 Corvane 窗口，清理完成后再启动。";
inline constexpr std::string_view MARKER_CONFLICT = "缓存目录标识冲突，原文件已保留。";
inline constexpr std::string_view VERIFICATION_FAILED = "缓存校验未通过，请关闭其他窗口后重试，以便安全修复。";
inline constexpr std::string_view INSUFFICIENT_DISK_SPACE = "磁盘空间不足，请释放空间后重试。";

// Records in their listed order.
using RecordList = std::vector<std::pair<std::string, FileRecord>>;

// Checks a record object (1 to 30,000 Windows-safe names, no two equal after
// case folding, sizes and total within bounds) and answers it in order.
RecordList validate_records(const nlohmann::ordered_json& records);

// A read-only byte stream over one range of a file.
class Segment {
public:
    Segment(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t size);
    ~Segment();
    Segment(Segment&& other) noexcept;
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;
    // At most the bytes left in the range; 0 at its end.
    std::size_t read(char* buffer, std::size_t capacity);
    void close();

private:
    int fd_ = -1;
    std::uint64_t position_ = 0;
    std::uint64_t end_ = 0;
};

// The payload description is read up to this size.
inline constexpr std::size_t MAX_DESCRIPTION_BYTES = 16 * 1024 * 1024;

// The payload description of a launcher file: the trailing archive's first
// bytes, its length in the first field after the archive length
// (StartupCacheError "Invalid launcher archive footer").
nlohmann::ordered_json read_payload_description(const std::filesystem::path& launcher);

// The blobs behind a launcher file.
class Payload {
public:
    Payload(std::filesystem::path launcher, nlohmann::ordered_json description);
    const nlohmann::ordered_json& description() const { return description_; }
    const std::filesystem::path& launcher() const { return launcher_; }
    Segment open(const std::string& blob) const;
    // Whether the blob's SHA-256 equals its record (read in 1 MiB pieces).
    bool check(const std::string& blob) const;

private:
    std::filesystem::path launcher_;
    nlohmann::ordered_json description_;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> ranges_;  // offset, size
};

// Called with (done, total).
using CountProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;
// Called with (stage, done, total).
using StageProgress = std::function<void(std::string_view stage, std::uint64_t done, std::uint64_t total)>;

// Digests of files by (device, inode, size, modification ns) for one
// preparation.
using DigestMemo = std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t>, std::string>;

// Whether every record is present in `folder` with its size and SHA-256;
// distinct files are hashed once each on VERIFY_THREADS reader threads.
bool verify_tree(const std::filesystem::path& folder, const RecordList& records, DigestMemo& memo,
                 const CountProgress& progress = {});

// Writes the blob's members (exactly `records`) into `target` after checking
// the blob's digest.
void extract(const Payload& payload, const std::string& blob, const std::filesystem::path& target,
             const RecordList& records, const StageProgress& progress = {});

struct Attachment {
    int linked = 0;
    int copied = 0;
};

// Places every recorded file of `source` into `target` by hard link or by a
// checked copy.
Attachment link_files(const std::filesystem::path& source, const std::filesystem::path& target,
                      const RecordList& records, const CountProgress& progress = {});

struct Prepared {
    std::filesystem::path application;
    FileLock lease;
    nlohmann::ordered_json report;
};

// Prepares (or reuses) the three components in the cache and answers the
// program's path, a held lease and the report (also in last-launch.json).
Prepared prepare(const Payload& payload, std::optional<std::filesystem::path> root = std::nullopt,
                 const StageProgress& progress = {});

}  // namespace zav_desktop

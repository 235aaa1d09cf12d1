#pragma once
// Verified SHA-256 digests of the files a runtime profile lists, reused
// while a file's identity is unchanged.
//
// A file's signature is (device, inode, size, modification time in ns,
// status-change time in ns, mode): an in-place edit that restores size and
// modification time still changes the status-change time, and an atomic
// replacement changes the inode. Within a process the digests live in a
// DigestCache; across the short-lived children of one user they are shared
// through digests.json in the folder zav-runtime-digests-v1 of the user's
// runtime folder, merged in and written back by a SharedDigests scope under
// an exclusive lock.
//
//   DigestCache& cache = process_digest_cache();
//   SharedDigests shared(cache);                    // merge the shared file in
//   std::string digest = cache.verified_digest(path, listed_digest);
//   // leaving the scope writes new digests back
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zav_worker::native {

inline constexpr std::size_t MAX_DIGEST_ENTRIES = 4096;
inline constexpr std::size_t DIGEST_BLOCK_BYTES = 1'048'576;
inline constexpr std::size_t MAX_DIGEST_FILE_BYTES = 2'000'000;
inline constexpr std::string_view DIGEST_FOLDER = "zav-runtime-digests-v1";
inline constexpr std::string_view DIGEST_FILE = "digests.json";
inline constexpr std::string_view DIGEST_NEXT_FILE = "digests.next";
inline constexpr std::string_view DIGEST_LOCK_FILE = "lock";

inline constexpr std::string_view RUNTIME_MISMATCH = "linux_runtime_mismatch";
inline constexpr std::string_view RUNTIME_UNAVAILABLE = "linux_runtime_unavailable";
inline constexpr std::string_view RUNTIME_CACHE_UNSAFE = "linux_runtime_cache_unsafe";

using FileSignature = std::array<std::int64_t, 6>;

// The signature of the file at `path` (links followed), or nothing when it
// cannot be read.
std::optional<FileSignature> file_signature(const std::filesystem::path& path);

class DigestCache {
public:
    using Entries = std::map<std::string, std::pair<FileSignature, std::string>>;

    // The file's digest: the cached one while its signature is unchanged
    // (and equal to `expected` when given), else hashed anew in blocks of
    // DIGEST_BLOCK_BYTES with the signature checked before, during and after;
    // a file that changed while being read, or cannot be read, fails with
    // FormatError "linux_runtime_mismatch".
    std::string verified_digest(const std::filesystem::path& path,
                                const std::optional<std::string>& expected = std::nullopt);

    Entries snapshot() const;
    // Entries already held win over `other`'s.
    void merge(const Entries& other);
    std::size_t size() const;
    // Forgets every entry and the count of hashed files.
    void clear();
    // How many files were hashed (read) since the last clear().
    std::size_t hashed() const;

private:
    friend class SharedDigests;
    void store(const std::string& key, const FileSignature& signature, const std::string& digest);

    mutable std::mutex mutex_;
    Entries entries_;
    std::size_t hashed_ = 0;
};

// The cache of this process.
DigestCache& process_digest_cache();

// The shared digest scope. Does nothing when no user runtime folder exists.
// FormatError "linux_runtime_cache_unsafe" when the folder, the lock file or
// the digest file fails the ownership, permission, type or link checks.
class SharedDigests {
public:
    explicit SharedDigests(DigestCache& cache, std::optional<std::filesystem::path> folder = std::nullopt);
    // Writes the cache back when it changed (failures are dropped here).
    ~SharedDigests();
    SharedDigests(const SharedDigests&) = delete;
    SharedDigests& operator=(const SharedDigests&) = delete;

private:
    void write_back();

    DigestCache& cache_;
    std::filesystem::path folder_;
    int lock_fd_ = -1;
    DigestCache::Entries read_;
};

}  // namespace zav_worker::native

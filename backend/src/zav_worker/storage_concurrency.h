#pragma once
// Locks of the private file store.
//
// Every piece of work on the store runs under, in this order: an operating
// system lock on the instance's lock file, the instance's PostgreSQL advisory
// lock (LOCK_ID), the owner's lock, the asset's lock and the disk-reservation
// lock; they are released in the opposite order. Instance-wide work takes the
// first two exclusively and runs alone; work for one owner takes them shared.
// The keys of the owner, asset and disk locks are `scoped_key`s, always
// negative, so they never meet LOCK_ID or the job store's key 577606.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "zav_worker/db/postgres.h"

namespace zav_api {

// The instance's advisory lock key.
inline constexpr std::int64_t LOCK_ID = 577'707;
// How long a caller waits for the instance's file lock, and how often it tries.
inline constexpr std::chrono::seconds FILE_LOCK_TIMEOUT{5};
inline constexpr std::chrono::milliseconds FILE_LOCK_RETRY{10};
// The prefix of every scoped key's digest input.
inline constexpr std::string_view SCOPED_KEY_PREFIX = "zav-storage-v1:";

// The advisory key of a kind ("owner", "asset", "disk") and a value: the
// first 8 bytes of SHA-256("zav-storage-v1:" kind ":" value) as an unsigned
// big-endian number u, mapped to -1 - (u mod (2^63 - 1)).
std::int64_t scoped_key(std::string_view kind, std::string_view value);

// A connection-level advisory lock, shared or exclusive, held for the scope.
// Taking it waits as long as the connection's lock time-out lets it; the
// unlock on exit never throws (a lock left behind by a broken connection is
// dropped by the pool's reset).
class AdvisoryLock {
public:
    AdvisoryLock(zav_worker::db::PgConnection& conn, std::int64_t key, bool shared);
    ~AdvisoryLock();
    AdvisoryLock(const AdvisoryLock&) = delete;
    AdvisoryLock& operator=(const AdvisoryLock&) = delete;

private:
    zav_worker::db::PgConnection& conn_;
    std::int64_t key_;
    bool shared_;
};

// Several connection-level advisory locks held for one scope, taken in the
// given order by one statement and released in the opposite order by one
// statement: the same locks as one AdvisoryLock each, in two round trips
// instead of two per lock. Should taking them fail part-way (a lock
// time-out), whatever the statement took is released before the failure
// passes on.
class AdvisoryLockSet {
public:
    struct Key {
        std::int64_t key;
        bool shared;
    };
    AdvisoryLockSet(zav_worker::db::PgConnection& conn, std::vector<Key> keys);
    ~AdvisoryLockSet();
    AdvisoryLockSet(const AdvisoryLockSet&) = delete;
    AdvisoryLockSet& operator=(const AdvisoryLockSet&) = delete;

private:
    zav_worker::db::PgConnection& conn_;
    std::vector<Key> keys_;
};

// A whole-file lock (flock) on the instance lock file, shared or exclusive.
// The file is opened anew for every scope, so the lock separates threads of
// one process as well as processes. A missing file is a file-system error
// (std::filesystem::filesystem_error); no lock within FILE_LOCK_TIMEOUT is
// StorageError storage_busy (503).
class InstanceFileLock {
public:
    InstanceFileLock(const std::filesystem::path& path, bool shared);
    ~InstanceFileLock();
    InstanceFileLock(const InstanceFileLock&) = delete;
    InstanceFileLock& operator=(const InstanceFileLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace zav_api

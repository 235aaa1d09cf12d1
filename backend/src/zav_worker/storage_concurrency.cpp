#include "zav_worker/storage_concurrency.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include <openssl/sha.h>

#include "zav_contracts/quota.h"

namespace zav_api {

namespace {
constexpr std::uint64_t KEY_MODULUS = 9'223'372'036'854'775'807ULL;  // 2^63 - 1
using zav_worker::http_status::UNAVAILABLE;
}  // namespace

std::int64_t scoped_key(std::string_view kind, std::string_view value) {
    std::string text(SCOPED_KEY_PREFIX);
    text.append(kind).append(":").append(value);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u = (u << 8) | digest[i];
    return -1 - static_cast<std::int64_t>(u % KEY_MODULUS);
}

AdvisoryLock::AdvisoryLock(zav_worker::db::PgConnection& conn, std::int64_t key, bool shared)
    : conn_(conn), key_(key), shared_(shared) {
    conn_.execute(shared_ ? "SELECT pg_advisory_lock_shared($1::bigint)" : "SELECT pg_advisory_lock($1::bigint)",
                  {key_});
}

AdvisoryLock::~AdvisoryLock() {
    try {
        if (conn_.usable() && conn_.transaction_status() == zav_worker::db::PgTransactionStatus::in_error) {
            conn_.rollback();
        }
        if (conn_.usable()) {
            conn_.execute(shared_ ? "SELECT pg_advisory_unlock_shared($1::bigint)"
                                  : "SELECT pg_advisory_unlock($1::bigint)",
                          {key_});
        }
    } catch (...) {
        // The pool's reset ("DISCARD ALL") drops what could not be released here.
    }
}

namespace {

// "SELECT f($1::bigint), g($2::bigint), ...": PostgreSQL evaluates a target
// list from left to right, so the locks are taken (or released) in order.
std::string lock_statement(const std::vector<AdvisoryLockSet::Key>& keys, bool take) {
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) sql += ", ";
        sql += take ? (keys[i].shared ? "pg_advisory_lock_shared" : "pg_advisory_lock")
                    : (keys[i].shared ? "pg_advisory_unlock_shared" : "pg_advisory_unlock");
        sql += "($" + std::to_string(i + 1) + "::bigint)";
    }
    return sql;
}

zav_worker::db::Params lock_params(const std::vector<AdvisoryLockSet::Key>& keys) {
    zav_worker::db::Params params;
    for (const auto& k : keys) params.emplace_back(k.key);
    return params;
}

}  // namespace

AdvisoryLockSet::AdvisoryLockSet(zav_worker::db::PgConnection& conn, std::vector<Key> keys)
    : conn_(conn), keys_(std::move(keys)) {
    try {
        conn_.execute(lock_statement(keys_, true), lock_params(keys_));
    } catch (...) {
        // The scope's connection holds no lock of anyone else's: release all
        // that the failed statement may have taken.
        try {
            if (conn_.usable()) conn_.execute("SELECT pg_advisory_unlock_all()");
        } catch (...) {
            // The pool's reset ("DISCARD ALL") drops them.
        }
        throw;
    }
}

AdvisoryLockSet::~AdvisoryLockSet() {
    try {
        if (conn_.usable() && conn_.transaction_status() == zav_worker::db::PgTransactionStatus::in_error) {
            conn_.rollback();
        }
        if (conn_.usable()) {
            std::vector<Key> reversed(keys_.rbegin(), keys_.rend());
            conn_.execute(lock_statement(reversed, false), lock_params(reversed));
        }
    } catch (...) {
        // The pool's reset ("DISCARD ALL") drops what could not be released here.
    }
}

InstanceFileLock::InstanceFileLock(const std::filesystem::path& path, bool shared) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        throw std::filesystem::filesystem_error("Cannot open the storage lock file", path,
                                                std::error_code(errno, std::generic_category()));
    }
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (::flock(fd_, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) return;
        const int err = errno;
        if (err != EWOULDBLOCK && err != EINTR) {
            ::close(fd_);
            throw std::filesystem::filesystem_error("Cannot lock the storage lock file", path,
                                                    std::error_code(err, std::generic_category()));
        }
        if (std::chrono::steady_clock::now() - start >= FILE_LOCK_TIMEOUT) {
            ::close(fd_);
            throw StorageError("storage_busy", UNAVAILABLE);
        }
        std::this_thread::sleep_for(FILE_LOCK_RETRY);
    }
}

InstanceFileLock::~InstanceFileLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

}  // namespace zav_api

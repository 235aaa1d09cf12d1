#pragma once
// One open transaction on one connection, the same for SQLite and
// PostgreSQL, so that the job store's statements and rules run unchanged
// over both back ends.
//
// Durability: every commit answers only once it is on disk (SQLite
// synchronous=FULL, PostgreSQL synchronous_commit on), except a commit that
// only extends a job's lease, which a write transaction may declare with
// CommitSync::lease_only: SQLite on a write-ahead log then commits that one
// transaction under synchronous=NORMAL (the log is appended but not synced;
// the next synced commit, or a checkpoint, syncs it along), PostgreSQL under
// SET LOCAL synchronous_commit = off. A power failure may lose such a commit
// and nothing after it that was not synced; the log is replayed up to its
// last whole commit, so what is lost is only a lease that ends earlier than
// its worker thought, which the generation fence covers. A transaction that
// joins one already open takes that one's durability; a SQLite database
// still on a rollback journal keeps FULL (NORMAL could corrupt it there).
//
// Statements are written once, SQLite style: `?` placeholders and the table
// markers {jobs} and {events}. execute() rewrites them for the back end:
// {jobs} becomes zav_jobs.jobs (PostgreSQL) or jobs (SQLite), {events}
// likewise, and on PostgreSQL every `?` becomes $1, $2, ... (so no statement
// may hold a literal question mark). Values always travel as parameters.
//
// Every write transaction takes the scheduling lock first: on PostgreSQL the
// transaction-scoped advisory lock SCHEDULING_LOCK_KEY, on SQLite the
// database write lock of BEGIN IMMEDIATE (waiting up to 5 s). now() is the
// database clock on PostgreSQL (clock_timestamp, which moves during the
// transaction) and the process's wall clock on SQLite.
//
//     SqliteTransaction tx(path, /*write=*/true);
//     double t = tx.now();
//     tx.execute("UPDATE {jobs} SET updated_at = ? WHERE id = ?", {t, id});
//     tx.commit();            // without it the destructor rolls back
//
// or, committing on normal exit and rolling back on any failure:
//
//     PostgresTransaction tx(dsn, true);
//     auto row = commit_after(tx, [&](Transaction& t) { return t.execute(...).first(); });
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "zav_worker/db/postgres_pool.h"
#include "zav_worker/db/sqlite.h"
#include "zav_worker/db/value.h"

namespace zav_worker::db {

// The PostgreSQL advisory lock every job-scheduling write holds.
inline constexpr std::int64_t SCHEDULING_LOCK_KEY = 577606;
// How long a SQLite job transaction waits for the database's write lock.
inline constexpr std::chrono::seconds JOB_DATABASE_BUSY_TIMEOUT{5};
// The PostgreSQL schema of the job tables.
inline constexpr std::string_view JOB_SCHEMA = "zav_jobs";

// How a write transaction's commit reaches the disk (see the header comment):
// `synced` for every commit that changes what exists or what a job is (claim,
// new output, block of a result, seal, completion, failure, cancel, retry),
// `lease_only` for one whose only change is a lease extension (the heartbeat,
// the fence's extension that rides with a block).
enum class CommitSync { synced, lease_only };

// Puts a SQLite job database on a write-ahead log (a lasting property of the
// file), waiting at most LOG_SWITCH_BUSY_TIMEOUT for other connections; a
// database that stays busy keeps its rollback journal, which is just as safe,
// only slower. Answers whether the database is on the log afterwards.
inline constexpr std::chrono::milliseconds LOG_SWITCH_BUSY_TIMEOUT{200};
bool use_write_ahead_log(SqliteConnection& conn);

// The statement as the back end runs it (see the header comment).
std::string rewrite_statement(std::string_view query, bool postgres);

class Transaction {
public:
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    virtual ~Transaction() = default;

    bool postgres() const { return postgres_; }
    bool write() const { return write_; }
    // False after commit() or rollback().
    bool open() const { return open_; }

    // Rewrites and runs one statement; every row is read.
    Result execute(std::string_view query, const Params& params = {});
    // Current time in fractional epoch seconds (see the header comment).
    virtual double now() = 0;
    virtual void commit() = 0;
    virtual void rollback() noexcept = 0;

    // The connection, for statements that must not be rewritten; null for
    // the other back end.
    virtual SqliteConnection* sqlite() { return nullptr; }
    virtual PgConnection* pg() { return nullptr; }

protected:
    Transaction(bool postgres, bool write) : postgres_(postgres), write_(write) {}
    virtual Result run(const std::string& sql, const Params& params) = 0;

    bool open_ = true;

private:
    const bool postgres_;
    const bool write_;
};

class SqliteTransaction final : public Transaction {
public:
    // Opens a connection of its own to the job database at `path`: read-write,
    // never creating the file, busy timeout JOB_DATABASE_BUSY_TIMEOUT, foreign keys
    // on. A write begins with BEGIN IMMEDIATE; a read issues no BEGIN, so
    // each statement sees the latest committed state. The connection is
    // closed with the transaction. A lease_only write runs under
    // synchronous=NORMAL when the database is on a write-ahead log.
    SqliteTransaction(const std::filesystem::path& path, bool write, CommitSync sync = CommitSync::synced);
    // Runs on a caller's connection. When the connection is already inside a
    // transaction, this one joins it and leaves commit and rollback to the
    // block's owner; otherwise it behaves as above, and the connection's
    // synchronous setting is back to what it was once the transaction ends.
    SqliteTransaction(SqliteConnection& conn, bool write, CommitSync sync = CommitSync::synced);
    ~SqliteTransaction() override;

    double now() override;
    void commit() override;
    void rollback() noexcept override;
    SqliteConnection* sqlite() override { return conn_; }

private:
    Result run(const std::string& sql, const Params& params) override;
    void begin(CommitSync sync);
    void restore_sync() noexcept;

    std::optional<SqliteConnection> owned_;
    SqliteConnection* conn_;
    std::optional<SqliteWriteTransaction> block_;
    // The synchronous level to put back after a lease_only block.
    std::optional<std::int64_t> restore_sync_;
};

class PostgresTransaction final : public Transaction {
public:
    // Borrows a connection of the pool of `dsn` and opens a transaction block;
    // a write first takes the scheduling lock. The lock ends with the
    // transaction; the connection goes back to the pool with the object. A
    // lease_only write sets synchronous_commit off for its own block.
    PostgresTransaction(const std::string& dsn, bool write, CommitSync sync = CommitSync::synced);
    // Runs on a caller's connection; joins a transaction block that is
    // already open (commit and rollback are then the owner's, and so is its
    // durability), otherwise opens its own. A write takes the scheduling lock
    // in either case.
    PostgresTransaction(PgConnection& conn, bool write, CommitSync sync = CommitSync::synced);
    ~PostgresTransaction() override;

    double now() override;
    void commit() override;
    void rollback() noexcept override;
    PgConnection* pg() override { return conn_; }

private:
    Result run(const std::string& sql, const Params& params) override;
    void begin(CommitSync sync);

    std::optional<PooledConnection> lent_;
    PgConnection* conn_;
    bool owns_block_ = false;
};

// Runs body(tx) and commits; when the body fails the transaction is rolled
// back and the failure passes on unchanged. Returns what the body returns.
template <class Body>
auto commit_after(Transaction& tx, Body&& body) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Body&, Transaction&>>) {
            body(tx);
            tx.commit();
        } else {
            auto result = body(tx);
            tx.commit();
            return result;
        }
    } catch (...) {
        tx.rollback();
        throw;
    }
}

}  // namespace zav_worker::db

#include "zav_worker/db/transaction.h"

namespace zav_worker::db {

namespace {

struct TableMarker {
    std::string_view marker;
    std::string_view table;
};
constexpr TableMarker TABLE_MARKERS[] = {{"{jobs}", "jobs"}, {"{events}", "events"}};

}  // namespace

std::string rewrite_statement(std::string_view query, bool postgres) {
    std::string out;
    out.reserve(query.size() + 16);
    int placeholder = 0;
    std::size_t i = 0;
    while (i < query.size()) {
        bool replaced = false;
        for (const TableMarker& m : TABLE_MARKERS) {
            if (query.substr(i).starts_with(m.marker)) {
                if (postgres) out.append(JOB_SCHEMA).push_back('.');
                out.append(m.table);
                i += m.marker.size();
                replaced = true;
                break;
            }
        }
        if (replaced) continue;
        if (postgres && query[i] == '?') {
            out.push_back('$');
            out.append(std::to_string(++placeholder));
        } else {
            out.push_back(query[i]);
        }
        ++i;
    }
    return out;
}

Result Transaction::execute(std::string_view query, const Params& params) {
    if (!open_) throw DatabaseError("Transaction is closed");
    return run(rewrite_statement(query, postgres_), params);
}

// ---- SQLite -----------------------------------------------------------------

bool use_write_ahead_log(SqliteConnection& conn) {
    constexpr std::string_view LOG_MODE = "wal";
    conn.busy_timeout(LOG_SWITCH_BUSY_TIMEOUT);
    try {
        if (conn.execute("PRAGMA journal_mode").scalar<std::string>() == LOG_MODE) return true;
        return conn.execute("PRAGMA journal_mode=WAL").scalar<std::string>() == LOG_MODE;
    } catch (const OperationalError&) {
        return false;
    }
}

SqliteTransaction::SqliteTransaction(const std::filesystem::path& path, bool write, CommitSync sync)
    : Transaction(false, write), conn_(nullptr) {
    owned_.emplace(path, SqliteMode::read_write);
    conn_ = &*owned_;
    conn_->busy_timeout(JOB_DATABASE_BUSY_TIMEOUT);
    conn_->execute("PRAGMA foreign_keys=ON");
    begin(sync);
}

SqliteTransaction::SqliteTransaction(SqliteConnection& conn, bool write, CommitSync sync)
    : Transaction(false, write), conn_(&conn) {
    begin(sync);
}

void SqliteTransaction::begin(CommitSync sync) {
    // A connection already inside a transaction is joined, not nested.
    if (!write() || conn_->in_transaction()) return;
    // The level can change only outside a transaction, so it is set before
    // BEGIN and put back after the end. Only on a write-ahead log: there
    // NORMAL leaves the commit in the log unsynced and the database whole;
    // under a rollback journal it could leave it corrupt.
    if (sync == CommitSync::lease_only &&
        conn_->execute("PRAGMA journal_mode").scalar<std::string>() == "wal") {
        restore_sync_ = conn_->execute("PRAGMA synchronous").scalar<std::int64_t>();
        conn_->execute("PRAGMA synchronous=NORMAL");
    }
    try {
        block_.emplace(*conn_);
    } catch (...) {
        restore_sync();
        throw;
    }
}

void SqliteTransaction::restore_sync() noexcept {
    if (!restore_sync_) return;
    const std::int64_t level = *restore_sync_;
    restore_sync_.reset();
    try {
        conn_->execute("PRAGMA synchronous=" + std::to_string(level));
    } catch (...) {
        // Only a connection of the caller's outlives the transaction; one
        // that cannot take a pragma any more fails at its next statement.
    }
}

SqliteTransaction::~SqliteTransaction() { rollback(); }

double SqliteTransaction::now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since_epoch).count();
}

void SqliteTransaction::commit() {
    if (!open_) throw DatabaseError("Transaction is closed");
    if (block_) block_->commit();
    open_ = false;
    restore_sync();
}

void SqliteTransaction::rollback() noexcept {
    if (!open_) return;
    open_ = false;
    if (block_) block_->rollback();
    restore_sync();
}

Result SqliteTransaction::run(const std::string& sql, const Params& params) { return conn_->execute(sql, params); }

// ---- PostgreSQL -------------------------------------------------------------

PostgresTransaction::PostgresTransaction(const std::string& dsn, bool write, CommitSync sync)
    : Transaction(true, write), conn_(nullptr) {
    lent_.emplace(connection(dsn));
    conn_ = &**lent_;
    begin(sync);
}

PostgresTransaction::PostgresTransaction(PgConnection& conn, bool write, CommitSync sync)
    : Transaction(true, write), conn_(&conn) {
    begin(sync);
}

void PostgresTransaction::begin(CommitSync sync) {
    bool locked = false;
    switch (conn_->transaction_status()) {
        case PgTransactionStatus::idle:
            if (write()) {
                // The block and the scheduling lock in one request: the
                // statements run in order, and a failing lock leaves the
                // block open in its failed state, rolled back below. A
                // lease-only block's setting ends with the block.
                owns_block_ = true;
                locked = true;
                try {
                    conn_->execute_script("BEGIN; SELECT pg_advisory_xact_lock(" +
                                          std::to_string(SCHEDULING_LOCK_KEY) + ")" +
                                          (sync == CommitSync::lease_only ? "; SET LOCAL synchronous_commit = off"
                                                                          : ""));
                } catch (...) {
                    if (conn_->usable() && conn_->transaction_status() != PgTransactionStatus::idle) {
                        try {
                            conn_->rollback();
                        } catch (...) {
                        }
                    }
                    throw;
                }
            } else {
                conn_->begin();
                owns_block_ = true;
            }
            break;
        case PgTransactionStatus::in_transaction:
            break;
        default:
            throw DatabaseError("Connection cannot start a transaction");
    }
    if (!write() || locked) return;
    try {
        conn_->execute("SELECT pg_advisory_xact_lock($1)", {SCHEDULING_LOCK_KEY});
    } catch (...) {
        // A joined block belongs to its owner, who sees the failure too.
        if (owns_block_ && conn_->usable()) {
            try {
                conn_->rollback();
            } catch (...) {
            }
        }
        throw;
    }
}

PostgresTransaction::~PostgresTransaction() { rollback(); }

double PostgresTransaction::now() {
    // clock_timestamp, not now(): the moment of the call, not of BEGIN.
    return execute("SELECT EXTRACT(EPOCH FROM clock_timestamp())::double precision").scalar<double>();
}

void PostgresTransaction::commit() {
    if (!open_) throw DatabaseError("Transaction is closed");
    open_ = false;
    if (owns_block_) conn_->commit();
}

void PostgresTransaction::rollback() noexcept {
    if (!open_) return;
    open_ = false;
    if (!owns_block_ || !conn_->usable()) return;
    try {
        conn_->rollback();
    } catch (...) {
        // The pool's reset rolls back again or drops the connection.
    }
}

Result PostgresTransaction::run(const std::string& sql, const Params& params) { return conn_->execute(sql, params); }

}  // namespace zav_worker::db

#pragma once
// The process-wide PostgreSQL connection pools: one small pool per database
// address (DSN), at most POOL_REGISTRY_MAXIMUM of them, each opening up to
// POOL_MAXIMUM connections on demand and lending them last-in, first-out.
//
// A borrower holds a PooledConnection scope. When the scope ends, also on
// failure, any open transaction is rolled back and "DISCARD ALL" drops the
// session's settings, advisory locks and prepared statements, so the next
// borrower starts clean; a connection whose reset fails is closed and never
// lent again. Borrowers commit or roll back their own transactions first.
//
//     auto conn = connection(dsn);                  // waits up to 5 s
//     conn->execute("SELECT 1");
//
// The pools start no thread and issue no schema statement. Their own failures
// are OperationalErrors with one of four fixed texts, never the DSN.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zav_worker/db/postgres.h"

namespace zav_worker::db {

inline constexpr std::size_t POOL_MAXIMUM = 8;
inline constexpr std::chrono::seconds POOL_TIMEOUT{5};
inline constexpr std::size_t POOL_REGISTRY_MAXIMUM = 4;
inline constexpr int POOL_CONNECT_TIMEOUT_SECONDS = 5;
inline constexpr int POOL_STATEMENT_TIMEOUT_MS = 10000;
inline constexpr int POOL_LOCK_TIMEOUT_MS = 5000;
// A session left idle inside a transaction (a stuck borrower holding row or
// advisory locks, such as the scheduling lock) is ended by the server after
// this long, so it cannot stall every other session's claims.
inline constexpr int POOL_IDLE_IN_TRANSACTION_TIMEOUT_MS = 10000;

inline constexpr std::string_view POOL_CLOSED = "Database pool closed";
inline constexpr std::string_view POOL_BUSY = "Database pool busy";
inline constexpr std::string_view POOL_DRAINING = "Database pool draining";
inline constexpr std::string_view POOL_REGISTRY_BUSY = "Database pool registry busy";

// The settings every pooled connection is opened with: a 5-second connect
// time-out, statements ending after 10 s and lock waits (advisory locks
// included) after 5 s.
PgSettings pool_settings();

class Pool;

// One lent connection; it goes back to its pool when the scope ends.
class PooledConnection {
public:
    PooledConnection(PooledConnection&& other) noexcept = default;
    PooledConnection& operator=(PooledConnection&&) = delete;
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;
    ~PooledConnection();

    PgConnection& operator*() const { return *conn_; }
    PgConnection* operator->() const { return conn_.get(); }

private:
    friend class Pool;
    explicit PooledConnection(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

    std::shared_ptr<Pool> pool_;
    std::unique_ptr<PgConnection> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
public:
    struct Stats {
        std::size_t count = 0;    // open or being opened, lent plus idle
        std::size_t idle = 0;     // open and not lent
        std::size_t created = 0;  // connections ever opened
        std::size_t peak = 0;     // highest count seen
        bool closed = false;
    };

    static std::shared_ptr<Pool> create(std::string dsn, std::size_t maximum = POOL_MAXIMUM,
                                        std::chrono::milliseconds timeout = POOL_TIMEOUT);

    // Lends one connection: an idle one (the most recently returned), else a
    // new one while fewer than `maximum` are open, else waits up to `timeout`
    // for one to come back ("Database pool busy"). A closed pool lends nothing
    // ("Database pool closed"). The connection is probed with "SELECT 1": an
    // idle one that fails its probe (the server restarted, or ended the
    // session) is dropped and a new one opened in its place; only a new
    // connection's failure reaches the caller.
    PooledConnection connection();
    // Closes the idle connections and wakes every waiter; connections still
    // lent are closed when they come back.
    void close();

    const std::string& dsn() const { return dsn_; }
    Stats stats() const;
    // True when no connection is lent out.
    bool all_idle() const;

private:
    Pool(std::string dsn, std::size_t maximum, std::chrono::milliseconds timeout)
        : dsn_(std::move(dsn)), maximum_(maximum), timeout_(timeout) {}

    friend class PooledConnection;
    void give_back(std::unique_ptr<PgConnection> conn) noexcept;

    const std::string dsn_;
    const std::size_t maximum_;
    const std::chrono::milliseconds timeout_;

    mutable std::mutex mutex_;
    std::condition_variable available_;
    std::vector<std::unique_ptr<PgConnection>> idle_;
    std::size_t count_ = 0;
    bool closed_ = false;
    std::size_t created_ = 0;
    std::size_t peak_ = 0;
};

// The pool of `dsn`, created when missing. Fails with "Database pool
// draining" while a closed pool of that DSN still has connections lent out,
// and with "Database pool registry busy" when POOL_REGISTRY_MAXIMUM pools
// exist and none of them is entirely idle (an idle one is evicted, least
// recently used first).
std::shared_ptr<Pool> pool_for(const std::string& dsn);
// Borrows a connection of the pool of `dsn`.
PooledConnection connection(const std::string& dsn);
// Runs `body(connection)` in one transaction on a borrowed connection of
// `dsn`: committed when it returns, rolled back when it throws.
template <class Body>
auto in_transaction(const std::string& dsn, Body&& body) {
    auto conn = connection(dsn);
    return in_transaction(*conn, [&]() -> decltype(auto) { return body(*conn); });
}
// Closes the pool of `dsn`; it leaves the registry once no connection of it
// is left open.
void close_pool(const std::string& dsn);
// Closes every pool and empties the registry (at process exit).
void close_all();

}  // namespace zav_worker::db

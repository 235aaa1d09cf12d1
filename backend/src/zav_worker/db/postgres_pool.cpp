#include "zav_worker/db/postgres_pool.h"

#include <algorithm>
#include <list>

namespace zav_worker::db {

PgSettings pool_settings() {
    PgSettings settings;
    settings.connect_timeout_seconds = POOL_CONNECT_TIMEOUT_SECONDS;
    settings.options = "-c statement_timeout=" + std::to_string(POOL_STATEMENT_TIMEOUT_MS) +
                       " -c lock_timeout=" + std::to_string(POOL_LOCK_TIMEOUT_MS) +
                       " -c idle_in_transaction_session_timeout=" +
                       std::to_string(POOL_IDLE_IN_TRANSACTION_TIMEOUT_MS);
    return settings;
}

namespace {

// The cheap statement that shows a lent connection works.
constexpr std::string_view PROBE = "SELECT 1";

[[noreturn]] void pool_failure(std::string_view text) { throw OperationalError(std::string(text)); }

// Makes a returned connection clean for the next borrower: no transaction,
// autocommit (libpq's state outside a transaction block), no session state.
bool reset_for_reuse(PgConnection& conn) noexcept {
    if (!conn.usable()) return false;
    try {
        switch (conn.transaction_status()) {
            case PgTransactionStatus::idle:
                break;
            case PgTransactionStatus::in_transaction:
            case PgTransactionStatus::in_error:
                conn.rollback();
                break;
            default:
                return false;
        }
        if (conn.transaction_status() != PgTransactionStatus::idle) return false;
        conn.execute("DISCARD ALL");
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// ---- PooledConnection -------------------------------------------------------

PooledConnection::~PooledConnection() {
    if (pool_) pool_->give_back(std::move(conn_));
}

// ---- Pool -------------------------------------------------------------------

std::shared_ptr<Pool> Pool::create(std::string dsn, std::size_t maximum, std::chrono::milliseconds timeout) {
    return std::shared_ptr<Pool>(new Pool(std::move(dsn), maximum, timeout));
}

PooledConnection Pool::connection() {
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    PooledConnection lent(shared_from_this());
    {
        std::unique_lock lock(mutex_);
        while (true) {
            if (closed_) {
                lent.pool_.reset();  // nothing was taken, nothing to give back
                pool_failure(POOL_CLOSED);
            }
            if (!idle_.empty()) {
                lent.conn_ = std::move(idle_.back());
                idle_.pop_back();
                break;
            }
            if (count_ < maximum_) {
                ++count_;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                lent.pool_.reset();
                pool_failure(POOL_BUSY);
            }
            available_.wait_until(lock, deadline);
        }
    }
    // From here on `lent` owns one unit of count: a failure below gives it
    // back through the scope's destructor (and drops the connection).
    if (lent.conn_) {
        // An idle connection may have been ended by the server meanwhile (a
        // restart, an administrator); it is replaced by a fresh one in the
        // same place rather than failing the borrower. Only a failure of
        // the fresh one reaches the caller.
        try {
            lent.conn_->execute(PROBE);
            return lent;
        } catch (const DatabaseError&) {
            lent.conn_.reset();
        }
    }
    {
        lent.conn_ = std::make_unique<PgConnection>(dsn_, pool_settings());
        std::lock_guard lock(mutex_);
        ++created_;
        peak_ = std::max(peak_, count_);
    }
    lent.conn_->execute(PROBE);
    return lent;
}

void Pool::give_back(std::unique_ptr<PgConnection> conn) noexcept {
    const bool reusable = conn && reset_for_reuse(*conn);
    std::unique_ptr<PgConnection> dropped;
    {
        std::lock_guard lock(mutex_);
        if (reusable && !closed_) {
            idle_.push_back(std::move(conn));
        } else {
            dropped = std::move(conn);
            --count_;
        }
    }
    available_.notify_one();
    // `dropped` closes here, outside the lock.
}

void Pool::close() {
    std::vector<std::unique_ptr<PgConnection>> closing;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        count_ -= idle_.size();
        closing.swap(idle_);
    }
    available_.notify_all();
}

Pool::Stats Pool::stats() const {
    std::lock_guard lock(mutex_);
    return Stats{count_, idle_.size(), created_, peak_, closed_};
}

bool Pool::all_idle() const {
    std::lock_guard lock(mutex_);
    return count_ == idle_.size();
}

// ---- Registry ---------------------------------------------------------------

namespace {

struct Registry {
    std::mutex mutex;
    // Least recently used first.
    std::list<std::shared_ptr<Pool>> pools;

    std::list<std::shared_ptr<Pool>>::iterator find(const std::string& dsn) {
        return std::find_if(pools.begin(), pools.end(), [&](const auto& p) { return p->dsn() == dsn; });
    }

    std::shared_ptr<Pool> take(const std::string& dsn) {
        auto it = find(dsn);
        if (it == pools.end()) return nullptr;
        auto pool = *it;
        pools.erase(it);
        return pool;
    }
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

std::shared_ptr<Pool> pool_for(const std::string& dsn) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    std::shared_ptr<Pool> pool = reg.take(dsn);
    if (pool) {
        const Pool::Stats stats = pool->stats();
        if (stats.closed) {
            if (stats.count > 0) {
                reg.pools.push_back(pool);
                pool_failure(POOL_DRAINING);
            }
            pool.reset();
        }
    }
    if (!pool) {
        if (reg.pools.size() >= POOL_REGISTRY_MAXIMUM) {
            auto idle = std::find_if(reg.pools.begin(), reg.pools.end(), [](const auto& p) { return p->all_idle(); });
            if (idle == reg.pools.end()) pool_failure(POOL_REGISTRY_BUSY);
            (*idle)->close();
            reg.pools.erase(idle);
        }
        pool = Pool::create(dsn, POOL_MAXIMUM, POOL_TIMEOUT);
    }
    reg.pools.push_back(pool);
    return pool;
}

PooledConnection connection(const std::string& dsn) { return pool_for(dsn)->connection(); }

void close_pool(const std::string& dsn) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.find(dsn);
    if (it == reg.pools.end()) return;
    (*it)->close();
    // While lent connections are out it stays registered, as closed, so that
    // lookups answer "Database pool draining" until they come back.
    if ((*it)->stats().count == 0) reg.pools.erase(it);
}

void close_all() {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    for (const auto& pool : reg.pools) pool->close();
    reg.pools.clear();
}

}  // namespace zav_worker::db

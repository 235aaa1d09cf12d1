#include "zav_worker/db/postgres_pool.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "db/backends.h"

using namespace zav_worker::db;
using test_support::PostgresTest;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
std::string failure_text(F&& f) {
    try {
        f();
    } catch (const OperationalError& e) {
        return e.what();
    }
    return "(no failure)";
}

class PoolTest : public PostgresTest {
protected:
    void SetUp() override {
        PostgresTest::SetUp();
        close_all();
    }
    void TearDown() override { close_all(); }

    // Distinct addresses of the same database, so each gets its own pool.
    std::string address(int i) const { return dsn() + " application_name=pool" + std::to_string(i); }
};

}  // namespace

TEST(PoolWithoutServer, AFailedConnectGivesItsPlaceBack) {
    auto pool = Pool::create("host=127.0.0.1 port=1 user=postgres dbname=postgres", 1, 1s);
    for (int attempt = 0; attempt < 3; ++attempt) {
        // With the place kept, the second attempt would wait and fail as busy.
        const std::string text = failure_text([&] { pool->connection(); });
        EXPECT_NE(text, POOL_BUSY);
        EXPECT_NE(text, "(no failure)");
    }
    EXPECT_EQ(pool->stats().count, 0u);
    EXPECT_EQ(pool->stats().created, 0u);
}

TEST(PoolWithoutServer, AMalformedConnectionStringIsRefusedWithoutQuotingIt) {
    const std::string secret = "s3cret-Pa55word";
    for (const std::string& dsn : {"postgresql://zav:" + secret + "@[::1/db", secret + " host=127.0.0.1",
                                   "host=127.0.0.1 password='" + secret}) {
        const std::string text = failure_text([&] { PgConnection conn(dsn); });
        EXPECT_EQ(text, INVALID_CONNECTION_STRING) << dsn;
    }
}

TEST_F(PoolTest, ConnectionsCarryTheServerTimeouts) {
    auto conn = connection(dsn());
    EXPECT_EQ(conn->execute("SHOW statement_timeout").scalar<std::string>(), "10s");
    EXPECT_EQ(conn->execute("SHOW lock_timeout").scalar<std::string>(), "5s");
    EXPECT_EQ(conn->execute("SHOW idle_in_transaction_session_timeout").scalar<std::string>(), "10s");
}

// A session left idle inside a transaction (holding the scheduling lock, say)
// is ended by the server, so the lock comes free for everyone else.
TEST_F(PoolTest, ASessionIdleInATransactionIsEndedAndItsLockFreed) {
    PgConnection stuck(dsn(), pool_settings());
    stuck.execute("BEGIN");
    stuck.execute("SELECT pg_advisory_xact_lock(4242)");
    const auto begun = Clock::now();
    auto other = connection(address(1));
    // lock_timeout ends each attempt after 5 s; the lock is free once the
    // idle session is gone, 10 s after it went idle.
    bool taken = false;
    while (!taken && Clock::now() - begun < 20s) {
        try {
            other->execute("SELECT pg_advisory_lock(4242)");
            taken = true;
        } catch (const std::exception&) {
        }
    }
    EXPECT_TRUE(taken);
    EXPECT_GE(Clock::now() - begun, 9s);
    EXPECT_THROW(stuck.execute("SELECT 1"), std::exception) << "the idle session was ended";
}

TEST_F(PoolTest, NinthBorrowerWaitsForTheFirstConnectionReturned) {
    std::vector<std::optional<PooledConnection>> lent;
    std::set<int> pids;
    for (std::size_t i = 0; i < POOL_MAXIMUM; ++i) {
        lent.emplace_back(connection(dsn()));
        pids.insert((*lent.back())->backend_pid());
    }
    EXPECT_EQ(pids.size(), POOL_MAXIMUM);
    const int returned_pid = (*lent[3])->backend_pid();

    auto ninth = std::async(std::launch::async, [&] {
        const auto start = Clock::now();
        auto conn = connection(dsn());
        return std::make_pair(conn->backend_pid(), Clock::now() - start);
    });
    std::this_thread::sleep_for(300ms);
    lent[3].reset();
    const auto [pid, waited] = ninth.get();
    EXPECT_EQ(pid, returned_pid);
    EXPECT_GE(waited, 250ms);

    const Pool::Stats stats = pool_for(dsn())->stats();
    EXPECT_EQ(stats.created, POOL_MAXIMUM);
    EXPECT_EQ(stats.peak, POOL_MAXIMUM);
    EXPECT_EQ(stats.count, POOL_MAXIMUM);
}

TEST_F(PoolTest, NinthBorrowerFailsAsBusyAfterTheTimeout) {
    std::vector<std::optional<PooledConnection>> lent;
    for (std::size_t i = 0; i < POOL_MAXIMUM; ++i) lent.emplace_back(connection(dsn()));
    const auto start = Clock::now();
    EXPECT_EQ(failure_text([&] { connection(dsn()); }), POOL_BUSY);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, POOL_TIMEOUT);
    EXPECT_LT(waited, POOL_TIMEOUT + 2s);
    EXPECT_EQ(pool_for(dsn())->stats().count, POOL_MAXIMUM);
}

TEST_F(PoolTest, ReturnedConnectionsAreCleanForTheNextBorrower) {
    int pid = 0;
    {
        auto conn = connection(dsn());
        pid = conn->backend_pid();
        conn->execute("SELECT pg_advisory_lock(42)");
        conn->execute("SET search_path TO pg_catalog");
        conn->execute("SET statement_timeout = '7s'");
        conn->execute("PREPARE leftover AS SELECT 1");
        conn->execute("CREATE TEMP TABLE scratch (x int)");
        conn->begin();
        conn->execute("SELECT pg_advisory_xact_lock(43)");
        // the scope ends inside the transaction
    }
    {
        auto conn = connection(dsn());
        conn->begin();
        EXPECT_THROW(conn->execute("SELECT * FROM nowhere"), DatabaseError);
        // the scope ends inside a failed transaction
    }
    auto conn = connection(dsn());
    ASSERT_EQ(conn->backend_pid(), pid);  // the same connection, reused
    EXPECT_EQ(conn->transaction_status(), PgTransactionStatus::idle);
    EXPECT_EQ(conn->execute("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid()")
                  .scalar<int>(),
              0);
    EXPECT_EQ(conn->execute("SHOW search_path").scalar<std::string>(), "\"$user\", public");
    EXPECT_EQ(conn->execute("SHOW statement_timeout").scalar<std::string>(), "10s");
    EXPECT_EQ(conn->execute("SELECT COUNT(*) FROM pg_prepared_statements").scalar<int>(), 0);
    EXPECT_TRUE(conn->execute("SELECT to_regclass('pg_temp.scratch') IS NULL").scalar<bool>());
    EXPECT_EQ(pool_for(dsn())->stats().created, 1u);
}

TEST_F(PoolTest, BrokenConnectionsAreDroppedAndReplaced) {
    PgConnection admin(dsn());
    const auto terminate = [&](int pid) {
        admin.execute("SELECT pg_terminate_backend($1)", {pid});
        std::this_thread::sleep_for(100ms);
    };
    auto pool = pool_for(dsn());

    int first = 0;
    {
        auto conn = connection(dsn());
        first = conn->backend_pid();
        terminate(first);
        EXPECT_THROW(conn->execute("SELECT 1"), OperationalError);
    }
    EXPECT_EQ(pool->stats().count, 0u);

    int second = 0;
    {
        auto conn = connection(dsn());
        second = conn->backend_pid();
        EXPECT_NE(second, first);
    }
    // A connection that died while idle fails its probe; it is dropped and
    // the borrower gets a fresh one in its place.
    terminate(second);
    auto conn = connection(dsn());
    EXPECT_NE(conn->backend_pid(), second);
    EXPECT_EQ(conn->execute("SELECT 1").scalar<int>(), 1);
    EXPECT_EQ(pool->stats().count, 1u);
    EXPECT_EQ(pool->stats().created, 3u);
}

namespace {

// A PostgreSQL server of this test's own, which it may restart.
class OwnServer {
public:
    OwnServer() {
        const auto [status, output] = run(SCRIPT + " start --watch " + std::to_string(::getpid()));
        if (status != 0) throw std::runtime_error(output);
        dir_ = field(output, "dir");
        dsn_ = field(output, "dsn");
    }
    ~OwnServer() { run(SCRIPT + " stop " + dir_); }
    // Stops the server (closing every session) and starts it again.
    void restart() const {
        const std::string bindir = run("pg_config --bindir").second;
        const std::string as_server = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
        const auto [status, output] = run(as_server + bindir.substr(0, bindir.find('\n')) + "/pg_ctl -D " + dir_ +
                                          "/data -m fast -w restart -l " + dir_ + "/server.log");
        if (status != 0) throw std::runtime_error(output);
    }
    const std::string& dsn() const { return dsn_; }

private:
    static std::pair<int, std::string> run(const std::string& command) {
        FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
        if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
        std::string output;
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        return {::pclose(pipe), output};
    }
    static std::string field(const std::string& output, const std::string& key) {
        const auto at = output.find(key + "=");
        if (at == std::string::npos) return {};
        const auto start = at + key.size() + 1;
        return output.substr(start, output.find('\n', start) - start);
    }

    inline static const std::string SCRIPT = "bash " + std::string(ZAV_SOURCE_DIR) + "/scripts/pg-test-server.sh";
    std::string dir_;
    std::string dsn_;
};

}  // namespace

TEST(PoolAcrossARestart, EveryIdleConnectionIsReplacedWithoutAFailedBorrower) {
    constexpr std::size_t HELD = 3;
    OwnServer server;
    auto pool = Pool::create(server.dsn());
    std::set<int> before;
    {
        std::vector<PooledConnection> held;
        for (std::size_t i = 0; i < HELD; ++i) held.push_back(pool->connection());
        for (const auto& conn : held) before.insert(conn->backend_pid());
    }
    ASSERT_EQ(pool->stats().idle, HELD);
    server.restart();

    std::vector<PooledConnection> held;
    for (std::size_t i = 0; i < HELD; ++i) {
        ASSERT_NO_THROW(held.push_back(pool->connection())) << "borrower " << i;
        EXPECT_EQ(held.back()->execute("SELECT 1").scalar<int>(), 1);
        EXPECT_FALSE(before.contains(held.back()->backend_pid()));
    }
    EXPECT_EQ(pool->stats().count, HELD);
    EXPECT_EQ(pool->stats().created, 2 * HELD);
    held.clear();
    pool->close();
}

TEST_F(PoolTest, AClosedPoolDrainsBeforeItsAddressGetsAFreshPool) {
    auto old_pool = pool_for(dsn());
    std::optional<PooledConnection> a(connection(dsn()));
    std::optional<PooledConnection> b(connection(dsn()));
    close_pool(dsn());
    EXPECT_EQ(failure_text([&] { old_pool->connection(); }), POOL_CLOSED);
    EXPECT_EQ(failure_text([&] { pool_for(dsn()); }), POOL_DRAINING);
    a.reset();
    EXPECT_EQ(failure_text([&] { pool_for(dsn()); }), POOL_DRAINING);
    b.reset();
    // Returned connections of a closed pool are closed, not kept.
    EXPECT_EQ(old_pool->stats().count, 0u);
    EXPECT_EQ(old_pool->stats().idle, 0u);

    auto fresh = pool_for(dsn());
    EXPECT_NE(fresh, old_pool);
    EXPECT_FALSE(fresh->stats().closed);
    EXPECT_EQ(connection(dsn())->execute("SELECT 1").scalar<int>(), 1);
}

TEST_F(PoolTest, ClosingWakesWaitersWithTheClosedFailure) {
    auto pool = Pool::create(dsn(), 1, 5s);
    auto held = pool->connection();
    auto waiter = std::async(std::launch::async, [&] {
        const auto start = Clock::now();
        std::string text = failure_text([&] { pool->connection(); });
        return std::make_pair(text, Clock::now() - start);
    });
    std::this_thread::sleep_for(200ms);
    pool->close();
    const auto [text, waited] = waiter.get();
    EXPECT_EQ(text, POOL_CLOSED);
    EXPECT_LT(waited, 2s);
}

TEST_F(PoolTest, FullRegistryEvictsTheLeastRecentlyUsedIdlePool) {
    std::vector<std::shared_ptr<Pool>> pools;
    for (int i = 1; i <= 4; ++i) pools.push_back(pool_for(address(i)));
    // Borrow through the pool objects, leaving the registry's order alone:
    // pool 1 (least recently used) is busy, pool 2 idle, pools 3 and 4 busy.
    std::optional<PooledConnection> busy1(pools[0]->connection());
    { auto returned = pools[1]->connection(); }
    auto busy3 = pools[2]->connection();
    auto busy4 = pools[3]->connection();

    auto fifth = pool_for(address(5));
    EXPECT_TRUE(pools[1]->stats().closed);
    EXPECT_EQ(pools[1]->stats().count, 0u);
    EXPECT_FALSE(pools[0]->stats().closed);

    // With every registered pool lending, a new address is refused.
    auto busy5 = fifth->connection();
    EXPECT_EQ(failure_text([&] { pool_for(address(6)); }), POOL_REGISTRY_BUSY);

    // Once pool 1 is idle it is the one to go.
    busy1.reset();
    auto again = pool_for(address(2));
    EXPECT_NE(again, pools[1]);
    EXPECT_TRUE(pools[0]->stats().closed);
}

#pragma once
// A throw-away PostgreSQL 15 server for the tests of one test binary.
//
// The server is started by scripts/pg-test-server.sh the first time a test
// asks for it, on a free loopback port in a folder of its own, and stopped
// and removed when the binary's tests end (a global test environment), or by
// the script's watchdog if the process dies first. Binaries whose tests never
// ask start nothing. Under CTest every test process shares one server that a
// fixture starts before the run (ZAV_TEST_PG_SHARED names its description).
//
// PostgreSQL that cannot start is a test failure carrying the script's
// output, never a skip: derive from PostgresTest, whose SetUp fails fatally,
// or call PostgresServer::instance() (it throws).
#include <gtest/gtest.h>

#include <mutex>
#include <string>

namespace test_support {

// The text of a schema script of the source tree, by its path from the
// tree's root; throws when it is missing or empty.
std::string source_text(const std::string& relative);

class PostgresServer {
public:
    // The process's server, started on first call; throws std::runtime_error
    // with the script's output when it cannot start.
    static PostgresServer& instance();
    // Stops the server if one was started (the environment calls it).
    static void shutdown();

    // The address of the server's database "postgres".
    const std::string& dsn() const { return dsn_; }
    int port() const { return port_; }
    // Creates a new empty database with a unique name and returns its address.
    std::string create_database();
    // The address of database `name` on this server.
    std::string dsn_for(const std::string& name) const;

    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;
    ~PostgresServer();

private:
    PostgresServer();

    std::string dir_;
    std::string dsn_;
    int port_ = 0;
    bool owned_ = true;  // false: CTest's shared server, stopped by its fixture
    std::mutex mutex_;
    int databases_ = 0;
};

// A test on its own fresh database of the process's server (dsn()).
class PostgresTest : public ::testing::Test {
protected:
    void SetUp() override;
    const std::string& dsn() const { return dsn_; }

private:
    std::string dsn_;
};

}  // namespace test_support

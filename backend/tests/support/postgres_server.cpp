#include "support/postgres_server.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <tuple>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

#include "zav_worker/db/postgres.h"

namespace test_support {

namespace {

const std::string SCRIPT = std::string(ZAV_SOURCE_DIR) + "/scripts/pg-test-server.sh";

std::mutex instance_mutex;
std::unique_ptr<PostgresServer> server;

// Runs a command and returns its exit status and everything it printed.
std::pair<int, std::string> run_command(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("Cannot run " + command);
    std::string output;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = ::pclose(pipe);
    return {status, output};
}

std::string field(const std::string& output, const std::string& key) {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return {};
}

// Stops the server when the binary's tests are over.
class PostgresEnvironment : public ::testing::Environment {
public:
    void TearDown() override { PostgresServer::shutdown(); }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new PostgresEnvironment);

// Set by CTest: the file in which the run's shared server describes itself.
constexpr const char* SHARED_SERVER_VARIABLE = "ZAV_TEST_PG_SHARED";

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string source_text(const std::string& relative) {
    std::ifstream in(std::string(ZAV_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().empty()) throw std::runtime_error(relative + " missing");
    return text.str();
}

PostgresServer::PostgresServer() {
    std::string output;
    int status = 0;
    const char* shared = std::getenv(SHARED_SERVER_VARIABLE);
    if (shared != nullptr && *shared != '\0') {
        // One server for the whole CTest run, owned by its fixture.
        output = read_file(shared);
        owned_ = false;
    } else {
        std::tie(status, output) = run_command("bash " + SCRIPT + " start --watch " + std::to_string(::getpid()));
        owned_ = true;
    }
    dir_ = field(output, "dir");
    dsn_ = field(output, "dsn");
    const std::string port = field(output, "port");
    if (status != 0 || dir_.empty() || dsn_.empty() || port.empty()) {
        throw std::runtime_error("PostgreSQL test server did not start:\n" + output);
    }
    port_ = std::stoi(port);
}

PostgresServer::~PostgresServer() {
    if (owned_ && !dir_.empty()) run_command("bash " + SCRIPT + " stop " + dir_);
}

PostgresServer& PostgresServer::instance() {
    std::lock_guard lock(instance_mutex);
    if (!server) server.reset(new PostgresServer());
    return *server;
}

void PostgresServer::shutdown() {
    std::lock_guard lock(instance_mutex);
    server.reset();
}

std::string PostgresServer::dsn_for(const std::string& name) const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=" + name;
}

std::string PostgresServer::create_database() {
    std::string name;
    {
        std::lock_guard lock(mutex_);
        // Unique across the processes that share one server, also when a
        // later test process gets the process id of one whose databases are
        // still there.
        std::random_device random;
        char tag[9];
        std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(random()));
        name = "test_" + std::to_string(::getpid()) + "_" + std::to_string(++databases_) + "_" + tag;
    }
    zav_worker::db::PgConnection admin(dsn_);
    // The name is made here from a counter; CREATE DATABASE takes no parameters.
    admin.execute("CREATE DATABASE " + name);
    return dsn_for(name);
}

void PostgresTest::SetUp() {
    try {
        dsn_ = PostgresServer::instance().create_database();
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
}

}  // namespace test_support

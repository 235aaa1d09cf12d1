#pragma once
// A fresh, migrated job database on either back end for the benchmarks, with
// a store over it. PostgreSQL runs on one throw-away server
// (scripts/pg-test-server.sh, fsync off) started once for the whole run and
// stopped at exit; SQLite on a file in the system temporary folder with its
// default durability.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "zav_worker/db/migrations.h"
#include "zav_worker/db/postgres_pool.h"
#include "zav_worker/store.h"

namespace bench_support {

namespace db = zav_worker::db;
using zav_worker::Json;


inline const std::filesystem::path SOURCE = ZAV_SOURCE_DIR;
inline const std::string PG_OWNER = "6d1f0b2e-8a4c-4e55-9f3a-1b2c3d4e5f60";

inline std::string run_script(const std::string& arguments) {
    const std::string command = "bash " + (SOURCE / "scripts/pg-test-server.sh").string() + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("Cannot run the PostgreSQL test script");
    std::string output;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    if (::pclose(pipe) != 0) throw std::runtime_error("PostgreSQL test server: " + output);
    return output;
}

inline std::string field(const std::string& output, const std::string& key) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    throw std::runtime_error("PostgreSQL test server printed no " + key);
}

// One server for the whole run, stopped at exit (or by the script's watchdog).
class Server {
public:
    static Server& instance() {
        static Server server;
        return server;
    }
    const std::string& dsn() const { return dsn_; }
    // The pools are static too and may already be gone: the server's fast
    // shutdown ends their connections.
    ~Server() {
        try {
            run_script("stop " + dir_);
        } catch (...) {
        }
    }

private:
    Server() {
        const std::string output = run_script("start --watch " + std::to_string(::getpid()));
        dir_ = field(output, "dir");
        dsn_ = field(output, "dsn");
    }
    std::string dir_;
    std::string dsn_;
};

// A fresh, migrated job database and a store over it.
struct Database {
    std::unique_ptr<zav_worker::JobStore> store;
    std::string owner;
    std::filesystem::path dir;

    explicit Database(bool postgres, int max_running = zav_worker::DEFAULT_MAX_RUNNING) {
        if (postgres) {
            const std::string& server_dsn = Server::instance().dsn();
            static int databases = 0;
            const std::string name = "bench_" + std::to_string(++databases);
            {
                db::PgConnection admin(server_dsn);
                admin.execute("CREATE DATABASE " + name);
            }
            const std::string dsn = server_dsn.substr(0, server_dsn.rfind("dbname=")) + "dbname=" + name;
            db::PgConnection conn(dsn);
            db::migrate(conn, SOURCE / "backend/migrations");
            conn.execute_script(
                "CREATE SCHEMA zav_accounts;"
                "CREATE TABLE zav_accounts.users (id uuid PRIMARY KEY, active boolean NOT NULL);"
                "CREATE TABLE zav_accounts.projects (id uuid PRIMARY KEY, owner_id uuid NOT NULL);");
            conn.execute("INSERT INTO zav_accounts.users (id, active) VALUES ($1, true)", {PG_OWNER});
            conn.execute("INSERT INTO zav_accounts.projects (id, owner_id) VALUES ($1, $2)",
                         {std::string(zav_worker::LOCAL_PROJECT), PG_OWNER});
            store = std::make_unique<zav_worker::PostgresJobStore>(dsn, max_running);
            owner = PG_OWNER;
        } else {
            std::string pattern = (std::filesystem::temp_directory_path() / "zav-bench.XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
            dir = pattern;
            db::SqliteConnection conn(dir / "jobs.sqlite3", db::SqliteMode::create);
            db::migrate(conn, SOURCE / "backend/migrations");
            store = std::make_unique<zav_worker::SQLiteJobStore>(dir / "jobs.sqlite3", max_running);
            owner = zav_worker::LOCAL_OWNER;
        }
    }
    ~Database() {
        if (!dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }

    Json request(std::int64_t n) const {
        return Json{{"project_id", zav_worker::LOCAL_PROJECT},
                    {"idempotency_key", "bench-key-" + std::to_string(n)},
                    {"config", {{"sample_count", 64}, {"seed", 0}}}};
    }
};

// A fresh database on the run's server for the server's file store: migrated,
// with the file store's tables, one active owner and project, and the
// storage state naming `instance`; and its storage root (under ZAV_BENCH_DIR,
// or /var/tmp) holding the store's identity files. Answers the database's DSN
// and the root.
struct FileStoreDatabase {
    std::string dsn;
    std::filesystem::path root;
};

inline FileStoreDatabase file_store_database(const std::string& name, const std::string& owner,
                                             const std::string& project, const std::string& instance) {
    const auto read_text = [](const std::filesystem::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    const std::string server = Server::instance().dsn();
    {
        db::PgConnection admin(server);
        admin.execute("CREATE DATABASE " + name);
    }
    FileStoreDatabase out{server + " dbname=" + name, {}};
    {
        db::PgConnection conn(out.dsn);
        db::migrate(conn, SOURCE / "backend/migrations");
        conn.execute_script(read_text(SOURCE / "backend/tests/private_store/accounts_stand_in.sql"));
        conn.execute_script(read_text(SOURCE / "backend/migrations/006_storage_postgres.sql"));
        conn.execute_script(read_text(SOURCE / "backend/migrations/007_job_files_postgres.sql"));
        conn.execute("INSERT INTO zav_accounts.users (id, active) VALUES ($1, true)", {owner});
        conn.execute("INSERT INTO zav_accounts.projects (id, owner_id) VALUES ($1, $2)", {project, owner});
        conn.execute("INSERT INTO zav_storage.state (version, instance_id) VALUES (1, $1)", {instance});
    }
    const char* dir = std::getenv("ZAV_BENCH_DIR");
    out.root = (dir ? std::filesystem::path(dir) : std::filesystem::path("/var/tmp")) / name;
    std::filesystem::create_directories(out.root);
    std::ofstream(out.root / ".zav-storage.json") << R"({"instance_id": ")" << instance << R"("})";
    std::ofstream(out.root / ".zav-storage.lock");
    return out;
}

}  // namespace bench_support

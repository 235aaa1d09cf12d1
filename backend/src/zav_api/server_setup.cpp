#include "zav_api/server_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "zav_api/account_store.h"
#include "zav_api/command_options.h"
#include "zav_api/server.h"
#include "zav_worker/storage.h"
#include "zav_worker/db/postgres.h"
#include "zav_worker/db/postgres_pool.h"
#include "zav_worker/native/descriptors.h"
#include "zav_contracts/sha256.h"

namespace zav_api {

namespace fs = std::filesystem;
namespace db = zav_worker::db;

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr fs::perms PRIVATE_FOLDER = fs::perms::owner_all;
// A password line is at most this long.
constexpr std::size_t MAX_PASSWORD_LINE_BYTES = 4'096;

constexpr std::string_view USAGE =
    "usage: zav --account-server --setup-database [--config CONFIG] [--migrations DIR] [--create-user NAME]\n"
    "  --config       The server's private configuration (else one JSON line on stdin)\n"
    "  --migrations   The folder of schema scripts (default: backend/migrations of this installation)\n"
    "  --create-user  Also add an account; its password is the next line of stdin\n";

struct SetupOptions {
    std::optional<fs::path> config;
    std::optional<fs::path> migrations;
    std::optional<std::string> create_user;
};

SetupOptions parse_setup_options(const std::vector<std::string>& args) {
    SetupOptions options;
    OptionCursor cursor(args);
    while (cursor.next()) {
        const std::string& arg = cursor.name();
        if (arg == SETUP_DATABASE_SWITCH && !cursor.has_inline_value()) continue;
        if (arg == "--config") {
            options.config = cursor.take();
        } else if (arg == "--migrations") {
            options.migrations = cursor.take();
        } else if (arg == "--create-user") {
            options.create_user = cursor.take();
        } else {
            throw UsageError("unrecognized arguments: " + cursor.argument());
        }
    }
    return options;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read schema script " + path.string());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool table_present(db::PgConnection& conn, std::string_view table) {
    return conn.execute("SELECT to_regclass($1) IS NOT NULL", {std::string(table)}).scalar<bool>();
}

void require_version_one(db::PgConnection& conn, const ServerMigration& migration) {
    // The table name is one of the constants of SERVER_MIGRATIONS.
    const auto rows = conn.execute("SELECT version::int8 AS version FROM " + std::string(migration.marker));
    if (rows.size() != 1 || rows[0].get<std::int64_t>("version") != 1) {
        throw std::runtime_error(std::string(migration.file) + ": the database holds another schema version");
    }
}

// The instance named by the root's marker, or nothing when it has none.
std::optional<std::string> marker_instance(const fs::path& marker) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(marker, ec))) return std::nullopt;
    const Json doc = Json::parse(read_text(marker), nullptr, false);
    if (!doc.is_object() || !doc.contains("instance_id") || !doc["instance_id"].is_string()) {
        throw std::runtime_error("Storage marker without instance_id: " + marker.string());
    }
    return doc["instance_id"].get<std::string>();
}

std::string prepare_root(const fs::path& given, const std::string& instance) {
    const fs::path root = fs::absolute(given).lexically_normal();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) {
        fs::create_directories(root);
        fs::permissions(root, PRIVATE_FOLDER);
    }
    no_links(root);
    if (!fs::is_directory(fs::symlink_status(root))) throw std::runtime_error("Storage root is not a folder");
    const fs::path marker = root / MARKER_NAME;
    if (const auto found = marker_instance(marker)) {
        if (*found != instance) {
            throw std::runtime_error("Storage root " + root.string() + " belongs to another store instance");
        }
    } else {
        Json doc = Json::object();
        doc["instance_id"] = instance;
        std::ofstream(marker, std::ios::binary) << doc.dump();
        fs::permissions(marker, fs::perms::owner_read | fs::perms::owner_write);
    }
    const fs::path lock = root / LOCK_NAME;
    if (!fs::exists(fs::symlink_status(lock, ec))) {
        std::ofstream(lock, std::ios::binary).flush();
        fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write);
    }
    return root.string();
}

}  // namespace

std::vector<std::string> setup_database(const std::string& dsn, const fs::path& folder,
                                        const std::optional<fs::path>& storage_root) {
    std::vector<std::string> report;
    db::PgConnection conn(dsn);
    conn.begin();
    conn.execute("SELECT pg_advisory_xact_lock($1)", {SETUP_LOCK_KEY});
    for (const ServerMigration& migration : SERVER_MIGRATIONS) {
        if (table_present(conn, migration.marker)) {
            report.push_back("present " + std::string(migration.file));
        } else {
            conn.execute_script(read_text(folder / migration.file));
            report.push_back("applied " + std::string(migration.file));
        }
        if (migration.versioned) require_version_one(conn, migration);
    }
    std::string instance;
    const auto state = conn.execute("SELECT version::int8 AS version, instance_id::text AS instance_id "
                                    "FROM zav_storage.state WHERE singleton")
                           .first();
    if (state) {
        if (state->get<std::int64_t>("version") != STORAGE_STATE_VERSION) {
            throw std::runtime_error("The file store's state has another version");
        }
        instance = state->get<std::string>("instance_id");
    } else {
        instance = zav_worker::random_uuid();
        conn.execute("INSERT INTO zav_storage.state (version, instance_id) VALUES ($1, $2)",
                     {STORAGE_STATE_VERSION, instance});
    }
    report.push_back("storage instance " + instance);
    // The folder last: a failure before leaves the database as it was.
    if (storage_root) report.push_back("storage root " + prepare_root(*storage_root, instance));
    conn.commit();
    return report;
}

std::optional<fs::path> default_migrations_folder() {
    std::error_code ec;
    fs::path folder = fs::read_symlink("/proc/self/exe", ec).parent_path();
    if (ec) return std::nullopt;
    for (int depth = 0; depth <= MIGRATIONS_SEARCH_DEPTH; ++depth) {
        if (fs::is_directory(folder / MIGRATIONS_SUBFOLDER, ec)) return folder / MIGRATIONS_SUBFOLDER;
        if (!folder.has_parent_path() || folder.parent_path() == folder) break;
        folder = folder.parent_path();
    }
    return std::nullopt;
}

int setup_database_main(const std::vector<std::string>& args) {
    SetupOptions options;
    try {
        options = parse_setup_options(args);
    } catch (const UsageError& e) {
        return usage_failure(USAGE, e);
    }
    try {
        zav_worker::native::LineReader input(STDIN_FILENO);
        Json raw;
        if (options.config) {
            raw = validate_private_config(*options.config);
        } else {
            raw = Json::parse(input.read_line(MAX_PRIVATE_CONFIG_BYTES).text, nullptr, false);
            if (raw.is_discarded()) throw std::invalid_argument("Private configuration must be one JSON object");
        }
        const PrivateConfig config = parse_private_config(raw);
        const auto folder = options.migrations ? std::optional<fs::path>(*options.migrations)
                                               : default_migrations_folder();
        if (!folder || !fs::is_directory(*folder)) throw std::invalid_argument("Schema scripts not found; use --migrations");
        std::optional<fs::path> root;
        if (config.storage_root) root = *config.storage_root;
        for (const auto& line : setup_database(config.dsn, *folder, root)) std::printf("%s\n", line.c_str());
        if (options.create_user) {
            std::string password = input.read_line(MAX_PASSWORD_LINE_BYTES).text;
            if (!password.empty() && password.back() == '\n') password.pop_back();
            if (!password.empty() && password.back() == '\r') password.pop_back();
            PostgresAccountStore accounts(config.dsn);
            const Json user = accounts.create_user(*options.create_user, password);
            std::printf("created user %s\n", user["username"].get<std::string>().c_str());
        }
        std::fflush(stdout);
        db::close_all();
        return EXIT_OK;
    } catch (const db::DatabaseError& e) {
        // A failure to connect may quote the connection's settings: only its
        // kind is told. The server's own refusals (with a SQLSTATE) say what
        // went wrong.
        if (e.sqlstate().empty()) {
            std::fprintf(stderr, "zav: %s\n", std::string(DATABASE_UNAVAILABLE).c_str());
        } else {
            std::fprintf(stderr, "zav: setup failed: %s\n", e.what());
        }
        return EXIT_FAILED;
    } catch (const StorageError& e) {
        std::fprintf(stderr, "zav: %s\n", e.code().c_str());
        return EXIT_FAILED;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zav: %s\n", e.what());
        return EXIT_FAILED;
    }
}

}  // namespace zav_api

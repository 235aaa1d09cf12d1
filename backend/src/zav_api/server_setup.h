#pragma once
// The server's setup command: lays a PostgreSQL database (and the file
// store's folder) out for the account server, from nothing or from an
// earlier setup, and reports what it did.
//
//   zav --account-server --setup-database [--config FILE] [--migrations DIR]
//       [--create-user NAME]
//
// The configuration is the server's own (--config, or one JSON line on
// standard input): its dsn, and its storage_root when it has one. The schema
// scripts of DIR (by default backend/migrations above the executable) run in
// their numbered order, each once, in one transaction under an advisory
// lock: a script whose marker table exists is skipped, and its version table
// must hold exactly one row, 1. Then the file store's state row is written
// with a new instance id when none exists, and the storage root, when the
// configuration names one, is created (mode 0700) with its marker naming
// that instance and its lock file. --create-user NAME adds an account whose
// password is the next line of standard input. One line per step goes to
// standard output: "applied FILE", "present FILE", "storage instance ID",
// "storage root PATH", "created user NAME".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav_api {

inline constexpr std::string_view SETUP_DATABASE_SWITCH = "--setup-database";
// The version of the file store's state row that the store accepts.
inline constexpr std::int64_t STORAGE_STATE_VERSION = 1;
// The advisory lock that makes concurrent setups run one after the other.
inline constexpr std::int64_t SETUP_LOCK_KEY = 0x7a61'7673'6574'7570;  // "zavsetup"
inline constexpr std::string_view MIGRATIONS_SUBFOLDER = "backend/migrations";
// How many folders above the executable the migrations are looked for.
inline constexpr int MIGRATIONS_SEARCH_DEPTH = 4;

struct ServerMigration {
    std::string_view file;
    // The table whose presence shows the script ran.
    std::string_view marker;
    // Whether the marker is a version table holding one row, 1.
    bool versioned;
};
// Every schema script of a server database, in the order they run.
inline constexpr ServerMigration SERVER_MIGRATIONS[] = {
    {"002_jobs_postgres.sql", "zav_jobs.schema_version", true},
    {"003_accounts_postgres.sql", "zav_accounts.schema_version", true},
    {"005_acoustic_batches_postgres.sql", "zav_jobs.acoustic_batch_version", true},
    {"006_storage_postgres.sql", "zav_storage.state", false},
    {"007_job_files_postgres.sql", "zav_storage.job_files_version", true},
    {"008_web_postgres.sql", "zav_web.schema_version", true},
};

// Applies the missing scripts of `folder` to `dsn`, writes the store's
// state row when missing and prepares `storage_root` when given; answers
// the report's lines. std::runtime_error for a version other than 1, a
// storage root whose marker names another instance, or a root that is a
// link.
std::vector<std::string> setup_database(const std::string& dsn, const std::filesystem::path& folder,
                                        const std::optional<std::filesystem::path>& storage_root);

// backend/migrations in the folder of the running executable or one of the
// MIGRATIONS_SEARCH_DEPTH above it; nothing when none has it.
std::optional<std::filesystem::path> default_migrations_folder();

// The command's entry; `args` are the arguments after the role switch.
int setup_database_main(const std::vector<std::string>& args);

}  // namespace zav_api

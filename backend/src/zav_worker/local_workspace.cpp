#include "zav_worker/local_workspace.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "zav_worker/db/migrations.h"
#include "zav_worker/db/sqlite.h"
#include "zav_worker/io/scratch.h"
#include "zav_worker/io/state_file.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/store.h"

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace zav_worker {
namespace {

// The root as an absolute path without a trailing separator, so that its
// last component names the folder itself.
fs::path absolute_root(const fs::path& root) {
    fs::path path = fs::absolute(root).lexically_normal();
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

bool entry_exists(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (status.type() == fs::file_type::not_found) return false;
    if (error) throw fs::filesystem_error("workspace root", path, error);
    return true;
}

// Renames `from` to `to` unless `to` exists; false when it does. A plain
// rename would silently replace an empty folder that appeared meanwhile.
bool rename_new(const fs::path& from, const fs::path& to) {
#if defined(__linux__)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    throw fs::filesystem_error("workspace rename", from, to, std::error_code(errno, std::generic_category()));
#else
    // Elsewhere renaming a folder onto an existing one fails unless that one
    // is empty; check first and accept that narrow window.
    if (entry_exists(to)) return false;
    fs::rename(from, to);
    return true;
#endif
}

void create_new_folder(const fs::path& folder) {
    if (!fs::create_directory(folder)) {
        throw fs::filesystem_error("workspace folder", folder, std::make_error_code(std::errc::file_exists));
    }
}

// Assembles a complete workspace in `folder` (which must not exist).
void build_workspace(const fs::path& folder, const fs::path& schema_folder) {
    create_new_folder(folder);
    const fs::path database = folder / WORKSPACE_JOBS_DATABASE;
    io::write_new_file(database, {});
    {
        db::SqliteConnection conn(database, db::SqliteMode::read_write);
        db::migrate(conn, schema_folder);
        db::use_write_ahead_log(conn);
    }
    const fs::path files = folder / WORKSPACE_FILES;
    create_new_folder(files);
    initialize_local_files(files);
    // Last, so that a folder with a marker is always complete.
    io::write_new_file(folder / WORKSPACE_MARKER, workspace_marker_text());
    io::sync_directory(folder);
}

void create_workspace(const fs::path& root, const fs::path& schema_folder) {
    const fs::path parent = root.parent_path();
    fs::create_directories(parent);
    io::no_links(parent);
    const fs::path building =
        parent / ("." + root.filename().string() + std::string(WORKSPACE_BUILD_INFIX) + random_uuid());
    try {
        build_workspace(building, schema_folder);
        if (rename_new(building, root)) {
            io::sync_directory(parent);
            return;
        }
        // Another start created the root first; verify what it made.
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(building, ignored);
        throw;
    }
    std::error_code ignored;
    fs::remove_all(building, ignored);
}

nlohmann::json expected_marker() { return nlohmann::json{{"kind", WORKSPACE_KIND}, {"version", WORKSPACE_VERSION}}; }

// Whether the marker holds exactly the expected object. Key order and
// spacing are free; the version must be the whole number 1 (not 1.0, not
// true).
bool marker_valid(const fs::path& marker) {
    std::optional<std::string> text;
    try {
        text = io::read_state_file(marker, MAX_WORKSPACE_MARKER_BYTES, false);
    } catch (const io::StateFileError&) {
        return false;
    } catch (const fs::filesystem_error&) {
        return false;
    }
    if (!text) return false;
    const nlohmann::json value = read_json(*text, false);
    if (value.is_discarded() || !value.is_object() || value.size() != 2) return false;
    const auto version = value.find("version");
    if (version == value.end() || !version->is_number_integer()) return false;
    return value == expected_marker();
}

bool has_type(const fs::path& path, fs::file_type type) {
    std::error_code error;
    return fs::symlink_status(path, error).type() == type && !error;
}

}  // namespace

std::string workspace_marker_text() {
    nlohmann::ordered_json marker;
    marker["kind"] = WORKSPACE_KIND;
    marker["version"] = WORKSPACE_VERSION;
    return write_json(marker, ASCII_JSON);
}

WorkspacePaths prepare_workspace(const fs::path& root_argument, const fs::path& schema_folder) {
    const fs::path root = absolute_root(root_argument);
    io::no_links(root);
    if (!entry_exists(root)) create_workspace(root, schema_folder);

    const WorkspacePaths paths{root / WORKSPACE_JOBS_DATABASE, root / WORKSPACE_FILES};
    const fs::path marker = root / WORKSPACE_MARKER;
    io::no_links(marker);
    io::no_links(paths.jobs_path);
    io::no_links(paths.local_files_root);
    if (!marker_valid(marker) || !has_type(paths.jobs_path, fs::file_type::regular) ||
        !has_type(paths.local_files_root, fs::file_type::directory)) {
        throw WorkspaceRefused();
    }

    SQLiteJobStore store(paths.jobs_path, local_store_max_running());
    store.check_schema();
    {
        const auto tx = store.transaction(false);
        db::require_schema_version(*tx, db::SchemaPart::batches);
    }
    // Constructing the back end runs one locked section, which checks the
    // lock and state files.
    LocalAcousticFiles files(store, paths.local_files_root);
    return paths;
}

}  // namespace zav_worker

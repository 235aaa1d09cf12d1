#include "zav_worker/mfa/diagnostics.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "zav_contracts/quota.h"
#include "zav_worker/io/scratch.h"
#include "zav_worker/io/state_file.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/mfa/attempts.h"

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace zav_worker::mfa {
namespace {

using zav_api::StorageError;

class Refusal : public StorageError {
public:
    explicit Refusal(std::string_view code) : StorageError(std::string(code), StorageError::DEFAULT_STATUS) {}
};

// Device and inode of the entry itself, which must be a folder with an
// inode; nothing otherwise.
std::optional<Json> folder_identity(const fs::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_ino == 0) return std::nullopt;
    return Json::array({static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)});
}

// The identity of a folder on a path without links (no_links refuses one
// with its own text); mfa_diagnostic_identity_rejected for anything else.
Json directory_id(const fs::path& folder) {
    io::no_links(folder);
    const std::optional<Json> identity = folder_identity(folder);
    if (!identity) throw Refusal(DIAGNOSTIC_IDENTITY_REJECTED);
    return *identity;
}

Json marker_of(const std::string& instance_id, const std::string& job_id, std::int64_t generation,
               const std::string& name, const Json& identity) {
    return Json{{"schema", ATTEMPT_MARKER_SCHEMA},
                {"instance_id", instance_id},
                {"job_id", job_id},
                {"generation", generation},
                {"attempt", name},
                {"directory_id", identity}};
}

fs::path absolute_root(const fs::path& component_root) { return fs::absolute(component_root).lexically_normal(); }

// The folder's place today: "attempts/<name>" under the current component
// root, which must be the root the record was registered under.
fs::path current_path(const std::string& name, const Json& record, const fs::path& component_root) {
    const fs::path root = absolute_root(component_root);
    io::no_links(root);
    if (root.string() != record.at("registry").get<std::string>()) throw Refusal(DIAGNOSTIC_REGISTRY_CHANGED);
    const std::optional<AttemptName> parsed = parse_attempt_name(name);
    if (!parsed || parsed->job_id != record.at("job_id").get<std::string>() ||
        parsed->generation != record.at("generation").get<std::int64_t>()) {
        throw Refusal(DIAGNOSTIC_IDENTITY_REJECTED);
    }
    const fs::path folder = root / ATTEMPTS_FOLDER / name;
    io::no_links(folder);
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(folder, error);
    const fs::path resolved_root = fs::weakly_canonical(root, error);
    if (error || folder.parent_path() != root / ATTEMPTS_FOLDER ||
        resolved.lexically_relative(resolved_root).native().starts_with("..")) {
        throw Refusal(DIAGNOSTIC_PATH_REJECTED);
    }
    return folder;
}

// The current place of a folder that still is the registered one: its
// identity and an intact marker of this store, job and generation.
fs::path validate_owned(const std::string& name, const Json& record, const std::string& instance_id,
                        const fs::path& component_root) {
    const fs::path folder = current_path(name, record, component_root);
    const Json identity = directory_id(folder);
    if (identity != record.at("directory_id")) throw Refusal(DIAGNOSTIC_IDENTITY_REJECTED);
    const Json expected = marker_of(instance_id, record.at("job_id").get<std::string>(),
                                    record.at("generation").get<std::int64_t>(), name, identity);
    try {
        io::no_links(folder / ATTEMPT_MARKER);
        const std::optional<std::string> text = io::read_state_file(folder / ATTEMPT_MARKER, MAX_ATTEMPT_MARKER_BYTES);
        // The same object, however it is spaced (keys compared in one order).
        if (text && canonical_json(Json::parse(*text)) == canonical_json(expected)) return folder;
    } catch (const std::exception&) {
    }
    throw Refusal(DIAGNOSTIC_IDENTITY_REJECTED);
}

struct TreeItem {
    fs::path path;
    std::size_t depth = 0;
    bool folder = false;
};

// Walks the tree without following anything: each item is looked at before
// a folder is entered, so the target of a link is never listed.
std::int64_t walk_tree(const fs::path& top, std::vector<TreeItem>* items, std::size_t max_items = MAX_ATTEMPT_TREE_ITEMS) {
    std::vector<TreeItem> stack{{top, 0, true}};
    std::size_t seen = 0;
    std::int64_t total = 0;
    while (!stack.empty()) {
        TreeItem item = std::move(stack.back());
        stack.pop_back();
        if (++seen > max_items) throw Refusal(DIAGNOSTIC_TREE_REJECTED);
        struct stat info {};
        if (::lstat(item.path.c_str(), &info) != 0) {
            throw std::system_error(errno, std::generic_category(), item.path.string());
        }
        if (S_ISDIR(info.st_mode)) {
            item.folder = true;
            for (const auto& entry : fs::directory_iterator(item.path)) {
                stack.push_back({entry.path(), item.depth + 1, false});
            }
        } else if (S_ISREG(info.st_mode) && info.st_nlink == 1) {
            total += static_cast<std::int64_t>(info.st_size);
        } else {
            throw Refusal(DIAGNOSTIC_TREE_REJECTED);
        }
        if (items != nullptr) items->push_back(std::move(item));
    }
    return total;
}

// Removes the items deepest first, the marker after them and the folder
// last. When the folder itself cannot go while it is still there, unchanged
// and without its marker, the marker is written back so that the next sweep
// can prove the folder is ours and try again.
void remove_owned_tree(const fs::path& folder) {
    std::vector<TreeItem> items;
    walk_tree(folder, &items);
    const fs::path marker = folder / ATTEMPT_MARKER;
    const std::optional<std::string> marker_text = io::read_state_file(marker, MAX_ATTEMPT_MARKER_BYTES);
    const Json identity = directory_id(folder);
    std::stable_sort(items.begin(), items.end(),
                     [](const TreeItem& a, const TreeItem& b) { return a.depth > b.depth; });
    for (const TreeItem& item : items) {
        if (item.path == folder || item.path == marker) continue;
        io::no_links(item.path);
        struct stat info {};
        if (::lstat(item.path.c_str(), &info) != 0) {
            throw std::system_error(errno, std::generic_category(), item.path.string());
        }
        const bool plain_file = S_ISREG(info.st_mode) && info.st_nlink == 1;
        if (!S_ISDIR(info.st_mode) && !plain_file) throw Refusal(DIAGNOSTIC_TREE_REJECTED);
        fs::remove(item.path);  // a folder is empty by now
    }
    io::no_links(marker);
    struct stat info {};
    if (::lstat(marker.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
        throw Refusal(DIAGNOSTIC_TREE_REJECTED);
    }
    fs::remove(marker);
    std::error_code error;
    fs::remove(folder, error);
    if (!error) return;
    std::error_code probe;
    if (marker_text && folder_identity(folder) == identity &&
        fs::symlink_status(marker, probe).type() == fs::file_type::not_found) {
        io::write_new_file(marker, *marker_text);
    }
    throw std::system_error(error, folder.string());
}

double latest_time(const Json& record) {
    double latest = 0;
    for (const char* key : {"first_seen", "created_at", "completed_at"}) {
        const auto it = record.find(key);
        if (it != record.end() && it->is_number()) latest = std::max(latest, it->get<double>());
    }
    return latest;
}

// Only a completed attempt of a job stored in a finished state, a week after
// its latest time, may go.
bool eligible(const Json& record, const std::map<std::string, std::string>& job_states, double now) {
    if (!record.at("completed_at").is_number()) return false;
    const auto job = job_states.find(record.at("job_id").get<std::string>());
    if (job == job_states.end() || !FINISHED_JOB_STATES.contains(job->second)) return false;
    return now - latest_time(record) >= DIAGNOSTIC_AGE_SECONDS;
}

std::string failure_code(const std::exception& e) {
    if (const auto* coded = dynamic_cast<const StorageError*>(&e)) return std::string(coded->code());
    return std::string(DIAGNOSTIC_REMOVE_FAILED);
}

}  // namespace

std::int64_t attempt_tree_bytes(const fs::path& folder, std::size_t max_items) {
    return walk_tree(folder, nullptr, max_items);
}

void register_attempt(const fs::path& folder_argument, const std::string& job_id, std::int64_t generation,
                      const std::string& instance_id, Json& attempts, double now, const fs::path& component_root) {
    const fs::path root = absolute_root(component_root);
    const fs::path folder = fs::absolute(folder_argument).lexically_normal();
    const std::string name = folder.filename().string();
    const std::optional<AttemptName> parsed = parse_attempt_name(name);
    if (!parsed || parsed->job_id != job_id || parsed->generation != generation ||
        folder.parent_path() != root / ATTEMPTS_FOLDER) {
        throw Refusal(DIAGNOSTIC_PATH_REJECTED);
    }
    std::optional<Json> identity;
    try {
        io::no_links(folder);
        identity = folder_identity(folder);
    } catch (const std::invalid_argument&) {
    }
    if (!identity) throw Refusal(DIAGNOSTIC_PATH_REJECTED);
    if (attempts.contains(name)) throw Refusal(DIAGNOSTIC_DUPLICATE);
    io::write_new_file(folder / ATTEMPT_MARKER,
                       canonical_json(marker_of(instance_id, job_id, generation, name, *identity)));
    attempts[name] = Json{{"registry", root.string()},
                          {"job_id", job_id},
                          {"generation", generation},
                          {"directory_id", *identity},
                          {"first_seen", now},
                          {"created_at", now},
                          {"completed_at", nullptr},
                          {"removed_at", nullptr},
                          {"size_bytes", 0},
                          {"removed", false}};
}

void complete_attempt(const fs::path& folder_argument, const std::string& job_id, std::int64_t generation,
                      const std::string& instance_id, Json& attempts, double now, const fs::path& component_root) {
    const fs::path folder = fs::absolute(folder_argument).lexically_normal();
    const std::string name = folder.filename().string();
    const auto it = attempts.find(name);
    if (it == attempts.end() || it->at("job_id") != job_id || it->at("generation") != generation ||
        it->at("removed").get<bool>()) {
        throw Refusal(DIAGNOSTIC_UNREGISTERED);
    }
    fs::path owned;
    try {
        owned = validate_owned(name, *it, instance_id, component_root);
    } catch (const std::invalid_argument&) {
        throw Refusal(DIAGNOSTIC_PATH_REJECTED);  // a link on the way
    }
    if (owned != folder) throw Refusal(DIAGNOSTIC_PATH_REJECTED);
    (*it)["size_bytes"] = attempt_tree_bytes(folder);
    if (it->at("completed_at").is_null()) (*it)["completed_at"] = now;
}

Json sweep_attempts(const std::string& instance_id, Json& attempts,
                    const std::map<std::string, std::string>& job_states, double now, const fs::path& component_root) {
    std::int64_t removed = 0;
    std::int64_t bytes = 0;
    std::int64_t failed = 0;
    std::int64_t kept = 0;
    for (auto& [name, record] : attempts.items()) {
        if (record.at("removed").get<bool>()) continue;
        if (!eligible(record, job_states, now)) {
            ++kept;
            continue;
        }
        // A folder already gone from its registered place under the same root
        // (removed by hand) leaves nothing to free.
        std::error_code missing;
        const fs::path registered = fs::path(record.at("registry").get<std::string>()) / ATTEMPTS_FOLDER / name;
        if (absolute_root(component_root).string() == record.at("registry").get<std::string>() &&
            fs::symlink_status(registered, missing).type() == fs::file_type::not_found) {
            record["removed"] = true;
            record["removed_at"] = now;
            record["size_bytes"] = 0;
            record.erase("last_failure");
            continue;
        }
        std::optional<std::int64_t> measured;
        try {
            const fs::path folder = validate_owned(name, record, instance_id, component_root);
            measured = attempt_tree_bytes(folder);
            if (directory_id(folder) != record.at("directory_id")) throw Refusal(DIAGNOSTIC_IDENTITY_REJECTED);
            remove_owned_tree(folder);
            std::error_code gone;
            if (fs::symlink_status(folder, gone).type() != fs::file_type::not_found) {
                throw Refusal(DIAGNOSTIC_REMOVE_FAILED);
            }
        } catch (const std::exception& e) {
            ++failed;
            record["last_failure"] = failure_code(e);
            if (measured) {
                try {
                    const std::int64_t remaining =
                        attempt_tree_bytes(validate_owned(name, record, instance_id, component_root));
                    record["size_bytes"] = remaining;
                    bytes += std::max<std::int64_t>(0, *measured - remaining);
                } catch (const std::exception&) {
                }
            }
            continue;
        }
        ++removed;
        bytes += *measured;
        record["removed"] = true;
        record["removed_at"] = now;
        record["size_bytes"] = 0;
        record.erase("last_failure");
    }
    return Json{{"diagnostic_count", removed},
                {"diagnostic_bytes", bytes},
                {"diagnostic_failed_count", failed},
                {"diagnostic_protected_count", kept},
                {"diagnostic_days", DIAGNOSTIC_AGE_DAYS}};
}

}  // namespace zav_worker::mfa

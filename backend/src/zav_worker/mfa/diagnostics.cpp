#include "zav_worker/mfa/diagnostics.h"

#include <algorithm>
#include <optional>
#include <system_error>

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

// Device and inode of a folder that is no link.
std::optional<Json> directory_id(const fs::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    return Json::array({static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)});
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

// The folder of a record: "<registry>/attempts/<name>".
fs::path folder_of(const std::string& name, const Json& record) {
    return fs::path(record.at("registry").get<std::string>()) / ATTEMPTS_FOLDER / name;
}

// Refuses unless `folder` is still the folder the record registered: no
// link on its path, the same device and inode, and our marker in it.
void require_owned(const fs::path& folder, const std::string& name, const Json& record,
                   const std::string& instance_id) {
    try {
        io::no_links(folder / ATTEMPT_MARKER);
    } catch (const std::invalid_argument&) {
        throw Refusal(DIAGNOSTIC_PATH_REJECTED);
    }
    const std::optional<Json> identity = directory_id(folder);
    if (!identity) throw Refusal(DIAGNOSTIC_PATH_REJECTED);
    if (*identity != record.at("directory_id")) throw Refusal(DIAGNOSTIC_IDENTITY_REJECTED);
    std::optional<std::string> text;
    try {
        text = io::read_state_file(folder / ATTEMPT_MARKER, MAX_ATTEMPT_MARKER_BYTES);
    } catch (const std::exception&) {
        throw Refusal(DIAGNOSTIC_IDENTITY_REJECTED);
    }
    const Json expected = marker_of(instance_id, record.at("job_id").get<std::string>(),
                                    record.at("generation").get<std::int64_t>(), name, *identity);
    if (!text || *text != canonical_json(expected)) throw Refusal(DIAGNOSTIC_IDENTITY_REJECTED);
}

std::int64_t tree_bytes(const fs::path& folder) {
    std::int64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && !entry.is_symlink()) total += static_cast<std::int64_t>(entry.file_size());
    }
    return total;
}

// Removes the folder's content, then its marker, then the folder. Links
// inside are removed as links, never followed.
void remove_owned_tree(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename() != ATTEMPT_MARKER) fs::remove_all(entry.path());
    }
    fs::remove(folder / ATTEMPT_MARKER);
    fs::remove(folder);
}

double latest_time(const Json& record) {
    double latest = 0;
    for (const char* key : {"first_seen", "created_at", "completed_at"}) {
        const auto it = record.find(key);
        if (it != record.end() && it->is_number()) latest = std::max(latest, it->get<double>());
    }
    return latest;
}

}  // namespace

void register_attempt(const fs::path& folder_argument, const std::string& job_id, std::int64_t generation,
                      const std::string& instance_id, Json& attempts, double now) {
    const fs::path folder = fs::absolute(folder_argument).lexically_normal();
    const std::string name = folder.filename().string();
    const std::optional<AttemptName> parsed = parse_attempt_name(name);
    if (!parsed || parsed->job_id != job_id || parsed->generation != generation ||
        folder.parent_path().filename() != ATTEMPTS_FOLDER) {
        throw Refusal(DIAGNOSTIC_PATH_REJECTED);
    }
    try {
        io::no_links(folder);
    } catch (const std::invalid_argument&) {
        throw Refusal(DIAGNOSTIC_PATH_REJECTED);
    }
    const std::optional<Json> identity = directory_id(folder);
    if (!identity) throw Refusal(DIAGNOSTIC_PATH_REJECTED);
    if (attempts.contains(name)) throw Refusal(DIAGNOSTIC_DUPLICATE);
    io::write_new_file(folder / ATTEMPT_MARKER,
                       canonical_json(marker_of(instance_id, job_id, generation, name, *identity)));
    attempts[name] = Json{{"registry", folder.parent_path().parent_path().string()},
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
                      const std::string& instance_id, Json& attempts, double now) {
    const fs::path folder = fs::absolute(folder_argument).lexically_normal();
    const std::string name = folder.filename().string();
    const auto it = attempts.find(name);
    if (it == attempts.end() || it->at("job_id") != job_id || it->at("generation") != generation ||
        it->at("removed").get<bool>()) {
        throw Refusal(DIAGNOSTIC_UNREGISTERED);
    }
    if (folder != folder_of(name, *it)) throw Refusal(DIAGNOSTIC_PATH_REJECTED);
    require_owned(folder, name, *it, instance_id);
    (*it)["size_bytes"] = tree_bytes(folder);
    if (it->at("completed_at").is_null()) (*it)["completed_at"] = now;
}

Json sweep_attempts(const std::string& instance_id, Json& attempts,
                    const std::map<std::string, std::string>& job_states, double now) {
    std::int64_t removed = 0;
    std::int64_t bytes = 0;
    std::int64_t failed = 0;
    std::int64_t kept = 0;
    for (auto& [name, record] : attempts.items()) {
        if (record.at("removed").get<bool>() || now - latest_time(record) < DIAGNOSTIC_AGE_SECONDS) continue;
        // A week after its last record, a folder goes once its job has ended
        // or is gone, also when the run never marked it completed (a worker
        // that died mid-run): no aligner process outlives its job that long.
        const auto job = job_states.find(record.at("job_id").get<std::string>());
        if (job != job_states.end() && !FINISHED_JOB_STATES.contains(job->second)) {
            ++kept;
            continue;
        }
        const fs::path folder = folder_of(name, record);
        std::error_code missing;
        if (fs::symlink_status(folder, missing).type() == fs::file_type::not_found) {
            // Already gone (removed by hand): nothing left to free.
            record["removed"] = true;
            record["removed_at"] = now;
            record["size_bytes"] = 0;
            continue;
        }
        try {
            require_owned(folder, name, record, instance_id);
            remove_owned_tree(folder);
        } catch (const StorageError& e) {
            ++failed;
            record["last_failure"] = e.code();
            continue;
        } catch (const std::system_error&) {
            ++failed;
            record["last_failure"] = DIAGNOSTIC_REMOVE_FAILED;
            continue;
        }
        ++removed;
        bytes += record.at("size_bytes").get<std::int64_t>();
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

#include "zav_desktop/update_cache.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <set>

#include "zav_contracts/json_text.h"
#include "zav_desktop/startup_cache.h"
#include "zav_desktop/update_apply.h"
#include "zav_desktop/updates.h"

namespace zav_desktop {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

json identity_of(const fs::path& path) {
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) throw std::runtime_error("cannot read the identity of " + path.string());
    return json::array({static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)});
}

// The helper or package path of a hand-over, checked to lie two levels
// below its family folder; the folder name it names.
std::string protected_folder(const json& value, const fs::path& family_folder, const fs::path& root) {
    if (!value.is_string()) throw std::invalid_argument("hand-over path missing");
    const fs::path checked = plain_path(value.get<std::string>(), family_folder);
    const fs::path base = fs::absolute(family_folder).lexically_normal();
    const fs::path relative = checked.lexically_relative(base);
    if (std::distance(relative.begin(), relative.end()) != 2) throw std::invalid_argument("hand-over path outside its family");
    plain_path(checked, root);
    return relative.begin()->string();
}

}  // namespace

json clean_update_cache(const fs::path& root_argument, const std::vector<std::string>& protect, std::optional<double> now_argument,
                        bool all_cache) {
    const double now = now_argument.value_or(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    const fs::path root = fs::absolute(root_argument).lexically_normal();
    const fs::path index_path = plain_path(root / UPDATE_CACHE_INDEX, root);

    json entries = json::object();
    try {
        json index = read_update_json(index_path);
        if (index.value("schema", json()) == UPDATE_CACHE_SCHEMA && index.contains("entries") && index["entries"].is_object()) {
            entries = index["entries"];
        }
    } catch (const std::exception&) {
        // A missing, oversized or foreign index starts from empty entries.
    }

    std::set<std::string> protected_keys;
    for (const auto& id : protect) {
        if (lower_hex(id, 32)) protected_keys.insert("downloads/" + id);
    }
    bool everything = false;
    json failures = json::array();

    const fs::path apply_folder = plain_path(root / "apply", root);
    if (fs::is_directory(apply_folder)) {
        for (const auto& entry : fs::directory_iterator(apply_folder)) {
            const std::string name = entry.path().filename().string();
            if (!lower_hex(name, 32)) continue;
            try {
                const fs::path folder = plain_path(entry.path(), root);
                const json status = read_update_json(folder / "status.json");
                const json state = status.value("state", json());
                if (state == "failed" || state == "started" || state == "cancelled") continue;
                protected_keys.insert("apply/" + name);
                const json request = read_update_json(folder / "request.json");
                protected_keys.insert("helpers/" + protected_folder(request.value("helperExe", json()), root / "helpers", root));
                protected_keys.insert("downloads/" + protected_folder(request.value("package", json()), root / "downloads", root));
            } catch (const std::exception&) {
                everything = true;
                failures.push_back({{"family", "apply"}, {"code", "IDENTITY_UNCONFIRMED"}});
            }
        }
    }

    struct Listed {
        std::string key;
        std::string family;
        fs::path path;
    };
    std::vector<Listed> listed;
    for (const auto family : UPDATE_FAMILIES) {
        const fs::path family_folder = plain_path(root / family, root);
        if (!fs::exists(fs::symlink_status(family_folder))) continue;
        for (const auto& entry : fs::directory_iterator(family_folder)) {
            const std::string name = entry.path().filename().string();
            if (!lower_hex(name, 32)) continue;
            const std::string key = std::string(family) + "/" + name;
            try {
                if (entry.is_symlink() || !entry.is_directory()) {
                    if (entry.is_symlink()) throw UpdateError("APPLY_PATH", "更新目录包含链接，已阻止使用。");
                    continue;
                }
                const fs::path folder = plain_path(entry.path(), root);
                const json identity = identity_of(folder);
                const auto it = entries.find(key);
                const bool keep = it != entries.end() && it->is_object() && it->value("identity", json()) == identity &&
                                  (*it)["firstSeen"].is_number() && std::isfinite((*it)["firstSeen"].get<double>()) &&
                                  (*it)["firstSeen"].get<double>() >= 0;
                if (!keep) entries[key] = {{"identity", identity}, {"firstSeen", now}};
                listed.push_back({key, std::string(family), folder});
            } catch (const std::exception&) {
                failures.push_back({{"family", family}, {"code", "PATH_UNSAFE"}});
            }
        }
    }

    int removed = 0;
    int retained = 0;
    for (const auto& item : listed) {
        const double first_seen = entries[item.key]["firstSeen"].get<double>();
        const bool young = first_seen > now || now - first_seen < RETENTION_SECONDS;
        if (everything || protected_keys.contains(item.key) || (!all_cache && young)) {
            ++retained;
            continue;
        }
        try {
            owned_tree(item.path, root);
            fs::remove_all(item.path);
            if (fs::exists(fs::symlink_status(item.path))) throw std::runtime_error("still there");
            entries.erase(item.key);
            ++removed;
        } catch (const std::exception&) {
            ++retained;
            failures.push_back({{"family", item.family}, {"code", "REMOVE_FAILED"}});
        }
    }
    fs::create_directories(root);
    atomic_json(index_path, nlohmann::ordered_json{{"schema", UPDATE_CACHE_SCHEMA}, {"entries", entries}}, zav_worker::INDENTED_JSON);
    const json summary = {{"state", failures.empty() ? "complete" : "partial"},
                          {"checkedAt", now},
                          {"removedDirectories", removed},
                          {"retainedDirectories", retained},
                          {"failures", failures},
                          {"retentionDays", 7}};
    atomic_json(plain_path(root / UPDATE_CACHE_STATUS, root), nlohmann::ordered_json(summary), zav_worker::INDENTED_JSON);
    return summary;
}

std::optional<json> clean_update_cache_locked(const fs::path& root, bool all_cache) {
    FileLock lock(fs::absolute(root) / DOWNLOAD_LOCK_FILE);
    try {
        lock.acquire(0);
    } catch (const CacheBusyError&) {
        return std::nullopt;
    }
    return clean_update_cache(root, {}, std::nullopt, all_cache);
}

}  // namespace zav_desktop

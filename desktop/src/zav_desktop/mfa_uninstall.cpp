#include "zav_desktop/mfa_uninstall.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "zav_contracts/json_text.h"
#include "zav_desktop/cache_location.h"
#include "zav_desktop/startup_cache.h"
#include "zav_worker/mfa/components.h"
#include "zav_worker/mfa/runtime.h"

namespace fs = std::filesystem;

namespace zav_desktop {

namespace {

using Json = nlohmann::json;

constexpr std::string_view COPY_PREFIX = "mfa338-";

bool copy_name(const std::string& name) {
    return name.starts_with(COPY_PREFIX) && lower_hex(std::string_view(name).substr(COPY_PREFIX.size()), 16);
}

// "<64 hex>.part", optionally followed by ".rejected-<8 hex>".
bool partial_download(const std::string& name) {
    if (name.size() < 69 || !lower_hex(std::string_view(name).substr(0, 64), 64) || name.compare(64, 5, ".part") != 0) {
        return false;
    }
    const std::string_view rest = std::string_view(name).substr(69);
    return rest.empty() || (rest.starts_with(".rejected-") && lower_hex(rest.substr(10), 8));
}

bool managed_copy(const fs::path& folder) {
    if (!copy_name(folder.filename().string()) || !fs::is_directory(fs::symlink_status(folder))) return false;
    const auto text = read_small_file(folder / zav_worker::mfa::COMPONENT_RECORD, MAX_MFA_MARKER_BYTES);
    if (!text) return false;
    try {
        const Json marker = zav_worker::read_json(*text, false);
        if (!marker.is_object() || !marker.contains("manifest") || !marker["manifest"].is_object()) return false;
        const Json& manifest = marker["manifest"];
        return manifest.value("schema", Json()) == zav_worker::mfa::COMPONENT_SCHEMA &&
               manifest.value(std::string(zav_worker::mfa::COMPONENT_VERSION_FIELD), Json()) ==
                   zav_worker::mfa::COMPONENT_VERSION;
    } catch (const std::exception&) {
        return false;
    }
}

std::string text_of(const Json& row, const char* field) {
    const auto found = row.find(field);
    return found != row.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool same_path(const std::string& text, const fs::path& path) {
    return !text.empty() && fs::path(text).lexically_normal() == path.lexically_normal();
}

struct Report {
    std::vector<std::string> removed;
    std::vector<std::string> retained;

    void remove_folder(const fs::path& folder, const fs::path& parent) {
        try {
            if (!fs::exists(fs::symlink_status(folder))) return;
            remove_owned(folder, parent);
            removed.push_back(folder.string());
        } catch (const std::exception&) {
            retained.push_back(folder.string());
        }
    }
    void remove_file(const fs::path& file, const fs::path& root) {
        try {
            const fs::path checked = plain(file, root);
            if (!fs::is_regular_file(fs::symlink_status(checked))) {
                if (fs::exists(fs::symlink_status(checked))) retained.push_back(file.string());
                return;
            }
            fs::remove(checked);
            removed.push_back(file.string());
        } catch (const std::exception&) {
            retained.push_back(file.string());
        }
    }
};

void run(const MfaUninstallRoots& roots, Report& report) {
    // 1. Nothing may run from the start-up cache meanwhile.
    FileLock lock(roots.data_root / MAINTENANCE_LOCK_FILE);
    lock.acquire();
    const fs::path startup = plain(roots.startup_root, roots.data_root);
    if (fs::exists(fs::symlink_status(startup)) && fs::exists(fs::symlink_status(startup / LEASES_FOLDER)) &&
        active_leases(startup) > 0) {
        throw std::runtime_error(std::string(MFA_CLOSE_ALL_WINDOWS));
    }
    // 2.
    const fs::path store = plain(roots.data_root / "components" / "mfa", roots.data_root);
    if (!fs::exists(fs::symlink_status(store))) return;
    if (!fs::is_directory(fs::symlink_status(store))) throw std::runtime_error(std::string(INVALID_REMOVAL_TARGET));

    // 3. The copies the program installed itself.
    const fs::path versions = plain(store / "versions", store);
    std::vector<fs::path> targets;
    if (fs::is_directory(fs::symlink_status(versions))) {
        for (const auto& entry : fs::directory_iterator(versions)) {
            if (managed_copy(entry.path())) {
                targets.push_back(entry.path());
            } else {
                report.retained.push_back(entry.path().string());
            }
        }
    }
    std::sort(targets.begin(), targets.end());
    const auto is_target = [&targets](const fs::path& folder) {
        return std::find(targets.begin(), targets.end(), folder.lexically_normal()) != targets.end();
    };

    // 4. The registry without the rows of removed copies.
    const fs::path registry_file = plain(store / zav_worker::mfa::REGISTRY_FILE, store);
    std::optional<Json> registry;
    std::vector<fs::path> checks;
    std::set<fs::path> model_files;
    if (fs::exists(fs::symlink_status(registry_file))) {
        const auto text = read_small_file(registry_file, zav_worker::mfa::MAX_BUNDLED_REGISTRY_BYTES * 8);
        Json value;
        try {
            value = text ? zav_worker::read_json(*text, false) : Json();
        } catch (const std::exception&) {
            value = Json();
        }
        if (!value.is_object() || value.value("schema", Json()) != zav_worker::mfa::REGISTRY_SCHEMA ||
            (value.contains("runtimes") && !value["runtimes"].is_array()) ||
            (value.contains("models") && !value["models"].is_array())) {
            throw std::runtime_error(std::string(MFA_REGISTRATION_UNVERIFIED));
        }
        std::set<std::string> dropped;
        Json runtimes = Json::array();
        for (const Json& row : value.value("runtimes", Json::array())) {
            const fs::path path = fs::path(text_of(row, "path")).lexically_normal();
            const fs::path copy = path.parent_path();
            const bool managed = row.is_object() && path.filename() == "env" && copy.parent_path() == versions &&
                                 copy_name(copy.filename().string());
            if (managed && (is_target(copy) || !fs::exists(fs::symlink_status(copy)))) {
                dropped.insert(text_of(row, "id"));
                const fs::path receipt = fs::path(text_of(row, "receipt")).lexically_normal();
                if (receipt.filename() == "receipt.json" && receipt.parent_path().parent_path() == store / "checks" &&
                    lower_hex(receipt.parent_path().filename().string(), 32)) {
                    checks.push_back(receipt.parent_path());
                }
                continue;
            }
            runtimes.push_back(row);
        }
        Json models = Json::array();
        std::vector<Json> gone;
        for (const Json& row : value.value("models", Json::array())) {
            if (row.is_object() && dropped.contains(text_of(row, "validated_runtime"))) {
                gone.push_back(row);
            } else {
                models.push_back(row);
            }
        }
        const auto still_named = [&models](const std::string& file) {
            return std::any_of(models.begin(), models.end(), [&file](const Json& row) {
                return row.is_object() && (same_path(text_of(row, "model"), file) || same_path(text_of(row, "dictionary"), file));
            });
        };
        for (const Json& row : gone) {
            const std::pair<const char*, fs::path> places[] = {
                {"model", store / "resources" / "model" / (text_of(row, "model_sha256") + ".zip")},
                {"dictionary", store / "resources" / "dictionary" / (text_of(row, "dictionary_sha256") + ".dict")}};
            for (const auto& [field, place] : places) {
                const std::string named = text_of(row, field);
                if (same_path(named, place) && !still_named(named)) model_files.insert(place);
            }
        }
        value["runtimes"] = runtimes;
        value["models"] = models;
        registry = value;
    }

    // 5. The copies, the registry, the current record, checks and downloads.
    for (const fs::path& copy : targets) report.remove_folder(copy, versions);
    if (registry) zav_worker::mfa::atomic_json(registry_file, *registry);
    const fs::path current = plain(store / zav_worker::mfa::CURRENT_RECORD, store);
    if (const auto text = read_small_file(current, MAX_MARKER_BYTES * 16)) {
        try {
            const Json record = zav_worker::read_json(*text, false);
            const fs::path named = fs::path(record.is_object() ? text_of(record, "path") : "").lexically_normal();
            if (is_target(named) && !fs::exists(fs::symlink_status(named))) {
                fs::remove(current);
                report.removed.push_back(current.string());
            }
        } catch (const std::exception&) {
            // A record that cannot be read names no removed copy.
        }
    }
    for (const fs::path& check : checks) report.remove_folder(check, store / "checks");
    for (const fs::path& file : model_files) report.remove_file(file, store);
    const fs::path downloads = plain(store / "downloads", store);
    if (fs::is_directory(fs::symlink_status(downloads))) {
        std::vector<fs::path> parts;
        for (const auto& entry : fs::directory_iterator(downloads)) {
            if (partial_download(entry.path().filename().string())) parts.push_back(entry.path());
        }
        std::sort(parts.begin(), parts.end());
        for (const fs::path& part : parts) report.remove_file(part, downloads);
    }
}

}  // namespace

nlohmann::ordered_json remove_managed_mfa(const std::optional<MfaUninstallRoots>& given) {
    const MfaUninstallRoots roots = given ? *given : MfaUninstallRoots{location_data_root(), startup_directory()};
    Report report;
    std::optional<std::string> error;
    std::exception_ptr failure;
    try {
        run(roots, report);
    } catch (const std::exception& caught) {
        error = caught.what();
        failure = std::current_exception();
    }
    nlohmann::ordered_json out = {
        {"complete", !error && report.retained.empty()}, {"removed", report.removed}, {"retained", report.retained}};
    if (error) out["error"] = *error;
    fs::create_directories(roots.data_root);
    atomic_json(roots.data_root / MFA_UNINSTALL_REPORT_FILE, out);
    if (failure) std::rethrow_exception(failure);
    return out;
}

}  // namespace zav_desktop

/*
 * Records which browser graphics folders are to go and removes them once nothing uses the web
 * profile. request_graphics_clear adds a name to a JSON record under the data root;
 * cleanup_requested reads the record back, removes the named folders below the workbench and then
 * deletes or shortens the record. Both change it under one lock file, so that two processes cannot
 * overwrite each other's names. Profile leases decide whether a cleanup may run, so
 * begin_profile_use cleans before it takes its own.
 */
#include "zav_desktop/graphics_cache.h"

#include <algorithm>

#include "zav_contracts/json_text.h"
#include "zav_desktop/cache_location.h"
#include "zav_desktop/legacy_cache.h"

namespace fs = std::filesystem;

namespace zav_desktop {

namespace {

bool known_name(std::string_view name) {
    return std::find(std::begin(GRAPHICS_CACHE_NAMES), std::end(GRAPHICS_CACHE_NAMES), name) !=
           std::end(GRAPHICS_CACHE_NAMES);
}

// The recorded names; `unreadable` / `unverified` texts for a bad record.
std::optional<std::vector<std::string>> read_request(const fs::path& file) {
    // Link status, not target status: a dangling link counts as a record and is not mistaken for
    // "nothing requested".
    if (!fs::exists(fs::symlink_status(file))) return std::nullopt;
    const auto text = read_small_file(file, MAX_MARKER_BYTES);
    const auto value = text ? zav_worker::read_json(*text, false) : nlohmann::json();
    // The order matters: value() needs an object, and indexing a const object needs the key to be
    // present. A file that gave no text arrives here as null and is rejected as unreadable.
    if (!value.is_object() || value.value("schema", nlohmann::json()) != GRAPHICS_CLEAR_SCHEMA ||
        !value.contains("names") || !value["names"].is_array()) {
        throw std::runtime_error(std::string(GRAPHICS_RECORD_UNREADABLE));
    }
    std::vector<std::string> names;
    for (const auto& name : value["names"]) {
        if (!name.is_string() || !known_name(name.get<std::string>())) {
            throw std::runtime_error(std::string(GRAPHICS_RECORD_UNVERIFIED));
        }
        names.push_back(name.get<std::string>());
    }
    return names;
}

void write_request(const fs::path& file, const std::vector<std::string>& names) {
    atomic_json(file, {{"schema", GRAPHICS_CLEAR_SCHEMA}, {"names", names}});
}

}  // namespace

GraphicsRoots graphics_roots() { return {location_data_root(), workbench_storage()}; }

void request_graphics_clear(std::string_view name, const std::optional<GraphicsRoots>& given) {
    if (!known_name(name)) throw std::runtime_error(std::string(UNSUPPORTED_GRAPHICS_DIRECTORY));
    const GraphicsRoots roots = given ? *given : graphics_roots();
    fs::create_directories(roots.data_root);
    FileLock lock(roots.data_root / GRAPHICS_LOCK_FILE);
    lock.acquire();
    const fs::path file = roots.data_root / GRAPHICS_CLEAR_FILE;
    // Read inside the lock, so a name added by another process meanwhile is kept. A bad record
    // throws here and stays on disk unchanged; asking twice for one name leaves one entry.
    std::vector<std::string> names = read_request(file).value_or(std::vector<std::string>{});
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
    write_request(file, names);
}

nlohmann::ordered_json cleanup_requested(const std::optional<GraphicsRoots>& given, bool probe_startup_cache) {
    const GraphicsRoots roots = given ? *given : graphics_roots();
    const fs::path file = roots.data_root / GRAPHICS_CLEAR_FILE;
    // A first look without the lock answers the usual case cheaply; read_request looks again under
    // the lock, since another process may have finished the work in between.
    if (!fs::exists(fs::symlink_status(file))) return {{"complete", true}, {"requested", false}};
    try {
        FileLock lock(roots.data_root / GRAPHICS_LOCK_FILE);
        lock.acquire();
        const fs::path usage = roots.data_root / PROFILE_LEASE_ROOT;
        const bool profile_in_use = fs::exists(fs::symlink_status(usage)) && active_leases(usage) > 0;
        if (profile_in_use || (probe_startup_cache && lease_active(roots.data_root / "startup-cache"))) {
            return {{"complete", false}, {"active", true}};
        }
        const auto names = read_request(file);
        if (!names) return {{"complete", true}, {"requested", false}};
        std::vector<std::string> kept;
        for (const auto& name : *names) {
            const fs::path folder = roots.workbench / name;
            try {
                if (fs::exists(fs::symlink_status(folder))) remove_owned(folder, roots.workbench);
            } catch (const std::exception&) {
                // One failure does not stop the others. With two names of which one cannot be
                // removed, the record is rewritten with that one alone and the next cleanup
                // retries just it.
                kept.push_back(name);
            }
        }
        if (kept.empty()) {
            fs::remove(file);
        } else {
            write_request(file, kept);
        }
        const nlohmann::ordered_json report = {{"complete", kept.empty()}, {"retained", kept}};
        atomic_json(roots.data_root / GRAPHICS_REPORT_FILE, report);
        return report;
    } catch (const std::exception&) {
        // Here "retained" is a plain true, whereas the normal report gives a list of names; no
        // report file is written for this result.
        return {{"complete", false}, {"retained", true}};
    }
}

FileLock profile_lease(const std::optional<GraphicsRoots>& given) {
    const GraphicsRoots roots = given ? *given : graphics_roots();
    const fs::path usage = roots.data_root / PROFILE_LEASE_ROOT;
    fs::create_directories(usage);
    return lease(usage);
}

ProfileUse begin_profile_use(const std::optional<GraphicsRoots>& given) {
    const GraphicsRoots roots = given ? *given : graphics_roots();
    // Must come before the lease: cleanup_requested would count this window's own lease as a user
    // of the profile and put the removal off.
    nlohmann::ordered_json cleanup = cleanup_requested(roots, false);
    return {std::move(cleanup), profile_lease(roots)};
}

}  // namespace zav_desktop

/*
 * Clears two groups of caches and reports what went and what stayed. The result caches go through
 * a task service for each workspace: either the one this process already runs or one started here
 * for a single request. That run stops with an exception at the first workspace it cannot verify.
 * The disposable caches are removed directly, and there most failures only add a name to the
 * retained list, so that one stuck cache does not hold up the others.
 */
#include "zav_desktop/cache_cleanup.h"

#include "zav_contracts/json_text.h"
#include "zav_desktop/cache_location.h"
#include "zav_desktop/graphics_cache.h"
#include "zav_desktop/legacy_cache.h"
#include "zav_desktop/local_service.h"
#include "zav_desktop/platform_paths.h"
#include "zav_desktop/startup_cache.h"
#include "zav_worker/local_workspace.h"

namespace fs = std::filesystem;

namespace zav_desktop {

namespace {

constexpr std::string_view KNOWN_WORKSPACES[] = {DEFAULT_PREVIEW_ROOT, DEFAULT_RESEARCH_ROOT};

// The whole JSON value is compared, so an additional key or another version number fails just as a
// missing marker does.
bool workspace_marker_valid(const fs::path& folder) {
    const auto text = read_small_file(folder / zav_worker::WORKSPACE_MARKER, MAX_MARKER_BYTES);
    if (!text) return false;
    const auto value = zav_worker::read_json(*text, false);
    return value == nlohmann::json{{"kind", zav_worker::WORKSPACE_KIND}, {"version", 1}};
}

}  // namespace

nlohmann::ordered_json result_caches(const ResultCacheOptions& options) {
    const fs::path data_root = options.data_root ? *options.data_root : user_data_root();
    nlohmann::ordered_json answers = nlohmann::ordered_json::array();
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    bool complete = true;
    // Adds one workspace's answer to the totals. An answer without "complete" counts as not done,
    // which puts the folder's name in kept and makes the overall result incomplete. The dump and
    // parse turn the plain JSON into the ordered type.
    const auto record = [&](const fs::path& folder, const nlohmann::json& answer) {
        const bool done = answer.value("complete", false) == true;
        complete = complete && done;
        if (!done) kept.push_back(folder.filename().string());
        answers.push_back(nlohmann::ordered_json::parse(answer.dump()));
    };
    const bool has_served = options.served.has_value() && options.clear_served;
    // Both sides of the later comparison are made absolute and normal, so "/a/./b" and "/a/b"
    // count as the same folder.
    const fs::path served = has_served ? fs::absolute(*options.served).lexically_normal() : fs::path();
    bool served_done = false;
    for (std::string_view name : KNOWN_WORKSPACES) {
        const fs::path folder = plain(data_root / name, data_root);
        if (has_served && fs::absolute(folder).lexically_normal() == served) {
            record(folder, options.clear_served());
            served_done = true;
            continue;
        }
        // symlink_status looks at the entry itself: a link in place of the folder exists but is no
        // directory, so it reaches the throw below. A workspace that was never made is simply
        // skipped.
        if (!fs::exists(fs::symlink_status(folder))) continue;
        if (!fs::is_directory(fs::symlink_status(folder)) || !workspace_marker_valid(folder)) {
            throw std::runtime_error(std::string(CACHE_OWNER_UNVERIFIED));
        }
        const fs::path jobs = folder / zav_worker::WORKSPACE_JOBS_DATABASE;
        const fs::path files = folder / zav_worker::WORKSPACE_FILES;
        // Both parts must be present before the service is constructed, since it is handed these
        // paths to work on.
        if (!fs::is_regular_file(fs::symlink_status(jobs)) || !fs::is_directory(fs::symlink_status(files))) {
            throw std::runtime_error(std::string(CACHE_DIRECTORY_INCOMPLETE));
        }
        LocalService service(jobs.string(), {.local_files_root = files.string(),
                                             .cache_cleanup = true,
                                             .executable = options.executable});
        service.start();
        const nlohmann::json answer = service.request(CLEAR_ALL_ROUTE, "POST", nlohmann::json::object());
        service.close();
        record(folder, answer);
    }
    // The served folder matched none of the known names, so it is cleared here. served_done keeps
    // clear_served from being called twice.
    if (has_served && !served_done) record(served, options.clear_served());
    return {{"complete", complete}, {"workspaces", answers}, {"kept", kept}};
}

DisposableRoots disposable_roots() {
    return {location_data_root(), workbench_storage(), portable_directory(), update_directory()};
}

nlohmann::ordered_json disposable_caches(const DisposableOptions& options) {
    const DisposableRoots roots = options.roots ? *options.roots : disposable_roots();
    std::vector<std::string> removed;
    std::vector<std::string> retained;

    // 1. The HTTP cache: a portable copy keeps it in its own folder.
    std::vector<fs::path> http;
    if (roots.portable) {
        http.push_back(*roots.portable / "browser-cache");
    } else {
        http.push_back(roots.workbench / "Cache");
        http.push_back(roots.workbench / "http-cache");
    }
    for (const fs::path& folder : http) {
        // Each folder has its own try: when the first cannot be removed, the second still gets its
        // turn.
        try {
            if (!fs::exists(fs::symlink_status(folder))) continue;
            remove_owned(folder, folder.parent_path());
            removed.push_back(folder.filename().string());
        } catch (const std::exception&) {
            retained.push_back(folder.filename().string());
        }
    }

    // 2. The graphics caches: recorded, then removed once no window uses them.
    try {
        const GraphicsRoots graphics{roots.data_root, roots.workbench};
        // Requests are recorded for all existing caches first; the single cleanup_requested call
        // then works through them.
        for (std::string_view name : GRAPHICS_CACHE_NAMES) {
            if (fs::exists(fs::symlink_status(roots.workbench / name))) request_graphics_clear(name, graphics);
        }
        if (cleanup_requested(graphics).value("complete", false) != true) retained.emplace_back("graphics");
    } catch (const std::exception&) {
        retained.emplace_back("graphics");
    }

    // 3. The update downloads; a path that fails its check ends the run.
    nlohmann::ordered_json updates;
    // This check stands outside any try, so its exception leaves the function before the report is
    // written.
    const fs::path update_root = plain(roots.updates, roots.portable ? *roots.portable : roots.data_root);
    if (fs::is_directory(fs::symlink_status(update_root))) {
        if (!options.sweep_updates) {
            retained.emplace_back("updates");
        } else {
            updates = nlohmann::ordered_json::parse(options.sweep_updates(update_root).dump());
            // A missing count is read as 0, but any other value than integer zero means something
            // stayed. For example, state "complete" with retainedDirectories 2 still reports
            // "updates" as retained.
            const auto kept = updates.value("retainedDirectories", nlohmann::ordered_json(0));
            if (updates.value("state", std::string()) != "complete" || !kept.is_number_integer() || kept.get<long long>() != 0) {
                retained.emplace_back("updates");
            }
        }
    }

    // 4. The report.
    const nlohmann::ordered_json report = {
        {"complete", retained.empty()}, {"removed", removed}, {"retained", retained}, {"updates", updates}};
    // The data root may not exist yet, and the report is written into it. "updates" is null there
    // when no sweep ran.
    fs::create_directories(roots.data_root);
    atomic_json(roots.data_root / DISPOSABLE_REPORT_FILE, report);
    return report;
}

}  // namespace zav_desktop

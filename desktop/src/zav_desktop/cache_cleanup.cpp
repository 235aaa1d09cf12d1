#include "zav_desktop/cache_cleanup.h"

#include "zav_contracts/json_text.h"
#include "zav_desktop/local_service.h"
#include "zav_desktop/platform_paths.h"
#include "zav_desktop/startup_cache.h"
#include "zav_worker/local_workspace.h"

namespace fs = std::filesystem;

namespace zav_desktop {

namespace {

constexpr std::string_view KNOWN_WORKSPACES[] = {DEFAULT_PREVIEW_ROOT, DEFAULT_RESEARCH_ROOT};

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
    bool complete = true;
    for (std::string_view name : KNOWN_WORKSPACES) {
        const fs::path folder = plain(data_root / name, data_root);
        if (!fs::exists(fs::symlink_status(folder))) continue;
        if (!fs::is_directory(fs::symlink_status(folder)) || !workspace_marker_valid(folder)) {
            throw std::runtime_error(std::string(CACHE_OWNER_UNVERIFIED));
        }
        const fs::path jobs = folder / zav_worker::WORKSPACE_JOBS_DATABASE;
        const fs::path files = folder / zav_worker::WORKSPACE_FILES;
        if (!fs::is_regular_file(fs::symlink_status(jobs)) || !fs::is_directory(fs::symlink_status(files))) {
            throw std::runtime_error(std::string(CACHE_DIRECTORY_INCOMPLETE));
        }
        LocalService service(jobs.string(), {.local_files_root = files.string(),
                                             .cache_cleanup = true,
                                             .executable = options.executable});
        service.start();
        const nlohmann::json answer = service.request(CLEAR_ALL_ROUTE, "POST", nlohmann::json::object());
        service.close();
        complete = complete && answer.value("complete", false) == true;
        answers.push_back(nlohmann::ordered_json::parse(answer.dump()));
    }
    return {{"complete", complete}, {"workspaces", answers}};
}

}  // namespace zav_desktop

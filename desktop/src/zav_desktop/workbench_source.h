#pragma once
// Development starts from a source checkout: binding the process to exactly
// one checkout, the development workbench on the checkout's validation
// database, and the package entry's health smoke.
//
// A C++ process does not import its packages one by one: every library of
// this program is compiled into the executable (or the window module beside
// it) from the one checkout the build was configured from. So "code already
// loaded from elsewhere" means: the running program was built from another
// checkout than the one being bound. bind_sources() refuses that, and checks
// that each package's source folder is in the checkout and resolves into it.
//
//   zav --workbench-sources [--module M] [--component-root DIR] [--check-only] [--prepare-only]
//   zav --m01-workbench [--module M] [--prepare-only]
//   zav --desktop-package [--workspace --dist DIR --jobs-path FILE --local-files-root DIR] [--reaper-binary FILE]
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_desktop {

inline constexpr std::string_view SOURCES_SCHEMA = "zav-development-sources/1";
inline constexpr std::string_view MISSING_SOURCE_PACKAGE = "Missing current source package: ";
inline constexpr std::string_view IMPORTED_OUTSIDE = "Application code was already imported outside this checkout: ";
inline constexpr std::string_view BINDING_FAILED = "Current source binding failed: ";
inline constexpr std::string_view COMPONENT_ROOT_MISSING = "MFA component directory does not exist: ";
inline constexpr std::string_view INCOMPLETE_HOST_RUNTIME =
    "Incomplete host runtime; use Start-Research-Workbench.ps1. Missing: ";
inline constexpr std::string_view SCHEMA_NOT_INITIALIZED = "005 schema is not initialized";
inline constexpr std::string_view INVALID_CACHE_CONFIG = "Invalid local cache config";
inline constexpr std::string_view LINKED_PATH_REFUSED = "Linked workbench path refused: ";
inline constexpr std::string_view WORKSPACE_NEEDS_DIST = "--workspace requires --dist pointing to the built frontend";
inline constexpr std::string_view SERVICE_NOT_CLEAN = "Local service did not exit cleanly";

// The packages of this program and their source folders in a checkout.
inline constexpr std::pair<std::string_view, std::string_view> SOURCE_PACKAGES[] = {
    {"phonetic_core", "packages/phonetic_core/src/phonetic_core"},
    {"zav_contracts", "backend/src/zav_contracts"},
    {"zav_worker", "backend/src/zav_worker"},
    {"zav_api", "backend/src/zav_api"},
    {"zav_desktop", "desktop/src/zav_desktop"},
};
// The shared libraries the program opens on first use; a host without one
// of them cannot run every module.
inline constexpr std::string_view HOST_LIBRARIES[] = {
    "libpq.so.5",         "libsndfile.so.1",     "libcairo.so.2",      "libpango-1.0.so.0",
    "libpangocairo-1.0.so.0", "libgobject-2.0.so.0", "libfontconfig.so.1", "libfreetype.so.6",
};

// The workbench's fixed places in the checkout.
inline constexpr std::string_view WORKBENCH_DATABASE = "output/validation/p06/local-state.sqlite3";
inline constexpr std::string_view WORKBENCH_CACHE_FOLDER = "output/validation/m01";
inline constexpr std::string_view WORKBENCH_CACHE_RECORD = "workbench-local.json";
inline constexpr std::string_view WORKBENCH_CACHE_PREFIX = "workbench-cache-";
inline constexpr std::string_view WORKBENCH_MODULES_HOME = "home";

// The checkout this executable was built from (none for a package build).
std::optional<std::filesystem::path> build_checkout();

// Binds the process to `checkout`: each package folder must be there
// (MISSING_SOURCE_PACKAGE "{name}: {path}"), the running code must come from
// that checkout (`built_from`; IMPORTED_OUTSIDE naming the first package),
// and each folder must resolve inside it (BINDING_FAILED "{name}"). Answers
// the source roots, in package order.
std::vector<std::pair<std::string, std::filesystem::path>> bind_sources(
    const std::filesystem::path& checkout, const std::optional<std::filesystem::path>& built_from);

// The missing ones of HOST_LIBRARIES (each tried with the dynamic loader).
std::vector<std::string> missing_host_libraries();

// bind_sources(), then the aligner component folder (into
// ZAV_M11_COMPONENT_ROOT) and the host libraries; answers the report:
// schema, root, sources, runtimes, frontend.
nlohmann::json configure_sources(const std::filesystem::path& checkout,
                                 const std::optional<std::filesystem::path>& built_from,
                                 const std::optional<std::filesystem::path>& component_root);

// The workbench's cache: the record in the cache folder, created once
// (exclusively, forced to disk) with version 1 and a new cache name, the
// cache folder initialised as a local file store. INVALID_CACHE_CONFIG for a
// record of another version or a cache name that is not a plain
// "workbench-cache-" name. Answers the cache folder.
std::filesystem::path workbench_cache(const std::filesystem::path& checkout);

// Checks the checkout's validation database: a job schema with the acoustic
// batch table at version 1 (SCHEMA_NOT_INITIALIZED otherwise).
void check_workbench_database(const std::filesystem::path& database);

// The three development entries; `arguments` follow the role switch.
int workbench_sources_main(const std::vector<std::string>& arguments);
int m01_workbench_main(const std::vector<std::string>& arguments);
int desktop_package_main(const std::vector<std::string>& arguments);

}  // namespace zav_desktop

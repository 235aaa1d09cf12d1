#include "zav_desktop/workbench_source.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "zav_contracts/sha256.h"
#include "zav_desktop/entry.h"
#include "zav_desktop/local_service.h"
#include "zav_desktop/shell_loader.h"
#include "zav_worker/db/sqlite.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_worker/store.h"

namespace zav_desktop {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t CACHE_HEX_DIGITS = 32;
constexpr std::uintmax_t MAX_CACHE_RECORD_BYTES = 4096;
constexpr std::string_view WORKBENCH_MODULES[] = {"home", "M01", "M02", "M03", "M04", "M05", "M06", "M07",
                                                  "M08", "M09", "M10", "M11", "M12", "M13", "M14", "M15",
                                                  "M16", "M17", "M18", "M19"};

[[noreturn]] void usage(std::string_view line, const std::string& message) {
    throw UsageError("usage: zav " + std::string(line) + "\nzav: error: " + message + "\n");
}

// Options of the form --name VALUE or --name=VALUE, and flags.
class Options {
public:
    Options(const std::vector<std::string>& arguments, std::vector<std::string_view> valued,
            std::vector<std::string_view> flags, std::string_view line) {
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            std::string name = arguments[i];
            std::optional<std::string> value;
            if (const auto equals = name.find('='); equals != std::string::npos) {
                value = name.substr(equals + 1);
                name.resize(equals);
            }
            if (std::find(flags.begin(), flags.end(), name) != flags.end() && !value) {
                flags_.push_back(name);
            } else if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
                if (!value) {
                    if (i + 1 >= arguments.size()) usage(line, "argument " + name + ": expected one argument");
                    value = arguments[++i];
                }
                values_.emplace_back(name, *value);
            } else {
                usage(line, "unrecognized arguments: " + arguments[i]);
            }
        }
    }
    bool flag(std::string_view name) const { return std::find(flags_.begin(), flags_.end(), name) != flags_.end(); }
    std::optional<std::string> value(std::string_view name) const {
        std::optional<std::string> found;
        for (const auto& [key, text] : values_) {
            if (key == name) found = text;
        }
        return found;
    }

private:
    std::vector<std::string> flags_;
    std::vector<std::pair<std::string, std::string>> values_;
};

bool is_link(const fs::path& path) {
    std::error_code error;
    return fs::is_symlink(fs::symlink_status(path, error));
}

// Refuses `path` when it or a folder on the way below `root` is a link.
void refuse_links(const fs::path& root, const fs::path& path) {
    fs::path walked = root;
    if (is_link(walked)) throw std::runtime_error(std::string(LINKED_PATH_REFUSED) + walked.string());
    for (const auto& part : path.lexically_relative(root)) {
        walked /= part;
        if (is_link(walked)) throw std::runtime_error(std::string(LINKED_PATH_REFUSED) + walked.string());
    }
}

bool inside(const fs::path& root, const fs::path& path) {
    const auto relative = path.lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

std::string read_small(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error || size > MAX_CACHE_RECORD_BYTES) throw std::runtime_error(std::string(INVALID_CACHE_CONFIG));
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool plain_cache_name(const std::string& name) {
    if (!name.starts_with(WORKBENCH_CACHE_PREFIX) || name.size() == WORKBENCH_CACHE_PREFIX.size()) return false;
    return name.find_first_of("/\\:") == std::string::npos && name != "." && name != "..";
}

// Creates `path` with `text`, failing when it exists, and forces it to disk.
bool create_exclusively(const fs::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        throw std::system_error(errno, std::generic_category(), "create " + path.string());
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int failure = errno;
            ::close(fd);
            throw std::system_error(failure, std::generic_category(), "write " + path.string());
        }
        written += static_cast<std::size_t>(n);
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced) throw std::system_error(errno, std::generic_category(), "fsync " + path.string());
    return true;
}

std::string checked_module(const Options& options, std::string_view line) {
    const std::string module = options.value("--module").value_or(std::string(WORKBENCH_MODULES_HOME));
    if (std::find(std::begin(WORKBENCH_MODULES), std::end(WORKBENCH_MODULES), module) == std::end(WORKBENCH_MODULES)) {
        usage(line, "argument --module: invalid choice: " + module);
    }
    return module;
}

std::optional<fs::path> reaper_of(const fs::path& root) {
    std::error_code error;
    if (fs::is_regular_file(root / REAPER_PATH, error)) return root / REAPER_PATH;
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> build_checkout() {
#ifdef ZAV_DEVELOPMENT_ROOT
    std::error_code error;
    const fs::path root = fs::weakly_canonical(fs::path(ZAV_DEVELOPMENT_ROOT), error);
    if (!error) return root;
#endif
    return std::nullopt;
}

std::vector<std::pair<std::string, fs::path>> bind_sources(const fs::path& checkout,
                                                           const std::optional<fs::path>& built_from) {
    const fs::path root = fs::weakly_canonical(fs::absolute(checkout));
    std::vector<std::pair<std::string, fs::path>> sources;
    for (const auto& [name, relative] : SOURCE_PACKAGES) {
        const fs::path folder = root / relative;
        std::error_code error;
        if (!fs::is_directory(folder, error)) {
            throw std::runtime_error(std::string(MISSING_SOURCE_PACKAGE) + std::string(name) + ": " + folder.string());
        }
        sources.emplace_back(std::string(name), folder);
    }
    // Every package of this process was compiled from the build's checkout.
    if (!built_from || fs::weakly_canonical(*built_from) != root) {
        throw std::runtime_error(std::string(IMPORTED_OUTSIDE) + std::string(SOURCE_PACKAGES[0].first));
    }
    for (const auto& [name, folder] : sources) {
        std::error_code error;
        const fs::path resolved = fs::canonical(folder, error);
        if (error || !inside(root, resolved) || resolved != folder) {
            throw std::runtime_error(std::string(BINDING_FAILED) + name);
        }
    }
    return sources;
}

std::vector<std::string> missing_host_libraries() {
    std::vector<std::string> missing;
    for (const std::string_view name : HOST_LIBRARIES) {
        const std::string soname(name);
        // Kept loaded once found: a library such as GLib sets up process-wide
        // state when it loads and must not be unloaded under it.
        void* handle = ::dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
        if (handle == nullptr) {
            missing.push_back(soname);
            continue;
        }
        ::dlclose(handle);
    }
    return missing;
}

json configure_sources(const fs::path& checkout, const std::optional<fs::path>& built_from,
                       const std::optional<fs::path>& component_root) {
    const auto sources = bind_sources(checkout, built_from);
    const fs::path root = fs::weakly_canonical(fs::absolute(checkout));
    json runtimes = json::object();
    if (component_root) {
        const fs::path folder = fs::absolute(*component_root);
        std::error_code error;
        if (!fs::is_directory(folder, error)) {
            throw std::runtime_error(std::string(COMPONENT_ROOT_MISSING) + folder.string());
        }
        ::setenv("ZAV_M11_COMPONENT_ROOT", folder.c_str(), 1);
        runtimes["ZAV_M11_COMPONENT_ROOT"] = folder.string();
    }
    const auto missing = missing_host_libraries();
    if (!missing.empty()) {
        std::string names;
        for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
        throw std::runtime_error(std::string(INCOMPLETE_HOST_RUNTIME) + names);
    }
    json report = json::object();
    report["schema"] = SOURCES_SCHEMA;
    report["root"] = root.string();
    json folders = json::object();
    for (const auto& [name, folder] : sources) folders[name] = folder.string();
    report["sources"] = std::move(folders);
    report["runtimes"] = std::move(runtimes);
    report["frontend"] = (root / FRONTEND_FOLDER).string();
    return report;
}

fs::path workbench_cache(const fs::path& checkout) {
    const fs::path root = fs::weakly_canonical(fs::absolute(checkout));
    const fs::path folder = root / WORKBENCH_CACHE_FOLDER;
    refuse_links(root, folder);
    fs::create_directories(folder);
    const fs::path record = folder / WORKBENCH_CACHE_RECORD;
    refuse_links(root, record);
    std::string name = std::string(WORKBENCH_CACHE_PREFIX);
    std::string uuid = zav_worker::random_uuid();
    for (const char c : uuid) {
        if (c != '-') name.push_back(c);
    }
    if (name.size() != WORKBENCH_CACHE_PREFIX.size() + CACHE_HEX_DIGITS) throw std::logic_error("cache name");
    const json fresh = {{"version", 1}, {"cache", name}};
    if (create_exclusively(record, fresh.dump())) {
        const fs::path cache = folder / name;
        fs::create_directory(cache);
        zav_worker::initialize_local_files(cache);
        return cache;
    }
    const json kept = json::parse(read_small(record), nullptr, false);
    if (!kept.is_object() || kept.value("version", json()) != 1 || !kept.contains("cache") ||
        !kept["cache"].is_string() || !plain_cache_name(kept["cache"].get<std::string>())) {
        throw std::runtime_error(std::string(INVALID_CACHE_CONFIG));
    }
    const fs::path cache = folder / kept["cache"].get<std::string>();
    refuse_links(root, cache);
    if (!fs::is_directory(cache)) {
        fs::create_directory(cache);
        zav_worker::initialize_local_files(cache);
    }
    return cache;
}

void check_workbench_database(const fs::path& database) {
    namespace db = zav_worker::db;
    try {
        db::SqliteConnection conn(database, db::SqliteMode::read_only);
        const auto version = conn.execute("SELECT version FROM acoustic_batch_version").scalar<std::int64_t>();
        if (version != 1) throw std::runtime_error(std::string(SCHEMA_NOT_INITIALIZED));
        zav_worker::SQLiteJobStore(database).check_schema();
    } catch (const std::runtime_error& failure) {
        if (std::string_view(failure.what()) == SCHEMA_NOT_INITIALIZED) throw;
        throw std::runtime_error(std::string(SCHEMA_NOT_INITIALIZED));
    }
}

int workbench_sources_main(const std::vector<std::string>& arguments) {
    constexpr std::string_view line =
        "--workbench-sources [--module MODULE] [--component-root DIR] [--check-only] [--prepare-only]";
    const Options options(arguments, {"--module", "--component-root"}, {"--check-only", "--prepare-only"}, line);
    const std::string module = checked_module(options, line);
    std::optional<fs::path> components;
    if (auto value = options.value("--component-root")) components = *value;
    const fs::path checkout = bundle_root();
    const json report = configure_sources(checkout, build_checkout(), components);
    if (options.flag("--check-only")) {
        std::printf("%s\n", report.dump().c_str());
        return 0;
    }
    std::vector<std::string> workbench{"--module", module};
    if (options.flag("--prepare-only")) workbench.emplace_back("--prepare-only");
    return m01_workbench_main(workbench);
}

int m01_workbench_main(const std::vector<std::string>& arguments) {
    constexpr std::string_view line = "--m01-workbench [--module MODULE] [--prepare-only]";
    const Options options(arguments, {"--module"}, {"--prepare-only"}, line);
    const std::string module = checked_module(options, line);
    const fs::path checkout = fs::weakly_canonical(bundle_root());
    bind_sources(checkout, build_checkout());
    const fs::path database = checkout / WORKBENCH_DATABASE;
    refuse_links(checkout, database);
    check_workbench_database(database);
    const fs::path cache = workbench_cache(checkout);
    if (options.flag("--prepare-only")) {
        std::printf("%s\n", json{{"ready", true}, {"cache", cache.string()}}.dump().c_str());
        return 0;
    }
    std::optional<std::string> start;
    if (module != WORKBENCH_MODULES_HOME) start = module;
    return open_desktop_shell(checkout / FRONTEND_FOLDER, database, cache, reaper_of(checkout), start);
}

int desktop_package_main(const std::vector<std::string>& arguments) {
    constexpr std::string_view line =
        "--desktop-package [--workspace] [--dist DIR] [--jobs-path FILE] [--local-files-root DIR] "
        "[--reaper-binary FILE]";
    const Options options(arguments, {"--dist", "--jobs-path", "--local-files-root", "--reaper-binary"},
                          {"--workspace"}, line);
    const auto jobs = options.value("--jobs-path");
    const auto files = options.value("--local-files-root");
    const auto reaper = options.value("--reaper-binary");
    if (options.flag("--workspace")) {
        const auto dist = options.value("--dist");
        if (!dist) usage(line, std::string(WORKSPACE_NEEDS_DIST));
        if (!jobs || !files) usage(line, "--workspace requires --jobs-path and --local-files-root");
        std::optional<fs::path> reaper_path;
        if (reaper) reaper_path = *reaper;
        return open_desktop_shell(*dist, *jobs, *files, reaper_path);
    }
    // The health smoke: an owned local service, its health, a clean stop.
    LocalService service(jobs, {.local_files_root = files, .reaper_binary = reaper});
    service.start();
    const json health = service.get("/api/v1/health");
    service.close();
    if (service.exit_code() != 0) throw std::runtime_error(std::string(SERVICE_NOT_CLEAN));
    std::printf("%s\n", json{{"health", health}, {"service_exit_code", *service.exit_code()}}.dump().c_str());
    return 0;
}

}  // namespace zav_desktop

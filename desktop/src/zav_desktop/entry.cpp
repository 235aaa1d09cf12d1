#include "zav_desktop/entry.h"

#include "zav_desktop/bundle_manifest.h"
#include "zav_desktop/compact_runtime.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "zav_worker/io/state_file.h"
#include "zav_worker/m05_face_mesh.h"
#include "zav_contracts/sha256.h"

namespace fs = std::filesystem;

namespace zav_desktop {
namespace {

constexpr std::string_view VERIFY_DISTRIBUTION = "--verify-distribution";
constexpr int FAILURE_EXIT = 1;
constexpr int USAGE_EXIT = 2;
// Where a Linux package's runtime archive puts the lip tracker's face-mesh
// package (scripts/make-package.sh), below the bundle folder.
constexpr std::string_view PACKAGED_FACE_MESH = "runtimes/m05/face-mesh";

bool is_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool path_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

bool variable_set(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value != nullptr && *value != '\0';
}

void set_variable(std::string_view name, const std::string& value, bool replace) {
    if (!replace && variable_set(name)) return;
    ::setenv(std::string(name).c_str(), value.c_str(), 1);
}

std::string read_descriptor(const fs::path& path) {
    const auto text = zav_worker::io::read_state_file(path, MAX_DESCRIPTOR_BYTES, false);
    if (!text) throw std::runtime_error("Runtime descriptor disappeared: " + path.string());
    return *text;
}

std::string type_name(const std::exception& failure) {
    const char* mangled = typeid(failure).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                    std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(mangled);
}

}  // namespace

fs::path bundle_root_for(const fs::path& executable) {
    const fs::path folder = fs::weakly_canonical(fs::absolute(executable)).parent_path();
    // A packaged program keeps its files in _internal beside the executable.
    std::error_code internal_error;
    if (fs::is_directory(folder / PACKAGE_FILES_FOLDER / MIGRATIONS_FOLDER, internal_error)) {
        return folder / PACKAGE_FILES_FOLDER;
    }
    fs::path candidate = folder;
    for (int depth = 0; depth <= MAX_BUNDLE_SEARCH_DEPTH; ++depth) {
        std::error_code error;
        if (fs::is_directory(candidate / MIGRATIONS_FOLDER, error)) return candidate;
        if (!candidate.has_parent_path() || candidate.parent_path() == candidate) break;
        candidate = candidate.parent_path();
    }
    return folder;
}

fs::path bundle_root() {
    const fs::path executable = fs::read_symlink("/proc/self/exe");
    const fs::path found = bundle_root_for(executable);
    std::error_code error;
    if (fs::is_directory(found / MIGRATIONS_FOLDER, error)) return found;
#ifdef ZAV_DEVELOPMENT_ROOT
    // A build folder outside the checkout it was configured from.
    const fs::path checkout = ZAV_DEVELOPMENT_ROOT;
    if (fs::is_directory(checkout / MIGRATIONS_FOLDER, error)) return fs::canonical(checkout);
#endif
    return found;
}

void configure_runtime(const fs::path& root) {
    if (is_development_layout(root)) {
        const fs::path components = root / DEVELOPMENT_M11_COMPONENT_ROOT;
        if (path_exists(components)) set_variable("ZAV_M11_COMPONENT_ROOT", components.string(), false);
    }
    if (is_file(root / PORTABLE_DESCRIPTOR)) {
        // A package: its runtime archive is expanded once, then the bundled
        // runtimes are bound for this process and every child it starts.
        expand(root);
        for (const auto& [name, value] : runtime_bindings(root)) set_variable(name, value, true);
        // The face tracker expanded from the archive serves the lip children
        // unless the environment names another one.
        const fs::path face_mesh = root / PACKAGED_FACE_MESH;
        if (is_file(root / RUNTIME_MARKER) && is_file(face_mesh / zav_worker::FACE_MESH_LOCK)) {
            set_variable(zav_worker::FACE_MESH_VARIABLE, face_mesh.string(), false);
        }
        return;
    }
    const fs::path external = root / EXTERNAL_RUNTIME_DESCRIPTOR;
    if (!is_file(external)) return;
    const nlohmann::json descriptor = nlohmann::json::parse(read_descriptor(external));
    const auto portable = descriptor.is_object() ? descriptor.find("portable") : descriptor.end();
    if (!descriptor.is_object() || portable == descriptor.end() || *portable != false) {
        throw std::runtime_error(std::string(EXTERNAL_RUNTIME_PORTABLE));
    }
    const auto runtimes = descriptor.find("runtimes");
    if (runtimes == descriptor.end() || !runtimes->is_object()) return;
    for (const std::string_view name : RUNTIME_VARIABLES) {
        const auto value = runtimes->find(std::string(name));
        if (value == runtimes->end() || !value->is_string()) continue;
        const std::string path = value->get<std::string>();
        // Taken as written: absolute, or relative to the working folder.
        if (path.empty() || !path_exists(path)) continue;
        set_variable(name, path, false);
    }
}

fs::path configure(bool runtime) {
    const fs::path root = bundle_root();
    // Native-library search paths need binding on Windows only.
    if (runtime) configure_runtime(root);
    return root;
}

void restore_worker_pipes() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

std::string failure_report(const std::exception& failure) {
    return "Traceback: start-up failure\n" + type_name(failure) + ": " + failure.what() + "\n";
}

void write_failure_report(const fs::path& path, const std::string& text) {
    const fs::path target = fs::absolute(path);
    fs::create_directories(target.parent_path());
    const fs::path next =
        target.parent_path() / ("." + target.filename().string() + "." + zav_worker::random_uuid() + ".tmp");
    try {
        zav_worker::io::replace_file(next, target, text);
    } catch (...) {
        std::error_code ignored;
        fs::remove(next, ignored);
        throw;
    }
}

int guarded_main(const std::vector<std::string>& arguments, const std::function<int()>& main) {
    std::optional<fs::path> report;
    if (const char* log = std::getenv(std::string(BOOTSTRAP_LOG_VARIABLE).c_str()); log != nullptr && *log != '\0') {
        report = fs::absolute(log);
    } else if (arguments.size() == 2 && arguments[0] == VERIFY_DISTRIBUTION) {
        report = fs::absolute(arguments[1]) / STARTUP_REPORT_NAME;
    }
    try {
        return main();
    } catch (const UsageError& usage) {
        std::fputs(usage.what(), stderr);
        return USAGE_EXIT;
    } catch (const std::exception& failure) {
        const std::string text = failure_report(failure);
        if (report) {
            try {
                write_failure_report(*report, text);
            } catch (const std::exception& write_failure) {
                std::fprintf(stderr, "zav: the start-up failure report could not be written: %s\n",
                             write_failure.what());
            }
        }
        std::fputs(text.c_str(), stderr);
        return FAILURE_EXIT;
    }
}

std::optional<fs::path> vocal_resources_in(std::initializer_list<fs::path> bases) {
    for (const fs::path& base : bases) {
        std::error_code error;
        if (fs::is_directory(base / VOCAL_RESOURCES_FOLDER, error)) return base / VOCAL_RESOURCES_FOLDER;
    }
    return std::nullopt;
}

}  // namespace zav_desktop

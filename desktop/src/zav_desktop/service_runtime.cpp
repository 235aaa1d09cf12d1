#include "zav_desktop/service_runtime.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "zav_worker/entries.h"
#include "zav_worker/resource_profiles.h"
#include "zav_worker/native/capabilities.h"
#include "zav_worker/native/child_process.h"
#include "zav_worker/native/descriptors.h"
#include "zav_worker/native/linux_runtime.h"
#include "zav_worker/native/linux_validation.h"
#include "zav_contracts/sha256.h"

namespace zav_desktop {

namespace fs = std::filesystem;
namespace native = zav_worker::native;
using nlohmann::json;

namespace {

constexpr mode_t PRIVATE_FOLDER_MODE = 0700;
constexpr mode_t PRIVATE_FILE_MODE = 0600;

// The bytes of a regular file (not a link) of at most `limit` bytes, or nothing.
std::optional<std::string> read_bounded(const fs::path& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    std::optional<std::string> bytes;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) <= limit) {
        std::string text(static_cast<std::size_t>(status.st_size) + 1, '\0');
        std::size_t used = 0;
        while (used < text.size()) {
            const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            used += static_cast<std::size_t>(n);
        }
        if (used <= limit) {
            text.resize(used);
            bytes = std::move(text);
        }
    }
    ::close(fd);
    return bytes;
}

// An exclusive lock on the folder's lock file for the scope.
class FolderLock {
public:
    explicit FolderLock(const fs::path& folder) {
        fd_ = ::open((folder / RUNTIME_LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                     PRIVATE_FILE_MODE);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "runtime folder lock");
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                const int error = errno;
                ::close(fd_);
                throw std::system_error(error, std::generic_category(), "runtime folder lock");
            }
        }
    }
    ~FolderLock() { ::close(fd_); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_ = -1;
};

// Runs the validation command into `folder`; the failure text, or nothing
// when it wrote its receipt.
std::optional<std::string> run_validation(const fs::path& executable, const fs::path& folder,
                                          const std::optional<fs::path>& reaper_binary) {
    std::vector<std::string> argv{executable.string(), std::string(native::VALIDATE_SWITCH), folder.string()};
    if (reaper_binary) argv.insert(argv.end(), {std::string(native::REAPER_OPTION), reaper_binary->string()});
    // The validation writes its own profile; nothing the desktop was given
    // may stand in for it. Its children run under the resource profile the
    // desktop's service will run its own under (the desktop profile unless
    // the environment names one), so they neither queue for a server's
    // shared lane nor share one processor.
    native::EnvironmentOverrides environment{{native::RUNTIME_PROFILE_VARIABLE, ""},
                                             {native::VALIDATION_RECEIPT_VARIABLE, ""}};
    if (std::getenv(zav_worker::RESOURCE_PROFILE_VARIABLE) == nullptr) {
        environment.emplace_back(zav_worker::RESOURCE_PROFILE_VARIABLE, std::string(zav_worker::DESKTOP_LOCAL));
    }
    native::ChildProcess child(argv,
                               {.input = native::ChildStream::discard,
                                .output = native::ChildStream::discard,
                                .errors = native::ChildStream::pipe},
                               environment);
    native::LineReader errors(child.errors_fd());
    std::string text;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(RUNTIME_VALIDATION_WAIT_SECONDS);
    bool timed_out = false;
    for (;;) {
        const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        const native::LineRead read = errors.read_line(MAX_VALIDATION_ERROR_BYTES, -1, left);
        if (read.kind == native::LineRead::Kind::timeout) {
            timed_out = true;
            break;
        }
        if (text.size() < MAX_VALIDATION_ERROR_BYTES) text += read.text;
        if (read.kind == native::LineRead::Kind::end) break;
    }
    if (timed_out) {
        child.kill();
        child.wait_for(RUNTIME_VALIDATION_WAIT_SECONDS);
        return "runtime validation did not finish in time";
    }
    const std::optional<int> status = child.wait_for(RUNTIME_VALIDATION_WAIT_SECONDS);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (status && *status == 0) {
        // The receipt is written; operations that failed their check are
        // named on the error stream and simply stay unavailable.
        if (!text.empty()) std::fprintf(stderr, "%s\n", text.c_str());
        return std::nullopt;
    }
    return "runtime validation failed (status " + (status ? std::to_string(*status) : std::string("unknown")) +
           ")" + (text.empty() ? std::string() : ": " + text);
}

}  // namespace

bool prepared_runtime_current(const fs::path& folder, const fs::path& executable,
                              const std::optional<fs::path>& reaper_binary) {
    try {
        const fs::path profile_path = folder / native::PROFILE_FILE_NAME;
        const fs::path receipt_path = folder / native::RECEIPT_FILE_NAME;
        if (!fs::is_regular_file(fs::symlink_status(profile_path)) ||
            !fs::is_regular_file(fs::symlink_status(receipt_path))) {
            return false;
        }
        // Every listed file with its digest (cheap while their signatures
        // are unchanged).
        const native::RuntimeProfile loaded = native::load_profile(profile_path);
        if (fs::canonical(loaded.profile.at("interpreter").get<std::string>()) != fs::canonical(executable)) {
            return false;
        }
        const auto profile_reaper = loaded.profile.find("reaper_binary");
        const std::optional<std::string> named =
            profile_reaper != loaded.profile.end() ? std::optional(profile_reaper->get<std::string>()) : std::nullopt;
        const std::optional<std::string> wanted =
            reaper_binary ? std::optional(reaper_binary->string()) : std::nullopt;
        if (named != wanted) return false;

        const auto receipt_bytes = read_bounded(receipt_path, native::MAX_RECEIPT_BYTES);
        if (!receipt_bytes) return false;
        const json receipt = json::parse(*receipt_bytes);
        if (receipt.at("profile_sha256").get<std::string>() != loaded.sha256) return false;
        for (const native::ValidationCase& item : native::built_validation_cases()) {
            const json& entry = receipt.at("operations").at(std::string(item.operation));
            const auto report = read_bounded(entry.at("report").get<std::string>(), native::MAX_REPORT_BYTES);
            if (!report || zav_worker::sha256_hex(*report) != entry.at("sha256").get<std::string>()) return false;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

ServiceRuntime prepare_service_runtime(const fs::path& user_data_root, const std::optional<fs::path>& reaper_binary,
                                       const Environment& environment, const std::optional<fs::path>& executable,
                                       std::string_view platform) {
    ServiceRuntime runtime;
    const std::string running = platform.empty() ? running_platform() : std::string(platform);
    if (running != PLATFORM_LINUX) return runtime;
    if (const auto named = environment.find(native::RUNTIME_PROFILE_VARIABLE);
        named != environment.end() && !named->second.empty()) {
        runtime.source = ServiceRuntime::Source::environment;
        return runtime;
    }
    try {
        const fs::path program = executable ? *executable : fs::path(zav_worker::own_executable());
        const fs::path folder = user_data_root / LINUX_RUNTIME_FOLDER;
        fs::create_directories(folder);
        ::chmod(folder.c_str(), PRIVATE_FOLDER_MODE);
        FolderLock lock(folder);
        if (prepared_runtime_current(folder, program, reaper_binary)) {
            runtime.source = ServiceRuntime::Source::reused;
        } else if (auto failure = run_validation(program, folder, reaper_binary)) {
            runtime.source = ServiceRuntime::Source::failed;
            runtime.reason = std::move(*failure);
            return runtime;
        } else {
            runtime.source = ServiceRuntime::Source::validated;
        }
        runtime.profile = folder / native::PROFILE_FILE_NAME;
        runtime.receipt = folder / native::RECEIPT_FILE_NAME;
        runtime.environment = {{native::RUNTIME_PROFILE_VARIABLE, runtime.profile->string()},
                               {native::VALIDATION_RECEIPT_VARIABLE, runtime.receipt->string()}};
    } catch (const std::exception& e) {
        runtime = ServiceRuntime{.source = ServiceRuntime::Source::failed, .reason = e.what()};
    }
    return runtime;
}

LocalService::Options desktop_service_options(const fs::path& user_data_root,
                                              std::optional<std::string> local_files_root,
                                              std::optional<std::string> reaper_binary,
                                              std::optional<std::string> executable) {
    LocalService::Options options;
    options.local_files_root = std::move(local_files_root);
    options.reaper_binary = std::move(reaper_binary);
    options.executable = std::move(executable);
    std::optional<fs::path> reaper;
    if (options.reaper_binary) reaper = fs::path(*options.reaper_binary);
    std::optional<fs::path> program;
    if (options.executable) program = fs::path(*options.executable);
    ServiceRuntime runtime = prepare_service_runtime(user_data_root, reaper, process_environment(), program);
    if (runtime.source == ServiceRuntime::Source::failed) {
        std::fprintf(stderr, "linux_runtime_unvalidated reason=%s\n", runtime.reason.c_str());
    }
    options.environment = std::move(runtime.environment);
    return options;
}

}  // namespace zav_desktop

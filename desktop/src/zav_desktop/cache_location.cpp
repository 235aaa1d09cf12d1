/*
 * Decides which folder holds this launch's caches and passes the decision on through two
 * environment variables, one for the kind of distribution and one for the folder.
 * configure_launcher has to run first: it reads the stored record or asks the user, then sets the
 * variables. The functions that name the start-up, browser and update folders read the folder
 * variable again at each call and fall back to the ordinary data locations when it is unset or
 * empty. Every folder, whether stored, chosen or inherited, passes through validate_directory
 * before it is used.
 */
#include "zav_desktop/cache_location.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <thread>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "zav_contracts/json_text.h"
#include "zav_desktop/platform_paths.h"

namespace fs = std::filesystem;

namespace zav_desktop {

namespace {

[[noreturn]] void refuse(std::string_view text) { throw CacheLocationError(std::string(text)); }

std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Compares without regard to ASCII case, so a folder whose name differs only in capitals is still
// recognised as the dedicated one.
bool named_cache_directory(const fs::path& folder) {
    return lower_ascii(folder.filename().string()) == lower_ascii(std::string(CACHE_DIRECTORY_NAME));
}

// Returns a copy because a later set_variable or unset_variable may invalidate the pointer that
// getenv gave.
std::optional<std::string> environment(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

void set_variable(const std::string& name, const std::string& value) {
#ifdef _WIN32
    ::_putenv_s(name.c_str(), value.c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

// On Windows an empty value removes the variable, so both branches end with it unset.
void unset_variable(const std::string& name) {
#ifdef _WIN32
    ::_putenv_s(name.c_str(), "");
#else
    ::unsetenv(name.c_str());
#endif
}

// Absolute, normal and free of links from the file-system root down.
fs::path absolute_checked(const fs::path& path) {
    if (!path.is_absolute()) refuse(ABSOLUTE_PATH_REQUIRED);
    fs::path normal = path.lexically_normal();
    // A trailing separator leaves the last component empty; "/x/y/" becomes "/x/y" here, so that
    // the later name check sees "y". The root itself is left alone.
    if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
    try {
        // Passing the root path as the base makes the check cover every component. Its
        // StartupCacheError is rethrown as this module's own type with the same text.
        return plain(normal, normal.root_path());
    } catch (const StartupCacheError& failure) {
        throw CacheLocationError(failure.what());
    }
}

// Purely lexical, so both paths should be normal. For folder "/a/b", "/a/b/c" gives "c" and is
// inside, while "/a/x" gives "../x" and is not. Equal paths give "." and count as inside. Paths
// with no relation, such as two Windows drives, give an empty result and are outside.
bool inside(const fs::path& path, const fs::path& folder) {
    const fs::path below = path.lexically_relative(folder);
    return !below.empty() && *below.begin() != "..";
}

bool directory_marker_valid(const fs::path& folder) {
    const auto text = read_small_file(folder / CACHE_DIRECTORY_MARKER, MAX_MARKER_BYTES);
    if (!text) return false;
    const auto value = zav_worker::read_json(*text, false);
    return value.is_object() && value.size() == 1 && value.contains("schema") &&
           value["schema"] == PORTABLE_CACHE_SCHEMA;
}

// Proves that a file can be created and written in the folder by doing it. Creation is exclusive,
// so an existing file is never overwritten, and the random name avoids collisions. The probe must
// be gone afterwards: left behind in a folder without a marker, it would make validate_directory
// refuse the folder as not empty.
void probe_writable(const fs::path& folder) {
    const fs::path probe = folder / (std::string(WRITE_CHECK_PREFIX) + random_hex());
#ifdef _WIN32
    const HANDLE file = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw fs::filesystem_error("write check", probe, std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
    }
    static constexpr char BYTES[] = "zav-cache";
    DWORD written_bytes = 0;
    const bool written = ::WriteFile(file, BYTES, sizeof BYTES - 1, &written_bytes, nullptr) != 0 && written_bytes == sizeof BYTES - 1;
    ::CloseHandle(file);
    if (!written) throw fs::filesystem_error("write check", probe, std::error_code(EIO, std::generic_category()));
#else
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw fs::filesystem_error("write check", probe, std::error_code(errno, std::generic_category()));
    static constexpr char BYTES[] = "zav-cache";
    // A short write counts as failure, as on a nearly full disk; all 9 bytes must go through. The
    // result is kept until the file is closed and unlinked, so a failed check also cleans up.
    const bool written = ::write(fd, BYTES, sizeof BYTES - 1) == static_cast<ssize_t>(sizeof BYTES - 1);
    ::close(fd);
    ::unlink(probe.c_str());
    if (!written) throw fs::filesystem_error("write check", probe, std::error_code(EIO, std::generic_category()));
#endif
}

// Separates "nothing stored yet" (readable, no directory) from "stored but unusable" (not
// readable). The first leads to a plain question to the user, the second to one that carries a
// reason.
struct Record {
    std::optional<fs::path> directory;
    std::vector<std::string> previous;
    bool readable = false;
};

// The record as stored; `readable` false for an oversized or malformed one.
Record load_record() {
    Record record;
    const fs::path path = configuration_path();
    if (!fs::exists(fs::symlink_status(path))) {
        record.readable = true;
        return record;
    }
    const auto text = read_small_file(path, MAX_PORTABLE_RECORD_BYTES);
    if (!text) return record;
    const auto value = zav_worker::read_json(*text, false);
    if (!value.is_object() || value.value("schema", nlohmann::json()) != PORTABLE_CACHE_SCHEMA ||
        !value.contains("directory") || !value["directory"].is_string()) {
        return record;
    }
    record.directory = fs::path(value["directory"].get<std::string>());
    record.readable = true;
    if (value.contains("previousDirectories")) {
        const auto& list = value["previousDirectories"];
        if (!list.is_array()) {
            record.previous = {std::string{}};  // makes the list invalid
        } else {
            for (const auto& entry : list) {
                if (record.previous.size() >= MAX_PREVIOUS_DIRECTORIES) break;
                // A non-string entry is kept as an empty string rather than dropped, because
                // previous_directories discards the whole list when it meets one.
                record.previous.push_back(entry.is_string() ? entry.get<std::string>() : std::string{});
            }
        }
    }
    return record;
}

}  // namespace

fs::path location_data_root() { return user_data_root(); }

fs::path workbench_storage() {
    const fs::path root = location_data_root();
    if (running_platform() == PLATFORM_WINDOWS) return windows_workbench_storage();
    // Climbs two levels from the data root: "/a/b/c" leads to "/a/Corvane-v3/workbench".
    return root.parent_path().parent_path() / "Corvane-v3" / "workbench";
}

// Without a marker beside the program the copy is portable. A marker that exists must be right:
// exactly two keys with the expected values, otherwise this throws instead of falling back to
// portable.
std::string distribution_kind(const fs::path& program_file) {
    const fs::path marker = fs::absolute(program_file).parent_path() / INSTALL_MARKER_FILE;
    std::error_code error;
    const auto status = fs::symlink_status(marker, error);
    if (!fs::exists(status)) return std::string(KIND_PORTABLE);
    const auto text = read_small_file(marker, MAX_MARKER_BYTES);
    if (!text) refuse(INVALID_INSTALL_MARKER);
    const auto value = zav_worker::read_json(*text);  // not JSON at all: the parser's error
    if (!value.is_object() || value.size() != 2 || value.value("schema", nlohmann::json()) != INSTALL_SCHEMA ||
        value.value("kind", nlohmann::json()) != KIND_INSTALLER) {
        refuse(INVALID_INSTALL_MARKER);
    }
    return std::string(KIND_INSTALLER);
}

// Turns the user's pick into the dedicated folder. An ordinary parent gets CACHE_DIRECTORY_NAME
// appended; picking the dedicated folder itself returns it unchanged, so no second one is nested
// inside.
fs::path selected_directory(const fs::path& parent) {
    fs::path normal = parent.lexically_normal();
    if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
    return named_cache_directory(normal) ? normal : normal / CACHE_DIRECTORY_NAME;
}

// Returns the normalised folder or throws CacheLocationError with the reason, while file-system
// failures pass through as they are. With create false nothing is written and a folder that does
// not exist yet is accepted.
fs::path validate_directory(const fs::path& folder, bool create) {
    const fs::path checked = absolute_checked(folder);
    if (!named_cache_directory(checked)) refuse(DEDICATED_FOLDER);
    for (const fs::path& protected_folder : {location_data_root(), workbench_storage()}) {
        const fs::path normal = protected_folder.lexically_normal();
        // Overlap is refused in both directions: a cache within the data folders, and a cache
        // folder that contains them.
        if (checked == normal || inside(checked, normal) || inside(normal, checked)) refuse(RESEARCH_OVERLAP);
    }
    std::error_code error;
    const auto status = fs::symlink_status(checked, error);
    if (fs::exists(status)) {
        if (!fs::is_directory(status)) refuse(PATH_OCCUPIED);
        // A valid marker admits a folder whatever else it holds. Without a marker only an empty
        // folder is accepted, so someone's existing files are never adopted as cache.
        if (fs::exists(fs::symlink_status(checked / CACHE_DIRECTORY_MARKER))) {
            if (!directory_marker_valid(checked)) refuse(MARKER_INVALID);
        } else if (!fs::is_empty(checked)) {
            refuse(FOLDER_NOT_EMPTY);
        }
    }
    if (create) {
        fs::create_directories(checked);
        // The probe comes before the marker, so a folder that cannot be written to is never marked
        // as a cache.
        probe_writable(checked);
        if (!fs::exists(fs::symlink_status(checked / CACHE_DIRECTORY_MARKER))) {
            atomic_json(checked / CACHE_DIRECTORY_MARKER, {{"schema", PORTABLE_CACHE_SCHEMA}});
        }
    }
    return checked;
}

fs::path configuration_path() { return location_data_root() / PORTABLE_RECORD_FILE; }

// All or nothing: a single empty or refused entry, or an unreadable record, gives an empty list.
// Folders that no longer exist stay in it, since validation without create accepts them.
std::vector<fs::path> previous_directories() {
    std::vector<fs::path> result;
    try {
        const Record record = load_record();
        if (!record.readable) return {};
        for (const auto& entry : record.previous) {
            if (entry.empty()) return {};
            result.push_back(validate_directory(entry, false));
        }
    } catch (const std::exception&) {
        return {};
    }
    return result;
}

// Nothing stored answers nullopt; an unusable record or folder throws. Validating with create
// makes a deleted cache folder again and tests that it can be written.
std::optional<fs::path> read_directory() {
    const Record record = load_record();
    if (!record.readable) refuse(RECORD_UNREADABLE);
    if (!record.directory) return std::nullopt;
    return validate_directory(*record.directory, true);
}

// Returns false only when the user gives no folder. An invalid install marker or a failure to
// write the record leaves as an exception.
bool configure_launcher(const fs::path& program_file, const std::vector<std::string>& arguments,
                        const ChooseDirectory& choose) {
    const std::string mode_variable(CACHE_MODE_ENVIRONMENT);
    const std::string directory_variable(CACHE_DIRECTORY_ENVIRONMENT);
    const auto mode = environment(CACHE_MODE_ENVIRONMENT);
    // In this mode the inherited variables are taken as they are, after a check of the folder. The
    // record is neither read nor written, and the user is not asked.
    if (!arguments.empty() && arguments.front() == "--zav-apply-update" && mode &&
        (*mode == KIND_PORTABLE || *mode == KIND_INSTALLER)) {
        const auto directory = environment(CACHE_DIRECTORY_ENVIRONMENT);
        if (directory && !directory->empty()) validate_directory(*directory, true);
        return true;
    }
    // An inherited folder is dropped so that the value can only come from the record or the user.
    // An installed copy returns below with it unset and therefore uses the data root.
    unset_variable(directory_variable);
    const std::string kind = distribution_kind(program_file);
    set_variable(mode_variable, kind);
    if (kind == KIND_INSTALLER) return true;

    const fs::path data_root = location_data_root();
    fs::create_directories(data_root);
    // The lock object lives to the end of the function, so reading the record, asking the user and
    // writing it back fall under one lock.
    FileLock lock(data_root / PORTABLE_RECORD_LOCK);
    lock.acquire();

    std::vector<fs::path> previous = previous_directories();
    {
        const Record record = load_record();
        if (record.readable && record.directory) {
            try {
                // The stored folder is appended last, as the newest. If it stays in use, the loop
                // further down takes it out again. A folder that fails validation is left out of
                // the history.
                previous.push_back(validate_directory(*record.directory, false));
            } catch (const std::exception&) {
            }
        }
    }
    std::optional<fs::path> chosen;
    std::string reason;
    try {
        chosen = read_directory();
    } catch (const std::exception& failure) {
        // The text becomes the explanation handed to choose. With no record at all it stays empty.
        reason = failure.what();
    }
    // A refused pick asks again with the new reason, until a folder passes or the user gives up.
    while (!chosen) {
        const auto answer = choose(reason);
        if (!answer) return false;
        try {
            chosen = validate_directory(selected_directory(*answer), true);
        } catch (const std::exception& failure) {
            reason = failure.what();
        }
    }
    // Builds the history without the folder now in use and without duplicates. With A, B stored as
    // previous and C as current, choosing B leaves A, C, while choosing a new D leaves A, B, C.
    std::vector<std::string> kept;
    for (const auto& folder : previous) {
        if (folder == *chosen) continue;
        if (std::find(kept.begin(), kept.end(), folder.string()) != kept.end()) continue;
        kept.push_back(folder.string());
    }
    // Trims from the front, where the oldest entries are; one entry over the limit drops just the
    // first.
    if (kept.size() > MAX_PREVIOUS_DIRECTORIES) kept.erase(kept.begin(), kept.end() - MAX_PREVIOUS_DIRECTORIES);
    atomic_json(configuration_path(), {{"schema", PORTABLE_CACHE_SCHEMA},
                                       {"directory", chosen->string()},
                                       {"previousDirectories", kept}});
    // Set only after the record is written, so a failed write does not leave the variable pointing
    // at an unrecorded folder.
    set_variable(directory_variable, chosen->string());
    return true;
}

// Checks the folder anew at each call without creating it. It therefore throws, instead of
// answering nullopt, when the named folder has become unacceptable, and so do the functions built
// on it.
std::optional<fs::path> portable_directory() {
    const auto value = environment(CACHE_DIRECTORY_ENVIRONMENT);
    if (!value || value->empty()) return std::nullopt;
    return validate_directory(*value, false);
}

fs::path startup_directory() {
    if (const auto portable = portable_directory()) return *portable / "startup-cache";
    return location_data_root() / "startup-cache";
}

fs::path browser_directory() {
    if (const auto portable = portable_directory()) return *portable / "browser-cache";
    return workbench_storage() / "http-cache";
}

fs::path update_directory() {
    if (const auto portable = portable_directory()) return *portable / "updates";
    return location_data_root() / "updates";
}

nlohmann::ordered_json location_status() {
    const auto portable = portable_directory();
    nlohmann::ordered_json status;
    if (portable) {
        status["path"] = portable->string();
        status["custom"] = true;
        // Once a custom folder is in use, the ordinary start-up cache may remain from before. It
        // is reported only while it is a real directory; a link does not count.
        const fs::path former = location_data_root() / "startup-cache";
        status["legacy_path"] = fs::is_directory(fs::symlink_status(former)) ? nlohmann::ordered_json(former.string())
                                                                            : nlohmann::ordered_json(nullptr);
    } else {
        status["path"] = (location_data_root() / "startup-cache").string();
        status["custom"] = false;
        status["legacy_path"] = nullptr;
    }
    return status;
}

nlohmann::ordered_json open_directory(bool legacy, const OpenFolder& open) {
    const auto status = location_status();
    fs::path target;
    if (legacy) {
        if (status["legacy_path"].is_null()) refuse(LEGACY_MISSING);
        target = status["legacy_path"].get<std::string>();
        // The folder is looked at again just before opening, since it may have vanished after the
        // status was taken.
        if (!fs::is_directory(fs::symlink_status(target))) refuse(LEGACY_MISSING);
    } else {
        target = status["path"].get<std::string>();
        if (!fs::is_directory(fs::symlink_status(target))) refuse(CURRENT_MISSING);
    }
    if (!open || !open(target)) refuse(OPEN_FAILED);
    return {{"opened", true}};
}

bool open_in_file_manager(const fs::path& folder) {
#ifdef _WIN32
    // The shell's own answer: above 32 when Explorer took the folder.
    const auto answer = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW returns a number dressed as a handle; values up to 32 are error codes.
    return answer > 32;
#else
    std::string program = "xdg-open";
    std::string target = folder.string();
    // The arguments must be mutable, hence the local strings. No shell is involved, so spaces in
    // the folder name need no quoting.
    char* argv[] = {program.data(), target.data(), nullptr};
    pid_t pid = -1;
    // posix_spawnp returns the error number itself rather than setting errno.
    if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(OPEN_FOLDER_WAIT_SECONDS);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // A program that ends within the wait is judged by its exit code: 0 is success, any other
        // code or a signal is failure. One still running at the deadline counts as opened.
        if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still at work (a file manager started in the foreground): reaped by a
    // thread of its own so that it leaves no zombie.
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    return true;
#endif
}

}  // namespace zav_desktop

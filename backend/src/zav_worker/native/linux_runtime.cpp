/*
 * Checks a runtime profile against the files on disk and uses it on both sides of a child process.
 * In the parent, run_linux_entry gets an argument vector from linux_command, which loads the
 * profile first, and hands it to run_bounded. In the child, linux_bootstrap_main loads the profile
 * again, compares versions and executable through fingerprint_of, and then dispatches the entry's
 * module. A bad profile ends in a FormatError and an entry outside the table in an
 * invalid_argument. Loads run under one process-wide lock and take their digests from the process
 * digest cache.
 */
#include "zav_worker/native/linux_runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "phonetic_core/version.h"
#include "zav_worker/entries.h"
#include "zav_worker/native/digest_cache.h"
#include "zav_worker/native/process_group.h"
#include "zav_contracts/sha256.h"

namespace zav_worker::native {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

[[noreturn]] void unavailable() { throw io::FormatError(std::string(RUNTIME_UNAVAILABLE)); }
[[noreturn]] void mismatch() { throw io::FormatError(std::string(RUNTIME_MISMATCH)); }

// Recursive, so a thread that already holds the lock can enter load_profile again without blocking
// on itself. The function-local static is built on first use, whichever caller comes first.
std::recursive_mutex& profile_lock() {
    static std::recursive_mutex lock;
    return lock;
}

// The type test has to come first, because get<std::string>() throws on a value that is not a
// string. This looks at the first character alone: "/a/../b" passes, and whether the path exists
// is for the caller to test.
bool absolute_text(const json& value) {
    return value.is_string() && !value.get<std::string>().empty() && value.get<std::string>()[0] == '/';
}

// stat follows symbolic links, so a link to a regular file counts as a file. A failed stat, such
// as for a missing path, reads as false.
bool is_file(const fs::path& path) {
    struct stat s {};
    return ::stat(path.c_str(), &s) == 0 && S_ISREG(s.st_mode);
}

bool is_folder(const fs::path& path) {
    struct stat s {};
    return ::stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

// Asks for one byte more than the limit, so an oversized file shows itself: with a limit of
// 131,072 a larger file fills 131,073 bytes and is refused, even if it grew after the caller's
// size check. A shorter file ends the read early, and gcount gives its true length.
std::string read_profile_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) unavailable();
    std::string bytes;
    bytes.resize(MAX_RUNTIME_PROFILE_BYTES + 1);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > MAX_RUNTIME_PROFILE_BYTES) unavailable();
    return bytes;
}

// Goes from cheap checks to costly ones: size and shape first, digests of the listed files last. A
// missing profile, interpreter or cache is "unavailable"; wrong content is "mismatch".
RuntimeProfile verify_profile(const fs::path& path) {
    if (!path.is_absolute() || !is_file(path)) unavailable();
    if (fs::file_size(path) > MAX_RUNTIME_PROFILE_BYTES) unavailable();
    const std::string bytes = read_profile_bytes(path);
    json profile;
    try {
        profile = json::parse(bytes);
    } catch (const std::exception&) {
        mismatch();
    }
    // A missing key yields a null value here, which differs from the schema text and so fails like
    // a wrong schema.
    if (!profile.is_object() || profile.value("schema", json()) != RUNTIME_PROFILE_SCHEMA) mismatch();
    if (!absolute_text(profile.value("interpreter", json())) || !absolute_text(profile.value("cache", json()))) {
        mismatch();
    }
    const std::string interpreter = profile["interpreter"];
    // Both values passed absolute_text above, so these conversions to strings cannot throw.
    if (!is_file(interpreter) || !is_folder(profile["cache"].get<std::string>())) unavailable();
    const json sys_paths = profile.value("sys_paths", json());
    if (!sys_paths.is_array()) mismatch();
    // An empty array passes. A listed folder that does not exist is a mismatch, unlike a missing
    // interpreter or cache.
    for (const json& item : sys_paths) {
        if (!absolute_text(item) || !is_folder(item.get<std::string>())) mismatch();
    }
    const json hashes = profile.value("hashes", json());
    // The bootstrap is a switch of the interpreter: listing it lists both.
    if (!hashes.is_object() || hashes.empty() || !hashes.contains(interpreter)) mismatch();
    DigestCache& cache = process_digest_cache();
    for (const auto& [file, digest] : hashes.items()) {
        if (file.empty() || file[0] != '/' || !digest.is_string()) mismatch();
        // The first file whose digest differs ends the load, so a returned profile has had its
        // whole hash list checked.
        if (cache.verified_digest(file, digest.get<std::string>()) != digest.get<std::string>()) mismatch();
    }
    // The digest is taken from the bytes that were parsed, not from a second read, so the JSON and
    // its sha256 describe the same content.
    return {path, profile, sha256_hex(bytes)};
}

// Follows links and removes "." and ".." parts. The path has to exist; an error gives nullopt
// instead of an exception.
std::optional<fs::path> resolved(const fs::path& path) {
    std::error_code error;
    auto result = fs::canonical(path, error);
    if (error) return std::nullopt;
    return result;
}

}  // namespace

// The pointer leads into the constant table, so it stays valid for the life of the program and
// needs no release.
const LinuxEntry* linux_entry(std::string_view entry) {
    const auto found = std::find_if(LINUX_ENTRIES.begin(), LINUX_ENTRIES.end(),
                                    [&](const LinuxEntry& row) { return row.entry == entry; });
    return found == LINUX_ENTRIES.end() ? nullptr : &*found;
}

// An explicit path wins over the environment variable, and a variable set to empty text counts as
// unset.
RuntimeProfile load_profile(const std::optional<fs::path>& path, const std::optional<fs::path>& digest_folder) {
    std::lock_guard lock(profile_lock());
    fs::path chosen;
    if (path) {
        chosen = *path;
    } else {
        const char* configured = std::getenv(RUNTIME_PROFILE_VARIABLE);
        if (configured == nullptr || *configured == '\0') unavailable();
        chosen = configured;
    }
    // Declared after the lock, so it is destroyed while the lock is still held, and it covers the
    // whole verification.
    SharedDigests shared(process_digest_cache(), digest_folder);
    try {
        return verify_profile(chosen);
    } catch (const io::FormatError&) {
        // Passed on unchanged so that its text survives; other exceptions, such as a JSON type
        // error, become a mismatch below.
        throw;
    } catch (const std::exception&) {
        mismatch();
    }
}

// The entry is looked up before the profile is loaded, so an unknown name costs no digest work.
std::vector<std::string> linux_command(std::string_view entry, std::string_view request) {
    if (linux_entry(entry) == nullptr) throw std::invalid_argument(std::string(UNSUPPORTED_LINUX_ENTRY));
    const RuntimeProfile loaded = load_profile();
    std::vector<std::string> argv;
    if (entry == "papers" && loaded.profile.contains("paper_libraries") && !loaded.profile["paper_libraries"].is_null()) {
        const json& folder = loaded.profile["paper_libraries"];
        if (!absolute_text(folder) || !is_folder(folder.get<std::string>())) mismatch();
        // The folder must already be written in its resolved form. A path through a symbolic link,
        // or one with ".." in it, resolves to different text and is refused.
        const auto real = resolved(folder.get<std::string>());
        if (!real || real->string() != folder.get<std::string>()) mismatch();
        // env sets the variable and then executes the rest of the vector, so the interpreter has
        // to follow directly.
        argv = {"/usr/bin/env", "LD_LIBRARY_PATH=" + folder.get<std::string>()};
    }
    argv.push_back(loaded.profile["interpreter"].get<std::string>());
    argv.emplace_back(LINUX_BOOTSTRAP_SWITCH);
    argv.push_back(loaded.path.string());
    argv.emplace_back(entry);
    argv.emplace_back(request);
    return argv;
}

// Works on a copy of the options, so the extra environment setting for analysis entries does not
// reach the caller's object.
std::string run_linux_entry(std::string_view entry, std::string_view request, const fs::path& cwd,
                            const io::Limits& limits, const BoundedOptions& options) {
    const LinuxEntry* row = linux_entry(entry);
    if (row == nullptr) throw std::invalid_argument(std::string(UNSUPPORTED_LINUX_ENTRY));
    const io::Limits capped = selected_profile().limits(limits);
    BoundedOptions with_environment = options;
    if (row->analysis && malloc_hugetlb_supported()) {
        with_environment.environment.emplace_back(MALLOC_HUGETLB_SETTING);
    }
    return run_bounded(linux_command(entry, request), {}, cwd, capped, with_environment);
}

std::optional<std::string> installed_version(std::string_view package) {
    if (package == PROGRAM_PACKAGE) return std::string(phonetic_core::version());
    return std::nullopt;
}

namespace {

// The fingerprint of a profile already verified by load_profile.
nlohmann::ordered_json fingerprint_of(const RuntimeProfile& loaded) {
    // A profile without "versions" pins nothing and passes; one that names a package
    // installed_version does not know is a mismatch.
    const json versions = loaded.profile.value("versions", json::object());
    if (!versions.is_object()) mismatch();
    nlohmann::ordered_json installed = nlohmann::ordered_json::object();
    for (const auto& [package, version] : versions.items()) {
        const auto found = installed_version(package);
        if (!found || !version.is_string() || *found != version.get<std::string>()) mismatch();
        installed[package] = *found;
    }
    // Both sides are resolved before the comparison, so starting the program through a link still
    // matches the pinned path.
    const auto running = resolved(own_executable());
    const auto pinned = resolved(loaded.profile["interpreter"].get<std::string>());
    if (!running || !pinned || *running != *pinned) mismatch();
    nlohmann::ordered_json record;
    record["platform"] = "linux";
    record["versions"] = installed;
    record["profile_sha256"] = loaded.sha256;
    record["blas"] = "eigen";
    record["array_blas"] = "none";
    record["equivalence_policy"] = std::string(LINUX_EQUIVALENCE_POLICY);
    return record;
}

}  // namespace

nlohmann::ordered_json linux_fingerprint(const std::optional<fs::path>& path) {
    return fingerprint_of(load_profile(path));
}

// Returns 2 for a wrong argument count, 1 when an exception is caught, and otherwise the status of
// the dispatched module.
int linux_bootstrap_main(const std::vector<std::string>& args) {
    if (args.size() != 3) {
        std::fprintf(stderr, "zav: %s takes a profile, an entry and a request argument\n",
                     std::string(LINUX_BOOTSTRAP_SWITCH).c_str());
        return 2;
    }
    const std::string& profile_path = args[0];
    const std::string& entry = args[1];
    const std::string& request = args[2];
    try {
        ::setenv(RUNTIME_PROFILE_VARIABLE, profile_path.c_str(), 1);
        // Verifies the whole profile again, inside the child (once: the
        // fingerprint's checks run on the same verified profile).
        const RuntimeProfile loaded = load_profile(fs::path(profile_path));
        // Called for its checks alone: it throws when a version or the executable differs, and the
        // record it returns is dropped.
        fingerprint_of(loaded);
        const bool fontless = std::find(FONTLESS_ENTRIES.begin(), FONTLESS_ENTRIES.end(), entry) != FONTLESS_ENTRIES.end();
        if (loaded.profile.contains("fonts") && !fontless) {
            const json& fonts = loaded.profile["fonts"];
            if (!fonts.is_array()) throw std::invalid_argument(std::string(UNREGISTERED_FONT));
            for (const json& font : fonts) {
                // A font must also be a key of "hashes", because that is what had its digest
                // checked by load_profile.
                if (!font.is_string() || !loaded.profile["hashes"].contains(font.get<std::string>())) {
                    throw std::invalid_argument(std::string(UNREGISTERED_FONT));
                }
            }
        }
        const LinuxEntry* row = linux_entry(entry);
        if (row == nullptr) throw std::invalid_argument(std::string(UNSUPPORTED_LINUX_ENTRY));
        // These two kinds keep the standard output they were started with.
        if (row->dispatch == BootstrapDispatch::preview || row->dispatch == BootstrapDispatch::font_check) {
            return dispatch(row->module, {request});
        }
        if (row->dispatch == BootstrapDispatch::folder) {
            // Nothing of the child reaches the owner's output pipe.
            if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) throw std::runtime_error("stdout redirection");
            return dispatch(row->module, {request});
        }
        // Only what the child writes to its output path reaches the owner:
        // its standard output goes to the error stream, which the runner discards.
        const int result_fd = ::dup(STDOUT_FILENO);
        // The copy of standard output must be made before the redirection; in the other order it
        // would point to the error stream.
        if (result_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) throw std::runtime_error("stdout redirection");
        // The module gets the saved descriptor as a path: if dup returned 3, the output argument
        // is "/dev/fd/3".
        return dispatch(row->module, {request, "/dev/fd/" + std::to_string(result_fd)});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zav: linux bootstrap: %s\n", e.what());
        return 1;
    }
}

}  // namespace zav_worker::native

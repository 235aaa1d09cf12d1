/*
 * Decides which operations this host may offer and gives a reason code when one is withheld. A job
 * store is first reduced to a few plain facts, and the checks work on those. On Linux, a receipt
 * must match the loaded runtime profile, and each operation needs a report with the digest the
 * receipt gives. m01_capability picks the checks for a platform and turns their result into one
 * yes or no with a reason.
 */
#include "zav_worker/native/capabilities.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "zav_worker/io/scratch.h"
#include "zav_worker/native/darwin.h"
#include "zav_worker/native/linux_runtime.h"
#include "zav_worker/native/posix.h"
#include "zav_worker/resource_profiles.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/store.h"

namespace zav_worker::native {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The bytes of a regular file (never through a link at its last part) of at
// most `limit` bytes, or nothing.
std::optional<std::string> read_bounded_file(const std::string& path, std::size_t limit) {
    // A relative path is refused, so the result cannot depend on the working directory.
    if (path.empty() || path[0] != '/') return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    // The checks use the open descriptor, not the path, so they apply to the very file that is
    // read below.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > limit) {
        ::close(fd);
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65'536];
    // The file can grow after its size was checked, so the limit is applied again to the bytes
    // actually read.
    while (bytes.size() <= limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (bytes.size() > limit) return std::nullopt;
    return bytes;
}

LinuxCapabilities unavailable() { return {{}, {std::string(LINUX_RUNTIME_UNVERIFIED)}}; }

// The bounded-child boundary answers: through systemd the fixed probe unit
// must be unknown to the user's manager; our own process-group runner needs
// no manager.
bool boundary_available() {
    if (select_runner() == Runner::process_group) return true;
    const auto properties = show_unit(std::string(CAPABILITY_PROBE_UNIT));
    const auto load = properties.find("LoadState");
    return load != properties.end() && load->second == "not-found";
}

LinuxCapabilities linux_capabilities_unchecked(const StoreFacts& store) {
    if (!store.has_port || !store.has_batches) return unavailable();
    // The result is not used; the call can matter only by throwing, which linux_capabilities turns
    // into the unverified answer.
    selected_profile();
    const RuntimeProfile loaded = load_profile();
    const char* receipt_path = std::getenv(VALIDATION_RECEIPT_VARIABLE);
    if (receipt_path == nullptr) return unavailable();
    const auto receipt_bytes = read_bounded_file(receipt_path, MAX_RECEIPT_BYTES);
    if (!receipt_bytes) return unavailable();
    // Malformed JSON or a missing key throws here and makes the whole answer unverified, unlike a
    // bad report in the loop below, which costs only its own operation.
    const json receipt = json::parse(*receipt_bytes);
    const std::string receipt_profile = receipt.at("profile_sha256").get<std::string>();
    // The receipt holds for one exact profile: a changed profile has another digest, and the
    // receipt no longer counts.
    if (receipt_profile != loaded.sha256) return unavailable();
    if (store.max_running != 1) return {{}, {std::string(SINGLE_SLOT_REQUIRED)}};
    if (!boundary_available()) return {{}, {std::string(PROCESS_BOUNDARY_UNAVAILABLE)}};

    const json& operations = receipt.at("operations");
    if (!operations.is_object()) return unavailable();
    std::optional<std::string> profile_reaper;
    if (const auto found = loaded.profile.find("reaper_binary");
        found != loaded.profile.end() && found->is_string()) {
        profile_reaper = found->get<std::string>();
    }
    LinuxCapabilities answer;
    for (const PhaseRow& row : LINUX_PHASES) {
        const auto entry = operations.find(std::string(row.operation));
        if (entry == operations.end() || !entry->is_object()) continue;
        const json report_path = entry->value("report", json());
        const json digest = entry->value("sha256", json());
        // A missing key was read as null above, so this one test covers both absent and mistyped
        // values.
        if (!report_path.is_string() || !digest.is_string()) continue;
        const auto report_bytes = read_bounded_file(report_path.get<std::string>(), MAX_REPORT_BYTES);
        // The digest ties the receipt to the report's exact bytes, so a report edited later drops
        // its operation.
        if (!report_bytes || sha256_hex(*report_bytes) != digest.get<std::string>()) continue;
        const json report = json::parse(*report_bytes, nullptr, false);
        // The values are compared as JSON, type included, so a success of 1 or "true" does not
        // pass for true. A report that failed to parse is not an object and is skipped as well.
        if (!report.is_object() || report.value("success", json()) != json(true) ||
            report.value("phase", json()) != json(std::string(row.phase)) ||
            report.value("profile_sha256", json()) != json(receipt_profile)) {
            continue;
        }
        // Both sides are optional and two absent values are equal. A path on one side only, or two
        // different paths, withholds the operation.
        if (row.operation == "acoustic_analysis" && store.reaper_binary != profile_reaper) continue;
        answer.ready.emplace_back(row.operation);
    }
    // An answer with nothing ready therefore carries a reason, while one with at least one
    // operation ready carries none.
    if (answer.ready.empty()) return unavailable();
    return answer;
}

}  // namespace

// Copies what the checks need out of the store. The reaper path stays empty when there is no file
// port, no acoustic port or no registered binary.
StoreFacts StoreFacts::of(const JobStore& store) {
    StoreFacts facts;
    facts.has_port = store.files() != nullptr;
    facts.has_batches = store.batches() != nullptr;
    facts.max_running = store.max_running();
    if (facts.has_port) {
        const AcousticResourcesPort* acoustic = store.acoustic_files();
        if (const auto reaper = acoustic != nullptr ? acoustic->reaper_binary() : std::nullopt) {
            facts.reaper_binary = reaper->string();
        }
    }
    return facts;
}

std::string_view platform_name() {
    switch (host_os()) {
        case HostOs::gnu_linux: return "linux";
        case HostOs::windows: return "win32";
        case HostOs::macos: return "darwin";
        case HostOs::other: break;
    }
    return "unknown";
}

LinuxCapabilities linux_capabilities(const StoreFacts& store) {
    // An exception in the checks means that nothing is proven, so it becomes the unverified answer
    // instead of reaching the caller.
    try {
        return linux_capabilities_unchecked(store);
    } catch (...) {
        return unavailable();
    }
}

LinuxCapabilities linux_capabilities(const JobStore& store) { return linux_capabilities(StoreFacts::of(store)); }

// Returns nothing when there is no problem. A path that is missing, relative or not a regular file
// is unavailable, while a file over the size cap is a mismatch without being hashed.
std::optional<std::string> windows_reaper_problem(const std::optional<std::string>& registered,
                                                  std::string_view pinned_sha256) {
    const std::string unavailable_code(REAPER_UNAVAILABLE);
    try {
        if (!registered || registered->empty()) return unavailable_code;
        const fs::path path(*registered);
        if (!path.is_absolute()) return unavailable_code;
        io::no_links(path);
        if (!fs::is_regular_file(path)) return unavailable_code;
        if (fs::file_size(path) > MAX_WINDOWS_REAPER_BYTES) return std::string(REAPER_MISMATCH);
        const auto bytes = read_bounded_file(path.string(), MAX_WINDOWS_REAPER_BYTES);
        if (!bytes) return unavailable_code;
        if (sha256_hex(*bytes) != pinned_sha256) return std::string(REAPER_MISMATCH);
        return std::nullopt;
    } catch (...) {
        return unavailable_code;
    }
}

// The platform is an argument, so a branch can be asked about on another host. Missing batches are
// reported first, whatever the platform.
Capability m01_capability(const StoreFacts& store, std::string_view platform) {
    if (!store.has_batches) return {false, std::string(ACOUSTIC_BATCHES_NOT_CONFIGURED)};
    if (platform == "darwin") {
        if (store.has_port && darwin_capability("acoustic_analysis")) return {true, std::nullopt};
        return {false, std::string(MACOS_RUNTIME_UNVERIFIED)};
    }
    if (platform == "linux") {
        const LinuxCapabilities linux_answer = linux_capabilities(store);
        if (std::find(linux_answer.ready.begin(), linux_answer.ready.end(), "acoustic_analysis") !=
            linux_answer.ready.end()) {
            return {true, std::nullopt};
        }
        // The reasons are empty when other operations are ready but this one is not, and only then
        // is the acoustic code used.
        return {false, linux_answer.reasons.empty() ? std::string(LINUX_ACOUSTIC_UNVERIFIED) : linux_answer.reasons[0]};
    }
    if (platform != "win32") return {false, std::string(PLATFORM_UNVERIFIED)};
    if (const auto problem = windows_reaper_problem(store.reaper_binary, PINNED_WINDOWS_REAPER_SHA256)) {
        return {false, *problem};
    }
    // The science core is compiled into this executable: its version is the
    // pinned one by construction.
    return {true, std::nullopt};
}

Capability m01_capability(const JobStore& store) { return m01_capability(StoreFacts::of(store), platform_name()); }

}  // namespace zav_worker::native

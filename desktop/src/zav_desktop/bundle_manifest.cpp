#include "zav_desktop/bundle_manifest.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#endif

#include <algorithm>
#include <cctype>

#include "zav_contracts/json_text.h"
#include "zav_desktop/compact_runtime.h"
#include "zav_desktop/startup_cache.h"
#include "zav_worker/native_runtime.h"

namespace fs = std::filesystem;

namespace zav_desktop {

namespace {

[[noreturn]] void refuse(std::string_view text) { throw RuntimeArchiveError(std::string(text)); }

const nlohmann::json& member(const nlohmann::json& object, const char* name) {
    static const nlohmann::json none;
    const auto found = object.find(name);
    return found == object.end() ? none : *found;
}

// A bundled file checked against its digest.
fs::path checked_file(const fs::path& bundle, const nlohmann::json& entry, std::string_view missing,
                      std::string_view mismatch, const char* path_member) {
    const auto& text = member(entry, path_member);
    if (!text.is_string()) refuse(missing);
    const fs::path path = package_path(bundle, text.get<std::string>());
    if (!fs::is_regular_file(fs::symlink_status(path))) refuse(missing);
    const auto& sha = member(entry, "sha256");
    if (!sha.is_string() || digest(path) != sha.get<std::string>()) refuse(mismatch);
    return path;
}

}  // namespace

std::string bundle_platform() {
#if defined(_WIN32)
    return "win32";
#elif defined(__APPLE__)
    return "darwin";
#else
    return "linux";
#endif
}

std::string normalised_architecture(std::string machine) {
    std::transform(machine.begin(), machine.end(), machine.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (machine == "amd64") return "x86_64";
    if (machine == "aarch64") return "arm64";
    return machine;
}

std::string bundle_architecture() {
#ifdef _WIN32
    SYSTEM_INFO system{};
    ::GetNativeSystemInfo(&system);
    switch (system.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64: return "x86_64";
        case PROCESSOR_ARCHITECTURE_ARM64: return "arm64";
        case PROCESSOR_ARCHITECTURE_INTEL: return "x86";
        default: return "";
    }
#else
    struct utsname name{};
    if (::uname(&name) != 0) return "";
    return normalised_architecture(name.machine);
#endif
}

fs::path package_path(const fs::path& bundle, const std::string& text) {
    if (text.find('\\') != std::string::npos || text.find(':') != std::string::npos || text.starts_with("/")) {
        refuse("Invalid bundled path");
    }
    fs::path relative;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('/', start);
        const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "..") refuse("Invalid bundled path");
        if (!part.empty() && part != ".") relative /= part;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (relative.empty()) refuse("Invalid bundled path");
    const fs::path root = fs::canonical(bundle);
    fs::path current = root;
    for (const auto& part : relative) {
        current /= part;
        if (is_link_or_reparse(current)) refuse("Bundled paths must not traverse symbolic links");
    }
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(current, error);
    const fs::path below = resolved.lexically_relative(root);
    if (error || below.empty() || *below.begin() == "..") refuse("Bundle path escape");
    return current;
}

std::map<std::string, std::string> runtime_bindings(const fs::path& bundle_folder, std::optional<std::string> platform,
                                                    std::optional<std::string> architecture) {
    const fs::path bundle = fs::canonical(bundle_folder);
    const fs::path descriptor_path = bundle / BUNDLE_MANIFEST_FILE;
    std::error_code error;
    if (fs::file_size(descriptor_path, error) > MAX_BUNDLE_MANIFEST_BYTES && !error) refuse("Bundle manifest too large");
    const auto text = read_small_file(descriptor_path, MAX_BUNDLE_MANIFEST_BYTES);
    if (!text) refuse("Bundle manifest too large");
    const auto descriptor = zav_worker::read_json(*text);
    if (!descriptor.is_object() || member(descriptor, "schema") != BUNDLE_SCHEMA ||
        member(descriptor, "portable") != true || member(descriptor, "platform") != (platform ? *platform : bundle_platform()) ||
        member(descriptor, "architecture") != (architecture ? *architecture : bundle_architecture())) {
        refuse("Bundle platform, architecture or portability mismatch");
    }
    std::map<std::string, std::string> bindings;
    const auto& runtimes = member(descriptor, "runtimes");
    if (!runtimes.is_null()) {
        if (!runtimes.is_object()) refuse("Unsupported bundled runtime");
        for (const auto& [name, entry] : runtimes.items()) {
            if (name != "ZAV_EGG_PYTHON" && name != "ZAV_M05_PYTHON") refuse("Unsupported bundled runtime");
        }
        for (const auto& [name, entry] : runtimes.items()) {
            if (!entry.is_object()) refuse("Invalid bundled runtime");
            const fs::path interpreter =
                checked_file(bundle, entry, "Bundled runtime missing", "Bundled runtime hash mismatch", "path");
            bindings[name] = zav_worker::runtime_entry(interpreter).string();
        }
    }
    const auto& mfa = member(descriptor, "mfa");
    if (!mfa.is_null()) {
        if (!mfa.is_object()) refuse("Invalid bundled MFA component");
        const fs::path registry = checked_file(bundle, mfa, "Bundled MFA registry missing",
                                               "Bundled MFA registry hash mismatch", "registry");
        bindings[std::string(BUNDLED_MFA_VARIABLE)] = registry.parent_path().string();
    }
    return bindings;
}

bool is_development_layout(const fs::path& root) {
    for (const char* source : {"packages/phonetic_core/src", "desktop/src", "backend/src"}) {
        std::error_code error;
        if (!fs::is_directory(root / source, error)) return false;
    }
    return true;
}

}  // namespace zav_desktop

#pragma once
// Installer of optional outside components (the forced aligner's runtime, a
// neural vocoder) from a ZIP archive that must match, byte for byte, a
// trusted manifest the caller passes in: platform, version, size and SHA-256
// of the archive, and path, size and SHA-256 of every file in it. Nothing is
// read from the archive's own claims. Each install goes into a new version
// folder, is accepted only after the caller's self-test, and is then recorded
// in `zav-component.json` (in the folder) and `current.json` (in the root).
// The archive can also be fetched over HTTPS from the one host the manifest
// names, resuming a partial download.
//
// Layout under the root:
//   versions/<prefix>-<16 hex>/...   one folder per install
//   current.json                     the install in use
//   downloads/<sha256>.part          the download in progress
//   downloads/<sha256>.part.rejected-<8 hex>   refused part files
//
//   ComponentManager manager;                       // default_root()
//   fs::path part = manager.download(manifest);
//   fs::path folder = manager.import_archive(part, manifest, self_test);
//
// Every refusal is a ComponentError (an invalid-argument failure) whose text
// is an `m11_` code; network failures pass through as DownloadError.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zav_worker::mfa {

inline constexpr std::string_view COMPONENT_SCHEMA = "m11-component/1";
inline constexpr std::string_view COMPONENT_VERSION_FIELD = "mfa_version";
inline constexpr std::string_view COMPONENT_VERSION = "3.3.8";
inline constexpr std::string_view COMPONENT_PREFIX = "mfa338";

inline constexpr std::size_t DIGEST_BLOCK_BYTES = 1'048'576;
inline constexpr std::size_t MAX_SAFE_NAME_LENGTH = 1024;
inline constexpr std::size_t MAX_COMPONENT_ID_LENGTH = 80;
inline constexpr std::size_t MAX_COMPONENT_FILES = 150'000;
inline constexpr std::uint64_t MAX_INSTALLED_BYTES = 15'000'000'000;
inline constexpr std::uint64_t MAX_DOWNLOAD_BYTES = 10'000'000'000;
// Free space kept beyond an install, and beyond a download.
inline constexpr std::uint64_t INSTALL_SPARE_BYTES = 512'000'000 + 64'000'000;
inline constexpr std::uint64_t DOWNLOAD_SPARE_BYTES = 576'000'000;
// Windows: libraries and programs must stay below this full path length.
inline constexpr std::size_t MAX_WINDOWS_BINARY_PATH = 240;
inline constexpr long DOWNLOAD_TIMEOUT_SECONDS = 30;
inline constexpr std::size_t DOWNLOAD_READ_BYTES = 1'048'576;
// How many failed version folders and refused part files are kept (newest
// first) for diagnosis; older ones are removed.
inline constexpr std::size_t KEPT_FAILED_INSTALLS = 3;
inline constexpr std::size_t KEPT_REJECTED_PARTS = 3;

inline constexpr std::string_view COMPONENT_RECORD = "zav-component.json";
inline constexpr std::string_view CURRENT_RECORD = "current.json";

// A refusal of the installer: its text is one `m11_` code.
class ComponentError : public std::invalid_argument {
public:
    explicit ComponentError(const std::string& code) : std::invalid_argument(code) {}
    std::string_view code() const { return what(); }
};

// A download the host refused by its HTTP status (the code stays
// "m11_download_failed"; the status tells a missing upload apart).
class DownloadRefused : public ComponentError {
public:
    DownloadRefused(const std::string& code, long status) : ComponentError(code), status_(status) {}
    long status() const { return status_; }

private:
    long status_;
};

// A transfer failure below HTTP (connection, TLS, certificate, time-out),
// passed through unchanged to the caller.
class DownloadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The SHA-256 of a file as 64 lower-case hex digits, read in 1 MiB blocks.
std::string digest(const std::filesystem::path& path);
// `name`, or ComponentError m11_unsafe_path: empty, longer than 1024
// characters, a backslash, colon or NUL, a leading "/", an empty, "." or ".."
// part, a part ending in a blank or dot, a character below 32, or a Windows
// device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any case, alone or
// followed by a dot).
std::string safe_name(std::string_view name);
// The path made absolute; ComponentError m11_component_link when it or any
// parent is a symbolic link, junction or reparse point.
std::filesystem::path no_links(const std::filesystem::path& path);
// Writes JSON (2-space indent, UTF-8) beside `path` under a new name, syncs
// it and replaces `path` with it.
void atomic_json(const std::filesystem::path& path, const nlohmann::json& value);
// LOCALAPPDATA, else ~/.local/share, followed by Corvane/v3/components/mfa.
std::filesystem::path default_root();
// Full Unicode case folding of UTF-8 text (for duplicate detection).
std::string case_fold(std::string_view utf8);

// The caller's check of a new install: receives its folder and answers a
// mapping whose `success` must be exactly true.
using SelfTest = std::function<nlohmann::json(const std::filesystem::path&)>;
// Told bytes done and bytes in total.
using Progress = std::function<void(std::uint64_t, std::uint64_t)>;

struct ComponentKind {
    std::string schema{COMPONENT_SCHEMA};
    std::string version_field{COMPONENT_VERSION_FIELD};
    std::string version{COMPONENT_VERSION};
    std::string prefix{COMPONENT_PREFIX};
};

struct HostPlatform {
    std::string platform;  // "windows" or "linux"
    std::string arch;      // lower case, "x86_64" for amd64
    static HostPlatform current();
};

struct DownloadSettings {
    // Certificate authorities to trust instead of the system's store (a PEM
    // file), for hosts served under a private authority.
    std::optional<std::filesystem::path> ca_file{};
};

class ComponentManager {
public:
    explicit ComponentManager(std::optional<std::filesystem::path> root = std::nullopt, ComponentKind kind = {},
                              DownloadSettings download = {}, HostPlatform host = HostPlatform::current());

    const std::filesystem::path& root() const { return root_; }
    const ComponentKind& kind() const { return kind_; }

    // Imports `archive` under `manifest`, runs the self-test and records the
    // new version folder as current; returns the folder. A failed import
    // leaves `current.json` as it was.
    std::filesystem::path import_archive(const std::filesystem::path& archive, const nlohmann::json& manifest,
                                         const SelfTest& self_test, const Progress& progress = {});
    // Fetches (or resumes) the manifest's archive; returns the verified part file.
    std::filesystem::path download(const nlohmann::json& manifest, const Progress& progress = {});

private:
    void prune_failed_installs(const std::filesystem::path& keep) const;
    void prune_rejected_parts(const std::filesystem::path& downloads) const;

    std::filesystem::path root_;
    ComponentKind kind_;
    DownloadSettings download_;
    HostPlatform host_;
};

}  // namespace zav_worker::mfa

#pragma once
// Owned-path checks and small metadata reads of the updater's folders.
//
//   fs::path file = plain_path(root / "downloads" / id / name, root);   // or APPLY_PATH
//   for (const auto& item : owned_tree(folder, root)) ...
//   json status = read_update_json(folder / "status.json");            // or APPLY_METADATA
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_desktop {

inline constexpr std::uintmax_t UPDATE_METADATA_LIMIT = 1'048'576;

// `path` made absolute (links not resolved) when it lies inside `root`, no
// existing element from it up to and including the root is a link, and its
// resolved form stays inside the resolved root; else UpdateError APPLY_PATH.
std::filesystem::path plain_path(const std::filesystem::path& path, const std::filesystem::path& root);

// `folder` and everything below it, depth first, each through plain_path.
std::vector<std::filesystem::path> owned_tree(const std::filesystem::path& folder, const std::filesystem::path& root);

// A JSON object of at most `limit` bytes (APPLY_METADATA otherwise).
nlohmann::json read_update_json(const std::filesystem::path& path, std::uintmax_t limit = UPDATE_METADATA_LIMIT);

// ---- release folders and portable packages ----------------------------------

inline constexpr std::string_view APP_DIR = "Corvane";
inline constexpr std::string_view APP_EXE = "Corvane.exe";
inline constexpr std::string_view RELEASE_DESCRIPTOR_SCHEMA = "zav-desktop-release/1";
inline constexpr std::size_t ZIP_MAX_FILES = 80'000;
inline constexpr std::uint64_t ZIP_MAX_EXPANDED = 21'474'836'480ULL;
inline constexpr std::uint64_t ZIP_MAX_MEMBER = 4'294'967'296ULL;
inline constexpr std::uint64_t ZIP_MAX_RATIO = 1'000;
inline constexpr std::uint64_t FREE_SPACE_MARGIN = 67'108'864;

class ZipArchive;
struct ZipEntry;

// Size and SHA-256 of a file (APPLY_METADATA / APPLY_HASH / APPLY_READ).
void verify_bytes(const std::filesystem::path& path, const nlohmann::json& size, const nlohmann::json& sha256);
// Whether the file begins with "MZ".
bool executable_magic(const std::filesystem::path& path);
// The release folder's Corvane.exe when the folder is a valid release of `version`.
std::filesystem::path release_layout(const std::filesystem::path& folder, const std::string& version);

struct ArchiveMember {
    const ZipEntry* entry = nullptr;
    std::vector<std::string> parts;  // split name, first part "Corvane"
    bool directory = false;
};
struct ArchiveMembers {
    std::vector<ArchiveMember> members;
    std::uint64_t expanded = 0;
};

// Every member judged by the portable-package rules (ZIP_PATH, ZIP_MEMBER,
// ZIP_BUDGET, ZIP_LAYOUT), in directory order.
ArchiveMembers archive_members(ZipArchive& archive);

// Expands the package into `destination` (which must not exist) and returns
// the new Corvane/Corvane.exe once the folder is a valid release of `version`.
std::filesystem::path extract_portable(const std::filesystem::path& package, const std::filesystem::path& destination,
                                       const std::string& version);

}  // namespace zav_desktop

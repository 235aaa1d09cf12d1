#pragma once
// Owned-path checks and small metadata reads of the updater's folders.
//
//   fs::path file = plain_path(root / "downloads" / id / name, root);   // or APPLY_PATH
//   for (const auto& item : owned_tree(folder, root)) ...
//   json status = read_update_json(folder / "status.json");            // or APPLY_METADATA
#include <cstdint>
#include <filesystem>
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

}  // namespace zav_desktop

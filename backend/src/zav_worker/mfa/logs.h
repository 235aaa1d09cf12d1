#pragma once
// The public view of an aligner child's log: the end of `native.log` in an
// attempt or check workspace, with host paths and credentials replaced.
//
//   LogView view = read_log(attempt_folder, runtime_root);
//   show(view.text);  // "... <task>/corpus ... password=<redacted> ..."
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav_worker::mfa {

inline constexpr std::size_t LOG_TAIL_BYTES = 262'144;
inline constexpr std::string_view LOG_FILE = "native.log";

struct LogView {
    std::string text;
    bool truncated = false;
};

// Roots: the first becomes "<task>", the others "<runtime>"; then drive
// paths, credential values and the user part of home folders
// (/home/<name>, /Users/<name>) are replaced.
std::string redact(std::string_view text, const std::vector<std::string>& roots);
// ComponentError "m11_component_link" for a link in the log's path.
LogView read_log(const std::filesystem::path& root, const std::optional<std::filesystem::path>& runtime = std::nullopt);

}  // namespace zav_worker::mfa

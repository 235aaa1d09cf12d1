#pragma once
// Removal of the program-managed copies of the forced aligner from the
// aligner's component store (components/mfa under the user data root):
//
//   nlohmann::ordered_json report = remove_managed_mfa();   // {"complete", "removed", "retained"}
//
// Only copies the program installed itself go: a `versions` folder named
// mfa338-<16 hex> whose marker names the pinned aligner. Registry rows of the
// removed copies (and the models validated against them, with their files
// unless another row still uses them), their check folders, `current.json`
// when it names a removed copy, and partial downloads go with them; anything
// else is left where it is. Nothing runs while a window of the program uses
// the start-up cache. The report is written to mfa-uninstall-report.json
// under the user data root whatever happens. No start path calls this.
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zav_desktop {

inline constexpr std::string_view MFA_UNINSTALL_REPORT_FILE = "mfa-uninstall-report.json";
inline constexpr std::string_view MFA_CLOSE_ALL_WINDOWS = "请先关闭全部 Corvane 窗口。";
inline constexpr std::string_view MFA_REGISTRATION_UNVERIFIED = "MFA 登记格式无法确认，组件已保留。";
// The marker of an install holds its whole file manifest.
inline constexpr std::uintmax_t MAX_MFA_MARKER_BYTES = 64ull * 1024 * 1024;

struct MfaUninstallRoots {
    std::filesystem::path data_root;     // user data root
    std::filesystem::path startup_root;  // the start-up cache in use
};

// Fails (after writing the report with its `error`) with MFA_CLOSE_ALL_WINDOWS
// while a lease on the start-up cache is held, MFA_REGISTRATION_UNVERIFIED
// for a registry of another schema, or a path failure when the start-up cache
// lies outside the user data root.
nlohmann::ordered_json remove_managed_mfa(const std::optional<MfaUninstallRoots>& roots = std::nullopt);

}  // namespace zav_desktop

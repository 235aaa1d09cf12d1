#pragma once
// The updater's failures and its release versions (Semantic Versioning,
// with the historic 1.2.3rc1 notation read as 1.2.3-rc.1).
//
//   SemVer next = normalize_version(std::string_view("v1.4.0"));   // or UpdateError VERSION_INVALID
//   if (compare_versions(next, current) > 0) ...
//
// Nothing here opens a connection: the update helper, which only hands
// over, shares these rules with the release check.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_desktop {

inline constexpr std::size_t MAX_VERSION_CHARACTERS = 128;

inline constexpr std::string_view VERSION_FORMAT_TEXT = "版本号格式无效。";
inline constexpr std::string_view VERSION_SEMVER_TEXT = "版本号不符合 SemVer。";
inline constexpr std::string_view VERSION_LEADING_ZERO_TEXT = "预发布版本的数字不能包含前导零。";

// ---- failures ---------------------------------------------------------------

// An upper-case code and the Chinese text of a catalogue key of
// `errors.updates.*` (or a hand-over message of its own).
class UpdateError : public std::runtime_error {
public:
    UpdateError(std::string code, const std::string& message) : std::runtime_error(message), code_(std::move(code)) {}
    const std::string& code() const { return code_; }

private:
    std::string code_;
};

// ---- versions ---------------------------------------------------------------

struct SemVer {
    std::string value;             // the normalised text
    std::vector<std::string> core; // three decimal texts without leading zeros
    std::vector<std::string> pre;  // pre-release identifiers
    bool prerelease() const { return !pre.empty(); }
};

// VERSION_INVALID when `value` is not a version.
SemVer normalize_version(const nlohmann::json& value);
SemVer normalize_version(std::string_view text);
// <0, 0, >0 by Semantic Versioning precedence (build metadata ignored).
int compare_versions(const SemVer& a, const SemVer& b);

}  // namespace zav_desktop

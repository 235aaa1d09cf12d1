#pragma once
// The package descriptor `desktop-bundle.json` and the runtime bindings it
// gives the program's children.
//
//   for (const auto& [name, value] : runtime_bindings(bundle)) ::setenv(name.c_str(), value.c_str(), 1);
//
// The descriptor must describe this very process (platform "linux" or
// "win32" and the normalised architecture) and be marked portable; every
// runtime it names is checked against its SHA-256 before its variable is
// set.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zav_desktop {

inline constexpr std::string_view BUNDLE_SCHEMA = "desktop-bundle/1";
inline constexpr std::uintmax_t MAX_BUNDLE_MANIFEST_BYTES = 1'000'000;
inline constexpr std::string_view BUNDLED_MFA_VARIABLE = "ZAV_M11_BUNDLED_COMPONENTS";

// The process platform as the descriptor names it: "win32", "darwin" or
// "linux".
std::string bundle_platform();
// The machine name normalised: lower case, "amd64" as "x86_64", "aarch64"
// as "arm64".
std::string normalised_architecture(std::string machine);
std::string bundle_architecture();

// A package path inside the bundle (no "\\", ":", "..", absolute or empty
// path, no link on the way, inside the bundle once resolved).
std::filesystem::path package_path(const std::filesystem::path& bundle, const std::string& text);

// The variables that point the children at the bundled runtimes.
std::map<std::string, std::string> runtime_bindings(const std::filesystem::path& bundle,
                                                    std::optional<std::string> platform = std::nullopt,
                                                    std::optional<std::string> architecture = std::nullopt);

// Whether a bundle root is a development layout rather than a package: a
// source checkout (packages/phonetic_core/src, desktop/src and backend/src
// under the root).
bool is_development_layout(const std::filesystem::path& root);

}  // namespace zav_desktop

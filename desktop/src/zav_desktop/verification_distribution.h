#pragma once
// The distribution check (--verify-distribution <out>): the relocated
// package as delivered, on private state, with no real sound device and no
// claim about hearing or physical screen DPI. See verification_distribution.cpp
// for its steps. Prints "Frozen task passed: <module>" per job and at the end
// one JSON line with `success` and `report`.
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zav_desktop::verification {

inline constexpr std::string_view DISTRIBUTION_SCOPE =
    "Linux package (start-up cache layout), isolated state, synthetic science and maximized hidden Qt; the Windows "
    "package's System32 environment and runtime-archive probes are not exercised; stand-in face tracker; no hearing or "
    "physical DPI claim";

inline constexpr std::string_view HOST_FILES_CHECKED =
    "Every restored host file matches original bytes; shared paths checked by file identity";

// The compact one-file layout's host files: with host-files.json of schema
// "zav-host-files/2" every file of `files` must have its recorded size and
// SHA-256 (CheckFailure naming the first that differs), and each entry of
// `sharedFiles` counts as linked when it is the same file as its source,
// else as copied; sets `shared_dependencies` (with the `restoration` record
// of .zav-host-ready.json) and answers true. Another schema is skipped:
// false, nothing set.
bool check_host_manifest(const std::filesystem::path& bundle, nlohmann::json& report);

// Returns 0 when every condition held; otherwise writes the report and
// throws CheckFailure with the failure for the entry's guard.
int verify_distribution(const std::filesystem::path& bundle, const std::filesystem::path& output);

}  // namespace zav_desktop::verification

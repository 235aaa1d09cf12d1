#pragma once
// The distribution check (--verify-distribution <out>): the relocated
// package as delivered, on private state, with no real sound device and no
// claim about hearing or physical screen DPI. See verification_distribution.cpp
// for its steps. Prints "Frozen task passed: <module>" per job and at the end
// one JSON line with `success` and `report`.
#include <filesystem>
#include <string_view>

namespace zav_desktop::verification {

inline constexpr std::string_view DISTRIBUTION_SCOPE =
    "Linux package (start-up cache layout), isolated state, synthetic science and maximized hidden Qt; the Windows "
    "package's System32 environment and runtime-archive probes are not exercised; stand-in face tracker; no hearing or "
    "physical DPI claim";

// Returns 0 when every condition held; otherwise writes the report and
// throws CheckFailure with the failure for the entry's guard.
int verify_distribution(const std::filesystem::path& bundle, const std::filesystem::path& output);

}  // namespace zav_desktop::verification

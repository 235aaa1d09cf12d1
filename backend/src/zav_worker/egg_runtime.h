#pragma once
// Command lines of the pinned science runtime: the separate interpreter
// installation (named by ZAV_EGG_PYTHON) in which the EGG and LPC children,
// the interactive EGG preview and the font preflight run on Windows, and the
// fingerprint of its numerical build that every such child checks first.
//
//   std::vector<std::string> argv = egg_runtime::command(request_path, "");
//   argv.back() = narrow(pipe.name());     // then collect_pipe (native/windows.h)
//
// Failures are AcousticFailure codes: egg_runtime_unavailable and
// egg_runtime_mismatch (lpc_ in place of egg_ for the LPC commands).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_worker::egg_runtime {

inline constexpr std::string_view RUNTIME_ENVIRONMENT = "ZAV_EGG_PYTHON";
// The runtime's interpreter executable (compared without regard to case).
inline constexpr std::string_view INTERPRETER_NAME = "python.exe";
// Beside the interpreter: the package-metadata folder with one JSON build
// record per installed package ("name", "version", "build", "depends").
inline constexpr std::string_view METADATA_FOLDER = "conda-meta";
inline constexpr std::string_view EGG_BOOTSTRAP = "egg_bootstrap.py";
inline constexpr std::string_view LPC_BOOTSTRAP = "lpc_bootstrap.py";
inline constexpr std::string_view INTERACTIVE_ARGUMENT = "--interactive";
inline constexpr std::string_view FONT_PREFLIGHT_ARGUMENT = "--font-preflight";
inline constexpr std::string_view PINNED_BLAS = "MKL 2025.3.0";

// Pinned versions by package distribution name; the core's is the
// application's own core version.
struct Pin {
    std::string_view name;
    std::string_view version;
};
inline constexpr std::string_view CORE_DISTRIBUTION = "vadadiro-viru";
inline constexpr std::string_view ARRAY_DISTRIBUTION = "numpy";
inline constexpr std::string_view NUMERICAL_DISTRIBUTION = "scipy";
inline constexpr Pin LIBRARY_PINS[] = {
    {ARRAY_DISTRIBUTION, "2.2.6"},     {NUMERICAL_DISTRIBUTION, "1.16.3"}, {"praat-parselmouth", "0.4.7"},
    {"matplotlib", "3.10.8"},          {"pandas", "2.3.3"},
};
// The pinned build of the numerical-routines library, and the three runtime
// build records that must be present.
inline constexpr std::string_view PINNED_NUMERICAL_BUILD = "py312_mkl_2025_3_0";
inline constexpr std::string_view RUNTIME_BUILD_RECORDS[] = {"blas", "lapack", "mkl"};
// The name the numerical library's build must give its BLAS dependency.
inline constexpr std::string_view NUMERICAL_BLAS_NAME = "blas";

enum class Flavour { egg, lpc };

// [interpreter, -I, -B, bootstrap, request, pipe]; the bootstrap lies in
// `bootstrap_folder` (the folder of the installed worker scripts).
std::vector<std::string> command(Flavour flavour, const std::filesystem::path& bootstrap_folder,
                                 const std::string& request, const std::string& pipe);

// The fingerprint record of the runtime named by ZAV_EGG_PYTHON, or
// AcousticFailure egg_runtime_mismatch (lpc_ for the LPC flavour).
// `bound_version` is what bound_core_version answered; it must be the
// application's core version.
nlohmann::json fingerprint(Flavour flavour, std::string_view installed_core_version, std::string_view bound_version);

// The PATH a bootstrap sets: the installation folder, its Library/bin and
// Scripts, System32 under SystemRoot and SystemRoot itself; nothing else.
std::string bootstrap_path(const std::filesystem::path& installation, const std::filesystem::path& system_root,
                           char separator);

// The core version a child reports: the application's when the bootstrap runs
// from a source snapshot (a backend/src/zav_worker folder) whose sibling core
// is the one loaded, else the installed one.
std::string bound_core_version(const std::filesystem::path& bootstrap, bool sibling_core_loaded,
                               std::string_view installed, std::string_view application);
// For a bootstrap inside a source snapshot: its sibling core source folder
// (packages/phonetic_core/src three levels above the worker folder), which
// must exist ("Matching core source is missing from the application
// snapshot"); nothing for a packaged layout.
std::optional<std::filesystem::path> matching_core_source(const std::filesystem::path& bootstrap);

}  // namespace zav_worker::egg_runtime

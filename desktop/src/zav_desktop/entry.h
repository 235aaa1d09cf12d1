#pragma once
// What every role of the executable does before its own work: find the
// bundle root, prepare the process environment, and (for a guarded start)
// write the start-up failure report.
//
//   const auto root = configure(/*runtime=*/true);
//   ...
//   return guarded_main(arguments, [&] { return first_stage(arguments); });
//
// The bundle root is the folder that holds the program's files: the folder of
// the executable when it holds backend/migrations (a package), else the first
// ancestor of it that does (a source checkout whose build folder holds the
// executable), else the checkout a development build was configured from.
// The role table itself lives in app/main.cpp.
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zav_desktop/bundle_manifest.h"
#include "zav_desktop/platform_paths.h"

namespace zav_desktop {

inline constexpr std::string_view PORTABLE_DESCRIPTOR = "desktop-bundle.json";
inline constexpr std::string_view EXTERNAL_RUNTIME_DESCRIPTOR = "local-preview.json";
inline constexpr std::string_view MIGRATIONS_FOLDER = "backend/migrations";
// The folder beside a packaged executable that holds the program's files.
inline constexpr std::string_view PACKAGE_FILES_FOLDER = "_internal";
inline constexpr std::string_view FRONTEND_FOLDER = "frontend/dist";
inline constexpr std::string_view VOCAL_RESOURCES_FOLDER = "resources/vocal_tract/native";
inline constexpr std::string_view REAPER_PATH = "resources/research/reaper";
inline constexpr std::string_view DEVELOPMENT_M11_COMPONENT_ROOT = "output/m11c-028b881d";
inline constexpr std::string_view BOOTSTRAP_LOG_VARIABLE = "ZAV_OWNED_BOOTSTRAP_LOG";
inline constexpr std::string_view STARTUP_REPORT_NAME = "startup-error.log";
// The external-runtime descriptor is a few lines; anything larger is not ours.
inline constexpr std::uintmax_t MAX_DESCRIPTOR_BYTES = 1'000'000;
// How many folders above the executable the bundle root is looked for.
inline constexpr int MAX_BUNDLE_SEARCH_DEPTH = 3;

inline constexpr std::string_view EXTERNAL_RUNTIME_PORTABLE =
    "External runtime preview cannot be marked portable";
// The three runtime variables the external-runtime descriptor may set.
inline constexpr std::string_view RUNTIME_VARIABLES[] = {"ZAV_EGG_PYTHON", "ZAV_M05_PYTHON",
                                                         "ZAV_M11_COMPONENT_ROOT"};

// A role or mode whose subsystem this build does not contain.
class NotAvailable : public std::runtime_error {
public:
    explicit NotAvailable(std::string_view what)
        : std::runtime_error(std::string(what) + " is not available in this build") {}
};

// The option parser's refusal: a usage error, never written to the failure
// report. Its text is the usage message.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The bundle root of the running executable (absolute, links resolved).
std::filesystem::path bundle_root();
// The same rule from a given executable path (for tests).
std::filesystem::path bundle_root_for(const std::filesystem::path& executable);

// The vocal-tract resources: the folder of the first of `bases` that holds
// them (a build's beside its program, then a package's), or none.
std::optional<std::filesystem::path> vocal_resources_in(std::initializer_list<std::filesystem::path> bases);

// Prepares the process environment for every role and answers the bundle
// root. With `runtime` false it stops after finding the root. With it true:
// a package descriptor (desktop-bundle.json) expands the runtime archive once
// and sets the bundled runtimes' variables; else an external-runtime descriptor sets the runtime variables it names
// (never over a variable already set) after checking that `portable` is
// false. A development layout also gets ZAV_M11_COMPONENT_ROOT when its
// folder exists and the variable is unset.
std::filesystem::path configure(bool runtime = true);
// The same for a given bundle root (for tests).
void configure_runtime(const std::filesystem::path& root);

// Makes the three standard streams usable for a child role's line
// protocols: a missing descriptor is opened on the null device.
void restore_worker_pipes();

// The report of a failure: its kind (the exception's type) and message.
std::string failure_report(const std::exception& failure);

// Writes `text` to `path` whole, replacing an existing file, creating the
// parent folders first (temporary name, sync, rename).
void write_failure_report(const std::filesystem::path& path, const std::string& text);

// Runs `main` under the start-up failure report. The report is armed when
// ZAV_OWNED_BOOTSTRAP_LOG is set (non-empty) or when `arguments` are exactly
// "--verify-distribution" and one more (the report then goes to
// startup-error.log in that folder). Armed, an ordinary failure writes the
// report and answers 1; a UsageError prints its text and answers 2. Not
// armed, a failure prints the report on the error stream and answers 1.
int guarded_main(const std::vector<std::string>& arguments, const std::function<int()>& main);

}  // namespace zav_desktop

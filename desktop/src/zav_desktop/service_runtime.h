#pragma once
// What the desktop prepares before it starts its local service: on Linux the
// science children run only under a validated runtime profile, so the
// desktop hands the service a profile and a validation receipt.
//
//   LocalService service(jobs_path, desktop_service_options(user_data_root(), files_root, reaper));
//   service.start();
//
// When the environment already names a runtime profile
// (ZAV_LINUX_RUNTIME_PROFILE), the host chose it and the service inherits
// it. Otherwise the profile, reports and receipt live in
// <user data root>/linux-runtime. They are reused while they still describe
// this installation: the profile verifies (every listed file with its
// digest), names this executable as its interpreter and the given REAPER
// program, and the receipt is bound to the profile and names an intact
// report for every operation this build validates. Otherwise the program's
// own validation (zav --validate-linux-runtime) runs again, in a child, so a
// crash there cannot take the desktop with it. A validation that fails
// leaves the service without the two settings: the desktop starts as usual
// and the service's capabilities say why no science operation is ready.
// Two desktops starting at once take turns on a lock file in the folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zav_desktop/local_service.h"
#include "zav_desktop/platform_paths.h"

namespace zav_desktop {

inline constexpr std::string_view LINUX_RUNTIME_FOLDER = "linux-runtime";
inline constexpr std::string_view RUNTIME_LOCK_FILE = ".lock";
// The validation command gets this long before it is stopped.
inline constexpr double RUNTIME_VALIDATION_WAIT_SECONDS = 300.0;
// What is kept of the validation command's error stream for the reason.
inline constexpr std::size_t MAX_VALIDATION_ERROR_BYTES = 16'384;

struct ServiceRuntime {
    enum class Source {
        not_linux,    // nothing to prepare on this platform
        environment,  // the environment names the profile; the service inherits it
        reused,       // the prepared profile and receipt still match
        validated,    // validated now
        failed,       // no usable receipt; see `reason`
    };
    Source source = Source::not_linux;
    // The variables to hand to the service (profile and receipt).
    std::vector<std::pair<std::string, std::string>> environment;
    std::optional<std::filesystem::path> profile;
    std::optional<std::filesystem::path> receipt;
    // Why the validation failed (Source::failed).
    std::string reason;
};

// Prepares the runtime of the local service under `user_data_root`.
// `reaper_binary` is the REAPER program the service will be given (the
// profile must name the same one); `executable` defaults to this program.
// Never throws for a failed validation: it answers Source::failed.
ServiceRuntime prepare_service_runtime(const std::filesystem::path& user_data_root,
                                       const std::optional<std::filesystem::path>& reaper_binary,
                                       const Environment& environment = process_environment(),
                                       const std::optional<std::filesystem::path>& executable = std::nullopt,
                                       std::string_view platform = {});

// Whether the profile and receipt in `folder` still describe `executable`
// with `reaper_binary` (the reuse test above).
bool prepared_runtime_current(const std::filesystem::path& folder, const std::filesystem::path& executable,
                              const std::optional<std::filesystem::path>& reaper_binary);

// The options of the desktop's own local service: the files root and REAPER
// program, and on Linux the runtime prepared above. A failed preparation is
// reported on the error stream and leaves the options without the runtime.
// `executable` is the program started as the service (default this one); it
// is also the runtime's interpreter.
LocalService::Options desktop_service_options(const std::filesystem::path& user_data_root,
                                              std::optional<std::string> local_files_root,
                                              std::optional<std::string> reaper_binary,
                                              std::optional<std::string> executable = std::nullopt);

}  // namespace zav_desktop

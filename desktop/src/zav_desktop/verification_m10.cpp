#include "zav_desktop/verification_m10.h"

#include <chrono>
#include <cstdio>

#include "phonetic_core/vocal_tract/document.h"
#include "zav_desktop/entry.h"
#include "zav_desktop/owned_files.h"
#include "zav_desktop/verification.h"
#include "zav_desktop/verification_m12.h"
#include "zav_worker/local_workspace.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace zav_desktop::verification {

void verify_m10(const std::string& check, const fs::path& bundle, const fs::path& output) {
    fs::create_directories(output);
    const fs::path profile = output / ("profile-" + random_hex(4));
    fs::create_directories(profile);
    // The window's local service runs on a private workspace in the output folder.
    const auto workspace = zav_worker::prepare_workspace(output / "state", bundle / MIGRATIONS_FOLDER);
    DesktopServiceOptions options;
    options.jobs_path = workspace.jobs_path.string();
    options.local_files_root = workspace.local_files_root.string();
    // The vocal-tract resources beside the program (a build's), else the package's.
    options.vocal_resources = vocal_resources_in({fs::read_symlink("/proc/self/exe").parent_path(), bundle});
    options.vocal_profile = profile;
    // The developer program starts the executable beside it as the service.
    const fs::path program = fs::read_symlink("/proc/self/exe");
    if (program.filename() != "zav" && fs::is_regular_file(program.parent_path() / "zav")) {
        options.executable = (program.parent_path() / "zav").string();
    }
    VerifyWindowLaunch launch;
    launch.check = check == "recording" ? "m10-recording" : "m10-window";
    launch.output = output;
    launch.width = 1650;
    launch.height = 1000;
    launch.shell.start_module = "M10";
    // The studio writes its documents in the newest version of the format,
    // the only one that carries the engine's geometry method.
    launch.options = {{"profile", profile.string()},
                      {"frozen", !is_development_layout(bundle)},
                      {"document_version", phonetic_core::vocal_tract::DOCUMENT_MAX_VERSION}};
    json result = json::object();
    open_check_window(launch, options, bundle, result);
}

int m10_entry(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2 || (args[0] != "--self-test" && args[0] != "--self-test-r4")) {
        std::fputs("usage: zav-devtools m10-entry (--self-test [OUT] | --self-test-r4 [OUT])\n", stderr);
        return 2;
    }
    const bool recording = args[0] == "--self-test-r4";
    // Without a folder: the source tree's validation folder of each check.
    const fs::path output = args.size() == 2 ? fs::absolute(args[1]).lexically_normal()
                                             : bundle_root() / "output/validation/m10" / (recording ? "r4-qt" : "qt");
    const auto began = std::chrono::steady_clock::now();
    try {
        verify_m10(recording ? "recording" : "window", bundle_root(), output);
        std::printf("M10 check passed in %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        return 0;
    } catch (const std::exception& failure) {
        const std::string trace = failure_report(failure);
        write_failure_report(output / "startup-error.log", trace);
        std::fputs(trace.c_str(), stderr);
        std::fprintf(stderr, "M10 check failed after %.1f s\n",
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        return 1;
    }
}

}  // namespace zav_desktop::verification

#include "zav_desktop/verification_recording.h"

#include <chrono>
#include <cstdio>

#include "zav_desktop/bundle_manifest.h"
#include "zav_desktop/desktop_session.h"
#include "zav_desktop/entry.h"
#include "zav_desktop/verification.h"
#include "zav_desktop/verification_m12.h"
#include "zav_desktop/verification_window.h"
#include "zav_worker/local_workspace.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace zav_desktop::verification {

int subcheck_entry(const std::string& command, const std::vector<std::string>& args) {
    const bool recording = command == M16_M17_COMMAND;
    if (args.size() != 1 || (!recording && command != COMPACT_PAGES_COMMAND)) {
        std::fputs("usage: zav-devtools (m16-m17 | compact-pages) OUT\n", stderr);
        return 2;
    }
    const fs::path output = fs::absolute(args[0]).lexically_normal();
    try {
        create_output(output);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 2;
    }
    const auto began = std::chrono::steady_clock::now();
    const fs::path bundle = bundle_root();
    Report report(output, recording ? "recording and IPA-chart sub-check in a hidden test window"
                                    : "compact client workflows sub-check in a hidden test window");
    try {
        const auto workspace = zav_worker::prepare_workspace(output / "state", bundle / MIGRATIONS_FOLDER);
        DesktopServiceOptions options;
        options.jobs_path = workspace.jobs_path.string();
        options.local_files_root = workspace.local_files_root.string();
        // The developer program starts the executable beside it as the service.
        const fs::path program = fs::read_symlink("/proc/self/exe");
        if (program.filename() != "zav" && fs::is_regular_file(program.parent_path() / "zav"))
            options.executable = (program.parent_path() / "zav").string();
        VerifyWindowLaunch launch;
        launch.check = recording ? "m16_m17" : "compact_pages";
        launch.output = output;
        launch.hidden = true;
        launch.width = 1500;
        launch.height = 1000;
        launch.options = {{"frozen", !is_development_layout(bundle)}};
        open_check_window(launch, options, bundle, report.value());
        report.succeed();
    } catch (const std::exception& failure) {
        report.fail(failure.what());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    report.value()["seconds"] = seconds;
    report.write();
    std::printf("%s\n", (output / "report.json").string().c_str());
    std::printf("%s sub-check %s in %.1f s\n", command.c_str(), report.success() ? "passed" : "failed", seconds);
    return report.success() ? 0 : 1;
}

}  // namespace zav_desktop::verification

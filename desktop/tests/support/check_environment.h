#pragma once
// What the checks' tests start a check in: the program's developer tools
// beside it, and an environment on this test program's private Xvfb display
// with a data folder of the test's own and the web engine's sandbox off.
//
// A window in this process gets the same display and a shell on the built
// front end, run by the built program, its profile in the test's folder.
//
//   run_program({devtools(), "m16-m17", out.string()}, on_display(dir));
//   use_display();
//   launch.shell = test_shell(dir, services);
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "maximize_harness.h"
#include "support/desktop_support.h"
#include "zav_desktop/shell_interface.h"

namespace check_test {

using Environment = std::map<std::string, std::optional<std::string>>;

inline const zav_desktop::harness::Xvfb& xvfb() {
    static zav_desktop::harness::Xvfb xvfb;
    return xvfb;
}

inline Environment on_display(const desktop_test::TempDir& dir) {
    return {{"XDG_DATA_HOME", (dir / "data").string()},
            {"DISPLAY", xvfb().display()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"QT_QPA_PLATFORM", std::nullopt},
            {"QTWEBENGINE_DISABLE_SANDBOX", "1"}};
}

inline void use_display() {
    ::setenv("DISPLAY", xvfb().display().c_str(), 1);
    ::unsetenv("QT_QPA_PLATFORM");
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
}

inline std::string devtools() {
    return (std::filesystem::path(desktop_test::zav_binary()).parent_path() / "zav-devtools").string();
}

// `services` (as the tests' service starters give them) is handed to the
// window when it asks.
template <class Services>
zav_desktop::ShellLaunch test_shell(const desktop_test::TempDir& dir, Services& services) {
    zav_desktop::ShellLaunch launch;
    launch.frontend = std::filesystem::path(ZAV_SOURCE_DIR) / "frontend" / "dist";
    launch.executable = desktop_test::zav_binary();
    launch.profile_storage = dir / "profile";
    launch.services = [&services]() -> std::unique_ptr<zav_desktop::ShellServices> { return std::move(services.session); };
    return launch;
}

}  // namespace check_test

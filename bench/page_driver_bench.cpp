// Click-to-condition latency of the verification modes' page driver in a
// real hidden window on a private Xvfb display, on the real front end and
// local service: the header's settings button clicked by its label, then
// waited for until its dialog is open, and closed again. Per round:
// - page: from the click's event to the first animation frame after the
//   dialog opened, measured in the page (performance.now);
// - click: the driver's click step (find the button, click, settle pause);
// - detect: the driver's wait after the click until it sees the dialog;
// - script: one bare script round trip, the floor of every step.
//   build/bench/page_driver_bench [ROUNDS]
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "maximize_harness.h"
#include "zav_desktop/desktop_session.h"
#include "zav_desktop/local_service.h"
#include "zav_desktop/qt/page_driver.h"
#include "zav_desktop/qt/test_window.h"
#include "zav_desktop/startup_cache.h"
#include "zav_worker/local_workspace.h"

namespace fs = std::filesystem;

namespace {

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

void report(const char* name, const std::vector<double>& ms) {
    std::printf("%-7s p50 %7.1f ms (%4.1f frames at 60 Hz)  p95 %7.1f ms  min %7.1f ms\n", name, percentile(ms, 0.5),
                percentile(ms, 0.5) * 60.0 / 1000.0, percentile(ms, 0.95), percentile(ms, 0.0));
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    zav_desktop::harness::Xvfb xvfb;
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    ::unsetenv("QT_QPA_PLATFORM");
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    const fs::path source = ZAV_SOURCE_DIR;
    const fs::path root = fs::temp_directory_path() / ("zav-driver-bench-" + zav_desktop::random_hex(8));
    fs::create_directories(root);
    int status = 0;
    {
        const auto workspace = zav_worker::prepare_workspace(root / "state", source / "backend" / "migrations");
        zav_desktop::DesktopServiceOptions options;
        options.jobs_path = workspace.jobs_path.string();
        options.local_files_root = workspace.local_files_root.string();
        options.runtime_root = root / "data";
        options.executable = (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "zav").string();
        auto session = zav_desktop::start_desktop_services(options);

        zav_desktop::ShellLaunch launch;
        launch.frontend = source / "frontend" / "dist";
        launch.executable = *options.executable;
        launch.profile_storage = root / "profile";
        launch.services = [&]() -> std::unique_ptr<zav_desktop::ShellServices> { return std::move(session); };
        zav_desktop::TestApplication application("page-driver-bench", "page-driver-bench");
        auto window = zav_desktop::show_test_window(launch, 1400, 900, true);
        try {
            zav_desktop::PageDriver driver(*window, root, {.script_ms = 5000, .empty_result_allowed = true, .wait_ms = 30000});
            driver.until("document.querySelector('.app-shell') !== null && typeof qt !== 'undefined'");
            driver.js("(() => { const s = document.getElementById('lang'); if (s && s.value !== 'zh-CN') {"
                      " s.value = 'zh-CN'; s.dispatchEvent(new Event('change', {bubbles: true})); } return true; })()");
            driver.until("document.documentElement.lang === 'zh-CN'");
            // The page notes when a click arrives and the first frame after
            // the dialog is open.
            driver.js("(() => { window.__bench = {}; document.addEventListener('click', () => {"
                      " window.__bench.click = performance.now(); const look = () => {"
                      " if (document.querySelector('#settings-dialog') !== null) window.__bench.frame = performance.now(); else requestAnimationFrame(look); };"
                      " requestAnimationFrame(look); }, true); return true; })()");
            const QString open = QString::fromUtf8("设置");
            const QString shown = "document.querySelector('#settings-dialog') !== null";
            const QString gone = "document.querySelector('#settings-dialog') === null";
            std::vector<double> page, click, detect, script;
            for (int i = 0; i < rounds + 3; ++i) {
                driver.js("(() => { window.__bench = {}; return true; })()");
                QElapsedTimer clock;
                clock.start();
                driver.click(open);
                const double clicked = static_cast<double>(clock.nsecsElapsed()) / 1e6;
                driver.until(shown);
                const double seen = static_cast<double>(clock.nsecsElapsed()) / 1e6;
                const double in_page = driver.js("window.__bench.frame - window.__bench.click").toDouble();
                clock.restart();
                driver.js("true");
                const double trip = static_cast<double>(clock.nsecsElapsed()) / 1e6;
                driver.js("(() => { document.querySelector('#settings-dialog [data-control=close]').click(); return true; })()");
                driver.until(gone);
                if (i < 3) continue;  // warm-up
                page.push_back(in_page);
                click.push_back(clicked);
                detect.push_back(seen - clicked);
                script.push_back(trip);
            }
            std::printf("%d rounds\n", rounds);
            report("page", page);
            report("click", click);
            report("detect", detect);
            report("script", script);
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "page_driver_bench: %s\n", failure.what());
            status = 1;
        }
        zav_desktop::end_test_window(window);
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return status;
}

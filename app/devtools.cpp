// zav-devtools: developer programs of the source tree that no switch of the
// executable starts.
//
//   zav-devtools m02-m09-local [--root DIR]
//       the windowless M02/M09 local check (zav_desktop/verification_m02_m09.h)
//   zav-devtools m12-ui-bridge [--root DIR]
//       the annotation test bridge: JSON lines on standard input and output
//       (zav_desktop/m12_ui_bridge.h)
//   zav-devtools m10-entry --self-test [OUT] | --self-test-r4 [OUT]
//       the vocal-tract page checks in a test window (zav_desktop/verification_m10.h)
//   zav-devtools m11-check [--lab FILE]
//       the forced-alignment page check, with a transcript and its recording
//       when given, into output/validation/m11-r2 (zav_desktop/verification_m11.h)
//   zav-devtools m12-qt [--root DIR]
//       the annotation page check at its base level on the reviewed job
//       database, into output/validation/m12-qt (zav_desktop/verification_m12.h)
//   zav-devtools m19-qt [--frontend-dist DIR] [--data-directory DIR] [--root DIR] [VARIANT]
//       the atlas check's full workflow, or the narrower variant named by
//       --compact-client, --layout-only, --jiyuan-only, --renderer-only,
//       --interaction-only or --geography-audit-only, in its owned window,
//       into output/validation/geolinguistics (zav_desktop/verification.h)
//   zav-devtools m16-m17 OUT | compact-pages OUT
//       the recording and IPA-chart sub-check or the compact client workflows
//       alone in a hidden test window (zav_desktop/verification_recording.h)
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "zav_desktop/entry.h"
#include "zav_desktop/m12_ui_bridge.h"
#include "zav_desktop/verification.h"
#include "zav_desktop/verification_m02_m09.h"
#include "zav_desktop/verification_m10.h"
#include "zav_desktop/verification_m11.h"
#include "zav_desktop/verification_m12.h"
#include "zav_desktop/verification_recording.h"

namespace {

constexpr const char* USAGE =
    "usage: zav-devtools m02-m09-local [--root DIR]\n"
    "       zav-devtools m12-ui-bridge [--root DIR]\n"
    "       zav-devtools m10-entry (--self-test [OUT] | --self-test-r4 [OUT])\n"
    "       zav-devtools m11-check [--lab FILE]\n"
    "       zav-devtools m12-qt [--root DIR]\n"
    "       zav-devtools m19-qt [--frontend-dist DIR] [--data-directory DIR] [--root DIR] [VARIANT]\n"
    "       zav-devtools (m16-m17 | compact-pages) OUT\n";

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // The window started from here starts its children (the local service,
    // the workers) as this program: they are the executable's roles, so
    // the executable beside this program takes them over.
    const bool child = (!args.empty() && args[0] == "--zav-worker") ||
                       std::find(args.begin(), args.end(), "--m10-worker") != args.end() ||
                       std::find(args.begin(), args.end(), "--local-service") != args.end();
    if (child) {
        const std::string zav = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zav").string();
        argv[0] = const_cast<char*>(zav.c_str());
        ::execv(zav.c_str(), argv);
        std::fprintf(stderr, "zav-devtools: cannot start %s: %s\n", zav.c_str(), std::strerror(errno));
        return 1;
    }
    if (args.empty()) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const std::string command = args.front();
    args.erase(args.begin());
    try {
        if (command == zav_desktop::verification::M02_M09_COMMAND) {
            return zav_desktop::verification::m02_m09_local_main(args);
        }
        zav_desktop::restore_worker_pipes();
        if (command == "m12-ui-bridge") return zav_desktop::m12_ui_bridge::main(args, std::cin, std::cout);
        if (command == "m10-entry") return zav_desktop::verification::m10_entry(args);
        if (command == zav_desktop::verification::M12_QT_COMMAND) return zav_desktop::verification::m12_qt_main(args);
        if (command == zav_desktop::verification::M11_CHECK_COMMAND) return zav_desktop::verification::m11_check_main(args);
        if (command == zav_desktop::verification::ATLAS_DEVELOPMENT_COMMAND)
            return zav_desktop::verification::atlas_development_main(args);
        if (command == zav_desktop::verification::M16_M17_COMMAND || command == zav_desktop::verification::COMPACT_PAGES_COMMAND)
            return zav_desktop::verification::subcheck_entry(command, args);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    std::fputs(USAGE, stderr);
    return 2;
}

// zav-devtools: developer programs of the source tree that no switch of the
// executable starts.
//
//   zav-devtools m12-ui-bridge [--root DIR]
//       the annotation test bridge: JSON lines on standard input and output
//       (zav_desktop/m12_ui_bridge.h)
//   zav-devtools m10-entry --self-test OUT | --self-test-r4 OUT
//       the vocal-tract page checks in a test window (zav_desktop/verification_m10.h)
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "zav_desktop/entry.h"
#include "zav_desktop/m12_ui_bridge.h"
#include "zav_desktop/verification_m10.h"

namespace {

constexpr const char* USAGE =
    "usage: zav-devtools m12-ui-bridge [--root DIR]\n"
    "       zav-devtools m10-entry (--self-test OUT | --self-test-r4 OUT)\n";

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const std::string command = args.front();
    args.erase(args.begin());
    zav_desktop::restore_worker_pipes();
    try {
        if (command == "m12-ui-bridge") return zav_desktop::m12_ui_bridge::main(args, std::cin, std::cout);
        if (command == "m10-entry") return zav_desktop::verification::m10_entry(args);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    std::fputs(USAGE, stderr);
    return 2;
}

// zav-devtools: developer checks run from a build of the source tree, each
// a subcommand; none of them is reachable from the program's own switches.
//
//   zav-devtools m02-m09-local [--root DIR]   the windowless M02/M09 local check
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "zav_desktop/verification_m02_m09.h"

namespace {

struct Command {
    std::string_view name;
    int (*run)(const std::vector<std::string>& arguments);
};

constexpr Command COMMANDS[] = {
    {zav_desktop::verification::M02_M09_COMMAND, &zav_desktop::verification::m02_m09_local_main},
};

int usage() {
    std::fprintf(stderr, "usage: zav-devtools <command> [arguments]\ncommands:");
    for (const Command& command : COMMANDS) std::fprintf(stderr, " %s", std::string(command.name).c_str());
    std::fprintf(stderr, "\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view name = argv[1];
    for (const Command& command : COMMANDS) {
        if (command.name != name) continue;
        try {
            return command.run(std::vector<std::string>(argv + 2, argv + argc));
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "%s\n", failure.what());
            return 1;
        }
    }
    return usage();
}

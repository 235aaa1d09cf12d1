// zav: one executable, several process roles chosen by the command line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "phonetic_core/catalog.h"
#include "phonetic_core/version.h"
#include "zav_worker/entries.h"
#include "zav_worker/native/linux_runtime.h"
#include "zav_worker/native/linux_validation.h"

namespace {

// Exit status of a command line that names no worker entry of ours.
constexpr int USAGE_EXIT = 2;
// Exit status when a worker entry fails before it can answer one itself.
constexpr int ENTRY_FAILED_EXIT = 1;

void print_usage() {
    std::printf(
        "zav %s - phonetics and speech science workbench\n"
        "\n"
        "usage: zav [--version] [--catalog]\n"
        "       zav --zav-worker <module> [arguments...]\n"
        "       zav --validate-linux-runtime <folder> [--reaper-binary <path>]\n"
        "  --version     print the science library's version\n"
        "  --catalog     list every acoustic parameter key with its label\n"
        "  --zav-worker  run one fixed worker entry module\n"
        "  --validate-linux-runtime  write and validate this installation's Linux runtime\n"
        "                profile, its reports and its receipt into <folder>\n",
        std::string(phonetic_core::version()).c_str());
}

// A child started without some standard stream gets /dev/null in its place,
// so nothing it opens later lands on descriptor 0, 1 or 2 by accident.
void reopen_missing_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

int run_worker_entry(int argc, char** argv) {
    reopen_missing_standard_streams();
    if (argc < 3 || !zav_worker::is_worker_module(argv[2])) {
        std::fprintf(stderr, "zav: %s requires one of the worker entry modules\n",
                     std::string(zav_worker::WORKER_SWITCH).c_str());
        return USAGE_EXIT;
    }
    try {
        return zav_worker::dispatch(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zav: %s\n", e.what());
        return ENTRY_FAILED_EXIT;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && argv[1] == zav_worker::WORKER_SWITCH) return run_worker_entry(argc, argv);
    if (argc >= 2 && argv[1] == zav_worker::native::LINUX_BOOTSTRAP_SWITCH) {
        reopen_missing_standard_streams();
        return zav_worker::native::linux_bootstrap_main(std::vector<std::string>(argv + 2, argv + argc));
    }
    if (argc >= 2 && argv[1] == zav_worker::native::VALIDATE_SWITCH) {
        return zav_worker::native::validation_main(std::vector<std::string>(argv + 2, argv + argc));
    }
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s\n", std::string(phonetic_core::version()).c_str());
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--catalog") == 0) {
        for (const auto& [key, label] : phonetic_core::parameter_mapping()) {
            std::printf("%s\t%s\n", key.c_str(), label.c_str());
        }
        return 0;
    }
    if (argc >= 2) {
        std::fprintf(stderr, "zav: unknown option %s\n", argv[1]);
        print_usage();
        return USAGE_EXIT;
    }
    print_usage();
    return 0;
}

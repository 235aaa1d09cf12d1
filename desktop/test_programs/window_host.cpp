// Opens the desktop window on a page folder of the tests' choosing, with the
// real local service (the built `zav`) on a workspace it prepares:
//   zav_window_host PAGE_FOLDER LOCAL_ROOT
#include <cstdio>
#include <exception>
#include <filesystem>

#include "zav_desktop/shell_loader.h"
#include "zav_worker/local_workspace.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: zav_window_host PAGE_FOLDER LOCAL_ROOT\n", stderr);
        return 2;
    }
    try {
        namespace fs = std::filesystem;
        const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
        const auto workspace = zav_worker::prepare_workspace(argv[2], fs::path(ZAV_SOURCE_DIR) / "backend/migrations");
        return zav_desktop::open_desktop_shell(fs::absolute(argv[1]), workspace.jobs_path, workspace.local_files_root,
                                               std::nullopt, std::nullopt, (here / "zav").string());
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "zav_window_host: %s\n", failure.what());
        return 1;
    }
}

/*
 * Picks the user's runtime folder and opens private files, judging them by the metadata that lstat
 * or fstat returns. user_runtime_folder tries its candidates in order and stops at the first one
 * it accepts. Files are opened first and checked afterwards through their descriptor.
 */
#include "zav_worker/native/runtime_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zav_worker::native {

namespace fs = std::filesystem;

fs::path login_runtime_folder() { return fs::path(USER_RUNTIME_PARENT) / std::to_string(::getuid()); }

bool private_folder(const fs::path& folder) {
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) return false;
    // The mask 077 covers the group and other bits: 0700 & 077 is 0 and passes, 0750 & 077 is 050
    // and fails.
    return S_ISDIR(status.st_mode) && status.st_uid == ::getuid() && (status.st_mode & 077) == 0;
}

bool ensure_private_folder(const fs::path& folder) {
    // mkdir reports EEXIST for a file or a link as well as for a folder, so the check below has to
    // decide.
    if (::mkdir(folder.c_str(), PRIVATE_FOLDER_MODE) != 0 && errno != EEXIST) return false;
    return private_folder(folder);
}

std::optional<fs::path> user_runtime_folder() {
    const fs::path login = login_runtime_folder();
    struct stat status {};
    if (::lstat(login.c_str(), &status) == 0) return login;
    if (const char* configured = std::getenv(RUNTIME_DIR_VARIABLE); configured != nullptr && *configured == '/') {
        const fs::path folder(configured);
        if (private_folder(folder)) return folder;
    }
    const fs::path fallback(PRIVATE_RUNTIME_PREFIX + std::to_string(::getuid()));
    if (ensure_private_folder(fallback)) return fallback;
    return std::nullopt;
}

bool private_file(int fd, bool single_link) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return false;
    if (!S_ISREG(status.st_mode) || status.st_uid != ::getuid() || (status.st_mode & 077) != 0) return false;
    return !single_link || status.st_nlink == 1;
}

int open_private_file(const fs::path& path, bool single_link, bool create) {
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
    const int fd = ::open(path.c_str(), flags, PRIVATE_FILE_MODE);
    if (fd < 0) return -1;
    // Checking the descriptor rather than the path ties the answer to the file that was opened,
    // even if the path is replaced meanwhile.
    if (!private_file(fd, single_link)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace zav_worker::native

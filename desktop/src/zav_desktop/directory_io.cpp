#include "zav_desktop/directory_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "zav_contracts/sha256.h"

namespace fs = std::filesystem;

namespace zav_desktop {
namespace {

[[noreturn]] void refuse(std::string_view text) { throw FileAccessError(std::string(text)); }

}  // namespace

PinnedDirectory pin_directory(const fs::path& path) {
    const fs::path root = checked_path(path);
    UniqueFd descriptor = open_directory_walk(root);
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0) raise_io("fstat", root, errno);
    PinnedDirectory pinned(root, std::move(descriptor), zav_desktop::identity(status));
    pinned.check();
    return pinned;
}

std::string PinnedDirectory::name(const fs::path& path) const {
    const std::string& text = path.native();
    // A NUL would cut the name short at the system call.
    if (text.find('\0') != std::string::npos) refuse(FILENAME_INVALID);
    std::string name;
    if (path.is_absolute()) {
        if (path.parent_path() != root_) refuse(OUTSIDE_GRANTED_FOLDER);
        name = path.filename().string();
    } else {
        name = text;
    }
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos ||
        !valid_utf8(name)) {
        refuse(FILENAME_INVALID);
    }
    return name;
}

void PinnedDirectory::check() const {
    const fs::path now = checked_path(root_);
    struct stat status {};
    if (now != root_ || ::stat(now.c_str(), &status) != 0 || zav_desktop::identity(status) != identity_) {
        refuse(OUTPUT_CHANGED);
    }
}

struct stat PinnedDirectory::stat(const fs::path& path) const {
    const std::string entry = name(path);
    struct stat status {};
    if (::fstatat(descriptor_.get(), entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        raise_io("fstatat", root_ / entry, errno);
    }
    return status;
}

bool PinnedDirectory::exists(const fs::path& path) const {
    const std::string entry = name(path);
    struct stat status {};
    if (::fstatat(descriptor_.get(), entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    raise_io("fstatat", root_ / entry, errno);
}

UniqueFd PinnedDirectory::open(const fs::path& path, std::string_view mode) const {
    if (mode != "rb" && mode != "xb") throw std::invalid_argument(std::string(ONLY_READ_OR_EXCLUSIVE));
    const std::string entry = name(path);
    check();
    const int flags = mode == "rb" ? O_RDONLY | O_NONBLOCK : O_WRONLY | O_CREAT | O_EXCL;
    UniqueFd file(::openat(descriptor_.get(), entry.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                           CREATED_FILE_MODE));
    if (!file) raise_io("openat", root_ / entry, errno);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) raise_io("fstat", root_ / entry, errno);
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1) refuse(TARGET_NOT_INDEPENDENT);
    if (mode == "rb") ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    return file;
}

void PinnedDirectory::unlink(const fs::path& path, const std::optional<Identity>& expected) const {
    const std::string entry = name(path);
    struct stat status {};
    if (::fstatat(descriptor_.get(), entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        raise_io("fstatat", root_ / entry, errno);
    }
    if (expected && zav_desktop::identity(status) != *expected) return;
    if (::unlinkat(descriptor_.get(), entry.c_str(), 0) != 0 && errno != ENOENT) {
        raise_io("unlinkat", root_ / entry, errno);
    }
}

void PinnedDirectory::publish(const fs::path& temporary, const fs::path& target, bool replace) const {
    const std::string from = name(temporary);
    const std::string to = name(target);
    check();
    if (replace) {
        if (::renameat(descriptor_.get(), from.c_str(), descriptor_.get(), to.c_str()) != 0) {
            raise_io("renameat", root_ / to, errno);
        }
    } else {
        // No AT_SYMLINK_FOLLOW: a link named like the temporary file is
        // linked as itself, never its target.
        if (::linkat(descriptor_.get(), from.c_str(), descriptor_.get(), to.c_str(), 0) != 0) {
            raise_io("linkat", root_ / to, errno);
        }
        if (::unlinkat(descriptor_.get(), from.c_str(), 0) != 0) raise_io("unlinkat", root_ / from, errno);
    }
    if (::fsync(descriptor_.get()) != 0) raise_io("fsync", root_, errno);
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            raise_io("write", path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string pinned_digest(const PinnedDirectory& folder, const std::string& name) {
    const UniqueFd fd = folder.open(name, "rb");
    zav_worker::Sha256 sha;
    std::string block(DIGEST_READ_BLOCK, '\0');
    for (;;) {
        const ssize_t got = ::read(fd.get(), block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            raise_io("read", folder.root() / name, errno);
        }
        if (got == 0) break;
        sha.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
    }
    return sha.hex();
}

}  // namespace zav_desktop

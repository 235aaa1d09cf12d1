/*
 * `open_locked` reaches a file through a walked folder descriptor and compares it with the
 * expected fingerprint, and `with_locked` compares it again once the caller's use is over.
 * `read_locked` builds on both to return a whole file within a limit. All of them work on
 * descriptors after the walk, so a renamed folder or entry cannot redirect a read that has begun.
 * The remaining helpers encode Base64, make random tokens and check UTF-8.
 */
#include "zav_desktop/file_access.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <system_error>
#include <vector>

#include <openssl/rand.h>

namespace fs = std::filesystem;

namespace zav_desktop {
namespace {

// O_NOFOLLOW covers only the last component of a path, which is why folders are opened one
// component at a time.
constexpr int WALK_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::size_t READ_PIECE_BYTES = 1 << 20;
constexpr std::uintptr_t HUGE_PAGE_BYTES = 2u << 20;

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// `fill` adds the closing '='. The single byte 0x4D splits into the values 19 and 16, giving "TQ",
// or "TQ==" with fill.
std::string encode64(std::string_view bytes, const char* alphabet, bool fill) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Going through uint8_t keeps bytes of 0x80 and above from being sign-extended into the
        // neighbouring bits.
        const std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                                std::uint8_t(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t n = std::uint8_t(bytes[i]) << 16;
        if (rest == 2) n |= std::uint8_t(bytes[i + 1]) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (rest == 2) out += alphabet[(n >> 6) & 63];
        else if (fill) out += '=';
        if (fill) out += '=';
    }
    return out;
}

// Large buffers are faulted in 2 MiB pages where the system offers them: a
// 64 MB read then costs 32 faults instead of 16,000. Only a hint.
void advise_huge_pages(char* buffer, std::size_t size) {
    if (size < HUGE_PAGE_BYTES * 2) return;
    // The start is rounded up and the end down, so only whole huge pages inside the buffer are
    // named. A buffer from 3 MiB to 11 MiB is advised from 4 MiB to 10 MiB.
    const auto start = (reinterpret_cast<std::uintptr_t>(buffer) + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(buffer) + size) & ~(HUGE_PAGE_BYTES - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // The source gives up its descriptor before the old one is closed, so each descriptor keeps
    // exactly one owner.
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
}

// Takes ownership of `fd`, which must not be the descriptor already held, as that one is closed
// first.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

void raise_io(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Device and inode stay the same when a file's content is edited; a fingerprint also notices a new
// size or modification time.
Identity identity(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

Fingerprint fingerprint(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::uint64_t>(status.st_size), nanoseconds(status.st_mtim)};
}

struct stat lstat_of(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) raise_io("lstat", path, errno);
    return status;
}

// Checks upwards from the path itself: for /a/b/c it looks at /a/b/c, /a/b and /a. Resolving first
// would hide the very links this looks for.
fs::path checked_path(const fs::path& path) {
    const fs::path absolute = fs::absolute(path);
    fs::path current = absolute;
    while (true) {
        // A trailing slash gives an empty file name. That form is skipped, because lstat would
        // follow a link there; the next round checks the same path without the slash.
        if (!current.filename().empty()) {
            struct stat status {};
            if (::lstat(current.c_str(), &status) != 0) raise_io("lstat", current, errno);
            if (S_ISLNK(status.st_mode)) throw FileAccessError(std::string(LINK_GRANT_DENIED));
        }
        fs::path parent = current.parent_path();
        // The root is its own parent, which ends the loop.
        if (parent == current) break;
        current = std::move(parent);
    }
    return fs::canonical(absolute);
}

UniqueFd open_directory_walk(const fs::path& folder) {
    if (!folder.is_absolute()) raise_io("walk", folder, EINVAL);
    UniqueFd current(::open("/", WALK_FLAGS));
    if (!current) raise_io("open", "/", errno);
    for (const auto& part : folder.relative_path()) {
        if (part.empty() || part == ".") continue;
        // A ".." would climb back out of the folders already walked, so it is refused rather than
        // resolved.
        if (part == "..") raise_io("walk", folder, EINVAL);
        const int next = ::openat(current.get(), part.c_str(), WALK_FLAGS);
        if (next < 0) raise_io("openat", folder, errno);
        // The parent is closed only now, after the child has been opened relative to it.
        current.reset(next);
    }
    return current;
}

// May return fewer bytes than asked for, so callers that need a full buffer must loop. A read
// interrupted by a signal is repeated.
std::size_t LockedFile::read(char* buffer, std::size_t capacity) {
    while (true) {
        const ssize_t got = ::read(fd_.get(), buffer, capacity);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) raise_io("read", path_, errno);
    }
}

void LockedFile::finish() const {
    struct stat status {};
    // Looks at the open descriptor, not the name, so it judges the same file the bytes came from.
    if (::fstat(fd_.get(), &status) != 0) raise_io("fstat", path_, errno);
    if (fingerprint(status) != expected_) throw FileAccessError(std::string(CHANGED_DURING_READ));
}

LockedFile open_locked(const fs::path& path, const fs::path& directory, const Fingerprint& expected) {
    const UniqueFd folder = open_directory_walk(directory);
    // Only the last component of `path` is used to open the file; the folder comes from
    // `directory` alone.
    const std::string name = path.filename().string();
    // The entry is looked at before it is opened: opening a FIFO would block
    // and opening a device can have effects of its own.
    struct stat before {};
    if (::fstatat(folder.get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) raise_io("fstatat", path, errno);
    if (!S_ISREG(before.st_mode)) throw FileAccessError(std::string(CHANGED_REFRESH));
    // The entry may be swapped after the look above. O_NONBLOCK then keeps a FIFO from blocking
    // the open, and O_NOCTTY keeps a terminal from becoming the controlling one.
    UniqueFd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file) {
        if (errno == ELOOP) throw FileAccessError(std::string(CHANGED_REFRESH));
        raise_io("openat", path, errno);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) raise_io("fstat", path, errno);
    // The checks are repeated on the descriptor, which can no longer be swapped. More than one
    // link means the file also has another name, possibly outside the granted folder.
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1 || fingerprint(status) != expected) {
        throw FileAccessError(std::string(CHANGED_REFRESH));
    }
    // Regular files never block; reads are plain from here on.
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    return LockedFile(std::move(file), path, expected);
}

void with_locked(const fs::path& path, const fs::path& directory, const Fingerprint& expected,
                 const std::function<void(LockedFile&)>& use) {
    LockedFile file = open_locked(path, directory, expected);
    use(file);
    // Skipped when `use` throws, so the caller then sees that exception.
    file.finish();
}

std::string read_locked(const fs::path& path, const fs::path& directory, std::uint64_t limit,
                        const Fingerprint& expected) {
    std::string bytes;
    with_locked(path, directory, expected, [&](LockedFile& file) {
        if (file.size() > limit) throw FileAccessError(std::string(PREVIEW_SIZE_LIMIT));
        // One byte past the limit tells a file that grew while it was read.
        // The buffer is filled by the reads alone: zeroing 64 MB first would
        // cost as much as reading it.
        const auto capacity = static_cast<std::size_t>(std::min<std::uint64_t>(file.size() + 1, limit + 1));
        // The callback's return value becomes the string's length. For a 40-byte file and a limit
        // of 100 the capacity is 41: an unchanged file fills 40, a grown one fills 41 and is
        // refused below.
        bytes.resize_and_overwrite(capacity, [&](char* buffer, std::size_t size) {
            advise_huge_pages(buffer, size);
            std::size_t filled = 0;
            while (filled < size) {
                const std::size_t got = file.read(buffer + filled, std::min(READ_PIECE_BYTES, size - filled));
                if (got == 0) break;
                filled += got;
            }
            return filled;
        });
        // The comparison with the listed size also catches a file that became shorter.
        if (bytes.size() > limit || bytes.size() != file.size()) throw FileAccessError(std::string(CHANGED_DURING_READ));
    });
    return bytes;
}

std::string base64_url(std::string_view bytes) {
    return encode64(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

std::string base64_standard(std::string_view bytes) {
    return encode64(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

// `count` is in bytes, not characters: 16 bytes give a token of 22 characters. It must fit in an
// int.
std::string random_token(std::size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("The system's random generator failed");
    }
    return base64_url(bytes);
}

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t point = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2;
            point = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            point = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            point = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused before its missing bytes are read.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // Each following byte adds six bits: E4 BD A0 becomes 0x4F60.
            point = (point << 6) | (next & 0x3F);
        }
        const std::uint32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        // Refuses overlong forms, such as C0 80 for 0, values past the Unicode range, and
        // surrogates, such as ED A0 80 for 0xD800.
        if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

}  // namespace zav_desktop

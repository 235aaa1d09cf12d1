/*
 * Wraps memfd creation and file sealing, so that an owner can fix a memory file's size and
 * contents and a reader can check that this was done.
 */
#include "zav_worker/native/anonymous_memory.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace zav_worker::native {

int create(std::string_view name, bool sealable) {
    for (char c : name) {
        if (static_cast<unsigned char>(c) > 127) throw std::invalid_argument("memfd name must be ASCII");
    }
    const int fd = ::memfd_create(std::string(name).c_str(), CLOEXEC | (sealable ? ALLOW_SEALING : 0));
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
    return fd;
}

void seal(int fd, int seals) {
    if (::fcntl(fd, ADD_SEALS, seals) != 0) throw std::system_error(errno, std::generic_category(), "seal");
}

bool sealed_immutable(int fd) {
    const int seals = ::fcntl(fd, GET_SEALS);
    // A failed query returns -1, which has all bits set and would pass the mask test alone, so the
    // sign is tested first.
    return seals >= 0 && (seals & IMMUTABLE) == IMMUTABLE;
}

}  // namespace zav_worker::native

#pragma once
// Anonymous memory files for children that read shared memory: the owner
// creates a memfd, writes it, and (for a source a child must not change)
// seals it; children reach it through /proc/<owner pid>/fd/<descriptor>.
//
//   int source = create("egg-source", true);
//   ... write the audio, fchmod 0400 ...
//   seal(source, IMMUTABLE | SEAL_SEAL);
//   bool trusted = sealed_immutable(fd_read_by_child);
#include <string_view>

namespace zav_worker::native {

// memfd_create flags.
inline constexpr unsigned CLOEXEC = 1;        // MFD_CLOEXEC
inline constexpr unsigned ALLOW_SEALING = 2;  // MFD_ALLOW_SEALING
// fcntl commands.
inline constexpr int ADD_SEALS = 1033;  // F_ADD_SEALS
inline constexpr int GET_SEALS = 1034;  // F_GET_SEALS
// Seals.
inline constexpr int SEAL_SEAL = 1;
inline constexpr int SEAL_SHRINK = 2;
inline constexpr int SEAL_GROW = 4;
inline constexpr int SEAL_WRITE = 8;
inline constexpr int IMMUTABLE = SEAL_WRITE | SEAL_GROW | SEAL_SHRINK;

// An open memory file (close-on-exec; sealable when asked); std::system_error
// with the call's errno on failure.
int create(std::string_view name, bool sealable = false);
// Adds seals; std::system_error on failure.
void seal(int fd, int seals);
// Whether the file carries every IMMUTABLE seal.
bool sealed_immutable(int fd);

}  // namespace zav_worker::native

#pragma once
// Whether the process that wrote a lock file may still own it. A lock
// records its writer's process id; ids are reused, so an id alone does not
// say the writer lives: a process that started clearly after the lock was
// written is another program under a reused id, and the lock is stale.
//
//   if (!lock_owner_alive(recorded_pid, lock_mtime_ns)) take_over();
//
// Linux reads the start time from the kernel's process table; Windows asks
// the process's creation time (and whether it has ended) through a handle.
#include <cstdint>

namespace zav_desktop {

// `pid` as the lock records it; `lock_written_ns` the lock file's last
// write, in nanoseconds since the Unix epoch. Unknown counts as alive: ids
// of 0 or less or beyond the system's range, a process that exists but
// cannot be asked.
bool lock_owner_alive(std::int64_t pid, std::int64_t lock_written_ns);

// The slack between a process's recorded start and a lock it wrote: start
// times are known to a clock tick, and a lock written right after its owner
// started must count as its own.
inline constexpr std::int64_t LOCK_START_SLACK_NS = 1'000'000'000;

}  // namespace zav_desktop

#pragma once
// Children of this executable that take a whole input and answer a whole
// output.
//
// run_profile_entry is how preview and preflight children run: a fixed
// entry of the Linux runtime profile under the bounded runner (process
// group, memory, processor time, output and input bounds; posix.h).
// run_bounded_child is the bare launch (a wall-clock time and an output
// bound only), kept for measuring what the runner's bounds cost.
//
//   std::string out = run_profile_entry("spectrogram", "--preview", request,
//                                       io::Limits({.output_bytes = 512064, .timeout_seconds = 20}));
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zav_worker/io/limits.h"

namespace zav_worker::native {

struct ChildBounds {
    std::size_t output_bytes = 0;
    double timeout_seconds = 0.0;
};

// The child's standard output once it has exited with status 0. Fails with
// io::LimitError "native_timeout" (the child is killed when the time runs
// out), "output_bytes_exceeded" (killed as soon as its output passes the
// bound), "native_exit_status" for any other exit, and std::system_error when
// it cannot be started or its pipes fail. Error output is discarded.
std::string run_bounded_child(const std::vector<std::string>& argv, std::string_view input, const ChildBounds& bounds);

// Loads the runtime profile (ZAV_LINUX_RUNTIME_PROFILE, linux_runtime.h) and
// runs its fixed entry `entry` with the request argument `request` through
// run_bounded, `input` on its standard input, in the profile's cache folder,
// with `limits` (memory capped by the resource profile); the child's standard
// output. Preview entries get MALLOC_PREVIEW_SETTING (posix.h) where the C
// library knows it. Failures are those of load_profile and run_bounded.
std::string run_profile_entry(std::string_view entry, std::string_view request, std::string_view input,
                              const io::Limits& limits);

}  // namespace zav_worker::native

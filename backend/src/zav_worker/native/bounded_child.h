#pragma once
// Runs one child of this executable on a whole input and collects its whole
// output, within a wall-clock time and an output bound. This is the one
// place where preview and preflight children are launched; the Linux bounded
// runner (process group, memory and CPU limits) takes its place later.
//
//   std::string out = run_bounded_child(command(MODULE), request, {.output_bytes = 8192, .timeout_seconds = 20});
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace zav_worker::native

#pragma once
// Programs run by tests as real child processes: the built `zav` executable
// in its worker roles, or small shell scripts standing in for children.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zav_worker/native/child_process.h"
#include "zav_worker/native/descriptors.h"

namespace test_support {

// The executable under test, as built next to the test binaries.
std::string zav_binary();
// zav_binary() --zav-worker <module> <arguments...>
std::vector<std::string> zav_worker_command(std::string_view module, const std::vector<std::string>& arguments = {});

// A started program with pipes on its three standard streams.
class RunningProgram {
public:
    explicit RunningProgram(const std::vector<std::string>& argv);

    // The next output line without its line feed, or nothing at the end of
    // output or after `seconds`.
    std::optional<std::string> line_within(double seconds);
    // Everything written to standard error so far, once the program has
    // ended (reads to the end of the stream).
    std::string errors();
    void write(std::string_view text);
    void close_input() { process_.close_input(); }
    // The exit code within `seconds`, or nothing.
    std::optional<int> exit_within(double seconds) { return process_.wait_for(seconds); }
    zav_worker::native::ChildProcess& process() { return process_; }

private:
    zav_worker::native::ChildProcess process_;
    zav_worker::native::LineReader output_;
};

// Hands a started `zav --local-service` its configuration line and waits up
// to `seconds` for its ready line; the port it listens on, or nothing (the
// program's own errors then tell why).
std::optional<unsigned short> local_service_port(RunningProgram& service, const std::string& config_line,
                                                 double seconds);

}  // namespace test_support

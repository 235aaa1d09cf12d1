#pragma once
// Programs started below a process, seen through the kernel's process
// events (the netlink process connector) instead of by sampling /proc.
//
// A child that lives a few milliseconds is easily missed by a thread that
// walks /proc while the machine is busy; the kernel instead queues one event
// per fork and per exec on the watch's socket as they happen, so nothing
// started during the watch's life can be missed. Needs CAP_NET_ADMIN (the
// tests run as root); fails loudly (std::runtime_error) when the events
// cannot be had or when the socket's queue overflowed.
//
//   ProgramWatch watch(service_pid);
//   ... a request ...
//   EXPECT_EQ(watch.execs(), 0) << "the answer came from the memo";
#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace local_service_test {

class ProgramWatch {
public:
    explicit ProgramWatch(pid_t root);
    ~ProgramWatch();
    ProgramWatch(const ProgramWatch&) = delete;
    ProgramWatch& operator=(const ProgramWatch&) = delete;

    // How many processes below `root` started a program (exec) since the
    // watch began. Takes every event queued so far first: an exec that
    // happened before the call is counted.
    int execs();
    // The command lines of those programs (arguments joined by spaces), as
    // far as they could still be read when their events were taken.
    const std::vector<std::string>& command_lines();

private:
    void take_queued();

    int socket_ = -1;
    pid_t root_;
    std::set<pid_t> family_;
    int execs_ = 0;
    std::vector<std::string> lines_;
};

}  // namespace local_service_test

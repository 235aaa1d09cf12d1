#include "local_service/process_events.h"
#include "support/proc_files.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace local_service_test {

namespace {

// Room for the events of a busy machine (a parallel build forks thousands of
// times a second) between two takes; raised past the system's default with
// SO_RCVBUFFORCE.
constexpr int EVENT_QUEUE_BYTES = 64 * 1024 * 1024;
constexpr std::size_t MESSAGE_BYTES = 8192;

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Asks the connector to start (or stop) sending process events to `socket`.
void subscribe(int socket, proc_cn_mcast_op op) {
    // A netlink header, a connector header, then the operation.
    alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof(op))] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(request);
    header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(op));
    header->nlmsg_type = NLMSG_DONE;
    auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
    message->id.idx = CN_IDX_PROC;
    message->id.val = CN_VAL_PROC;
    message->len = sizeof(op);
    std::memcpy(message->data, &op, sizeof(op));
    if (::send(socket, request, header->nlmsg_len, 0) != static_cast<ssize_t>(header->nlmsg_len)) {
        fail("process events: subscribe");
    }
}

std::string command_line(pid_t pid) { return test_support::process_command_line(pid); }

}  // namespace

ProgramWatch::ProgramWatch(pid_t root) : root_(root), family_{root} {
    socket_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    if (socket_ < 0) fail("process events: socket");
    try {
        if (::setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &EVENT_QUEUE_BYTES, sizeof(EVENT_QUEUE_BYTES)) != 0) {
            fail("process events: SO_RCVBUFFORCE");
        }
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = CN_IDX_PROC;
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) fail("process events: bind");
        subscribe(socket_, PROC_CN_MCAST_LISTEN);
    } catch (...) {
        ::close(socket_);
        throw;
    }
}

ProgramWatch::~ProgramWatch() {
    try {
        subscribe(socket_, PROC_CN_MCAST_IGNORE);
    } catch (const std::exception&) {
        // Closing the socket ends the subscription as well.
    }
    ::close(socket_);
}

int ProgramWatch::execs() {
    take_queued();
    return execs_;
}

const std::vector<std::string>& ProgramWatch::command_lines() {
    take_queued();
    return lines_;
}

void ProgramWatch::take_queued() {
    alignas(nlmsghdr) char buffer[MESSAGE_BYTES];
    for (;;) {
        const ssize_t size = ::recv(socket_, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (size < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EINTR) continue;
            // ENOBUFS: events were dropped, so a start may have been missed.
            fail("process events: receive");
        }
        int left = static_cast<int>(size);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type != NLMSG_DONE) continue;
            const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
            // The kernel's event may be longer or shorter than this header's
            // (the union grows with new kinds); the fork and exec parts lead.
            constexpr std::size_t NEEDED = offsetof(proc_event, event_data) + sizeof(proc_event::event_data.fork);
            if (message->id.idx != CN_IDX_PROC || message->len < NEEDED) continue;
            proc_event event{};
            std::memcpy(&event, message->data, std::min<std::size_t>(message->len, sizeof(event)));
            if (event.what == proc_event::PROC_EVENT_FORK) {
                // A new process (not a new thread) whose parent is in the family.
                const auto& fork = event.event_data.fork;
                if (fork.child_pid == fork.child_tgid && family_.contains(fork.parent_tgid)) {
                    family_.insert(fork.child_tgid);
                }
            } else if (event.what == proc_event::PROC_EVENT_EXEC) {
                const auto& exec = event.event_data.exec;
                if (family_.contains(exec.process_tgid) && exec.process_tgid != root_) {
                    ++execs_;
                    lines_.push_back(command_line(exec.process_tgid));
                }
            }
        }
    }
}

}  // namespace local_service_test

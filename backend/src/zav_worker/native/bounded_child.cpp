/*
 * Runs child processes that take a whole input and return their whole output. run_bounded_child
 * does the pipe work itself, feeding and draining the child in one poll loop under a single
 * deadline, and accepts the output only after exit status 0. run_profile_entry leaves that work to
 * run_bounded and only puts together the command, cache folder, limits and environment from the
 * runtime profile.
 */
#include "zav_worker/native/bounded_child.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "zav_worker/entries.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/native/child_process.h"
#include "zav_worker/native/linux_runtime.h"
#include "zav_worker/native/posix.h"
#include "zav_worker/native/process_group.h"
#include "zav_worker/resource_profiles.h"

namespace zav_worker::native {
namespace {

constexpr std::size_t READ_CHUNK_BYTES = 65'536;

// SIGPIPE of a write to a child that has gone is blocked for this thread
// and any pending one taken back, so a dead reader is an EPIPE, not a signal.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    ~SigpipeBlock() {
        const timespec zero{0, 0};
        // A zero timeout takes pending signals without waiting. This has to come before the old
        // mask is restored, or a pending SIGPIPE would be delivered at that moment.
        while (sigtimedwait(&set_, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t set_{};
    sigset_t old_{};
};

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throw std::system_error(errno, std::generic_category());
}

}  // namespace

std::string run_bounded_child(const std::vector<std::string>& argv, std::string_view input, const ChildBounds& bounds) {
    const SigpipeBlock no_sigpipe;
    ChildProcess child(argv, ChildStdio{});
    // Declared after the child, so it is destroyed first and stops the child on each way out,
    // exceptions included.
    struct Stopper {
        ChildProcess& c;
        ~Stopper() { stop_child(c); }
    } stopper{child};
    // With blocking pipes, a child that fills its output before reading all its input would leave
    // both sides waiting, and the deadline would go unchecked.
    set_nonblocking(child.input_fd());
    set_nonblocking(child.output_fd());
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(bounds.timeout_seconds);
    std::string output;
    std::size_t written = 0;
    if (input.empty()) child.close_input();
    char buffer[READ_CHUNK_BYTES];
    while (child.output_fd() >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw io::LimitError("native_timeout");
        pollfd fds[2] = {{child.output_fd(), POLLIN, 0}, {child.input_fd(), POLLOUT, 0}};
        const nfds_t count = child.input_fd() >= 0 ? 2 : 1;
        // The cast above cuts off fractions, so 2.7 ms left counts as 2 and the wait is 3, which
        // avoids waking just short of the deadline. One wait lasts at most a second.
        const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category());
        }
        // Errors and hang-ups also lead to the write, whose failure closes the input; left alone,
        // they would make poll return at once again and again.
        if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t n = ::write(child.input_fd(), input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            // A child that stops reading early answers on its output; what it
            // did not read is its own affair.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) child.close_input();
        }
        if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            const ssize_t n = ::read(child.output_fd(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category());
            }
            if (n == 0) {
                child.close_output();
                break;
            }
            output.append(buffer, static_cast<std::size_t>(n));
            // Output of exactly the bound passes. The check follows the append, so the buffer can
            // briefly exceed it by up to one chunk.
            if (output.size() > bounds.output_bytes) throw io::LimitError("output_bytes_exceeded");
        }
    }
    child.close_input();
    const auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    // End of output does not mean the child has exited, so the wait uses what is left of the same
    // deadline, not less than zero.
    const auto status = child.wait_for(std::max(left, 0.0));
    if (!status) throw io::LimitError("native_timeout");
    if (*status != 0) throw io::LimitError("native_exit_status");
    return output;
}

std::string run_profile_entry(std::string_view entry, std::string_view request, std::string_view input,
                              const io::Limits& limits) {
    const RuntimeProfile loaded = load_profile();
    const std::filesystem::path cache = loaded.profile.at("cache").get<std::string>();
    BoundedOptions options;
    const LinuxEntry* row = linux_entry(entry);
    // An entry missing from the table gives a null row and simply goes without the setting.
    if (row != nullptr && row->dispatch == BootstrapDispatch::preview && malloc_hugetlb_supported()) {
        options.environment.emplace_back(MALLOC_PREVIEW_SETTING);
    }
    return run_bounded(linux_command(entry, request), input, cache, selected_profile().limits(limits), options);
}

}  // namespace zav_worker::native

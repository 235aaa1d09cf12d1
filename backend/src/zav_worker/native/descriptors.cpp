/*
 * Waits on raw descriptors with poll and moves bytes in loops that absorb short reads, short
 * writes and EINTR. LineReader keeps whatever it read past a line in one buffer; read_line and
 * read_exact both drain that buffer before touching the descriptor, so calls on one reader can be
 * mixed without losing bytes. WakePipe supplies the second descriptor that read_line polls, which
 * lets another thread end the wait. The two write functions hold no state and differ in what a
 * full descriptor means to them.
 */
#include "zav_worker/native/descriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <climits>
#include <string_view>
#include <system_error>

namespace zav_worker::native {

namespace {

// Read granularity; a line longer than this is assembled from several reads.
constexpr std::size_t READ_CHUNK_BYTES = 4096;

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

// Non-blocking matters for notify(), which must not hang once the pipe is full. No code here reads
// the byte back, so one notify() ends later waits too.
WakePipe::WakePipe() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw_errno("pipe2");
}

WakePipe::~WakePipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
}

void WakePipe::notify() noexcept {
    const char byte = 1;
    // A full pipe already wakes every reader; nothing to do then.
    while (::write(fds_[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

LineRead LineReader::read_line(std::size_t max_bytes, int wake_fd, double timeout_seconds) {
    using Clock = std::chrono::steady_clock;
    // A negative timeout is clamped only to keep this arithmetic valid; the deadline is consulted
    // only when the timeout is >= 0.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::max(0.0, timeout_seconds)));
    for (;;) {
        const std::size_t feed = buffer_.find('\n');
        // The line feed counts towards the limit. With max_bytes 8 and "abc\nde" buffered, feed is
        // 3, "abc\n" is returned and "de" stays.
        if (feed != std::string::npos && feed < max_bytes) {
            LineRead out{LineRead::Kind::line, buffer_.substr(0, feed + 1)};
            buffer_.erase(0, feed + 1);
            return out;
        }
        if (buffer_.size() >= max_bytes) {
            LineRead out{LineRead::Kind::line, buffer_.substr(0, max_bytes)};
            buffer_.erase(0, max_bytes);
            return out;
        }
        // Tested after the buffer checks, so complete lines still held are handed out before the
        // end is reported. The flag stays set, so later calls return `end` with empty text without
        // reading.
        if (at_end_) {
            LineRead out{LineRead::Kind::end, std::move(buffer_)};
            buffer_.clear();
            return out;
        }
        pollfd watched[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        const nfds_t count = wake_fd >= 0 ? 2 : 1;
        int wait_ms = -1;
        if (timeout_seconds >= 0) {
            // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on a zero wait. A timeout
            // of 0 is answered from the buffer alone.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return {LineRead::Kind::timeout, {}};
            wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
        }
        const int ready = ::poll(watched, count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw_errno("poll");
        }
        if (ready == 0) continue;
        // Looked at before the input, so a wake-up wins when both are ready and the unread bytes
        // stay in the descriptor.
        if (count == 2 && (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            return {LineRead::Kind::woken, {}};
        }
        if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
        char chunk[READ_CHUNK_BYTES];
        const ssize_t got = ::read(fd_, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw_errno("read");
        }
        if (got == 0) {
            at_end_ = true;
        } else {
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }
}

std::string LineReader::read_exact(std::size_t n) {
    const std::size_t held = std::min(n, buffer_.size());
    std::string out(buffer_, 0, held);
    buffer_.erase(0, held);
    // Sized up front so reads land directly in the result; the resize after the loop cuts it to
    // the bytes that came.
    out.resize(n);
    std::size_t have = held;
    while (have < n && !at_end_) {
        const ssize_t got = ::read(fd_, out.data() + have, n - have);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd watched{fd_, POLLIN, 0};
                if (::poll(&watched, 1, -1) < 0 && errno != EINTR) throw_errno("poll");
                continue;
            }
            throw_errno("read");
        }
        if (got == 0) {
            at_end_ = true;
        } else {
            have += static_cast<std::size_t>(got);
        }
    }
    out.resize(have);
    return out;
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t put = ::write(fd, data.data(), data.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            throw_errno("write");
        }
        data.remove_prefix(static_cast<std::size_t>(put));
    }
}

bool write_all_within(int fd, std::string_view data, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The deadline is checked only when the descriptor is full, so data that fits is written even
    // with `seconds` 0. After each wait, write itself decides whether there is room.
    while (!data.empty()) {
        const ssize_t put = ::write(fd, data.data(), data.size());
        if (put >= 0) {
            data.remove_prefix(static_cast<std::size_t>(put));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno("write");
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000))) < 0 && errno != EINTR)
            throw_errno("poll");
    }
    return true;
}

}  // namespace zav_worker::native

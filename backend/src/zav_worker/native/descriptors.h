#pragma once
// Line reading on raw POSIX descriptors, and the wake-up pipe that lets the
// owner of a reading thread end its wait without closing the descriptor
// under it.
//
// Standard input of a worker process is read twice by different code: the
// first line (configuration or request) by the entry, and whatever follows by
// the owner-watch thread. LineReader keeps what it read past a line for the
// next call, so both can share one reader; stdio buffers would swallow it.
//
//   WakePipe wake;
//   LineReader lines(STDIN_FILENO);
//   LineRead first = lines.read_line(MAX_CONFIG_LINE_BYTES, wake.read_fd());
//   ...from another thread: wake.notify();   // the read returns `woken`
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace zav_worker::native {

// A pipe whose read end becomes readable once notify() has been called, and
// stays so. Both ends are close-on-exec.
class WakePipe {
public:
    WakePipe();
    ~WakePipe();
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    // Safe from any thread, any number of times.
    void notify() noexcept;
    int read_fd() const { return fds_[0]; }

private:
    int fds_[2] = {-1, -1};
};

struct LineRead {
    enum class Kind {
        line,   // `text` holds up to the limit, ending in a line feed unless the limit cut it
        end,    // end of input; `text` holds the last bytes, which had no line feed (may be empty)
        woken,  // the wake descriptor became readable first; nothing is consumed
        timeout,  // the time allowed passed first; nothing is consumed
    };
    Kind kind = Kind::end;
    std::string text;
};

// Reads lines from a descriptor it does not own (blocking or not).
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // Like Python's readline(limit): returns the bytes up to and including the
    // next line feed, or the first `max_bytes` bytes when no line feed comes
    // before them (the rest of the line stays for the next call). With
    // `wake_fd` >= 0 the wait for more input also ends when that descriptor
    // becomes readable, and with `timeout_seconds` >= 0 once that much time
    // has passed. Read failures other than EINTR throw std::system_error.
    LineRead read_line(std::size_t max_bytes, int wake_fd = -1, double timeout_seconds = -1);

    // The next `n` bytes whatever they hold (line feeds included), fewer only
    // when the input ends first: what is buffered, then large reads straight
    // into the result. Read failures other than EINTR throw std::system_error.
    std::string read_exact(std::size_t n);

    int fd() const { return fd_; }

private:
    int fd_;
    std::string buffer_;
    bool at_end_ = false;
};

// Writes every byte of `data`, retrying short writes and EINTR; std::system_error
// on failure (EPIPE when the reader has gone and SIGPIPE is ignored).
void write_all(int fd, std::string_view data);

// write_all for a non-blocking descriptor, within `seconds`: false when the
// time ran out with bytes still unwritten (a reader that stopped reading),
// std::system_error as write_all for any other failure.
bool write_all_within(int fd, std::string_view data, double seconds);

}  // namespace zav_worker::native

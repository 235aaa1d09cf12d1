/*
 * Keeps one spectrogram child alive between requests and exchanges a header, audio and a
 * length-prefixed JSON reply with it over non-blocking pipes. A request is checked, looked up in
 * the cache and, on a miss, sent to the child, which is started on demand. One thread samples the
 * child's memory and kills its group above the limit; another closes the child after an idle
 * period. lock_ guards the child and its state, while monitor_lock_ guards only the monitor's stop
 * flag. A failed exchange closes the child, so the next miss starts a new one.
 */
#include "zav_worker/native/darwin_spectrogram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "zav_worker/entries.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/native/darwin.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/spectrogram_preview.h"

extern char** environ;

namespace zav_worker::native {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* RESOURCE_FAILED = "preview_resource_failed";
constexpr std::size_t EXCHANGE_READ_BYTES = 65'536;

double now_seconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// A time-out of the child (its first line or its reply).
struct TimedOut {};

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throw std::system_error(errno, std::generic_category());
}

// Waits for `fd` to be ready for `events` until `deadline`; TimedOut after it.
void wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Polls in slices of at most 1000 ms: with 2500 ms left it waits 1000, 1000 and about 500.
        // Less than 1 ms left counts as timed out. A hang-up also ends the wait, and the caller's
        // read or write then meets it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) throw TimedOut{};
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (n > 0) return;
        if (n < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    }
}

// The deadline covers all of data, not each write. A pipe may accept only a part, so the rest
// waits until it is writable again.
void write_until(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        wait_ready(fd, POLLOUT, deadline);
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads into `buffer` until `done` holds; std::runtime_error at the end of output.
template <class Done>
void read_until(int fd, std::string& buffer, Clock::time_point deadline, Done done) {
    char block[EXCHANGE_READ_BYTES];
    // Tested before the first read, so bytes already in the buffer can satisfy it without waiting
    // for more.
    while (!done()) {
        wait_ready(fd, POLLIN, deadline);
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read");
        }
        if (n == 0) throw std::runtime_error("child output ended");
        buffer.append(block, static_cast<std::size_t>(n));
    }
}

// The decimal number of a line of at most SESSION_LINE_MAX_BYTES bytes at
// the start of `buffer`, taken out of it with its line feed.
std::size_t take_number_line(std::string& buffer) {
    const auto lf = buffer.find('\n');
    // A missing line feed, an empty line or an overlong one is refused. From "12\n{}" the result
    // is 12 and "{}" stays in the buffer as the start of the reply.
    if (lf == std::string::npos || lf == 0 || lf >= SESSION_LINE_MAX_BYTES) throw std::runtime_error("bad line");
    std::size_t value = 0;
    for (std::size_t i = 0; i < lf; ++i) {
        if (buffer[i] < '0' || buffer[i] > '9') throw std::runtime_error("bad line");
        value = value * 10 + static_cast<std::size_t>(buffer[i] - '0');
    }
    buffer.erase(0, lf + 1);
    return value;
}

}  // namespace

SpawnSpec darwin_spectrogram_start() {
    SpawnSpec spec;
    spec.argv = darwin_command(SPECTROGRAM_LINUX_ENTRY, INTERACTIVE_ARGUMENT, own_executable());
    std::vector<std::string> fixed{"OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1", "MPLBACKEND=Agg"};
    if (const char* cache = std::getenv(DARWIN_CACHE_VARIABLE)) fixed.push_back(std::string("MPLCONFIGDIR=") + cache);
    spec.environment = fixed;
    const std::string cpu = std::string(DARWIN_CPU_VARIABLE) + "=";
    for (char** item = environ; *item != nullptr; ++item) {
        const std::string_view text(*item);
        // The name keeps its "=", so OMP_NUM_THREADS= cannot match a longer variable name that
        // merely begins the same way. An item without "=" gives an empty name, which every fixed
        // item starts with, so it is left out.
        const auto name = text.substr(0, text.find('=') + 1);
        // This long-lived child gets no processor-time limit.
        if (name == cpu) continue;
        if (std::none_of(fixed.begin(), fixed.end(), [&](const std::string& f) { return f.starts_with(name); })) {
            spec.environment.emplace_back(text);
        }
    }
    return spec;
}

SpectrogramSession::SpectrogramSession(double idle_seconds, SessionStart start)
    : idle_seconds_(idle_seconds),
      start_(std::move(start)),
      cache_(SESSION_CACHE_BYTES, SESSION_CACHE_ENTRIES, idle_seconds) {}

SpectrogramSession::~SpectrogramSession() {
    {
        std::lock_guard guard(lock_);
        close_locked();
        stopping_ = true;
    }
    idle_changed_.notify_all();
    // Joined after lock_ is released, since idle_loop must take it again to see stopping_.
    if (idle_thread_.joinable()) idle_thread_.join();
}

std::optional<pid_t> SpectrogramSession::child_pid() const {
    std::lock_guard guard(lock_);
    if (!child_) return std::nullopt;
    return child_->main_pid();
}

void SpectrogramSession::close() {
    std::lock_guard guard(lock_);
    close_locked();
}

nlohmann::ordered_json SpectrogramSession::render(std::span<const std::uint8_t> payload, std::int64_t channel,
                                                  double start, double end, std::int64_t width,
                                                  double timeout_seconds) {
    if (payload.empty() || payload.size() > PREVIEW_MAX_BYTES) {
        throw PreviewError("preview_too_large", http_status::PAYLOAD_TOO_LARGE);
    }
    // JSON writes every non-finite number as null, so such values would also share one cache key.
    if (!std::isfinite(start) || !std::isfinite(end)) throw PreviewError("invalid_spectrogram_input");
    const std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
    const std::string digest = sha256_hex(bytes);
    const Json request{{"channel", channel}, {"end", end}, {"start", start}, {"width", width}};
    // The digest has a fixed length and Json sorts its keys, so equal requests give equal keys,
    // such as the digest followed by {"channel":0,"end":1.5,"start":0.5,"width":800}.
    const std::string key = digest + request.dump();
    // Held through the whole exchange, so requests reach the child one at a time; close() and
    // child_pid() wait for a running one.
    std::lock_guard guard(lock_);
    const Json value = cache_.get(key, [&] { return compute(bytes, digest, request, timeout_seconds); });
    touched_ = now_seconds();
    return nlohmann::ordered_json(value);
}

// Runs inside cache_.get with lock_ held. close_locked may clear the cache from here because get
// has let go of its own mutex.
Json SpectrogramSession::compute(std::string_view payload, const std::string& digest, const Json& request,
                                 double timeout_seconds) {
    try {
        if (child_ && child_->guard_ended()) close_locked();
        if (!child_) start_child();
        // A payload size of 0 in the header tells the child to use the audio it already holds.
        // After a start digest_ is empty, so the audio is sent.
        const bool send = digest != digest_;
        std::string header = preview_header(send ? payload.size() : 0, request.at("channel").get<std::int64_t>(),
                                            request.at("start").get<double>(), request.at("end").get<double>(),
                                            request.at("width").get<std::int64_t>());
        // Set after the child is up: starting has its own limit, SESSION_START_SECONDS, which
        // comes on top of timeout_seconds.
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(timeout_seconds));
        // Once the audio is on its way the child's copy is unknown until it answers.
        digest_.clear();
        write_until(child_->input_fd(), header, deadline);
        if (send) write_until(child_->input_fd(), payload, deadline);
        std::string buffer;
        read_until(child_->output_fd(), buffer, deadline, [&] {
            return buffer.find('\n') != std::string::npos || buffer.size() >= SESSION_LINE_MAX_BYTES;
        });
        const std::size_t length = take_number_line(buffer);
        if (length < 1 || length > PREVIEW_REPLY_MAX_BYTES) throw std::runtime_error("bad reply length");
        // The first read may already have brought part of the reply, so the same buffer is filled
        // further. Bytes beyond the announced length are refused, as they would be taken for the
        // next reply.
        read_until(child_->output_fd(), buffer, deadline, [&] { return buffer.size() >= length; });
        if (buffer.size() != length) throw std::runtime_error("reply longer than announced");
        Json reply = Json::parse(buffer, nullptr, false);
        if (reply.is_discarded() || !reply.is_object()) throw std::runtime_error("reply is not a JSON object");
        if (reply.contains("error")) {
            const Json& code = reply.at("error");
            throw PreviewError(code.is_string() ? code.get<std::string>() : std::string(RESOURCE_FAILED),
                               http_status::UNPROCESSABLE);
        }
        digest_ = digest;
        return reply;
    } catch (const PreviewError&) {
        // An error reported by the child also ends it, and the cached answers go with it.
        close_locked();
        throw;
    } catch (const TimedOut&) {
        close_locked();
        throw PreviewError("preview_timeout", http_status::UNAVAILABLE);
    } catch (const std::exception&) {
        close_locked();
        throw PreviewError(RESOURCE_FAILED, http_status::UNAVAILABLE);
    }
}

// Call with lock_ held and no monitor thread left to join. If this throws after the spawn, child_
// stays set and the handlers in compute close it.
void SpectrogramSession::start_child() {
    SpawnSpec spec = start_();
    spec.new_session = true;
    spec.guard = false;
    child_.emplace(spawn_guarded(spec));
    set_nonblocking(child_->input_fd());
    set_nonblocking(child_->output_fd());
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(SESSION_START_SECONDS));
    std::string buffer;
    read_until(child_->output_fd(), buffer, deadline, [&] {
        return buffer.find('\n') != std::string::npos || buffer.size() >= SESSION_LINE_MAX_BYTES;
    });
    const std::size_t pid = take_number_line(buffer);
    // The first line must be the pid of the process just spawned, with nothing after it.
    if (!buffer.empty() || static_cast<pid_t>(pid) != child_->main_pid()) {
        throw std::runtime_error(std::string(PREVIEW_PID_MISMATCH));
    }
    {
        std::lock_guard guard(monitor_lock_);
        monitor_stop_ = false;
    }
    // The ids are passed by value, so the monitor never touches child_, which belongs to lock_.
    monitor_thread_ = std::thread([this, pid = child_->main_pid(), group = child_->group()] { monitor(pid, group); });
    touched_ = now_seconds();
    if (!idle_thread_.joinable()) idle_thread_ = std::thread([this] { idle_loop(); });
    idle_changed_.notify_all();
}

void SpectrogramSession::monitor(pid_t pid, pid_t group) {
    std::unique_lock guard(monitor_lock_);
    while (!monitor_stop_) {
        // Unlocked while sampling, so close_locked can set the stop flag without waiting for the
        // sample.
        guard.unlock();
        const std::int64_t resident = tree_memory(pid);
        if (resident == 0) return;  // the child is gone
        if (resident > SESSION_CHILD_MEMORY_BYTES) {
            ::kill(-group, SIGKILL);
            return;
        }
        guard.lock();
        monitor_changed_.wait_for(guard, std::chrono::duration<double>(SESSION_MONITOR_SECONDS),
                                  [&] { return monitor_stop_; });
    }
}

void SpectrogramSession::idle_loop() {
    std::unique_lock guard(lock_);
    while (!stopping_) {
        if (!child_) {
            // start_child and the destructor change the state under lock_ before they notify, so
            // no wake-up is lost.
            idle_changed_.wait(guard);
            continue;
        }
        // Worked out anew after each wait: with 60 idle seconds and a request 40 seconds into the
        // wait, the thread wakes at 60, finds 40 left and sleeps again.
        const double remaining = idle_seconds_ - (now_seconds() - touched_);
        if (remaining <= 0) {
            close_locked();
            continue;
        }
        idle_changed_.wait_for(guard, std::chrono::duration<double>(remaining));
    }
}

// Call with lock_ held; it does no harm when no child is running. The monitor is joined first, so
// it cannot signal the group once the child has been reaped.
void SpectrogramSession::close_locked() {
    if (monitor_thread_.joinable()) {
        {
            std::lock_guard guard(monitor_lock_);
            monitor_stop_ = true;
        }
        monitor_changed_.notify_all();
        monitor_thread_.join();
    }
    if (child_) {
        try {
            close_group(*child_);
        } catch (const std::exception& e) {
            // Logged, not thrown, because the destructor and the handlers in compute call this.
            std::fprintf(stderr, "spectrogram_session_cleanup_failed error=%s\n", e.what());
        }
        child_.reset();
    }
    // A new child holds no audio, so a digest kept here would make the next request leave it out.
    digest_.clear();
    cache_.clear();
}

}  // namespace zav_worker::native

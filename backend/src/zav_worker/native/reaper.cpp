/*
 * Runs a registered pitch program as a child process and turns its output into a checked track.
 * Constructing a Reaper ties it to one program by path and SHA-256 digest, before a call can start
 * anything. Each call then checks sizes and parameters, writes the audio as a mono WAV into
 * scratch and hands an argument list to the collector. The default collector first demands a
 * memory-capped cgroup, then forks and reads the track from an inherited pipe under a deadline and
 * a byte cap. The collected text must pass checked_track before the caller receives it, and
 * failures leave as exceptions.
 */
#include "zav_worker/native/reaper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "phonetic_core/acoustic/pitch/reaper_codec.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/io/scratch.h"
#include "zav_worker/native/linux_runtime.h"
#include "zav_worker/native/posix.h"
#include "zav_worker/resource_profiles.h"
#include "zav_contracts/sha256.h"

namespace zav_worker::native {

namespace {

namespace fs = std::filesystem;
namespace ports = phonetic_core::ports;
using Clock = std::chrono::steady_clock;

// A missing, oversized or altered program ends with this same message, so the caller cannot tell
// these cases apart.
[[noreturn]] void unregistered() { throw std::runtime_error(std::string(UNREGISTERED_NATIVE_BINARY)); }
[[noreturn]] void bad_track() { throw io::FormatError(std::string(INVALID_NATIVE_TRACK)); }

// Asks for one byte more than the bound, so a file that is too long shows itself without being
// read whole: with a bound of 10, an 11th byte arriving means refusal.
std::string read_bounded(const fs::path& path, std::int64_t bound) {
    std::ifstream in(path, std::ios::binary);
    if (!in) unregistered();
    std::string out(static_cast<std::size_t>(bound) + 1, '\0');
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    out.resize(static_cast<std::size_t>(in.gcount()));
    if (static_cast<std::int64_t>(out.size()) > bound) unregistered();
    return out;
}

// Signs, spaces and words such as "max" fail here, and so does the empty text left by a file that
// could not be read.
bool whole_number(std::string_view text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Owns both ends of a pipe. A closed end becomes -1, which makes closing repeatable and lets the
// read loop use read_end() >= 0 as its test for "still open".
class Pipe {
public:
    Pipe() {
        // Both ends close on exec by default; the child clears that flag on the write end alone,
        // so the program does not inherit the read end.
        if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_read() {
        if (fds_[0] >= 0) ::close(fds_[0]);
        fds_[0] = -1;
    }
    void close_write() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2] = {-1, -1};
};

// Waits up to `seconds` for `pid`; its wait status, or nothing.
std::optional<int> wait_for(pid_t pid, double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        int status = 0;
        // WNOHANG keeps the wait bounded: the status is polled every 5 ms until the time is up,
        // where a plain waitpid could block for good.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        // A failure other than an interruption, such as no such child, means further waiting is
        // pointless.
        if (done < 0 && errno != EINTR) return 0;
        if (Clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

std::string reaper_number(double value) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, error == std::errc() ? end : buffer);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

namespace {

// A v1 memory limit at or above this is the kernel's "no limit".
constexpr std::uint64_t V1_UNCAPPED_BYTES = std::uint64_t{1} << 62;

// Gives nothing for an unreadable file, for the word "max" and for a number too large for 64 bits,
// so callers see all of these as "no cap".
std::optional<std::uint64_t> read_cap(const fs::path& path) {
    std::ifstream in(path);
    std::string value;
    in >> value;
    if (!whole_number(value)) return std::nullopt;
    std::uint64_t bytes = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), bytes);
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return bytes;
}

// The memory cap of this process's cgroup when that cgroup is a unit of
// ours: on the unified hierarchy its memory.max; on a v1 memory hierarchy
// (where our own process-group runner caps the unit when the unified
// hierarchy has no memory controller) its memory.limit_in_bytes.
std::optional<std::uint64_t> own_unit_memory_cap() {
    std::ifstream lines("/proc/self/cgroup");
    for (std::string line; std::getline(lines, line);) {
        // Lines have the form id:controllers:path. For "0::/a/b" the colons stand at 1 and 2,
        // which leaves the controllers empty and the path "/a/b"; an empty controller list marks
        // the unified hierarchy.
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const fs::path path = line.substr(second + 1);
        bool ours = false;
        // Any component of the path may be the unit, so a process in a cgroup nested below it
        // still counts as inside.
        for (const auto& part : path) {
            const std::string name = part.string();
            if (name.starts_with(UNIT_PREFIX) && name.ends_with(UNIT_SUFFIX)) ours = true;
        }
        if (!ours) continue;
        if (controllers.empty()) {
            for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
                // relative_path() drops the leading slash; joining an absolute path would discard
                // the mount folder. The second mount point serves hosts that keep the unified
                // hierarchy beside the v1 ones.
                if (const auto cap = read_cap(fs::path(mount) / path.relative_path() / "memory.max")) return cap;
            }
            continue;
        }
        std::istringstream names(controllers);
        // Several controllers can share one v1 hierarchy, as in "cpu,memory", so the list is
        // searched name by name.
        for (std::string name; std::getline(names, name, ',');) {
            if (name != "memory") continue;
            const auto cap = read_cap(fs::path("/sys/fs/cgroup/memory") / path.relative_path() / "memory.limit_in_bytes");
            // A v1 hierarchy without a limit still reports a number, a huge one, so the size has
            // to tell a real cap from none.
            if (cap && *cap < V1_UNCAPPED_BYTES) return cap;
        }
    }
    return std::nullopt;
}

}  // namespace

void require_group() {
    const auto cap = own_unit_memory_cap();
    bool inside = cap.has_value();
    const auto& profile = selected_profile();
    // With shared admission and a memory size in the profile, having a cap is not enough: it must
    // not exceed the profile's size. Otherwise any cap will do.
    if (inside && profile.shared_admission && profile.memory_bytes) {
        inside = *cap <= static_cast<std::uint64_t>(*profile.memory_bytes);
    }
    if (!inside) throw io::FormatError(std::string(BOUNDARY_UNAVAILABLE));
}

// Takes argv by value because the item after "-f" is rewritten. The parent then loops over
// reading, reaping, cancellation and the deadline until the pipe is closed and the child has
// ended.
Collected collect_inherited_pipe(std::vector<std::string> argv, const fs::path& cwd, const io::Limits& limits,
                                 const std::function<bool()>& stop, const std::function<void(pid_t)>& on_started) {
    if (stop && stop()) throw io::Cancelled();
    Pipe pipe;
    // The descriptor number survives fork and exec, and "self" is resolved by the program when it
    // opens the path, so it reaches its own copy of the write end.
    const auto f = std::find(argv.begin(), argv.end(), "-f");
    if (f == argv.end() || f + 1 == argv.end()) throw std::invalid_argument(std::string(INVALID_REAPER_PARAMETERS));
    *(f + 1) = "/proc/self/fd/" + std::to_string(pipe.write_end());
    // The pointers refer into argv, which must not change before exec. They are built before the
    // fork because a child of a threaded process may only make async-signal-safe calls, which
    // rules out allocating.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string folder = cwd.string();
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) throw std::runtime_error("/dev/null");
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(null_fd);
        throw std::runtime_error("fork");
    }
    if (pid == 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        ::fcntl(pipe.write_end(), F_SETFD, 0);
        if (::chdir(folder.c_str()) != 0) ::_exit(127);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(null_fd);
    // While the parent held a write end, the pipe would never report end of file and the loop
    // would run into the deadline.
    pipe.close_write();
    Collected out;
    out.pid = pid;
    bool reaped = false;
    // Kills and reaps the child unless the loop has already reaped it; after that the process id
    // may belong to another process and must not be signalled.
    auto finish = [&] {
        if (!reaped) {
            ::kill(pid, SIGKILL);
            wait_for(pid, REAPER_EXIT_WAIT_SECONDS);
            reaped = true;
        }
    };
    try {
        // Called inside the try block, so a callback that throws still gets the child killed.
        if (on_started) on_started(pid);
        const auto deadline = Clock::now() + std::chrono::duration<double>(limits.timeout_seconds());
        const auto cap = static_cast<std::size_t>(limits.output_bytes());
        std::optional<int> status;
        // Both conditions are needed: the program may close its pipe before it exits, and output
        // may still lie in the pipe after it has exited.
        while (pipe.read_end() >= 0 || !status) {
            if (stop && stop()) throw io::Cancelled();
            if (Clock::now() >= deadline) throw io::LimitError(std::string(NATIVE_TIMEOUT));
            if (pipe.read_end() >= 0) {
                pollfd p{pipe.read_end(), POLLIN, 0};
                // The short timeout (20 ms) brings the loop back to the stop and deadline tests
                // even when the program writes nothing.
                const int ready = ::poll(&p, 1, static_cast<int>(REAPER_POLL_SECONDS * 1000));
                if (ready > 0) {
                    char buffer[REAPER_READ_BYTES];
                    // Reads at most one byte past the cap. With a cap of 100 and 100 bytes held,
                    // want is 1: end of file passes, one more byte trips the limit. The size never
                    // exceeds the cap here, so the subtraction cannot wrap.
                    const std::size_t want = std::min(REAPER_READ_BYTES, cap - out.output.size() + 1);
                    const ssize_t n = ::read(pipe.read_end(), buffer, want);
                    if (n == 0) {
                        pipe.close_read();
                    } else if (n > 0) {
                        out.output.append(buffer, static_cast<std::size_t>(n));
                        if (out.output.size() > cap) throw io::LimitError("output_bytes_exceeded");
                    } else if (errno != EINTR && errno != EAGAIN) {
                        // A read error ends the collecting like an end of file; the exit status
                        // still has to be good.
                        pipe.close_read();
                    }
                }
            } else {
                std::this_thread::sleep_for(std::chrono::duration<double>(REAPER_POLL_SECONDS));
            }
            if (!status) {
                int raw = 0;
                if (::waitpid(pid, &raw, WNOHANG) == pid) {
                    status = raw;
                    reaped = true;
                }
            }
        }
        // Output counts only after a normal exit with status 0; a program ended by a signal fails
        // here too.
        if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
            throw io::FormatError(std::string(NATIVE_REAPER_FAILED));
        }
    } catch (...) {
        finish();
        throw;
    }
    return out;
}

Collected collect(const std::vector<std::string>& argv, const fs::path& cwd, const io::Limits& limits,
                  const std::function<bool()>& stop, const std::function<void(pid_t)>& on_started) {
    // Comes first, so no process is started outside a capped unit.
    require_group();
    return collect_inherited_pipe(argv, cwd, limits, stop, on_started);
}

ports::ReaperTrack checked_track(std::string_view output) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass
    // the comparison.
    if (!std::all_of(output.begin(), output.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        throw io::FormatError(std::string(INVALID_NATIVE_ENCODING));
    }
    if (!output.starts_with(EST_TRACK_START)) bad_track();
    const auto track = phonetic_core::acoustic::parse_est_f0(output);
    const std::size_t rows = track.times.size();
    if (rows == 0) bad_track();
    // The declared frame count must match the rows.
    std::optional<std::size_t> declared;
    std::size_t at = 0;
    while (at < output.size()) {
        // A last line without a newline gives npos, which min turns into the end of the text.
        const std::size_t end = std::min(output.find('\n', at), output.size());
        std::string_view line = output.substr(at, end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("NumFrames")) {
            std::string_view rest = line.substr(9);
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
            std::size_t count = 0;
            // The number must fill the rest of the line: "NumFrames 120" counts, "NumFrames 120x"
            // does not. Without one valid count the track is refused.
            const auto [stop, error] = std::from_chars(rest.data(), rest.data() + rest.size(), count);
            if (error == std::errc() && stop == rest.data() + rest.size() && !rest.empty()) declared = count;
        }
        // Stops at the end of the header, so data rows cannot supply a count.
        if (line == phonetic_core::acoustic::EST_HEADER_END) break;
        at = end + 1;
    }
    if (!declared || *declared != rows) bad_track();
    for (std::size_t i = 0; i < rows; ++i) {
        if (!std::isfinite(track.times[i]) || !std::isfinite(track.values[i])) bad_track();
        // Times must rise strictly; two rows with the same time are refused.
        if (i > 0 && !(track.times[i] > track.times[i - 1])) bad_track();
        if (track.voiced[i] != 0 && track.voiced[i] != 1) bad_track();
    }
    return ports::make_reaper_track(track.times, track.values, ports::NATIVE_REAPER);
}

Reaper::Reaper(const fs::path& binary, ReservedNativeScratch& scratch, io::Limits limits, std::function<bool()> stop,
               std::function<void(pid_t)> on_started, Collector run)
    : scratch_(&scratch), limits_(std::move(limits)), stop_(std::move(stop)), on_started_(std::move(on_started)),
      run_(std::move(run)) {
    // Made absolute because the profile's path and the keys of its hashes are compared with it as
    // plain text.
    binary_ = fs::absolute(binary);
    io::no_links(binary_);
    // Only the profile's registered program, with the profile's digest.
    const RuntimeProfile loaded = load_profile();
    const auto registered = loaded.profile.find("reaper_binary");
    if (registered == loaded.profile.end() || !registered->is_string() ||
        registered->get<std::string>() != binary_.string()) {
        unregistered();
    }
    const auto hashes = loaded.profile.find("hashes");
    if (hashes == loaded.profile.end() || !hashes->contains(binary_.string())) unregistered();
    const std::string expected = (*hashes)[binary_.string()].get<std::string>();
    std::error_code error;
    // The size test refuses a large file before its bytes are read; read_bounded applies the same
    // bound again in case the file has grown since.
    const auto size = fs::file_size(binary_, error);
    if (error || size > static_cast<std::uintmax_t>(MAX_REAPER_PROGRAM_BYTES)) unregistered();
    if (sha256_hex(read_bounded(binary_, MAX_REAPER_PROGRAM_BYTES)) != expected) unregistered();
    sha256_ = expected;
}

ports::ReaperTrack Reaper::operator()(const phonetic_core::models::AudioInput& audio, double frame_interval_s,
                                      double min_f0, double max_f0, const ports::ReaperOptions& options) {
    if (stop_ && stop_()) throw io::Cancelled();
    // Counts samples over all channels: 1,000 stereo frames make 2,000.
    const auto total = static_cast<std::int64_t>(audio.frames() * audio.channels());
    if (total > limits_.samples()) throw io::LimitError("sample_limit_exceeded");
    // The length after resampling, rounded up, is tested before any conversion work: 48,001 frames
    // at 48 kHz become 16,001 samples. A WAV needs two bytes for each plus a 44-byte header, here
    // 32,046 bytes.
    const auto converted = static_cast<std::int64_t>(
        std::ceil(static_cast<double>(audio.frames()) * REAPER_RATE_HZ / static_cast<double>(audio.sample_rate_hz())));
    if (converted > limits_.samples() || 2 * converted + 44 > limits_.input_bytes()) {
        throw io::LimitError("converted_sample_limit_exceeded");
    }
    // The finite tests are needed for the interval, since NaN <= 0 is false and would slip
    // through.
    if (!std::isfinite(frame_interval_s) || !std::isfinite(min_f0) || !std::isfinite(max_f0) || frame_interval_s <= 0 ||
        !(0 < min_f0 && min_f0 < max_f0 && max_f0 <= MAX_REAPER_F0)) {
        throw std::invalid_argument(std::string(INVALID_REAPER_PARAMETERS));
    }
    const std::vector<std::int16_t> pcm = phonetic_core::acoustic::reaper_pcm16(audio);
    const phonetic_core::models::AudioInput mono(phonetic_core::models::SampleArray::mono(pcm), REAPER_RATE_HZ);
    const std::vector<std::uint8_t> wav = io::encode_wav(mono, limits_);
    const fs::path input = scratch_->create(wav, ".wav");
    // Frees the scratch file on every way out, including a throwing run. Exceptions are swallowed
    // because one leaving a destructor would end the process.
    struct Empty {
        ReservedNativeScratch* scratch;
        fs::path path;
        ~Empty() {
            try {
                scratch->remove(path);
            } catch (...) {
            }
        }
    } empty{scratch_, input};
    // The empty item after "-f" is a placeholder that collect_inherited_pipe replaces with the
    // pipe's path; a collector of another kind has to deal with it itself.
    std::vector<std::string> argv{binary_.string(), "-i", input.string(), "-f", "", "-a",
                                  "-e", reaper_number(frame_interval_s), "-m", reaper_number(min_f0),
                                  "-x", reaper_number(max_f0)};
    if (options.hilbert) argv.emplace_back("-t");
    if (options.no_highpass) argv.emplace_back("-s");
    const Collected out = run_(argv, scratch_->root(), limits_, stop_, on_started_);
    // Recorded before the track is checked, so both values also describe a run whose output is
    // then refused. A run that throws leaves the earlier values in place.
    last_pid_ = out.pid;
    last_output_bytes_ = out.output.size();
    return checked_track(out.output);
}

}  // namespace zav_worker::native

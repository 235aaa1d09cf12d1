/*
 * Runs the request loop of one vocal-tract session: JSON lines come in on standard input and one
 * reply line per handled request goes out on a private duplicate of standard output.
 * vocal_child_main bounds the process, builds the ReplyChannel and the HostedSession, then stamps
 * each parsed request and either handles it on the reading thread or queues it for the Worker.
 * Both paths meet in handle, which calls HostedSession::dispatch and turns its value or exception
 * into a reply. The two threads share the session and the channel, so the reply descriptor and the
 * current export are each guarded by a mutex. At the end of input the worker drains its queue and
 * joins before the session closes, and the channel closes last.
 */
#include "zav_worker/vocal_child.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <system_error>
#include <thread>

#include "phonetic_core/vocal_tract/engine.h"
#include "phonetic_core/vocal_tract/trajectory.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/io/base64.h"
#include "zav_worker/native/descriptors.h"
#include "zav_worker/native/posix.h"
#include "zav_worker/vocal_video.h"
#include "zav_worker/vocal_web.h"

namespace zav_worker {

namespace fs = std::filesystem;
namespace vv = vocal_video;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Compact, every non-ASCII character escaped, non-finite numbers refused.
constexpr JsonStyle REPLY_JSON{.sort_keys = false, .ensure_ascii = true};

// Throws the type that handle answers with the text unchanged, so `text` must be fit for the page
// to show.
[[noreturn]] void refuse(std::string_view text) { throw std::invalid_argument(std::string(text)); }

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(first, last - first + 1));
}

// The shortest text of a number as the page shows it ("60", "60.5").
std::string short_number(double x) {
    // Whole values below 1e15 go through long long and lose their ".0", so 60.0 gives "60"; the
    // bound keeps the cast within range.
    if (std::floor(x) == x && std::fabs(x) < 1e15) return std::to_string(static_cast<long long>(x));
    std::string text = write_json(json(x), COMPACT_JSON);
    return text;
}

// The operations refused while a test sound plays. Stops, `status` and `heartbeat` are absent, so
// a running preview can still be stopped and followed.
bool preview_ops(std::string_view op) {
    return op == "pose" || op == "source/update" || op == "preview" || op == "audio/test" || op == "audio/settings" ||
           op == "animation/prepare" || op == "animation/play";
}

// One request line without its end; nothing at the end of input;
// `too_long` when it does not end within VOCAL_REQUEST_BYTES.
std::optional<std::string> read_request(native::LineReader& in, bool& too_long) {
    too_long = false;
    // One byte above the limit leaves room for the line end: a request of exactly
    // VOCAL_REQUEST_BYTES plus its newline still fits in one read.
    const native::LineRead read = in.read_line(VOCAL_REQUEST_BYTES + 1);
    std::string line = read.text;
    // Empty text means the end of input. A blank line arrives as "\n" and is returned as an empty
    // string, which the caller then rejects as malformed JSON.
    if (line.empty()) return std::nullopt;
    if (line.back() == '\n') {
        line.pop_back();
        return line;
    }
    // Without a newline, either the input ended or the read hit its bound. A last line of up to
    // VOCAL_REQUEST_BYTES is accepted; 9,000,001 bytes means the line was cut.
    too_long = line.size() > VOCAL_REQUEST_BYTES;
    return line;
}

// The reply channel: a duplicate of the inherited standard output.
class ReplyChannel {
public:
    explicit ReplyChannel(int fd) : fd_(fd) {}
    ~ReplyChannel() { close(); }
    void send(const ojson& reply) {
        std::string line;
        try {
            line = write_json(reply, REPLY_JSON);
        } catch (const std::exception&) {
            // A value that has no strict JSON text: the request fails instead.
            ojson failure{{"request_id", reply.value("request_id", json())},
                          {"ok", false},
                          {"error", std::string(VOCAL_COMPUTE_FAILED)}};
            line = write_json(failure, REPLY_JSON);
        }
        line += '\n';
        // The text is built before the lock is taken, and the whole line is written under it, so
        // replies of the two threads cannot interleave.
        std::lock_guard guard(lock_);
        if (fd_ < 0 || broken_) return;
        try {
            native::write_all(fd_, line);
        } catch (const std::exception&) {
            broken_ = true;  // the host has gone; later replies are dropped
        }
    }
    // A successful reply whose value (a map) gains `key`: the Base64 text of
    // `bytes`, encoded and written piece by piece, so that a finished video
    // never exists as one 128 MB text or JSON tree in this process.
    void send_with_base64(const json& request_id, const ojson& value, std::string_view key, std::string_view bytes) {
        std::string head;
        try {
            // Everything that can fail to serialise is done before the first byte is written, so a
            // failure here can still be answered with an ordinary error line.
            head = write_json(ojson{{"request_id", request_id}, {"ok", true}}, REPLY_JSON);
            std::string text = write_json(value, REPLY_JSON);
            if (!value.is_object() || text.size() < 2) throw std::invalid_argument("not a map");
            text.pop_back();  // its closing brace
            head.pop_back();
            // Joins two objects whose closing braces were removed. With a value of {"a":1} the
            // head ends in ,"value":{"a":1,"base64":" and an empty map gets no comma before the
            // key.
            head += ",\"value\":" + text + (value.empty() ? "\"" : ",\"") + std::string(key) + "\":\"";
        } catch (const std::exception&) {
            send(ojson{{"request_id", request_id}, {"ok", false}, {"error", std::string(VOCAL_COMPUTE_FAILED)}});
            return;
        }
        // Held until the last piece is out, so a reply from the reading thread waits instead of
        // landing inside the Base64 text.
        std::lock_guard guard(lock_);
        if (fd_ < 0 || broken_) return;
        try {
            native::write_all(fd_, head);
            for (std::size_t at = 0; at < bytes.size(); at += BASE64_PIECE_BYTES) {
                const std::string_view piece = bytes.substr(at, BASE64_PIECE_BYTES);
                native::write_all(fd_, io::base64_encode(std::span(
                                           reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size())));
            }
            // Closes, in order, the Base64 string, the value map and the reply object, then ends
            // the line.
            native::write_all(fd_, "\"}}\n");
        } catch (const std::exception&) {
            broken_ = true;  // a line cut short: the host ends the session
        }
    }
    void close() {
        // Takes the lock so that the descriptor is not closed under a running write. Setting fd_
        // to -1 makes a second close harmless and later sends return early.
        std::lock_guard guard(lock_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    // Whole groups of three bytes, so that the pieces' texts join without padding.
    static constexpr std::size_t BASE64_PIECE_BYTES = 3 * 1'048'576;
    std::mutex lock_;
    int fd_;
    bool broken_ = false;
};

// The one worker thread: queued requests in arrival order; at the end of
// input it still handles what is queued.
class Worker {
public:
    Worker() : thread_([this] { loop(); }) {}
    ~Worker() { finish(); }
    void submit(std::function<void()> task) {
        {
            std::lock_guard g(lock_);
            queue_.push_back(std::move(task));
        }
        ready_.notify_one();
    }
    // Can be called twice: the main program calls it, and the destructor calls it again, when the
    // thread is no longer joinable.
    void finish() {
        {
            // Set under the lock so that the worker cannot test its condition, miss the change and
            // then sleep through the notification.
            std::lock_guard g(lock_);
            ending_ = true;
        }
        ready_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock l(lock_);
                ready_.wait(l, [this] { return ending_ || !queue_.empty(); });
                // The wait also ends when ending_ is set, so an empty queue here means shutdown;
                // with tasks left the loop goes on until they are done.
                if (queue_.empty()) return;
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs with the lock released, so submit does not wait for a long render. An exception
            // that left the task would terminate the process; handle turns standard exceptions
            // from dispatch into replies.
            task();
        }
    }
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool ending_ = false;
    // Declared last because members are built in declaration order: the thread starts in loop at
    // once and needs the mutex, condition, queue and flag to exist.
    std::thread thread_;
};

// Lowers the hard limit along with the soft one, so an unprivileged process cannot raise it again.
// Child processes inherit these limits.
void set_limit(int resource, std::uint64_t value) {
    const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    if (::setrlimit(resource, &limit) != 0) throw std::system_error(errno, std::generic_category(), "setrlimit");
}

void bound_process() {
    if (native::ADDRESS_SPACE_LIMITED) set_limit(RLIMIT_AS, VOCAL_CHILD_ADDRESS_SPACE);
    set_limit(RLIMIT_CPU, VOCAL_CHILD_CPU_SECONDS);
    set_limit(RLIMIT_NOFILE, VOCAL_CHILD_OPEN_FILES);
    set_limit(RLIMIT_CORE, 0);
    set_limit(RLIMIT_FSIZE, VOCAL_CHILD_FILE_BYTES);
}

// The state of one hosted child.
class HostedSession {
public:
    explicit HostedSession(const fs::path& resources)
        : engine_("JD2", resources), audio_(engine_), runtime_(engine_, profile_, audio_) {
        engine_.enable_web_sections();
        // Integer division picks the middle section; a count of 7 would give index 3.
        runtime_.section = engine_.section_count / 2;
        // An empty variable counts as unset. The session still works then, but begin_video refuses
        // every export.
        if (const char* scratch = std::getenv(VOCAL_SCRATCH_VARIABLE); scratch != nullptr && *scratch != '\0')
            scratch_ = fs::path(scratch);
    }

    vt::Runtime& runtime() { return runtime_; }
    BrowserAudio& audio() { return audio_; }

    // `file`: set by a finished video to the bytes its reply carries as Base64.
    ojson dispatch(const std::string& op, const json& raw, long long stamp, std::optional<std::string>& file) {
        // A null body is taken as an empty map; arrays, strings and numbers are refused, so the
        // code below can use key lookups.
        if (!raw.is_null() && !raw.is_object()) refuse(INVALID_VOCAL_REQUEST);
        const json body = raw.is_null() ? json::object() : raw;
        // The limits are checked before anything is changed, so a refused request leaves the audio
        // port, the runtime and the export as they were.
        validate_web_operation(op, body, audio_.active.load() && audio_.current_mode() == "preview", engine_);
        if (op.starts_with("video/")) return video(op, body, file);
        if (op == "audio/pull") return audio_.pull(body);
        const bool positioned = (op == "animation/frame" || op == "audio/monitor" || op == "animation/stop" ||
                                 op == "deactivate" || op == "live") &&
                                body.contains("position");
        // The contains test must come first, since operator[] on a constant map requires the key
        // to exist. Only a JSON true counts, not 1 or "true".
        const bool completed = (op == "heartbeat" || op == "status") && body.contains("completed") &&
                               body["completed"] == true;
        // The browser's report is passed on before the runtime acts, so the operation runs with
        // the audio port already told how far playback got.
        if (positioned || completed) audio_.acknowledge(body);
        ojson value = runtime_.invoke(op, body, stamp);
        if (op == "meta") {
            // Replaces what the shared runtime answers with the limits that validate_web_operation
            // enforces.
            value["continuous_audio"] = false;
            value["preview_duration"] = WEB_PREVIEW_SECONDS;
            value["max_animation_duration"] = WEB_SEQUENCE_SECONDS;
        }
        if (op == "status" || op == "heartbeat" || op == "preview" || op == "live" || op == "audio/test" ||
            op == "animation/play") {
            // Read after invoke, so that the reply carries the generation as it stands once the
            // operation has been carried out.
            value["playback_generation"] = audio_.playback_generation();
        }
        return value;
    }

    // From the reading thread: a `video/cancel` for the current export stops
    // a finish that runs on the worker thread at its next look.
    void raise_video_cancel(const json& body) {
        // The id is compared under the lock, so a cancel meant for an earlier export cannot stop a
        // newer one. The same request is still queued; if the finish it interrupted has already
        // dropped the export, it is answered with VIDEO_EXPORT_GONE.
        std::lock_guard g(video_lock_);
        if (video_ && body.is_object() && body.contains("id") && body["id"] == video_->id()) video_->raise_cancel();
    }

    // Called after the worker has joined, because video_dir_ has no lock of its own.
    void close() {
        runtime_.cancel->store(true);
        audio_.playback_allowed = false;
        // A failure to stop the audio is swallowed so that the runtime is still closed and the
        // scratch folder still removed.
        try {
            audio_.stop();
        } catch (const std::exception&) {
        }
        runtime_.close();
        // An export left open ends with the child.
        if (const auto open = current_video()) open->raise_cancel();
        forget_video();
    }

private:
    std::shared_ptr<vv::VideoSession> current_video() {
        // Returns a shared pointer, so the caller's export stays alive even after forget_video
        // clears the member.
        std::lock_guard g(video_lock_);
        return video_;
    }

    // Drops the export and removes its scratch folder with whatever it holds.
    void forget_video() {
        {
            std::lock_guard g(video_lock_);
            video_.reset();
        }
        if (video_dir_) {
            // The error code overload keeps a failed removal from throwing, which matters because
            // forget_video also runs in a destructor.
            std::error_code ignored;
            fs::remove_all(*video_dir_, ignored);
            video_dir_.reset();
        }
    }

    ojson video(const std::string& op, const json& body, std::optional<std::string>& file) {
        if (op == "video/begin") return begin_video(body);
        const auto open = current_video();
        // Every operation but `video/begin` must name the open export. A late request for an
        // export that was finished, cancelled or replaced ends here.
        if (!open || !body.contains("id") || body["id"] != open->id()) refuse(VIDEO_EXPORT_GONE);
        if (op == "video/chunks") return open->append(body);
        if (op == "video/cancel") {
            ojson answer = open->cancel();
            forget_video();
            return answer;
        }
        // An unknown video operation is refused before the guard below exists, so it does not end
        // the open export.
        if (op != "video/finish") refuse(VIDEO_EXPORT_GONE);
        // Whatever happens, the export ends here and its folder goes.
        struct Forget {
            HostedSession* session;
            ~Forget() { session->forget_video(); }
        } forget{this};
        ojson saved = open->finish();
        const fs::path& target = open->target();
        // Checked before the file is read into memory. 96,000,000 bytes become 128,000,000 Base64
        // characters, which leaves room for the rest of the line within VOCAL_REPLY_BYTES.
        if (fs::file_size(target) > VIDEO_INLINE_BYTES) refuse(VIDEO_TOO_LARGE);
        // The content is read while the folder still exists; the guard removes it on return.
        // Setting `file` makes handle choose send_with_base64.
        file = read_whole(target);
        return saved;
    }

    ojson begin_video(const json& body) {
        // An export that is closed but was not dropped does not block a new one; forget_video
        // clears it below.
        if (const auto open = current_video(); open && !open->closed()) refuse(VIDEO_EXPORT_OPEN);
        // Without a scratch folder from the host there is nowhere to encode.
        if (!scratch_) throw std::runtime_error(std::string(VIDEO_ENCODER_MISSING));
        std::error_code error;
        const auto space = fs::space(*scratch_, error);
        // A failed query counts as too little space.
        if (error || space.available < VIDEO_SCRATCH_FREE_BYTES) refuse(VIDEO_SCRATCH_LOW);
        std::string extension = ".mp4";
        if (body.contains("format") && !body["format"].is_null()) {
            const json& format = body["format"];
            if (format == "webm") extension = ".webm";
            else if (format != "mp4") refuse(vv::BAD_EXTENSION);
        }
        forget_video();
        // mkdtemp replaces the six X characters in place, so `pattern` holds the real folder name
        // afterwards.
        std::string pattern = (*scratch_ / (std::string(VIDEO_SCRATCH_PREFIX) + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "video scratch folder");
        // Recorded before the session is built, so that forget_video in the handlers below can
        // remove the folder if construction throws.
        video_dir_ = fs::path(pattern);
        std::shared_ptr<vv::VideoSession> created;
        try {
            created = std::make_shared<vv::VideoSession>(*video_dir_ / (std::string(VIDEO_TARGET_STEM) + extension),
                                                         body, *video_dir_);
        } catch (const vv::VideoError& e) {
            forget_video();
            // The transcoder entry of this program cannot be found.
            if (std::string_view(e.what()) == vv::RUNTIME_MISSING)
                throw std::runtime_error(std::string(VIDEO_ENCODER_MISSING));
            throw;
        } catch (...) {
            forget_video();
            throw;
        }
        {
            // Published only once fully built, since from here on the reading thread can reach it
            // through raise_video_cancel.
            std::lock_guard g(video_lock_);
            video_ = created;
        }
        return ojson{{"id", created->id()}};
    }

    static std::string read_whole(const fs::path& path) {
        std::string bytes(fs::file_size(path), '\0');
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "read video");
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + at, bytes.size() - at);
            // A read interrupted by a signal is repeated at the same offset.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Saved because close may change errno. Reaching the end before the measured size
                // has no errno, so it is reported as EIO and not as a short video.
                const int saved = errno;
                ::close(fd);
                throw std::system_error(n < 0 ? saved : EIO, std::generic_category(), "read video");
            }
            at += static_cast<std::size_t>(n);
        }
        ::close(fd);
        return bytes;
    }

    // The order of the next four members matters: audio_ is built from engine_, and runtime_ from
    // engine_, profile_ and audio_. Destruction runs the other way round.
    vt::Engine engine_;
    MemoryProfile profile_;
    BrowserAudio audio_;
    vt::Runtime runtime_;
    std::optional<fs::path> scratch_;
    std::mutex video_lock_;                    // video_ between the two threads
    std::shared_ptr<vv::VideoSession> video_;  // the current export
    std::optional<fs::path> video_dir_;        // its scratch folder (worker thread)
};

ojson failure(const json& request_id, const std::string& text, const ojson& display = nullptr) {
    ojson reply{{"request_id", request_id}, {"ok", false}, {"error", text}};
    if (!display.is_null()) reply["display"] = display;
    return reply;
}

// One request handled and answered.
void handle(HostedSession& session, ReplyChannel& out, const json& request_id, const std::string& op,
            const json& body, long long stamp) {
    ojson reply;
    // The order of the handlers matters: DisplayedError derives from std::invalid_argument, so it
    // must be caught first or its display map would be lost. Refusals return their own text;
    // unexpected failures are logged and answered with the general VOCAL_COMPUTE_FAILED.
    try {
        std::optional<std::string> file;
        ojson value = session.dispatch(op, body, stamp, file);
        if (file) {
            out.send_with_base64(request_id, value, "base64", *file);
            return;
        }
        reply = ojson{{"request_id", request_id}, {"ok", true}, {"value", std::move(value)}};
    } catch (const DisplayedError& e) {
        reply = failure(request_id, e.what(), e.display());
    } catch (const vv::VideoError& e) {
        reply = failure(request_id, e.what(), e.display().is_null() ? ojson() : ojson(e.display()));
    } catch (const std::invalid_argument& e) {
        reply = failure(request_id, e.what());
    } catch (const std::out_of_range& e) {
        reply = failure(request_id, e.what());
    } catch (const std::domain_error& e) {
        reply = failure(request_id, e.what());
    } catch (const nlohmann::json::exception& e) {
        reply = failure(request_id, e.what());
    } catch (const std::runtime_error& e) {
        // The one runtime error whose text reaches the page. System errors, such as a failed
        // mkdtemp or read, also arrive here and go to the log instead.
        if (std::string_view(e.what()) == VIDEO_ENCODER_MISSING) {
            reply = failure(request_id, e.what());
        } else {
            std::fprintf(stderr, "vocal_child_failure op=%s error=%s\n", op.c_str(), e.what());
            reply = failure(request_id, std::string(VOCAL_COMPUTE_FAILED));
        }
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "vocal_child_failure op=%s error=out_of_memory\n", op.c_str());
        reply = failure(request_id, std::string(VOCAL_COMPUTE_FAILED));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vocal_child_failure op=%s error=%s\n", op.c_str(), e.what());
        reply = failure(request_id, std::string(VOCAL_COMPUTE_FAILED));
    }
    out.send(reply);
}

}  // namespace

std::set<int> parse_compute_cpus(std::string_view text) {
    std::set<int> cpus;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        // At the last part `comma` is npos, which substr takes as "to the end".
        const std::string part = trimmed(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
        // Nine digits at most keep std::stoi within int, since 999,999,999 is below 2,147,483,647.
        // An empty part is refused, so "1," fails, while "0, 2,2" gives the set {0, 2}.
        if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos)
            throw std::invalid_argument(std::string(INVALID_COMPUTE_CPUS));
        cpus.insert(std::stoi(part));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return cpus;
}

void configure_cpu_affinity(std::string_view text) {
    const std::set<int> wanted = parse_compute_cpus(text);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        throw std::runtime_error(std::string(COMPUTE_CPUS_UNAVAILABLE));
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    for (const int cpu : wanted) {
        // The bound must be tested first, because the parser lets through numbers far beyond the
        // fixed-size set. One unusable processor refuses the whole list, before any change is
        // applied.
        if (cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed))
            throw std::runtime_error(std::string(COMPUTE_CPUS_UNAVAILABLE));
        CPU_SET(cpu, &chosen);
    }
    if (::sched_setaffinity(0, sizeof chosen, &chosen) != 0)
        throw std::runtime_error(std::string(COMPUTE_CPUS_UNAVAILABLE));
}

bool light_request(std::string_view op, const nlohmann::json& body) {
    // These must not wait behind a queued render, so they run on the reading thread, possibly
    // while the worker is busy. A `live` request counts only when it switches phonation off.
    if (op == "animation/stop" || op == "deactivate" || op == "heartbeat" || op == "status") return true;
    return op == "live" && !vt::loosely_set(body, "active");
}

void validate_web_operation(std::string_view op, const nlohmann::json& body, bool preview_playing,
                            const vt::Engine& engine) {
    if (op == "live" && vt::loosely_set(body, "active")) refuse(WEB_NO_CONTINUOUS);
    if (preview_playing && preview_ops(op)) refuse(WEB_WAIT_FOR_PREVIEW);
    if (op == "preview") {
        const json duration = body.contains("duration") ? body["duration"] : json();
        // An exact comparison is enough because 0.5 has an exact binary form. A missing duration
        // is null and therefore refused.
        const bool exact = duration.is_number() && duration.get<double>() == WEB_PREVIEW_SECONDS;
        if (!exact || (body.contains("sequence") && !body["sequence"].is_null())) refuse(WEB_PREVIEW_ONLY);
    }
    if (op == "animation/prepare") {
        const ojson frames = vt::validate_frames(engine, body.contains("frames") ? body["frames"] : json());
        double total = 0.0;
        for (const auto& frame : frames) total += frame["duration"].get<double>();
        // Rounding to nine decimals keeps summation error from refusing a sequence of the
        // permitted length: with a limit of 5 s, a total of 5.000000000000001 becomes 5 and
        // passes, while 5.000000001 stays above it.
        const double scale = std::pow(10.0, WEB_SEQUENCE_DECIMALS);
        if (std::nearbyint(total * scale) / scale > WEB_SEQUENCE_SECONDS) refuse(WEB_SEQUENCE_TOO_LONG);
    }
    if (op == "video/begin") {
        // A missing duration, or one of another type, stays 0 and passes this limit; only a value
        // known to be too long is refused here.
        double duration = 0.0;
        if (body.contains("duration")) {
            const json& d = body["duration"];
            if (d.is_number()) {
                duration = d.get<double>();
            } else if (d.is_boolean()) {
                duration = d.get<bool>() ? 1.0 : 0.0;
            } else if (d.is_string()) {
                try {
                    // std::stod reads the leading number and ignores what follows, so "61s" counts
                    // as 61.
                    duration = std::stod(d.get<std::string>());
                } catch (const std::exception&) {
                    duration = 0.0;  // the export's own settings check refuses it
                }
            }
        }
        if (duration > WEB_VIDEO_SECONDS) {
            const std::string limit = short_number(WEB_VIDEO_SECONDS);
            throw DisplayedError("单次视频导出最多 " + limit + " 秒，请缩短序列。",
                                 ojson{{"key", std::string(WEB_VIDEO_LIMIT_KEY)}, {"values", {{"duration", limit}}}});
        }
    }
}

int vocal_child_main(const std::vector<std::string>& argv) {
    std::optional<fs::path> resources;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        // A switch without a value after it falls through to the usage error. If the switch is
        // repeated, the last folder wins.
        if (argv[i] == VOCAL_RESOURCES_SWITCH && i + 1 < argv.size()) {
            resources = fs::path(argv[++i]);
        } else {
            std::fprintf(stderr, "vocal_child_usage argument=%s\n", argv[i].c_str());
            return 2;
        }
    }
    if (!resources) {
        std::fputs("vocal_child_usage missing=--resources\n", stderr);
        return 2;
    }
    std::unique_ptr<ReplyChannel> replies;
    std::unique_ptr<HostedSession> session;
    try {
        // Done before any thread is started here, because the affinity applies to the calling
        // thread and later threads inherit it.
        if (const char* cpus = std::getenv(WEB_COMPUTE_CPUS_VARIABLE); cpus != nullptr) configure_cpu_affinity(cpus);
        bound_process();
        ::signal(SIGPIPE, SIG_IGN);  // a host that has gone breaks the channel, not the child
        // Buffered text must leave through the old descriptor before standard output is
        // redirected.
        std::fflush(stdout);
        // The replies move to a descriptor of 3 or above that is closed on exec, and standard
        // output then points to standard error, so stray prints cannot corrupt the reply lines.
        const int reply_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (reply_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
            throw std::system_error(errno, std::generic_category(), "reply channel");
        replies = std::make_unique<ReplyChannel>(reply_fd);
        // Built last, so that loading the engine already runs under the process limits.
        session = std::make_unique<HostedSession>(*resources);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vocal_child_start_failed error=%s\n", e.what());
        return 1;
    }

    int status = 0;
    {
        // Lives in an inner block, so it is joined before the session and the channel it refers to
        // are closed.
        Worker worker;
        HostedSession& s = *session;
        ReplyChannel& out = *replies;
        native::LineReader in(STDIN_FILENO);
        bool too_long = false;
        for (;;) {
            const auto line = read_request(in, too_long);
            if (!line) break;
            if (too_long) {
                std::fputs("vocal_child_request_too_long\n", stderr);
                status = 2;
                break;
            }
            // With exceptions turned off, bad JSON yields a discarded value. Any malformed line
            // ends the session with status 2, though requests already queued are still handled.
            json request = json::parse(*line, nullptr, false);
            if (request.is_discarded() || !request.is_object() || !request.contains("op") ||
                !request["op"].is_string()) {
                std::fputs("vocal_child_request_malformed\n", stderr);
                status = 2;
                break;
            }
            // Taken as the request is read and not when it runs, so that time spent in the queue
            // counts when the runtime compares generations.
            const long long stamp = s.runtime().cancel_generation.load();
            std::string op = request["op"].get<std::string>();
            json request_id = request.contains("request_id") ? request["request_id"] : json();
            json body = request.contains("body") ? std::move(request["body"]) : json::object();
            // Must come before the submit below, since the worker may be inside the very finish
            // this cancel is meant to stop.
            if (op == "video/cancel") s.raise_video_cancel(body);
            if (light_request(op, body)) {
                handle(s, out, request_id, op, body, stamp);
            } else {
                // The request's parts are moved into the task because the loop's variables end
                // with this pass; the session and channel are held by reference and outlive the
                // worker.
                worker.submit([&s, &out, request_id = std::move(request_id), op = std::move(op),
                               body = std::move(body), stamp] { handle(s, out, request_id, op, body, stamp); });
            }
        }
        worker.finish();
    }
    try {
        // A failure while closing is only logged; the exit status still tells how the input ended.
        session->close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vocal_child_close_failed error=%s\n", e.what());
    }
    replies->close();
    return status;
}

}  // namespace zav_worker

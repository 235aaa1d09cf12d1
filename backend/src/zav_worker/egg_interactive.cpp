/*
 * Holds one EGG preview session at a time for one owner, on a road chosen at construction. The
 * persistent road keeps a child process and trades a JSON line for a length-prefixed reply in
 * exchange(); the one-shot road runs a new bounded child per call and keeps recording and state in
 * two memory files, or failing that the recording's bytes. open() makes the token that update()
 * and release() must present with the owner, and close_locked() takes the session down. lock_
 * guards the session for a whole call; timer_mutex_ guards the idle deadline and may be taken
 * while holding lock_, not the other way round.
 */
#include "zav_worker/egg_interactive.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <system_error>

#include "zav_contracts/sha256.h"
#include "zav_worker/egg_interactive_child.h"
#include "zav_worker/egg_reply_text.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/native/anonymous_memory.h"
#include "zav_worker/native/bounded_child.h"
#include "zav_worker/native/descriptors.h"
#include "zav_worker/native/linux_runtime.h"
#include "zav_worker/native/posix.h"
#include "zav_worker/native/process_group.h"
#include "zav_worker/resource_profiles.h"

// POSIX leaves this declaration to the program. It stays outside the namespaces so that it names
// the C library's variable.
extern char** environ;

namespace zav_worker::egg_interactive {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// [[noreturn]] lets functions and lambdas that return a value end a branch in fail() without a
// return statement.
[[noreturn]] void fail(std::string_view code, int status) { throw PreviewError(std::string(code), status); }

std::string ascii(const Json& j) { return j.dump(-1, ' ', true, Json::error_handler_t::replace); }

std::string hex_uuid() {
    std::string id = random_uuid();
    std::erase(id, '-');
    return id;
}

// A folder with one empty ".wav" file for the native REAPER program.
fs::path native_slot(const fs::path& parent) {
    // The random part keeps the folders of concurrent sessions and calls apart. Callers get the
    // file's path, so cleanup must remove its parent_path().
    const fs::path folder = parent / ("zav-egg-reaper-" + hex_uuid());
    fs::create_directory(folder);
    // create_directory leaves the mode to the umask; this narrows it to the owner before the file
    // is made.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path slot = folder / "input.wav";
    std::ofstream(slot).close();
    return slot;
}

// Filesystem errors are dropped so that the rest of a teardown still runs, and so that a failure
// already being reported is not replaced by one from the cleanup.
void remove_quietly(const std::optional<fs::path>& path) {
    if (!path) return;
    std::error_code ignored;
    fs::remove_all(*path, ignored);
}

}  // namespace

// Used only when the options name no road. A profile with shared admission gets a child per call;
// the others keep one child alive between calls.
Road selected_road() {
    try {
        return selected_profile().shared_admission ? Road::one_shot : Road::persistent;
    } catch (const std::exception&) {
        return Road::one_shot;  // a refused profile setting: its failure shows on the first call
    }
}

// The persistent child, its pipes and its memory watcher.
struct InteractivePreview::Child {
    explicit Child(native::GuardedChild started) : process(std::move(started)) {}
    native::GuardedChild process;
    std::unique_ptr<native::LineReader> output;
    // The child is spawned in a new session, so its process id is also its group id, and
    // kill(-group) reaches helpers it started that stayed in the group.
    pid_t group = -1;
    // Ceiling for the resident memory of the group, compared by watch().
    std::int64_t memory_bytes = 0;
    // Guards watch_stop; stop() sets the flag under it, so the wake-up cannot slip in between the
    // watcher's test and its wait.
    std::mutex watch_mutex;
    std::condition_variable watch_wake;
    bool watch_stop = false;
    bool killed_for_memory = false;
    std::thread watcher;

    // Thread body of the memory watcher. The predicate form of wait_for returns true once
    // watch_stop is set, which ends the loop; a plain timeout returns false and takes one sample.
    // It looks at resident memory of the group, which the per-process address space limit does not
    // cover.
    void watch() {
        std::unique_lock guard(watch_mutex);
        while (!watch_wake.wait_for(guard, std::chrono::duration<double>(MEMORY_SAMPLE_SECONDS),
                                    [&] { return watch_stop; })) {
            const std::vector<pid_t> members = native::group_members(group);
            // An empty group has nothing left to measure, so the thread ends by itself; stop()
            // still has to join it.
            if (members.empty()) return;
            if (native::resident_bytes(members) > memory_bytes) {
                std::fprintf(stderr, "egg_preview_memory_exceeded limit=%lld\n", static_cast<long long>(memory_bytes));
                killed_for_memory = true;
                ::kill(-group, SIGKILL);
                return;
            }
        }
    }

    bool alive() { return !process.guard_ended(); }

    // Ends the child in rising steps: end of input, SIGTERM, then SIGKILL, with up to
    // STOP_WAIT_SECONDS after each signal, so a stubborn child can hold the caller for two such
    // waits. The watcher is joined first: it uses this object, and destroying a joinable
    // std::thread would terminate the host.
    void stop() {
        {
            std::lock_guard guard(watch_mutex);
            watch_stop = true;
        }
        watch_wake.notify_all();
        if (watcher.joinable()) watcher.join();
        process.close_input();
        if (alive()) {
            ::kill(-group, SIGTERM);
            if (!process.wait_guard(STOP_WAIT_SECONDS)) {
                ::kill(-group, SIGKILL);
                process.wait_guard(STOP_WAIT_SECONDS);
            }
        }
        ::kill(-group, SIGKILL);  // stragglers of the group; an empty group answers ESRCH
        process.close_output();
    }
};

// The two memory files of a one-shot session.
struct InteractivePreview::Memory {
    // -1 means not created. The destructor closes whatever exists, so a setup that fails halfway
    // leaks no descriptor.
    int state = -1;
    int source = -1;
    std::size_t source_size = 0;
    ~Memory() {
        if (state >= 0) ::close(state);
        if (source >= 0) ::close(source);
    }
};

InteractivePreview::InteractivePreview(Options options)
    : options_(std::move(options)), road_(options_.road ? *options_.road : selected_road()) {
    // A child that dies mid-exchange must fail the write, not end the host.
    ::signal(SIGPIPE, SIG_IGN);
    // Started in the constructor's body, when the members the loop uses already exist.
    timer_ = std::thread([this] { timer_loop(); });
}

InteractivePreview::~InteractivePreview() {
    {
        std::lock_guard guard(timer_mutex_);
        timer_stop_ = true;
    }
    timer_wake_.notify_all();
    // The timer thread has to be gone before close() and the destruction of the members, since it
    // locks both mutexes and may close the session itself.
    if (timer_.joinable()) timer_.join();
    // An exception leaving a destructor would terminate the program.
    try {
        close();
    } catch (...) {
    }
}

// Returns a copy taken under lock_. As open() and update() hold that lock throughout, this call,
// like token() and child_pid(), waits for a running exchange to finish.
std::optional<std::string> InteractivePreview::owner() const {
    std::lock_guard guard(lock_);
    return owner_;
}

std::optional<std::string> InteractivePreview::token() const {
    std::lock_guard guard(lock_);
    return token_;
}

std::optional<pid_t> InteractivePreview::child_pid() const {
    std::lock_guard guard(lock_);
    if (!child_) return std::nullopt;
    return child_->process.main_pid();
}

// Records use of the session; the caller holds lock_, which guards touched_. A deadline already
// set is left alone, because timer_loop() compares touched_ with the clock when it fires and sets
// a later one if needed.
void InteractivePreview::touch() {
    touched_ = Clock::now();
    {
        std::lock_guard guard(timer_mutex_);
        if (!timer_due_) timer_due_ = touched_ + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(options_.idle_seconds));
    }
    timer_wake_.notify_all();
}

// Sleeps until the deadline, then closes the session if it has been idle long enough. With an idle
// time of 60 s and uses at 0 s and 50 s, the timer fires at 60 s, sees 10 s of idleness and sets
// the next deadline to 120 s, where 70 s of idleness closes the session. Closing can thus come
// later than the idle time, by less than one more such period plus any wait for lock_.
void InteractivePreview::timer_loop() {
    std::unique_lock guard(timer_mutex_);
    for (;;) {
        if (timer_stop_) return;
        if (!timer_due_) {
            // Without a deadline the thread sleeps until touch() or the destructor notifies it;
            // the loop then tests all conditions again, so spurious wake-ups do no harm.
            timer_wake_.wait(guard);
            continue;
        }
        if (Clock::now() < *timer_due_) {
            timer_wake_.wait_until(guard, *timer_due_);
            continue;
        }
        // Cleared before the locks change hands, so a touch() in between can set a new deadline.
        timer_due_.reset();
        // timer_mutex_ must be free before lock_ is taken: touch() and close_locked() take them in
        // the order lock_, timer_mutex_, and the reverse order here could deadlock.
        guard.unlock();
        {
            std::lock_guard session(lock_);
            // The session may have been closed while no lock was held; then there is nothing to do
            // and no deadline to set.
            if (token_) {
                const auto idle = std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(options_.idle_seconds));
                if (Clock::now() - touched_ >= idle) {
                    std::fprintf(stderr, "egg_preview_idle_closed\n");
                    close_locked();
                } else {
                    std::lock_guard again(timer_mutex_);
                    timer_due_ = Clock::now() + idle;
                }
            }
        }
        guard.lock();
    }
}

void InteractivePreview::close() {
    std::lock_guard guard(lock_);
    close_locked();
}

// Needs lock_ held. Every step accepts a part that is absent, so it can run twice in a row, as
// when exchange() closes the session and the handler in open() closes it again.
void InteractivePreview::close_locked() {
    linux_raw_.reset();
    linux_audio_key_.reset();
    memory_.reset();
    {
        std::lock_guard guard(timer_mutex_);
        timer_due_.reset();
    }
    // The child is stopped before the scratch files go, because it may still be using them.
    if (child_) {
        child_->stop();
        child_.reset();
    }
    owner_.reset();
    token_.reset();
    // The slot is a file in a folder of its own, so the folder is what has to be removed.
    if (native_scratch_) remove_quietly(native_scratch_->parent_path());
    native_scratch_.reset();
    remove_quietly(source_scratch_);
    source_scratch_.reset();
    long_source_ = false;
}

// A wrong owner, an outdated token and a closed session give the same answer, so the caller learns
// only that this session cannot be used.
void InteractivePreview::require_session(const std::string& owner, const std::string& token) const {
    if (!owner_ || *owner_ != owner || !token_ || *token_ != token) fail("egg_preview_expired", http_status::GONE);
}

// Replaces the owner's previous session, if there is one, and answers with the first reply plus
// "session_id". The id is made only after the child has answered well, so a failed open leaves no
// session behind.
Json InteractivePreview::open(const std::string& owner, Bytes raw, const std::optional<fs::path>& source_path,
                              const std::optional<fs::path>& source_scratch) {
    // Only recordings given as bytes are checked here, and empty ones are refused; a source_path
    // is measured in open_persistent() against the larger-file budget.
    if (!source_path && (raw.empty() || static_cast<std::int64_t>(raw.size()) > BYTES_MAX)) {
        fail("egg_input_budget", http_status::PAYLOAD_TOO_LARGE);
    }
    if (road_ == Road::one_shot && source_path) fail("egg_input_budget", http_status::PAYLOAD_TOO_LARGE);
#if !defined(__linux__)
    // The Windows (job object) and macOS (process group) roads are not part
    // of this build.
    fail("preview_platform_unverified", http_status::UNAVAILABLE);
#endif
    std::lock_guard guard(lock_);
    // Tested before close_locked(), so a refused owner does not disturb the running session. The
    // same owner may open again without releasing first.
    if (token_ && owner_ != owner) fail("preview_busy", http_status::TOO_MANY_REQUESTS);
    close_locked();

    if (road_ == Road::one_shot) {
        // The null config marks the opening call: no settings, no checkpoint and no REAPER slot,
        // just the recording's bytes.
        Json reply = one_shot(&raw, nullptr, false, false);
        // The recording's memory file, sealed before any child sees it, and
        // the empty state file. Without them every call carries the bytes.
        auto memory = std::make_unique<Memory>();
        try {
            memory->state = native::create("zav-egg-state-" + hex_uuid());
            if (::fchmod(memory->state, 0600) != 0) throw std::system_error(errno, std::generic_category(), "fchmod");
            memory->source = native::create("zav-egg-source-" + hex_uuid(), true);
            const int writer = ::dup(memory->source);
            if (writer < 0) throw std::system_error(errno, std::generic_category(), "dup");
            try {
                native::write_all(writer, std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
            } catch (...) {
                ::close(writer);
                throw;
            }
            ::close(writer);
            if (::fchmod(memory->source, 0400) != 0) throw std::system_error(errno, std::generic_category(), "fchmod");
            native::seal(memory->source, native::IMMUTABLE | native::SEAL_SEAL);
            // Kept separately because the host's own copy of the bytes is dropped below, while
            // each later header still needs the size.
            memory->source_size = raw.size();
            memory_ = std::move(memory);
            // An empty but present value: update() takes a missing linux_raw_ as an expired
            // session, and one_shot() dereferences it.
            linux_raw_ = Bytes{};
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "egg_preview_memory_files_unavailable reason=%s\n", e.what());
            memory_.reset();
            // Fallback without memory files: the host keeps the bytes and one_shot() appends them
            // to the input of every call.
            linux_raw_ = std::move(raw);
        }
        owner_ = owner;
        token_ = random_uuid();
        touch();
        Json out = Json{{"session_id", *token_}};
        // Moved, not copied: a long recording's overview is megabytes of text.
        for (auto& [k, v] : reply.items()) out[k] = std::move(v);
        return out;
    }

    // Persistent road.
    source_scratch_ = source_scratch;
    try {
        Json reply = open_persistent(raw, source_path);
        // A reply with a non-empty overview marks a long recording; update() then allows
        // FILE_EXCHANGE_SECONDS instead of BYTES_EXCHANGE_SECONDS.
        const auto overview = reply.find("overview_base64");
        long_source_ = overview != reply.end() && overview->is_string() && !overview->get_ref<const std::string&>().empty();
        owner_ = owner;
        token_ = random_uuid();
        touch();
        Json out = Json{{"session_id", *token_}};
        // Moved, not copied: a long recording's overview is megabytes of text.
        for (auto& [k, v] : reply.items()) out[k] = std::move(v);
        return out;
    } catch (const PreviewError&) {
        close_locked();
        throw;
    } catch (const CodedError& e) {
        // The specific code is kept but turned into a PreviewError, as callers need an HTTP status
        // with it. Other exceptions get a general code, with their text going to stderr.
        close_locked();
        fail(e.code(), http_status::UNAVAILABLE);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "egg_preview_open_failed reason=%s\n", e.what());
        close_locked();
        fail("egg_runtime_unavailable", http_status::UNAVAILABLE);
    }
}

// Starts the child, checks its first line and sends the recording, as a path or as bytes. Runs
// under lock_; failures are left to open(), whose handlers stop the child and remove the scratch
// files.
Json InteractivePreview::open_persistent(const Bytes& raw, const std::optional<fs::path>& source_path) {
    if (source_path) {
        std::error_code ec;
        const auto size = fs::file_size(*source_path, ec);
        if (ec || size == 0 || size > FILE_MAX_BYTES) fail("egg_input_budget", http_status::PAYLOAD_TOO_LARGE);
    }
    native::SpawnSpec spec;
    spec.argv = options_.command.empty()
                    ? native::linux_command(egg_interactive_child::ENTRY, egg_interactive_child::PERSISTENT_SWITCH)
                    : options_.command;
    for (char** item = environ; *item != nullptr; ++item) spec.environment.emplace_back(*item);
    for (std::string_view name : native::THREAD_VARIABLES) spec.environment.push_back(std::string(name) + "=1");
    // Makes the child leader of its own process group, which the kill(-group) calls rely on.
    spec.new_session = true;
    spec.guard = false;
    if (native::ADDRESS_SPACE_LIMITED) {
        spec.rlimits.push_back({RLIMIT_AS, static_cast<rlim_t>(options_.memory_bytes)});
    }
    auto child = std::make_unique<Child>(native::spawn_guarded(spec));
    child->group = child->process.main_pid();
    child->memory_bytes = options_.memory_bytes;
    child->output = std::make_unique<native::LineReader>(child->process.output_fd());
    // Stored before the first read, so that close_locked() finds and stops the child if the
    // handshake fails.
    child_ = std::move(child);

    // The first line is the process id of the loop, and nothing before it.
    const native::LineRead first = child_->output->read_line(LENGTH_LINE_BYTES, -1, FIRST_LINE_SECONDS);
    // The line must equal the spawned process id exactly; for process 4321 that is "4321\n". Any
    // other output, a timeout or an early end means the reply stream cannot be relied on to start
    // at the right byte.
    std::string pid_text = first.text;
    if (!pid_text.empty() && pid_text.back() == '\n') pid_text.pop_back();
    if (first.kind != native::LineRead::Kind::line || pid_text != std::to_string(child_->process.main_pid())) {
        throw std::runtime_error("The preview child did not start with its process id");
    }
    // The raw pointer stays valid because close_locked() calls stop(), which joins the thread,
    // before it destroys the child.
    child_->watcher = std::thread([c = child_.get()] { c->watch(); });

    Json request = Json::object();
    if (source_path) {
        request["source_path"] = source_path->string();
    } else {
        // The size tells the child how many raw bytes follow the request line.
        request["size"] = raw.size();
    }
    if (options_.reaper_binary) {
        // Unlike the slot of a one-shot call, this one serves the whole session and is removed by
        // close_locked().
        native_scratch_ = native_slot(fs::temp_directory_path());
        request["native_scratch"] = native_scratch_->string();
        request["reaper_binary"] = *options_.reaper_binary;
    }
    return exchange(ascii(request) + "\n", source_path ? Bytes{} : raw,
                    source_path ? FILE_EXCHANGE_SECONDS : BYTES_EXCHANGE_SECONDS);
}

// Sends one request and reads one reply of the form "<length>\n<body>". The pipe work runs in a
// thread so that this call can give up after `seconds`. Both ways out join that thread before
// returning, which keeps its references to the arguments and the promise valid. Needs lock_ held,
// since it may close the session.
Json InteractivePreview::exchange(const std::string& line, const Bytes& payload, double seconds) {
    Child* child = child_.get();
    std::promise<Json> slot;
    std::future<Json> value = slot.get_future();
    std::thread worker([child, &line, &payload, &slot] {
        // Failures of the pipe or the framing become a marked reply, since an exception must not
        // leave a thread. The mark separates them from an "error" sent by the child.
        const auto broken = [&](const char* why) {
            std::fprintf(stderr, "egg_preview_exchange_broken reason=%s\n", why);
            slot.set_value(Json{{"error", "egg_preview_failed"}, {"_broken", true}});
        };
        try {
            const int in = child->process.input_fd();
            native::write_all(in, line);
            if (!payload.empty()) {
                native::write_all(in, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
            }
            const native::LineRead head = child->output->read_line(LENGTH_LINE_BYTES);
            if (head.text.empty() || head.text.back() != '\n') return broken("no length line");
            std::size_t a = 0, b = head.text.size();
            while (a < b && std::isspace(static_cast<unsigned char>(head.text[a]))) ++a;
            while (b > a && std::isspace(static_cast<unsigned char>(head.text[b - 1]))) --b;
            // At most 8 digits, so the sum below stays under 100,000,000 and cannot overflow. For
            // " 42\n" the trimming gives a = 1 and b = 3, and the loop builds 4, then 42.
            if (a == b || b - a > 8) return broken("bad length");
            std::int64_t length = 0;
            for (std::size_t i = a; i < b; ++i) {
                if (head.text[i] < '0' || head.text[i] > '9') return broken("bad length");
                length = length * 10 + (head.text[i] - '0');
            }
            if (length < 1 || length > REPLY_MAX_BYTES) return broken("length out of range");
            const std::string body = child->output->read_exact(static_cast<std::size_t>(length));
            if (static_cast<std::int64_t>(body.size()) != length) return broken("short reply");
            Json reply = egg_reply_text::read_reply(body);
            if (!reply.is_object()) return broken("reply not an object");
            slot.set_value(std::move(reply));
        } catch (const std::exception& e) {
            broken(e.what());
        }
    });
    const bool arrived = value.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
    if (!arrived) {
        // Killing the group ends the exchange's reads and writes; the child
        // record goes only once the exchange thread has let go of it.
        ::kill(-child->group, SIGKILL);
        worker.join();
        close_locked();
        fail("preview_timeout", http_status::UNAVAILABLE);
    }
    worker.join();
    Json reply = value.get();
    if (reply.contains("_broken")) {
        // After a broken exchange the position in the stream is unknown, and a later request could
        // read leftovers as its reply; the session has to end.
        close_locked();
        fail("egg_preview_failed", http_status::UNPROCESSABLE);
    }
    // A refusal by the child came in a whole, well-framed reply, so the stream is still in step
    // and the session is kept here.
    if (reply.contains("error")) {
        const std::string code = reply["error"].is_string() ? reply["error"].get<std::string>() : "egg_preview_failed";
        fail(code, http_status::UNPROCESSABLE);
    }
    touched_ = Clock::now();
    return reply;
}

Json InteractivePreview::update(const std::string& owner, const std::string& token, const Json& config, bool auto_db,
                                bool need_audio) {
    // Held for the whole exchange, so requests and replies of two callers cannot mix on the pipes.
    std::lock_guard guard(lock_);
    require_session(owner, token);
    // Every exchange counts as use, a refused one too: the idle time runs
    // from its end, so a slow refusal cannot let the session expire under
    // the user who just asked.
    struct TouchOnExit {
        InteractivePreview* self;
        ~TouchOnExit() {
            // Declared after guard and so destroyed before it: touch() still runs under lock_. A
            // session closed on the way has no token_, and its timer stays off.
            if (self->token_) self->touch();
        }
    } touch_on_exit{this};
    if (road_ == Road::one_shot) {
        if (!linux_raw_) fail("egg_preview_expired", http_status::GONE);
        Json reply = one_shot(nullptr, config, auto_db, need_audio);
        if (reply.contains("audio_base64") && reply["audio_base64"].is_string() &&
            !reply["audio_base64"].get<std::string>().empty()) {
            // Remembers which channel order the last delivered audio had. A reply without audio
            // leaves the key as it was.
            linux_audio_key_ = config.is_object() && config.contains("flip_channels") &&
                               config["flip_channels"].is_boolean() && config["flip_channels"].get<bool>();
        }
        touch();
        return reply;
    }
    if (!child_) fail("egg_preview_expired", http_status::GONE);
    Json request = Json{{"config", config}, {"auto_db", auto_db}, {"need_audio", need_audio}};
    try {
        Json reply = exchange(ascii(request) + "\n", {}, long_source_ ? FILE_EXCHANGE_SECONDS : BYTES_EXCHANGE_SECONDS);
        touch();
        return reply;
    } catch (const PreviewError&) {
        // A refused request leaves the session open for another try; only a dead child ends it.
        if (child_ && !child_->alive()) close_locked();
        throw;
    }
}

// Runs one child from start to end and returns its parsed reply. `raw` is given by open();
// update() passes null and uses the session's memory files or stored bytes. It changes no session
// member, so a failed call leaves the session as it was.
Json InteractivePreview::one_shot(const Bytes* raw, const Json& config, bool auto_db, bool need_audio) {
    const native::RuntimeProfile profile = [] {
        try {
            return native::load_profile();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "egg_preview_runtime_failed reason=%s\n", e.what());
            fail("egg_preview_failed", http_status::UNAVAILABLE);
        }
    }();
    const fs::path cache = profile.profile.at("cache").get<std::string>();
    const Bytes& bytes = raw != nullptr ? *raw : *linux_raw_;
    Json header = Json::object();
    header["size"] = bytes.size();
    header["config"] = config;
    const bool in_memory = raw == nullptr && memory_;
    bool inherit = false;
    if (raw == nullptr) {
        const bool flip = config.is_object() && config.contains("flip_channels") &&
                          config["flip_channels"].is_boolean() && config["flip_channels"].get<bool>();
        if (memory_) {
            // The child inherits both memory files as its descriptors 3 and
            // 4; a runner that starts it elsewhere gets the host's paths.
            inherit = options_.memory_by_path ? false : native::select_runner() == native::Runner::process_group;
            const std::string host = "/proc/" + std::to_string(::getpid()) + "/fd/";
            // Replaces the size set above, which is 0 here because linux_raw_ is empty when the
            // memory files are in use.
            header["size"] = memory_->source_size;
            header["source_memory"] = inherit ? std::string("/proc/self/fd/3") : host + std::to_string(memory_->source);
        }
        // True only if no audio is asked for and the last delivered audio had the same channel
        // order. After audio with flip false, a request with flip true gives false; so does a
        // session that has delivered none.
        header["audio_ready"] = !need_audio && linux_audio_key_ == flip;
        header["auto_db"] = auto_db;
        if (memory_) {
            header["checkpoint"] = inherit ? std::string("/proc/self/fd/4")
                                           : "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(memory_->state);
        }
    }
    std::optional<fs::path> reaper_slot;
    // Comparing the JSON value with true means that a string or a number in this field does not
    // count as a request for REAPER.
    if (config.is_object() && config.contains("keep_reaper_f0") && config["keep_reaper_f0"] == true) {
        if (!profile.profile.contains("reaper_binary") || !profile.profile["reaper_binary"].is_string()) {
            fail("egg_reaper_unavailable", http_status::UNAVAILABLE);
        }
        reaper_slot = native_slot(cache);
        header["native_scratch"] = reaper_slot->string();
        header["reaper_binary"] = profile.profile["reaper_binary"];
    }
    std::string input = ascii(header) + "\n";
    // With memory files the input is the header line alone; otherwise the recording follows it
    // directly.
    if (!in_memory) input.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The input budget covers the largest recording plus its header, and the smaller of the two
    // memory limits applies.
    const io::Limits limits({.input_bytes = BYTES_MAX + HEADER_BYTES,
                             .output_bytes = REPLY_MAX_BYTES,
                             .process_bytes = std::min(options_.memory_bytes, ONE_SHOT_MEMORY_BYTES),
                             .timeout_seconds = options_.one_shot_seconds});
    std::string output;
    try {
        native::BoundedOptions run;
        if (native::malloc_hugetlb_supported()) run.environment.emplace_back(native::MALLOC_PREVIEW_SETTING);
        // The order matters: the first descriptor becomes 3 and the second 4, matching the
        // "source_memory" and "checkpoint" paths in the header.
        if (inherit) run.inherit_fds = {memory_->source, memory_->state};
        output = native::run_bounded(
            native::linux_command(egg_interactive_child::ENTRY, egg_interactive_child::ONE_SHOT_SWITCH), input, cache,
            selected_profile().limits(limits), run);
    } catch (const io::LimitError& e) {
        // The slot belongs to this run alone, so it is removed here, in the handler below and
        // after a normal end.
        if (reaper_slot) remove_quietly(reaper_slot->parent_path());
        if (e.code() == "native_timeout") fail("preview_timeout", http_status::UNAVAILABLE);
        std::fprintf(stderr, "egg_preview_run_failed reason=%s\n", e.what());
        fail("egg_preview_failed", http_status::UNAVAILABLE);
    } catch (const std::exception& e) {
        if (reaper_slot) remove_quietly(reaper_slot->parent_path());
        std::fprintf(stderr, "egg_preview_run_failed reason=%s\n", e.what());
        fail("egg_preview_failed", http_status::UNAVAILABLE);
    }
    if (reaper_slot) remove_quietly(reaper_slot->parent_path());
    Json reply;
    try {
        reply = egg_reply_text::read_reply(output);
    } catch (const std::exception&) {
        fail("egg_preview_failed", http_status::UNAVAILABLE);
    }
    if (!reply.is_object()) fail("egg_preview_failed", http_status::UNAVAILABLE);
    // The child ran and refused the request, hence a different status from the run failures above.
    if (reply.contains("error")) {
        fail(reply["error"].is_string() ? reply["error"].get<std::string>() : "egg_preview_failed",
             http_status::UNPROCESSABLE);
    }
    return reply;
}

// A stale pair is ignored without an error: if an owner has opened again, a late release with the
// first token leaves the second session running.
void InteractivePreview::release(const std::string& owner, const std::string& token) {
    std::lock_guard guard(lock_);
    if (owner_ && *owner_ == owner && token_ && *token_ == token) close_locked();
}

}  // namespace zav_worker::egg_interactive

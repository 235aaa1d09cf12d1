#include "zav_worker/vocal_sessions.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/entries.h"
#include "zav_worker/native/descriptors.h"
#include "zav_worker/native/posix.h"
#include "zav_worker/native/process_group.h"
#include "zav_worker/resource_profiles.h"
#include "zav_worker/vocal_child.h"
#include "zav_worker/vocal_video.h"

extern char** environ;

namespace zav_worker {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr int GONE = 410;
constexpr int NOT_FOUND = 404;
constexpr int TOO_MANY = 429;
constexpr int TOO_LARGE = 413;
constexpr int CONFLICT = 409;
constexpr int UNAVAILABLE = 503;
constexpr int REJECTED = 422;

[[noreturn]] void fail(std::string_view code, int status) { throw VocalError(std::string(code), status); }

std::string request_id() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a request id");
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Request lines: UTF-8 as itself, no blanks, non-finite numbers refused.
constexpr JsonStyle REQUEST_JSON{.sort_keys = false};

// The managers alive in this process, closed at exit.
std::mutex& registry_lock() {
    static std::mutex lock;
    return lock;
}
std::set<VocalSessions*>& registry() {
    static std::set<VocalSessions*> managers;
    return managers;
}
void close_all_at_exit() {
    std::vector<VocalSessions*> managers;
    {
        std::lock_guard g(registry_lock());
        managers.assign(registry().begin(), registry().end());
    }
    for (VocalSessions* m : managers) {
        try {
            m->close();
        } catch (...) {
        }
    }
}

// The fixed start of a successful reply as the child writes it; a large
// reply with this start keeps the text after it as the value's text.
std::optional<std::string_view> raw_value(std::string_view line, const std::string& id) {
    const std::string head = "{\"request_id\":\"" + id + "\",\"ok\":true,\"value\":";
    if (!line.starts_with(head) || !line.ends_with("}")) return std::nullopt;
    return line.substr(head.size(), line.size() - head.size() - 1);
}

// How a session's child starts, through the bounded-child layer's guarded
// start: a process group of its own, the hosted child's limits applied
// before it runs (it sets the same ones again itself), memory capped by the
// host's resource profile, standard error discarded, and the service's
// environment with one-thread numeric libraries, the profile's name and the
// session's scratch folder.
native::SpawnSpec child_spec(const fs::path& resources, const std::vector<std::string>& command,
                             const fs::path& scratch) {
    native::SpawnSpec spec;
    spec.argv = command.empty()
                    ? zav_worker::command(VOCAL_CHILD_MODULE, {std::string(VOCAL_RESOURCES_SWITCH), resources.string()})
                    : command;
    // A program that cannot run fails here, as a child that cannot start.
    if (spec.argv.empty() || !fs::path(spec.argv[0]).is_absolute() || ::access(spec.argv[0].c_str(), X_OK) != 0)
        throw std::system_error(errno != 0 ? errno : ENOENT, std::generic_category(), "vocal child program");
    const ResourceProfile& profile = selected_profile();
    std::vector<std::string> fixed;
    for (std::string_view name : native::THREAD_VARIABLES) fixed.push_back(std::string(name) + "=1");
    fixed.push_back(std::string(RESOURCE_PROFILE_VARIABLE) + "=" + std::string(profile.name));
    fixed.push_back(std::string(VOCAL_SCRATCH_VARIABLE) + "=" + scratch.string());
    for (char** item = environ; *item != nullptr; ++item) {
        const std::string_view text(*item);
        const auto name = text.substr(0, text.find('=') + 1);
        if (std::none_of(fixed.begin(), fixed.end(), [&](const std::string& f) { return f.starts_with(name); }))
            spec.environment.emplace_back(text);
    }
    spec.environment.insert(spec.environment.end(), fixed.begin(), fixed.end());
    spec.new_session = true;
    spec.guard = false;
    spec.rlimits = {{RLIMIT_CPU, VOCAL_CHILD_CPU_SECONDS},
                    {RLIMIT_NOFILE, VOCAL_CHILD_OPEN_FILES},
                    {RLIMIT_CORE, 0},
                    {RLIMIT_FSIZE, VOCAL_CHILD_FILE_BYTES}};
    if (native::ADDRESS_SPACE_LIMITED) {
        const auto bytes = profile.capped_process_bytes(static_cast<std::int64_t>(VOCAL_CHILD_ADDRESS_SPACE));
        spec.rlimits.push_back({RLIMIT_AS, static_cast<rlim_t>(bytes)});
    }
    return spec;
}

}  // namespace

double vocal_monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

VocalClass vocal_class(std::string_view op, const json& body) {
    if (op == "heartbeat" || op == "status") return VocalClass::status;
    if (op == "animation/stop" || op == "deactivate") return VocalClass::stop;
    if (op == "live") {
        bool active = false;
        if (body.is_object() && body.contains("active")) {
            const json& v = body["active"];
            if (v.is_boolean()) active = v.get<bool>();
            else if (v.is_number()) active = v.get<double>() != 0.0;
            else if (v.is_string() || v.is_array() || v.is_object()) active = !v.empty();
        }
        return active ? VocalClass::compute : VocalClass::stop;
    }
    if (op == "video/cancel") return VocalClass::cancel;
    return VocalClass::compute;
}

double vocal_time_limit(std::string_view op, const json& body) {
    if (vocal_class(op, body) != VocalClass::compute) return VOCAL_LIGHT_SECONDS;
    if (op == "video/finish") return vocal_video::MP4_TIMEOUT_SECONDS + VOCAL_VIDEO_FINISH_MARGIN_SECONDS;
    return VOCAL_COMPUTE_SECONDS;
}

// ---- one session ----------------------------------------------------------

struct VocalSession::Mailbox {
    std::mutex lock;
    std::condition_variable ready;
    bool filled = false;
    bool unavailable = false;
    json reply;                // ok, value or error, display
    std::string line;          // a large successful reply, kept as text
    std::optional<std::size_t> value_at, value_size;
};

VocalSession::VocalSession(const fs::path& resources, VocalIdentity identity, const std::vector<std::string>& command,
                           VocalClock clock)
    : id_(random_uuid()), identity_(std::move(identity)), clock_(std::move(clock)) {
    std::string pattern = (fs::temp_directory_path() / (std::string(VOCAL_SCRATCH_PREFIX) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "vocal session scratch");
    scratch_ = pattern;
    try {
        child_ = std::make_unique<native::GuardedChild>(native::spawn_guarded(child_spec(resources, command, scratch_)));
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(scratch_, ignored);
        throw;
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        const int error = errno;
        end_child();
        std::error_code ignored;
        fs::remove_all(scratch_, ignored);
        throw std::system_error(error, std::generic_category(), "vocal session pipe");
    }
    wake_read_ = wake[0];
    wake_write_ = wake[1];
    touched_ = clock_();
    reader_ = std::thread([this] { read_replies(); });
}

VocalSession::~VocalSession() {
    try {
        close();
    } catch (...) {
    }
}

double VocalSession::touched() const {
    std::lock_guard g(guard_);
    return touched_;
}
void VocalSession::touch() {
    std::lock_guard g(guard_);
    touched_ = clock_();
}
bool VocalSession::closed() const {
    std::lock_guard g(guard_);
    return closed_;
}
bool VocalSession::child_exited() {
    std::lock_guard p(process_lock_);
    return child_->guard_ended();
}

void VocalSession::end_child() {
    std::lock_guard p(process_lock_);
    if (child_->guard_ended()) return;
    // Until it is reaped the child holds its group's id: the group, with
    // anything the child started, ends with it.
    ::kill(-child_->group(), SIGKILL);
    if (!child_->wait_guard(VOCAL_CLOSE_WAIT_SECONDS)) {
        std::fprintf(stderr, "vocal_session_child_lingers session=%s pid=%d\n", id_.c_str(),
                     static_cast<int>(child_->main_pid()));
    }
}
bool VocalSession::child_ended() {
    {
        std::lock_guard g(guard_);
        if (finished_) return true;
    }
    return child_exited();
}
long long VocalSession::generation() const {
    std::lock_guard g(guard_);
    return generation_;
}
void VocalSession::raise_generation() {
    std::lock_guard g(guard_);
    ++generation_;
}

void VocalSession::read_replies() {
    native::LineReader reader(child_->output_fd());
    try {
        for (;;) {
            native::LineRead read = reader.read_line(VOCAL_LINE_REPLY_BYTES + 1, wake_read_);
            if (read.kind == native::LineRead::Kind::woken) break;
            std::string& line = read.text;
            if (line.empty() || line.back() != '\n' || line.size() > VOCAL_LINE_REPLY_BYTES) break;
            line.pop_back();
            std::shared_ptr<Mailbox> box;
            if (line.size() >= VOCAL_RAW_VALUE_BYTES) {
                // A large answer is checked as JSON without building it.
                if (!json::accept(line)) break;
                const auto start = line.find("\"request_id\":\"");
                if (start == std::string::npos) break;
                const std::string id = line.substr(start + 14, 32);
                {
                    std::lock_guard g(guard_);
                    const auto found = pending_.find(id);
                    if (found != pending_.end()) {
                        box = found->second;
                        pending_.erase(found);
                    }
                }
                if (!box) continue;
                std::lock_guard l(box->lock);
                if (const auto value = raw_value(line, id)) {
                    box->value_at = static_cast<std::size_t>(value->data() - line.data());
                    box->value_size = value->size();
                    box->line = std::move(line);
                    box->reply = json{{"ok", true}};
                } else {
                    box->reply = json::parse(line);
                    box->reply.erase("request_id");
                }
                box->filled = true;
                box->ready.notify_all();
                continue;
            }
            json reply = json::parse(line, nullptr, false);
            if (reply.is_discarded() || !reply.is_object() || !reply.contains("request_id") ||
                !reply["request_id"].is_string())
                break;
            const std::string id = reply["request_id"].get<std::string>();
            reply.erase("request_id");
            {
                std::lock_guard g(guard_);
                const auto found = pending_.find(id);
                if (found == pending_.end()) continue;  // nobody awaits it
                box = found->second;
                pending_.erase(found);
            }
            std::lock_guard l(box->lock);
            box->reply = std::move(reply);
            box->filled = true;
            box->ready.notify_all();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vocal_session_reader_ended session=%s error=%s\n", id_.c_str(), e.what());
    }
    deliver_all_unavailable();
}

void VocalSession::deliver_all_unavailable() {
    std::map<std::string, std::shared_ptr<Mailbox>> waiting;
    {
        std::lock_guard g(guard_);
        waiting.swap(pending_);
        // Whatever comes later finds the reader gone.
        closed_reader_ = true;
    }
    for (auto& [id, box] : waiting) {
        std::lock_guard l(box->lock);
        box->unavailable = true;
        box->filled = true;
        box->ready.notify_all();
    }
}

VocalValue VocalSession::invoke(std::string_view op, const json& body, double seconds) {
    if (std::find(VOCAL_OPS.begin(), VOCAL_OPS.end(), op) == VOCAL_OPS.end())
        fail(VOCAL_OPERATION_REJECTED, REJECTED);
    const std::string id = request_id();
    auto box = std::make_shared<Mailbox>();
    {
        std::lock_guard g(guard_);
        if (closed_ || closed_reader_ || child_exited()) fail(VOCAL_SESSION_EXPIRED, GONE);
        if (pending_.size() >= VOCAL_PENDING_REQUESTS) fail(VOCAL_BUSY, TOO_MANY);
        pending_[id] = box;
        touched_ = clock_();
    }
    const auto forget = [this, &id] {
        std::lock_guard g(guard_);
        pending_.erase(id);
    };
    std::string line;
    try {
        nlohmann::ordered_json request{{"request_id", id}, {"op", std::string(op)}, {"body", body}};
        line = write_json(request, REQUEST_JSON);
        line += '\n';
    } catch (const std::exception&) {
        forget();
        close();
        fail(VOCAL_RUNTIME_UNAVAILABLE, UNAVAILABLE);
    }
    if (line.size() > VOCAL_LINE_REQUEST_BYTES) {
        forget();
        fail(VOCAL_REQUEST_TOO_LARGE, TOO_LARGE);
    }
    // A child that stopped reading (paused, wedged) must not hold this
    // thread: the line, and the wait for other writers before it, get the
    // request's time limit.
    bool written = false;
    try {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::unique_lock w(write_lock_, deadline);
        if (w.owns_lock()) {
            int fd;
            {
                std::lock_guard g(guard_);
                fd = closed_ ? -1 : child_->input_fd();
            }
            if (fd < 0) throw std::runtime_error("input closed");
            const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            written = native::write_all_within(fd, line, std::max(0.0, left));
        }
    } catch (const std::exception&) {
        forget();
        close();
        fail(VOCAL_RUNTIME_UNAVAILABLE, UNAVAILABLE);
    }
    if (!written) {
        forget();
        close();
        fail(VOCAL_TIMEOUT, UNAVAILABLE);
    }
    std::unique_lock l(box->lock);
    const bool answered =
        box->ready.wait_for(l, std::chrono::duration<double>(seconds), [&box] { return box->filled; });
    if (!answered) {
        l.unlock();
        forget();
        close();
        fail(VOCAL_TIMEOUT, UNAVAILABLE);
    }
    if (box->unavailable) {
        l.unlock();
        close();
        fail(VOCAL_RUNTIME_UNAVAILABLE, UNAVAILABLE);
    }
    const json& reply = box->reply;
    if (!reply.value("ok", false)) {
        const std::string text = reply.contains("error") && reply["error"].is_string()
                                     ? reply["error"].get<std::string>()
                                     : std::string(VOCAL_RUNTIME_UNAVAILABLE);
        throw VocalError(text, REJECTED, reply.contains("display") ? reply["display"] : json());
    }
    if (box->value_at) {
        std::string& text = box->line;
        text.erase(0, *box->value_at);
        text.resize(*box->value_size);
        return VocalValue{nullptr, std::make_shared<const std::string>(std::move(text))};
    }
    return VocalValue{reply.contains("value") ? reply["value"] : json(), nullptr};
}

void VocalSession::close() {
    std::lock_guard once(close_lock_);
    {
        std::lock_guard g(guard_);
        closed_ = true;
        if (finished_) return;
        finished_ = true;
    }
    // The guard is not held while waiting: the reader takes it to deliver.
    end_child();
    {
        // The child is gone, so a writer still holding the lock fails at once.
        std::lock_guard w(write_lock_);
        child_->close_input();
    }
    // The reader stops at the end of the child's output or at this wake.
    const char wake = 1;
    if (::write(wake_write_, &wake, 1) < 0) std::perror("vocal_session_wake");
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
    child_->close_output();
    ::close(wake_read_);
    ::close(wake_write_);
    wake_read_ = wake_write_ = -1;
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
}

// ---- the manager ------------------------------------------------------------

VocalSessions::VocalSessions(VocalOptions options)
    : max_sessions_(options.max_sessions),
      idle_seconds_(options.idle_seconds),
      valid_(std::move(options.valid)),
      command_(std::move(options.command)),
      clock_(options.clock ? std::move(options.clock) : VocalClock(&vocal_monotonic_seconds)) {
    resources_ = fs::canonical(fs::absolute(options.resources));
    {
        std::lock_guard g(registry_lock());
        static const bool registered = (std::atexit(&close_all_at_exit), true);
        (void)registered;
        registry().insert(this);
    }
    maintenance_ = std::thread([this] { maintain(); });
}

VocalSessions::~VocalSessions() {
    close();
    std::lock_guard g(registry_lock());
    registry().erase(this);
}

bool VocalSessions::valid(const VocalIdentity& identity) const { return !valid_ || valid_(identity); }

std::size_t VocalSessions::size() const {
    std::lock_guard g(lock_);
    return sessions_.size();
}

void VocalSessions::maintain() {
    std::unique_lock l(wake_lock_);
    while (!stop_) {
        if (wake_.wait_for(l, std::chrono::duration<double>(VOCAL_SWEEP_SECONDS), [this] { return stop_.load(); }))
            return;
        l.unlock();
        try {
            sweep();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "vocal_sweep_failed error=%s\n", e.what());
        } catch (...) {
        }
        l.lock();
    }
}

json VocalSessions::open(const VocalIdentity& identity) {
    sweep();
    if (!valid(identity)) fail(VOCAL_SESSION_EXPIRED, GONE);
    std::shared_ptr<VocalSession> session;
    {
        std::lock_guard g(lock_);
        if (stop_) fail(VOCAL_SESSION_EXPIRED, GONE);
        const auto mine = std::count_if(sessions_.begin(), sessions_.end(),
                                        [&](const auto& item) { return item.second->identity() == identity; });
        const auto account = std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& item) {
            return item.second->identity().owner == identity.owner;
        });
        const int account_limit = std::max(1, max_sessions_ - VOCAL_SESSIONS_KEPT_FOR_OTHERS);
        if (mine >= VOCAL_SESSIONS_PER_IDENTITY || account >= account_limit ||
            static_cast<int>(sessions_.size()) >= max_sessions_)
            fail(VOCAL_CAPACITY_FULL, TOO_MANY);
        session = std::make_shared<VocalSession>(resources_, identity, command_, clock_);
        sessions_[session->id()] = session;
    }
    // The place is held while the child is asked, outside the lock: a child
    // that cannot run (it ended at start, or does not answer) is not a session.
    try {
        session->invoke("status", json::object(), VOCAL_LIGHT_SECONDS);
    } catch (const VocalError&) {
        {
            std::lock_guard g(lock_);
            const auto found = sessions_.find(session->id());
            if (found != sessions_.end() && found->second == session) sessions_.erase(found);
        }
        session->close();
        fail(VOCAL_RUNTIME_UNAVAILABLE, UNAVAILABLE);
    }
    return json{{"id", session->id()}, {"idle_seconds", idle_seconds_}};
}

std::shared_ptr<VocalSession> VocalSessions::get(const std::string& id, const VocalIdentity& identity) {
    std::shared_ptr<VocalSession> session;
    {
        std::lock_guard g(lock_);
        const auto found = sessions_.find(id);
        if (found == sessions_.end() || !(found->second->identity() == identity))
            fail(VOCAL_SESSION_NOT_FOUND, NOT_FOUND);
        session = found->second;
    }
    const bool still_valid = valid(identity);
    bool stale = false;
    {
        std::lock_guard g(lock_);
        const auto found = sessions_.find(id);
        if (found == sessions_.end() || found->second != session) fail(VOCAL_SESSION_NOT_FOUND, NOT_FOUND);
        stale = session->closed() || now() - session->touched() >= idle_seconds_ || !still_valid;
        if (stale) {
            sessions_.erase(found);
        } else {
            session->touch();
        }
    }
    if (stale) {
        session->close();
        fail(VOCAL_SESSION_EXPIRED, GONE);
    }
    return session;
}

VocalValue VocalSessions::invoke(const std::string& id, const VocalIdentity& identity, std::string_view op,
                                 const json& body) {
    auto session = get(id, identity);
    const long long captured = session->generation();
    if (std::find(VOCAL_OPS.begin(), VOCAL_OPS.end(), op) == VOCAL_OPS.end())
        fail(VOCAL_OPERATION_REJECTED, REJECTED);
    switch (vocal_class(op, body)) {
    case VocalClass::status: {
        VocalValue value = session->invoke(op, body, VOCAL_LIGHT_SECONDS);
        get(id, identity);
        return value;
    }
    case VocalClass::stop:
        session->raise_generation();
        return session->invoke(op, body, VOCAL_LIGHT_SECONDS);
    case VocalClass::cancel:
        return session->invoke(op, body, VOCAL_LIGHT_SECONDS);
    case VocalClass::compute:
        break;
    }
    std::unique_lock slot(compute_, std::defer_lock);
    if (!slot.try_lock_for(std::chrono::duration<double>(VOCAL_COMPUTE_WAIT_SECONDS))) fail(VOCAL_BUSY, TOO_MANY);
    if ((op == "preview" || op == "animation/prepare") && session->generation() != captured)
        fail(VOCAL_CANCELLED, CONFLICT);
    VocalValue value = session->invoke(op, body, vocal_time_limit(op, body));
    slot.unlock();
    get(id, identity);
    return value;
}

json VocalSessions::release(const std::string& id, const VocalIdentity& identity) {
    auto session = get(id, identity);
    {
        std::lock_guard g(lock_);
        const auto found = sessions_.find(id);
        if (found != sessions_.end() && found->second == session) sessions_.erase(found);
    }
    session->close();
    return json{{"closed", true}};
}

void VocalSessions::sweep() {
    std::vector<std::shared_ptr<VocalSession>> snapshot;
    {
        std::lock_guard g(lock_);
        for (const auto& item : sessions_) snapshot.push_back(item.second);
    }
    std::vector<std::shared_ptr<VocalSession>> removed;
    for (const auto& session : snapshot) {
        const bool still_valid = valid(session->identity());
        // A child that has ended frees its place at once, whether or not a
        // request was waiting for it.
        const bool ended = session->child_ended();
        std::lock_guard g(lock_);
        const auto found = sessions_.find(session->id());
        if (found == sessions_.end() || found->second != session) continue;
        if (session->closed() || ended || now() - session->touched() >= idle_seconds_ || !still_valid) {
            sessions_.erase(found);
            removed.push_back(session);
        }
    }
    for (const auto& session : removed) session->close();
}

void VocalSessions::close() {
    {
        std::lock_guard w(wake_lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (maintenance_.joinable() && maintenance_.get_id() != std::this_thread::get_id()) maintenance_.join();
    std::map<std::string, std::shared_ptr<VocalSession>> all;
    {
        std::lock_guard g(lock_);
        all.swap(sessions_);
    }
    for (auto& [id, session] : all) session->close();
}

}  // namespace zav_worker

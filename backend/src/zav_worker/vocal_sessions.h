#pragma once
// Hosted vocal-tract sessions of the server: each session is one hosted
// child (zav_worker/vocal_child.h) started by the service, never by anything
// a client names. `VocalSessions` admits sessions per identity under a small
// fixed capacity, forwards allowed operations as JSON lines with size and
// time limits, lets one computation run at a time across the server, refuses
// queued renders once the user stops, and ends sessions that go idle, lose
// their identity, lose their child or misbehave.
//
//   VocalSessions sessions({.resources = folder, .valid = test});
//   auto opened = sessions.open(identity);                 // {id, idle_seconds}
//   auto meta = sessions.invoke(opened["id"], identity, "meta", Json::object());
//   sessions.release(opened["id"], identity);              // {closed: true}
//
// Each child starts through the bounded-child layer's guarded start
// (native/process_group.h): a process group of its own, the hosted child's
// limits set before it runs, and closing ends the whole group. It does not
// run under run_bounded: that call feeds a fixed payload and waits for the
// child's end, and under server-small its execution lane would be held for
// the session's whole life, so no job or preview child could run meanwhile.
//
// Failures are VocalError (code, HTTP status, optional display map); a child
// that cannot be started passes its std::system_error through.
//
// Locks: the manager's `lock_` guards the map only; it is never held while
// the identity test runs (it may ask the database) or while a session
// closes. A session's `guard_` guards its mailboxes, flag and generation;
// `write_lock_` keeps request lines whole on the child's input.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_worker/native/process_group.h"

namespace zav_worker {

// Who a session acts for: the account, the SHA-256 of its session cookie,
// the project. Only compared and handed to the identity test.
struct VocalIdentity {
    std::string owner;
    std::string session_hash;
    std::string project;
    bool operator==(const VocalIdentity&) const = default;
};
using VocalIdentityValid = std::function<bool(const VocalIdentity&)>;

class VocalError : public std::runtime_error {
public:
    explicit VocalError(const std::string& code, int status = 422, nlohmann::json display = nullptr)
        : std::runtime_error(code), code_(code), status_(status), display_(std::move(display)) {}
    const std::string& code() const { return code_; }
    int status() const { return status_; }
    // Null for the manager's own codes.
    const nlohmann::json& display() const { return display_; }

private:
    std::string code_;
    int status_;
    nlohmann::json display_;
};

inline constexpr std::string_view VOCAL_OPERATION_REJECTED = "vocal_operation_rejected";
inline constexpr std::string_view VOCAL_SESSION_EXPIRED = "vocal_session_expired";
inline constexpr std::string_view VOCAL_SESSION_NOT_FOUND = "vocal_session_not_found";
inline constexpr std::string_view VOCAL_CAPACITY_FULL = "vocal_capacity_full";
inline constexpr std::string_view VOCAL_BUSY = "vocal_busy";
inline constexpr std::string_view VOCAL_REQUEST_TOO_LARGE = "vocal_request_too_large";
inline constexpr std::string_view VOCAL_CANCELLED = "vocal_cancelled";
inline constexpr std::string_view VOCAL_TIMEOUT = "vocal_timeout";
inline constexpr std::string_view VOCAL_RUNTIME_UNAVAILABLE = "vocal_runtime_unavailable";

inline constexpr int VOCAL_MAX_SESSIONS = 2;
inline constexpr int VOCAL_SESSIONS_PER_IDENTITY = 2;
// Sessions of the server kept for other accounts: one account holds at most
// max_sessions minus these (at least one), whatever identities it opens them
// under.
inline constexpr int VOCAL_SESSIONS_KEPT_FOR_OTHERS = 1;
inline constexpr int VOCAL_IDLE_SECONDS = 1800;
inline constexpr double VOCAL_SWEEP_SECONDS = 5.0;
inline constexpr std::size_t VOCAL_PENDING_REQUESTS = 4;
inline constexpr double VOCAL_COMPUTE_WAIT_SECONDS = 5.0;
inline constexpr double VOCAL_LIGHT_SECONDS = 10.0;
inline constexpr double VOCAL_COMPUTE_SECONDS = 150.0;
// video/finish waits for the MP4 transcoder child, which may run for its own
// time limit: the wait is that limit plus this margin (writing the WebM file
// before, reading the MP4 file after).
inline constexpr double VOCAL_VIDEO_FINISH_MARGIN_SECONDS = 30.0;
inline constexpr double VOCAL_CLOSE_WAIT_SECONDS = 5.0;
inline constexpr std::size_t VOCAL_LINE_REQUEST_BYTES = 9'000'000;  // line end included
inline constexpr std::size_t VOCAL_LINE_REPLY_BYTES = 132'000'000;   // line end included
inline constexpr std::string_view VOCAL_SCRATCH_PREFIX = "zav-vocal-session-";

// The operations a hosted session accepts: the runtime session's 34 and the
// hosted child's own 5.
inline constexpr std::array<std::string_view, 39> VOCAL_OPS{
    "meta", "status", "heartbeat", "pose", "live", "preview", "deactivate", "audio/settings", "audio/test",
    "audio/monitor", "keyframes/load", "keyframes", "presets/load", "presets/save", "favorites/load",
    "favorites/save", "library/load", "library/save", "library/edit", "library/import", "preset-pack/create",
    "preset-pack/validate", "document/validate", "document/create", "speaker/select", "sequence/ipa",
    "source/update", "source/perturbation", "animation/prepare", "animation/stop", "animation/play",
    "animation/frame", "animation/audio", "animation/picture",
    "audio/pull", "video/begin", "video/chunks", "video/finish", "video/cancel"};

enum class VocalClass { status, stop, cancel, compute };
// How long the manager waits for the child's answer to an operation: 10 s
// for the light classes, VOCAL_COMPUTE_SECONDS for a computation, and for
// video/finish longer than the transcoder child may run.
double vocal_time_limit(std::string_view op, const nlohmann::json& body);
// The class of an allowed operation; `live` is a stop unless its body's
// `active` counts as set.
VocalClass vocal_class(std::string_view op, const nlohmann::json& body);

// An operation's answer. Large answers (a finished video) keep the child's
// text of the value, checked as JSON but never built as a tree, so that the
// routes can stream it as it came; `value` is then null.
struct VocalValue {
    nlohmann::json value;
    std::shared_ptr<const std::string> text;
};
// Answers of at least this many bytes keep their text.
inline constexpr std::size_t VOCAL_RAW_VALUE_BYTES = 65'536;

// Monotonic seconds; injectable so idle expiry can be tested.
using VocalClock = std::function<double()>;
double vocal_monotonic_seconds();

struct VocalOptions {
    std::filesystem::path resources;
    int max_sessions = VOCAL_MAX_SESSIONS;
    int idle_seconds = VOCAL_IDLE_SECONDS;
    VocalIdentityValid valid;  // none: every identity is valid
    // The child's command line; empty: this executable's vocal child entry
    // with --resources and the resolved folder.
    std::vector<std::string> command;
    VocalClock clock;  // none: vocal_monotonic_seconds
};

class VocalSession {
public:
    VocalSession(const std::filesystem::path& resources, VocalIdentity identity,
                 const std::vector<std::string>& command, VocalClock clock);
    ~VocalSession();
    VocalSession(const VocalSession&) = delete;
    VocalSession& operator=(const VocalSession&) = delete;

    const std::string& id() const { return id_; }
    const VocalIdentity& identity() const { return identity_; }
    double touched() const;
    void touch();
    bool closed() const;
    // The child has ended (reaped here when it has).
    bool child_ended();
    bool child_exited();
    long long generation() const;
    void raise_generation();
    pid_t child_pid() const { return child_->main_pid(); }
    const std::filesystem::path& scratch() const { return scratch_; }

    // Sends one request and waits for its reply, each within `seconds`: a
    // child that stops reading its input or answering is ended and the
    // request fails with vocal_timeout.
    VocalValue invoke(std::string_view op, const nlohmann::json& body, double seconds = VOCAL_COMPUTE_SECONDS);
    // At most once: kills the child, waits for it, closes its pipes, ends
    // the reader and removes the scratch folder.
    void close();

private:
    struct Mailbox;
    void read_replies();
    void deliver_all_unavailable();
    // Kills the child's process group and reaps the child (at most
    // VOCAL_CLOSE_WAIT_SECONDS), unless it has already been reaped.
    void end_child();

    std::string id_;
    VocalIdentity identity_;
    VocalClock clock_;
    std::filesystem::path scratch_;
    std::unique_ptr<native::GuardedChild> child_;
    mutable std::recursive_mutex guard_;
    // Writers wait for it and write within their request's time limit.
    std::timed_mutex write_lock_;
    std::mutex close_lock_;
    std::mutex process_lock_;  // the child's poll, kill and wait (after guard_ when both)
    std::map<std::string, std::shared_ptr<Mailbox>> pending_;
    bool closed_ = false;
    bool finished_ = false;       // close has run
    bool closed_reader_ = false;  // the reader has ended
    int wake_read_ = -1, wake_write_ = -1;  // ends the reader's wait
    long long generation_ = 0;
    double touched_ = 0.0;
    std::thread reader_;
};

class VocalSessions {
public:
    explicit VocalSessions(VocalOptions options);
    ~VocalSessions();
    VocalSessions(const VocalSessions&) = delete;
    VocalSessions& operator=(const VocalSessions&) = delete;

    // Admits a session only when its child has started and answers a status
    // request (else vocal_runtime_unavailable 503, nothing kept), and only
    // while the account leaves VOCAL_SESSIONS_KEPT_FOR_OTHERS sessions free.
    nlohmann::json open(const VocalIdentity& identity);
    std::shared_ptr<VocalSession> get(const std::string& id, const VocalIdentity& identity);
    VocalValue invoke(const std::string& id, const VocalIdentity& identity, std::string_view op,
                      const nlohmann::json& body);
    nlohmann::json release(const std::string& id, const VocalIdentity& identity);
    // Ends every session that is closed, idle, whose identity is no longer
    // valid, or whose child has ended.
    void sweep();
    void close();

    std::size_t size() const;
    const std::filesystem::path& resources() const { return resources_; }

private:
    bool valid(const VocalIdentity& identity) const;
    double now() const { return clock_(); }
    void maintain();

    std::filesystem::path resources_;
    int max_sessions_;
    int idle_seconds_;
    VocalIdentityValid valid_;
    std::vector<std::string> command_;
    VocalClock clock_;
    mutable std::recursive_mutex lock_;
    std::map<std::string, std::shared_ptr<VocalSession>> sessions_;
    std::timed_mutex compute_;
    std::atomic<bool> stop_{false};
    std::mutex wake_lock_;
    std::condition_variable wake_;
    std::thread maintenance_;
};

}  // namespace zav_worker

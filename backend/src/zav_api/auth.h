#pragma once
// Request identity of the server deployment: random session cookies
// (HttpOnly, revocable, stored only as SHA-256), a signed anti-forgery
// challenge for the login form, and the guards that routers call.
//
// Guards of an AccountContext, in the order a router uses them:
//   available()   404 account_not_available outside server mode; 503
//                 account_service_unavailable without store or settings
//   origin()      exactly one Origin equal to the account origin, and no
//                 "sec-fetch-site: cross-site", else 403 origin_rejected
//   session()     the session cookie (32 to 128 characters, else 401 without
//                 asking the store) looked up by its hash; x-zav-account must
//                 name the session's account when present (409)
//   mutation()    origin(), session(), then x-csrf-token equal to the
//                 session's anti-forgery token (constant time), else 403
//   challenge()   x-csrf-token equal to the challenge cookie and a valid,
//                 at most 600-second-old signature, else 403 csrf_rejected
//
// Routes under /api/v1/auth: GET challenge, POST login, GET me, POST logout.
//
//     AccountContext accounts(&store, settings, "server");
//     mount_auth_routes(router, accounts);
//     SessionRecord who = co_await accounts.session(request);   // in a route
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zav_api/account_store.h"
#include "zav_api/http/message.h"
#include "zav_api/http/router.h"

namespace zav_api {

class WorkspaceService;

inline constexpr int DEFAULT_SESSION_SECONDS = 28'800;
inline constexpr int MIN_SESSION_SECONDS = 60;
inline constexpr int MAX_SESSION_SECONDS = 86'400;
inline constexpr std::size_t MIN_SIGNING_KEY_CHARS = 32;
inline constexpr std::size_t MIN_SESSION_COOKIE_CHARS = 32;
inline constexpr std::size_t MAX_SESSION_COOKIE_CHARS = 128;
inline constexpr std::size_t MAX_CHALLENGE_HEADER_CHARS = 512;
inline constexpr int CHALLENGE_SECONDS = 600;
// Random bytes of a challenge payload, a session token and an anti-forgery
// token (43 URL-safe characters each).
inline constexpr std::size_t TOKEN_BYTES = 32;
inline constexpr std::string_view CHALLENGE_SALT = "qvx-gate-nonce";
inline constexpr std::string_view LOGIN_RETRY_AFTER = "900";
inline constexpr std::string_view UNKNOWN_CLIENT = "unknown";

inline constexpr std::string_view INVALID_AUTH_SETTINGS = "Invalid account origin, key or lifetime";
inline constexpr std::string_view INSECURE_ORIGIN = "HTTP is limited to explicit loopback development";

// The account settings, checked at construction (std::invalid_argument with
// INVALID_AUTH_SETTINGS or INSECURE_ORIGIN).
class AuthSettings {
public:
    AuthSettings(std::string origin, std::string signing_key, bool allow_insecure_loopback = false,
                 int lifetime_seconds = DEFAULT_SESSION_SECONDS);

    const std::string& origin() const { return origin_; }
    const std::string& signing_key() const { return signing_key_; }
    bool allow_insecure_loopback() const { return allow_insecure_loopback_; }
    int lifetime_seconds() const { return lifetime_seconds_; }
    // The origin's host part: host and optional port.
    const std::string& authority() const { return authority_; }
    bool secure() const { return secure_; }
    std::string cookie() const { return secure_ ? "__Host-zav-session" : "zav-dev-session"; }
    std::string challenge_cookie() const { return secure_ ? "__Host-zav-login" : "zav-dev-login"; }
    // The printed form, the signing key left out.
    std::string describe() const;

private:
    std::string origin_;
    std::string signing_key_;
    bool allow_insecure_loopback_;
    int lifetime_seconds_;
    std::string authority_;
    bool secure_ = false;
};

// `count` random bytes as URL-safe base64 without padding.
std::string random_token(std::size_t count = TOKEN_BYTES);
std::string base64url(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);
// The raw HMAC-SHA-256 of `data` under `key` (32 bytes).
std::string hmac_sha256(std::string_view key, std::string_view data);
// Equal length and bytes, compared in constant time.
bool same_bytes(std::string_view a, std::string_view b);

// The signed challenge token of `payload` made at `now` (epoch seconds).
std::string sign_challenge(const std::string& key, std::string_view payload, std::int64_t now);
// Whether `token` carries a valid signature under `key` and is at most
// CHALLENGE_SECONDS old at `now`.
bool challenge_valid(const std::string& key, std::string_view token, std::int64_t now);

// The value of cookie `name` among the request's Cookie headers, or nothing.
std::optional<std::string> request_cookie(const http::Request& request, std::string_view name);

// "name=value; Max-Age=n; Path=/; HttpOnly; SameSite=Strict[; Secure]"; a
// deletion when `value` is nothing.
std::string cookie_header(const AuthSettings& settings, std::string_view name, std::optional<std::string_view> value,
                          int max_age = 0);

// Password verification has a lane of its own, so that a burst of logins
// (each an Argon2id run of 64 MiB on ARGON2_PARALLELISM threads) never takes
// the shared blocking pool from session look-ups and store calls. The lane
// runs as many verifications at once as the cores allow at the hash's
// parallelism (at least one) and lets PASSWORD_LANE_WAITING more wait; a
// login that finds it full is refused at once with 429 web_server_busy and
// Retry-After PASSWORD_LANE_RETRY_AFTER, before its attempt is counted.
inline constexpr std::size_t PASSWORD_LANE_WAITING = 32;
inline constexpr std::string_view PASSWORD_LANE_RETRY_AFTER = "5";

// Verifications at once: the cores divided by the hash's parallelism, at least 1.
std::size_t password_lane_threads();

class PasswordLane {
public:
    explicit PasswordLane(std::size_t threads = password_lane_threads(), std::size_t waiting = PASSWORD_LANE_WAITING);
    // Waits for the verifications already started, then joins the threads.
    ~PasswordLane();
    PasswordLane(const PasswordLane&) = delete;
    PasswordLane& operator=(const PasswordLane&) = delete;

    // A place in the lane, held from before the attempt is counted until the
    // verification has ended; released when destroyed.
    class Place {
    public:
        explicit Place(PasswordLane* lane) : lane_(lane) {}
        Place(Place&& other) noexcept : lane_(std::exchange(other.lane_, nullptr)) {}
        Place& operator=(Place&&) = delete;
        ~Place();

    private:
        PasswordLane* lane_;
    };
    // A place, or nothing when running and waiting verifications fill the lane.
    std::optional<Place> enter();
    std::size_t inside() const { return inside_.load(); }
    std::size_t limit() const { return limit_; }

    // Runs `work` on the lane's threads and resumes on the caller's executor.
    template <class Work>
    auto run(Work work) -> asio::awaitable<std::invoke_result_t<Work&>> {
        using Result = std::invoke_result_t<Work&>;
        co_return co_await asio::co_spawn(
            pool_, [work = std::move(work)]() mutable -> asio::awaitable<Result> { co_return work(); },
            asio::use_awaitable);
    }

private:
    asio::thread_pool pool_;
    std::size_t limit_;
    std::atomic<std::size_t> inside_{0};
};

class AccountContext {
public:
    AccountContext(AccountStore* store, std::optional<AuthSettings> settings, std::string mode);

    AccountStore* store() const { return store_; }
    const std::optional<AuthSettings>& settings() const { return settings_; }
    const std::string& mode() const { return mode_; }

    void available() const;
    void origin(const http::Request& request) const;
    asio::awaitable<SessionRecord> session(http::Request& request) const;
    // Workspace authorisation of a project the request names; nothing to
    // check without web workspaces.
    void project(const SessionRecord& record, const std::string& project_id) const;
    asio::awaitable<SessionRecord> mutation(http::Request& request) const;
    void challenge(const http::Request& request) const;
    Json view(const SessionRecord& record) const;

    // The session record for a cookie value already read, on the calling
    // thread (the store is asked): none when the cookie is malformed or not
    // a live session.
    std::optional<SessionRecord> lookup(const std::string& cookie_value) const;

    // The lane of password verifications (server mode with a store), or null.
    PasswordLane* passwords() const { return passwords_.get(); }

    // With web workspaces, session() confines every signed-in request outside
    // the account, workspace, preference and web-feedback paths to the
    // session's current workspace: the project, asset, job and batch ids of
    // its path (and the project_id of its query) must belong to it, else the
    // workspace service's refusal (404 resource_not_found, 410
    // workspace_expired); a malformed id is 422 invalid_request.
    void set_workspaces(WorkspaceService* workspaces) { workspaces_ = workspaces; }
    WorkspaceService* workspaces() const { return workspaces_; }

private:
    WorkspaceService* workspaces_ = nullptr;
    AccountStore* store_;
    std::optional<AuthSettings> settings_;
    std::string mode_;
    std::unique_ptr<PasswordLane> passwords_;
};

// The account routes under /api/v1/auth.
void mount_auth_routes(http::Router& router, const AccountContext& accounts);

}  // namespace zav_api

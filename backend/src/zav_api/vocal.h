#pragma once
// The hosted vocal-tract routes of the server: a signed-in web user opens a
// session in one of the projects, runs operations in it and closes it.
// Every call is a same-origin, CSRF-checked mutation scoped to a project;
// the science runs in the session's child (zav_worker/vocal_sessions.h),
// never in the service.
//
//   POST   /api/v1/vocal/sessions?project_id=...               -> {id, idle_seconds}
//   POST   /api/v1/vocal/sessions/{session_id}?project_id=...  {op, body} -> the value
//   DELETE /api/v1/vocal/sessions/{session_id}?project_id=...  -> {closed: true}
//
// The caller's identity is the account, the SHA-256 of its session cookie
// and the project, so a session belongs to one sign-in. Failures of the
// manager answer {"detail": code} with its status, plus "display" when the
// child's failure carries one. Without a manager every call that passes the
// mutation check answers 503 vocal_unavailable. The calls block on a pool of
// their own, so a 150 s computation never holds the service's shared
// blocking threads.
#include <filesystem>
#include <memory>

#include "zav_api/auth.h"
#include "zav_api/http/router.h"
#include "zav_api/main.h"
#include "zav_api/web_services.h"
#include "zav_worker/vocal_sessions.h"

namespace zav_api {

inline constexpr std::string_view VOCAL_UNAVAILABLE = "vocal_unavailable";
inline constexpr std::size_t VOCAL_CALL_OP_CHARS = 80;
// Threads of the vocal routes' own pool: every request that may be in
// flight on the server's sessions, and the opens and closes beside them.
inline constexpr std::size_t VOCAL_ROUTE_THREADS = 12;
// Pieces of a streamed large answer.
inline constexpr std::size_t VOCAL_STREAM_PIECE = 1 << 20;

// The service's session host around the manager.
class VocalHost final : public SessionHost {
public:
    explicit VocalHost(std::unique_ptr<zav_worker::VocalSessions> sessions) : sessions_(std::move(sessions)) {}
    void close() override { sessions_->close(); }
    zav_worker::VocalSessions& sessions() { return *sessions_; }

private:
    std::unique_ptr<zav_worker::VocalSessions> sessions_;
};

// The server entry's factory: a manager with the defaults over `resources`.
std::unique_ptr<SessionHost> make_vocal_host(const std::filesystem::path& resources, VocalIdentityTest valid);

// Mounts the three routes; `host` may be null (they then answer 503).
void create_vocal_router(http::Router& router, const AccountContext& accounts, VocalHost* host);

}  // namespace zav_api

#pragma once
// The one HTTP application that the service entries serve: create_app builds
// it from the services it is handed, mounts the routers, and puts the layers
// every request passes in front of them. Outermost first:
//
//   (the entry's guard, outside the application: LoopbackGuard in cli.h)
//   1. the last-resort internal-error answer (the connection layer's 500)
//   2. WebAdmission (web_admission.h), only with a web workspace service
//   3. AccountBoundary (account_boundary.h): the account Host check and the
//      bounded reading of request bodies, 413 request_too_large
//   4. private_responses: Cache-Control/Pragma/X-Content-Type-Options on the
//      private API's answers
//   5. the failure mapping (map_failure), then the routes
//
// Routes mounted, in order (rows of the full table still to come are listed
// in ROUTERS_NOT_MOUNTED):
//   GET  /api/v1/health, GET /api/v1/capabilities   (the application's own)
//   /api/v1/auth: challenge, login, me, logout (auth.h)
//   /api/v1/projects (projects.h)
//   /api/v1/jobs: the local retention routes, then the job and batch routes
//   /api/v1/storage, /api/v1/uploads, /api/v1/assets (storage_routes.h)
//   /api/v1/preview/spectrogram (preview_routes.h)
//   /api/v1/worker: the remote-node routes, only when given a coordinator
//   GET  /openapi.json: the API description of the routes above (openapi.h)
//
//     auto app = create_app({.mode = "local", .job_store = &store, .local_token = token,
//                            .local_origin = "http://127.0.0.1:" + port});
//     LoopbackGuard guard(*app, authority, token, false);
//     http::Server server(loop, std::move(acceptor), guard);
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zav_api/auth.h"
#include "zav_api/capabilities.h"
#include "zav_api/http/message.h"
#include "zav_api/http/router.h"
#include "zav_api/web_admission.h"

namespace zav_worker {
class JobStore;
class SpectrogramSession;
namespace egg_interactive {
class InteractivePreview;
}
class RemoteCoordinator;
}

namespace zav_api {

inline constexpr std::string_view MODE_LOCAL = "local";
inline constexpr std::string_view MODE_SERVER = "server";
inline constexpr std::string_view APP_TITLE = "Corvane API";
inline constexpr std::string_view APP_DESCRIPTION =
    "Shared API; accounts require configured PostgreSQL. M01 batches require an explicitly configured durable "
    "worker and resource store.";
inline constexpr std::string_view UNSUPPORTED_MODE = "Unsupported service mode";

// Routers of the application's table that this build does not mount yet.
inline constexpr std::array<std::string_view, 8> ROUTERS_NOT_MOUNTED{
    "/api/v1/vocal",       "/api/v1/preferences",
    "/api/v1/web-feedback", "/api/v1/auth (registration and recovery)",
    "/api/v1/workspaces",  "/api/v1/papers",
    "/api/v1/preview",     "/api/v1/feedback, /api/v1/_ops",
};

// Paths whose answers get the private-response headers.
inline constexpr std::array<std::string_view, 12> PRIVATE_PATH_PREFIXES{
    "/api/v1/web-feedback", "/api/v1/auth/",  "/api/v1/preferences", "/api/v1/workspaces/",
    "/api/v1/projects",     "/api/v1/jobs",   "/api/v1/storage",     "/api/v1/assets",
    "/api/v1/uploads",      "/api/v1/preview", "/api/v1/papers/",    "/api/v1/vocal/",
};

class Storage;
// The ephemeral web workspaces of the server (not part of this build); with
// one, the application admits its API requests through WebAdmission.
class WorkspaceService;

struct AppOptions {
    std::string mode{MODE_SERVER};
    // The account store and its settings (server entry), or none.
    AccountStore* account_store = nullptr;
    std::optional<AuthSettings> auth_settings = std::nullopt;
    // The private file store (server entry with a storage root), or none.
    Storage* storage = nullptr;
    WorkspaceService* workspace_service = nullptr;
    // The job store, or none; its files() and batches() attachments decide
    // the file and batch routes.
    zav_worker::JobStore* job_store = nullptr;
    std::optional<std::string> local_token = std::nullopt;
    std::optional<std::string> local_origin = std::nullopt;
    // Decides the science operations of the capabilities; host_runtime()
    // when none is given.
    const ScienceCapabilityProvider* science = nullptr;
    // The remote-node coordinator, or none: its routes (remote_router.h) are
    // mounted only with one. `remote_https`: the listener is reached only
    // through the deployment's TLS terminator.
    zav_worker::RemoteCoordinator* remote = nullptr;
    bool remote_https = false;
};

class Application final : public http::Handler {
public:
    explicit Application(AppOptions options);
    ~Application() override;
    asio::awaitable<http::Response> handle(http::Request& request) override;

    const std::string& mode() const { return options_.mode; }
    zav_worker::JobStore* job_store() const { return options_.job_store; }
    const http::Router& router() const { return router_; }
    const AccountContext& accounts() const { return accounts_; }
    // The GET /api/v1/capabilities answer (without request-scope filters).
    Json capabilities() const;
    Json health() const;

private:
    // The layers inside admission: the account boundary, the private-response
    // headers, the failure mapping and the routes.
    class Inner final : public http::Handler {
    public:
        explicit Inner(Application& app) : app_(app) {}
        asio::awaitable<http::Response> handle(http::Request& request) override;

    private:
        Application& app_;
    };
    asio::awaitable<http::Response> dispatch(http::Request& request);

    AppOptions options_;
    // The local spectrogram session (local mode only), closed when the application stops.
    std::unique_ptr<zav_worker::SpectrogramSession> spectrogram_;
    // The process's one interactive EGG preview host (both modes).
    std::unique_ptr<zav_worker::egg_interactive::InteractivePreview> egg_preview_;
    Inner inner_{*this};
    std::unique_ptr<WebAdmission> admission_;
    AccountContext accounts_;
    std::optional<std::string> account_host_;
    http::Router router_;
};

// Builds the application; std::invalid_argument UNSUPPORTED_MODE for a mode
// other than "local" or "server".
std::unique_ptr<Application> create_app(AppOptions options);

// The failure mapping: the answer to a failure a route raised on `path`.
http::Response map_failure(std::exception_ptr failure, std::string_view path);

// Sets the private-response headers when `path` is under the private API.
void private_responses(std::string_view path, http::Response& reply);

}  // namespace zav_api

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
//   /api/v1/jobs: the local retention routes, the job and batch routes, then
//     the feature modules' rows (module_routes.h; rows still to come are in
//     PENDING_MODULE_ROUTES)
//   /api/v1/papers/{project_id}/request (papers.h), with the file store in
//     server mode, else answering 503 paper_service_unavailable
//   /api/v1/storage, /api/v1/uploads, /api/v1/assets (storage_routes.h)
//   /api/v1/web-feedback (web_feedback.h), through the gateway when one is
//     given, else answering 503 to a signed-in account
//   /api/v1/feedback (feedback_routes.h), with the service when the one
//     passed is a FeedbackService, else answering 503 but for /health
//   /api/v1/preview/spectrogram (preview_routes.h)
//   /api/v1/vocal/sessions (vocal.h), answering 503 vocal_unavailable
//     without vocal-tract resources
//   /api/v1/worker: the remote-node routes, only when given a coordinator
//   GET  /openapi.json: the API description of the routes above (openapi.h)
//
// Lifespan: the entry calls start() before it serves (background
// maintenance of the web workspaces' EGG previews and of the feedback
// service, where they exist) and stop() once nothing uses the application
// any more (the maintenance ended, the sessions closed, then each distinct
// PostgreSQL pool closed once).
//
//     auto app = create_app({.mode = "local", .job_store = &store, .local_token = token,
//                            .local_origin = "http://127.0.0.1:" + port});
//     LoopbackGuard guard(*app, authority, token, false);
//     http::Server server(loop, std::move(acceptor), guard);
//     app->start();  server.start();  loop.run();  ...  app->stop();
#include <array>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zav_api/auth.h"
#include "zav_api/capabilities.h"
#include "zav_api/http/message.h"
#include "zav_api/http/router.h"
#include "zav_api/module_routes.h"
#include "zav_api/web_admission.h"
#include "zav_api/web_services.h"
#include "zav_worker/db/postgres_pool.h"

namespace zav_worker {
class JobStore;
class SpectrogramSession;
namespace egg_interactive {
class InteractivePreview;
}
class RemoteCoordinator;
}

namespace zav_api {

class WebFeedbackGateway;

inline constexpr std::string_view MODE_LOCAL = "local";
inline constexpr std::string_view MODE_SERVER = "server";
inline constexpr std::string_view APP_TITLE = "Corvane API";
inline constexpr std::string_view APP_DESCRIPTION =
    "Shared API; accounts require configured PostgreSQL. M01 batches require an explicitly configured durable "
    "worker and resource store.";
inline constexpr std::string_view UNSUPPORTED_MODE = "Unsupported service mode";

// Routers of the application's table that this build does not mount yet.
inline constexpr std::array<std::string_view, 0> ROUTERS_NOT_MOUNTED{};

// Paths whose answers get the private-response headers. The operations
// routes are among them, so that they are private from the day they are
// mounted.
inline constexpr std::array<std::string_view, 14> PRIVATE_PATH_PREFIXES{
    "/api/v1/feedback",
    "/api/v1/web-feedback", "/api/v1/auth/",  "/api/v1/preferences", "/api/v1/workspaces/",
    "/api/v1/projects",     "/api/v1/jobs",   "/api/v1/storage",     "/api/v1/assets",
    "/api/v1/uploads",      "/api/v1/preview", "/api/v1/papers/",    "/api/v1/vocal/",
    "/api/v1/_ops",
};

// The argument errors of create_app, in the order it checks them.
inline constexpr std::string_view REGISTRATION_SERVER_ONLY = "Public registration is server-only";
inline constexpr std::string_view WORKSPACES_NEED_SERVER_STORAGE = "Web workspaces require the server storage instance";
inline constexpr std::string_view WORKSPACE_NOT_ACTIVATED = "Activate the reviewed workspace schema before serving requests";
inline constexpr std::string_view REGISTRATION_ORIGIN_MISMATCH = "Registration origin must match the account origin";
inline constexpr std::string_view VOCAL_NEEDS_SERVER_ACCOUNTS = "VTL web sessions require configured server accounts";
inline constexpr std::string_view OPERATIONS_REQUIRE_WORKSPACES = "Operations require web workspaces";

// The lifespan's background work.
inline constexpr std::chrono::seconds PREVIEW_MAINTENANCE_PERIOD{1};
inline constexpr std::chrono::seconds FEEDBACK_MAINTENANCE_PERIOD{2};
inline constexpr std::string_view PREVIEW_MAINTENANCE_RETRY = "preview_maintenance_retry_required";
inline constexpr std::string_view FEEDBACK_MAINTENANCE_UNAVAILABLE = "feedback_maintenance_unavailable";

// Who a vocal-tract web session acts for: the account, the hash of its
// session cookie and the project.
struct VocalIdentity {
    std::string owner;
    std::string session_hash;
    std::string project;
};
using VocalIdentityTest = std::function<bool(const VocalIdentity&)>;

// Closes the process's PostgreSQL pool of one connection string.
using PoolCloser = void (*)(const std::string& dsn);

struct AppOptions {
    std::string mode{MODE_SERVER};
    // The account store and its settings (server entry), or none.
    AccountStore* account_store = nullptr;
    std::optional<AuthSettings> auth_settings = std::nullopt;
    // The private file store (server entry with a storage root), or none.
    Storage* storage = nullptr;
    // With web workspaces, the application admits its API requests through
    // WebAdmission and its lifespan releases expired EGG previews.
    WorkspaceService* workspace_service = nullptr;
    RegistrationService* registration_service = nullptr;
    // Neither entry passes one; with one, the lifespan maintains it.
    FeedbackMaintenance* feedback_service = nullptr;
    // The loopback gateway to the feedback service behind
    // /api/v1/web-feedback, or none (that route then answers 503).
    const WebFeedbackGateway* web_feedback_gateway = nullptr;
    // The private operations key (its routes need web workspaces).
    std::optional<std::string> web_admin_key = std::nullopt;
    // The vocal-tract native resources of the web sessions, and what opens
    // those sessions over them (the vocal-tract subsystem).
    std::optional<std::filesystem::path> vocal_resources = std::nullopt;
    // They are handed the application's vocal_identity_valid().
    std::function<std::unique_ptr<SessionHost>(const std::filesystem::path&, VocalIdentityTest)> vocal_sessions =
        nullptr;  // the server entry passes make_vocal_host (vocal.h)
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
    // The recording subsystem's services behind the recording rows, or none.
    RecordingServices* recording = nullptr;
    // How long a legacy lip conversion may take to send its body.
    std::chrono::milliseconds legacy_lip_read_deadline = LEGACY_LIP_READ_DEADLINE;
    // How the lifespan's end closes each distinct PostgreSQL pool.
    PoolCloser close_pool = &zav_worker::db::close_pool;
};

// Work repeated on a thread of its own every `period` until stopped; a
// failure of one round is logged as `failure_event` and the next round
// comes. stop() wakes the wait, lets a round in progress finish and joins.
class PeriodicTask {
public:
    PeriodicTask(std::chrono::milliseconds period, std::function<void()> work, std::string_view failure_event);
    ~PeriodicTask();
    PeriodicTask(const PeriodicTask&) = delete;
    PeriodicTask& operator=(const PeriodicTask&) = delete;
    void stop();

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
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
    // The GET /api/v1/capabilities answer, narrowed by the request-scope
    // keys of `request` when one is given.
    Json capabilities(const http::Request* request = nullptr) const;
    Json health() const;

    // Lifespan start: the preview maintenance (with web workspaces: every
    // second, release_expired_preview on its own thread; a failure is logged
    // as preview_maintenance_retry_required and the loop goes on) and the
    // feedback maintenance (with a feedback service). Once; the entries call
    // it before serving.
    void start();
    // Lifespan end, once (the destructor calls it too): the preview
    // maintenance, then the feedback maintenance, each cancelled and waited
    // for; the vocal sessions; the spectrogram session; then close_pool once
    // per distinct connection string of pool_dsns().
    void stop();
    // Whether a vocal-tract session may act for `identity`, tested in order:
    // the account store's session of that hash belongs to the owner; with
    // web workspaces, the workspace service authorises owner, session and
    // project (a StorageError of status 401, 404, 409 or 410 makes the
    // identity invalid, any other failure passes to the caller); the owner
    // has the project.
    bool vocal_identity_valid(const VocalIdentity& identity) const;
    // The distinct PostgreSQL connection strings of the storage, the account
    // store and the job store, in that order; a SQLite job store has none.
    std::vector<std::string> pool_dsns() const;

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
    std::unique_ptr<SessionHost> vocal_sessions_;
    std::unique_ptr<PeriodicTask> preview_maintenance_;
    std::unique_ptr<PeriodicTask> feedback_maintenance_;
    bool started_ = false;
    bool stopped_ = false;
    // The process's one interactive EGG preview host (both modes).
    std::unique_ptr<zav_worker::egg_interactive::InteractivePreview> egg_preview_;
    Inner inner_{*this};
    std::unique_ptr<WebAdmission> admission_;
    AccountContext accounts_;
    std::optional<std::string> account_host_;
    http::Router router_;
};

// Builds the application. Each inconsistent combination of services is a
// std::invalid_argument with its message, checked in this order:
//   1. a mode other than "local" or "server": UNSUPPORTED_MODE;
//   2. a registration service outside server mode: REGISTRATION_SERVER_ONLY;
//   3. a workspace service outside server mode, or serving another storage
//      than `storage`: WORKSPACES_NEED_SERVER_STORAGE;
//   4. a workspace service not activated on that storage:
//      WORKSPACE_NOT_ACTIVATED;
//   5. a registration service without auth settings, or with another origin
//      than their account origin: REGISTRATION_ORIGIN_MISMATCH;
//   6. vocal resources outside server mode, or without account store or
//      auth settings:
//      VOCAL_NEEDS_SERVER_ACCOUNTS;
//   7. (once the routers are mounted) an operations key without web
//      workspaces: OPERATIONS_REQUIRE_WORKSPACES.
std::unique_ptr<Application> create_app(AppOptions options);

// The failure mapping: the answer to a failure a route raised on `path`.
http::Response map_failure(std::exception_ptr failure, std::string_view path);

// Sets the private-response headers when `path` is under the private API.
void private_responses(std::string_view path, http::Response& reply);

}  // namespace zav_api

#include "zav_api/main.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "zav_api/account_boundary.h"
#include "zav_api/feedback.h"
#include "zav_api/feedback_routes.h"
#include "zav_api/account_store.h"
#include "zav_api/preferences.h"
#include "zav_api/projects.h"
#include "zav_api/registration.h"
#include "zav_api/web_admin.h"
#include "zav_api/web_feedback.h"
#include "zav_api/workspaces.h"
#include "zav_api/papers.h"
#include "zav_api/vocal.h"
#include "zav_worker/storage.h"
#include "zav_api/storage_routes.h"
#include "zav_api/job_routes.h"
#include "zav_api/local_retention_routes.h"
#include "zav_api/module_routes.h"
#include "zav_api/preview_routes.h"
#include "zav_contracts/models.h"
#include "zav_api/openapi.h"
#include "zav_contracts/protocol_version.h"
#include "zav_api/remote_router.h"
#include "zav_contracts/quota.h"
#include "zav_worker/db/value.h"
#include "zav_worker/egg_interactive.h"
#include "zav_worker/job_resources.h"
#include "zav_worker/spectrogram_session.h"
#include "zav_worker/store.h"

namespace zav_api {

namespace {

// The REAPER executable of the job store's file back end, or none.
std::optional<std::string> egg_reaper_binary(zav_worker::JobStore* store) {
    if (store == nullptr || store->acoustic_files() == nullptr) return std::nullopt;
    const auto binary = store->acoustic_files()->reaper_binary();
    return binary ? std::optional(binary->string()) : std::nullopt;
}

constexpr int INTERNAL_ERROR = 500;
using zav_worker::http_status::TOO_MANY_REQUESTS;
constexpr std::string_view JOB_RETRY_AFTER = "5";

http::Response internal_error() {
    http::Response reply;
    reply.status = INTERNAL_ERROR;
    reply.content_type = http::TEXT_MEDIA_TYPE;
    reply.body = "Internal Server Error";
    return reply;
}

// Which service a PostgreSQL failure on `path` belongs to.
std::string_view postgres_failure_code(std::string_view path) {
    if (path.starts_with("/api/v1/storage") || path.starts_with("/api/v1/assets") ||
        path.starts_with("/api/v1/uploads")) {
        return "storage_service_unavailable";
    }
    if (path.starts_with("/api/v1/jobs")) return "task_service_unavailable";
    return "account_service_unavailable";
}

}  // namespace

http::Response map_failure(std::exception_ptr failure, std::string_view path) {
    if (path.starts_with(FEEDBACK_PREFIX)) {
        // The feedback service's database or files failing (locked past
        // the busy time-out, a full disk, an unreadable device store): 503,
        // without the failure's text.
        try {
            std::rethrow_exception(failure);
        } catch (const zav_worker::CodedError&) {
        } catch (const http::HttpError&) {
        } catch (const http::BodyReadError&) {
        } catch (const ValidationError&) {
        } catch (const zav_worker::db::DatabaseError&) {
            return http::Response::detail(503, "feedback_service_unavailable");
        } catch (const std::runtime_error&) {
            return http::Response::detail(503, "feedback_service_unavailable");
        } catch (...) {
        }
    }
    try {
        std::rethrow_exception(failure);
    } catch (const http::BodyReadError&) {
        // Not an answer of the application: the connection layer closes.
        throw;
    } catch (const StorageError& e) {
        return http::Response::detail(e.status(), e.code());
    } catch (const zav_worker::JobError& e) {
        auto reply = http::Response::detail(e.status(), e.code());
        if (e.status() == TOO_MANY_REQUESTS) reply.set_header("Retry-After", JOB_RETRY_AFTER);
        return reply;
    } catch (const zav_worker::CodedError& e) {
        // Previews and the other coded failures of the worker.
        return http::Response::detail(e.status(), e.code());
    } catch (const http::HttpError& e) {
        auto reply = http::Response::detail(e.status(), e.code());
        for (const auto& [name, value] : e.headers()) reply.set_header(name, value);
        return reply;
    } catch (const ValidationError&) {
        return http::Response::detail(422, "invalid_request");
    } catch (const zav_worker::db::DatabaseError& e) {
        if (std::string_view(e.what()) == "workspace_expired") return http::Response::detail(410, "workspace_expired");
        // SQLite holds only the desktop's job store. Any PostgreSQL failure,
        // with a SQLSTATE or without one (no connection, a busy pool), is an
        // outage of the service the route belongs to, one code per route.
        if (e.sqlite_code() != 0) return http::Response::detail(503, "task_service_unavailable");
        return http::Response::detail(503, postgres_failure_code(path));
    } catch (const std::filesystem::filesystem_error&) {
        return http::Response::detail(503, "storage_service_unavailable");
    } catch (const std::system_error&) {
        return http::Response::detail(503, "storage_service_unavailable");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "service_internal_error path=%.*s error=%s\n", static_cast<int>(path.size()),
                     path.data(), e.what());
        return internal_error();
    } catch (...) {
        return internal_error();
    }
}

void private_responses(std::string_view path, http::Response& reply) {
    const bool is_private = std::any_of(PRIVATE_PATH_PREFIXES.begin(), PRIVATE_PATH_PREFIXES.end(),
                                        [&](std::string_view prefix) { return path.starts_with(prefix); });
    if (!is_private) return;
    reply.set_header("Cache-Control", "no-store");
    reply.set_header("Pragma", "no-cache");
    reply.set_header("X-Content-Type-Options", "nosniff");
}

PeriodicTask::PeriodicTask(std::chrono::milliseconds period, std::function<void()> work,
                           std::string_view failure_event) {
    thread_ = std::thread([this, period, work = std::move(work), event = std::string(failure_event)] {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (wake_.wait_for(lock, period, [this] { return stopping_; })) return;
            lock.unlock();
            try {
                work();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s error=%s\n", event.c_str(), e.what());
            } catch (...) {
                std::fprintf(stderr, "%s\n", event.c_str());
            }
            lock.lock();
        }
    });
}

PeriodicTask::~PeriodicTask() { stop(); }

void PeriodicTask::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

Application::Application(AppOptions options)
    : options_(std::move(options)), accounts_(options_.account_store, options_.auth_settings, options_.mode) {
    using beast::http::verb;
    if (options_.auth_settings) account_host_ = options_.auth_settings->authority();
    if (options_.workspace_service != nullptr) {
        admission_ = std::make_unique<WebAdmission>(inner_);
        // Each account's requests take its share of the lanes.
        if (options_.auth_settings && options_.account_store != nullptr) {
            admission_->set_accounts({options_.auth_settings->cookie(),
                                      [this](const std::string& cookie) -> std::optional<std::string> {
                                          const auto record = accounts_.lookup(cookie);
                                          if (!record) return std::nullopt;
                                          return record->id;
                                      }});
        }
        if (options_.mode == MODE_SERVER) accounts_.set_workspaces(options_.workspace_service);
    }
    router_.add(
        verb::get, "/api/v1/health",
        [this](http::Request&) -> asio::awaitable<http::Response> { co_return http::Response::json(200, health()); },
        {.operation_id = "get_health", .reply = &Health()});
    router_.add(
        verb::get, "/api/v1/capabilities",
        [this](http::Request& request) -> asio::awaitable<http::Response> {
            co_return http::Response::json(200,
                                           co_await request.blocking([this, &request] { return capabilities(&request); }));
        },
        {.operation_id = "get_capabilities", .reply = &Capabilities()});
    mount_auth_routes(router_, accounts_);
    create_project_router(router_, accounts_);
    create_preferences_router(router_, accounts_);
    create_registration_router(router_, accounts_, dynamic_cast<EmailRegistration*>(options_.registration_service),
                               options_.workspace_service != nullptr);
    create_workspace_router(router_, accounts_, options_.workspace_service, options_.job_store);
    create_papers_router(router_, accounts_, options_.mode == MODE_SERVER ? options_.storage : nullptr);
    create_web_feedback_router(router_, accounts_, options_.web_feedback_gateway);
    create_feedback_router(router_, dynamic_cast<FeedbackService*>(options_.feedback_service));
    JobRouterContext jobs{options_.mode, options_.job_store, options_.local_token, options_.local_origin, &accounts_};
    mount_local_retention_routes(router_, jobs);
    mount_job_routes(router_, jobs);
    mount_module_routes(router_, {.jobs = jobs,
                                  .workspaces = options_.mode == MODE_SERVER && options_.workspace_service != nullptr,
                                  .recording = options_.recording,
                                  .legacy_lip_read_deadline = options_.legacy_lip_read_deadline});
    zav_worker::egg_interactive::Options egg;
    egg.memory_bytes = options_.mode == MODE_LOCAL ? zav_worker::egg_interactive::LOCAL_MEMORY_BYTES
                                                   : zav_worker::egg_interactive::SERVER_MEMORY_BYTES;
    egg.reaper_binary = egg_reaper_binary(options_.job_store);
    egg_preview_ = std::make_unique<zav_worker::egg_interactive::InteractivePreview>(egg);
    create_storage_router(router_, accounts_, options_.storage, egg_preview_.get());
    if (options_.mode == MODE_LOCAL) {
        spectrogram_ = std::make_unique<zav_worker::SpectrogramSession>(zav_worker::SPECTROGRAM_SESSION_IDLE_SECONDS);
    }
    if (options_.vocal_resources) {
        if (options_.mode != MODE_SERVER || options_.account_store == nullptr || !options_.auth_settings) {
            throw std::invalid_argument(std::string(VOCAL_NEEDS_SERVER_ACCOUNTS));
        }
        if (!options_.vocal_sessions) {
            throw std::invalid_argument("Vocal-tract web sessions are not available in this build");
        }
        vocal_sessions_ = options_.vocal_sessions(
            *options_.vocal_resources, [this](const VocalIdentity& identity) { return vocal_identity_valid(identity); });
    }
    create_vocal_router(router_, accounts_, dynamic_cast<VocalHost*>(vocal_sessions_.get()));
    mount_preview_routes(router_, {options_.mode, options_.local_token, options_.local_origin, spectrogram_.get(),
                                   egg_preview_.get()});
    if (options_.remote != nullptr) mount_remote_routes(router_, {options_.remote, options_.remote_https});
    if (options_.web_admin_key && options_.workspace_service == nullptr) {
        throw std::invalid_argument(std::string(OPERATIONS_REQUIRE_WORKSPACES));
    }
    // The operations routes work over the workspaces' own tables.
    if (auto* workspaces = dynamic_cast<PostgresWorkspaces*>(options_.workspace_service);
        workspaces != nullptr && options_.web_admin_key && options_.mode == MODE_SERVER) {
        create_web_admin_router(router_, std::make_shared<WebOperations>(*workspaces, options_.job_store),
                                *options_.web_admin_key);
    }
    // The API description, made anew from the route table on each request.
    router_.add(
        verb::get, OPENAPI_PATH,
        [this](http::Request&) -> asio::awaitable<http::Response> {
            co_return http::Response::json(200, openapi_document(router_));
        },
        {.hidden = true});
}

Application::~Application() { stop(); }

void Application::start() {
    if (started_ || stopped_) return;
    started_ = true;
    if (WorkspaceService* workspaces = options_.workspace_service) {
        preview_maintenance_ = std::make_unique<PeriodicTask>(
            PREVIEW_MAINTENANCE_PERIOD,
            [workspaces, host = egg_preview_.get()] { workspaces->release_expired_preview(host); },
            PREVIEW_MAINTENANCE_RETRY);
    }
    if (FeedbackMaintenance* feedback = options_.feedback_service) {
        feedback_maintenance_ = std::make_unique<PeriodicTask>(
            FEEDBACK_MAINTENANCE_PERIOD, [feedback] { feedback->maintain(); }, FEEDBACK_MAINTENANCE_UNAVAILABLE);
    }
}

void Application::stop() {
    if (stopped_) return;
    stopped_ = true;
    if (preview_maintenance_) preview_maintenance_->stop();
    if (feedback_maintenance_) feedback_maintenance_->stop();
    if (egg_preview_) egg_preview_->close();
    if (vocal_sessions_) vocal_sessions_->close();
    if (spectrogram_) spectrogram_->close();
    if (options_.close_pool != nullptr) {
        for (const std::string& dsn : pool_dsns()) options_.close_pool(dsn);
    }
}

bool Application::vocal_identity_valid(const VocalIdentity& identity) const {
    AccountStore* store = options_.account_store;
    if (store == nullptr) return false;
    const auto session = store->session(identity.session_hash);
    if (!session || session->id != identity.owner) return false;
    if (WorkspaceService* workspaces = options_.workspace_service) {
        try {
            workspaces->authorize(identity.owner, identity.session_hash, identity.project);
        } catch (const StorageError& e) {
            constexpr int REFUSALS[] = {401, 404, 409, 410};
            if (std::find(std::begin(REFUSALS), std::end(REFUSALS), e.status()) != std::end(REFUSALS)) return false;
            throw;
        }
    }
    return store->get_project(identity.owner, identity.project).has_value();
}

std::vector<std::string> Application::pool_dsns() const {
    std::vector<std::string> dsns;
    const auto add = [&dsns](const std::string& dsn) {
        if (std::find(dsns.begin(), dsns.end(), dsn) == dsns.end()) dsns.push_back(dsn);
    };
    if (options_.storage != nullptr) add(options_.storage->dsn());
    if (const auto* accounts = dynamic_cast<const PostgresAccountStore*>(options_.account_store)) add(accounts->dsn());
    if (const auto* jobs = dynamic_cast<const zav_worker::PostgresJobStore*>(options_.job_store)) add(jobs->dsn());
    return dsns;
}

Json Application::health() const {
    Json answer = Json::object();
    answer["api_version"] = API_VERSION;
    answer["app_version"] = adapter_version();
    answer["core_version"] = core_version();
    answer["mode"] = options_.mode;
    answer["status"] = "ok";
    return Health().validate(answer);
}

Json Application::capabilities(const http::Request* request) const {
    Json answer = decide_capabilities({.mode = options_.mode,
                                       .store = options_.job_store,
                                       .storage_ready = options_.mode == MODE_SERVER && options_.storage != nullptr &&
                                                        options_.storage->ready(),
                                       .account_store = options_.account_store != nullptr,
                                       .science = options_.science,
                                       .vocal_sessions = vocal_sessions_ != nullptr});
    if (request == nullptr) return answer;
    CapabilityScope scope;
    if (const Json* allowed = request->scope(ALLOWED_OPERATIONS_KEY)) {
        scope.allowed_operations.emplace();
        for (const Json& op : *allowed) {
            if (op.is_string()) scope.allowed_operations->push_back(op.get<std::string>());
        }
    }
    if (const Json* readonly = request->scope(STORAGE_READONLY_KEY)) scope.storage_readonly = *readonly == true;
    if (!scope.allowed_operations && !scope.storage_readonly) return answer;
    return filter_capabilities(std::move(answer), scope);
}

asio::awaitable<http::Response> Application::handle(http::Request& request) {
    if (admission_) co_return co_await admission_->handle(request);
    co_return co_await inner_.handle(request);
}

asio::awaitable<http::Response> Application::Inner::handle(http::Request& request) {
    if (auto refusal = co_await account_boundary(request, app_.account_host_)) co_return std::move(*refusal);
    http::Response reply = co_await app_.dispatch(request);
    private_responses(request.path(), reply);
    co_return reply;
}

asio::awaitable<http::Response> Application::dispatch(http::Request& request) {
    auto match = router_.match(request.method(), request.path());
    if (match.route == nullptr) {
        co_return match.path_known ? http::Response::detail(405, "method_not_allowed")
                                   : http::Response::detail(404, "not_found");
    }
    request.set_params(std::move(match.params));
    std::exception_ptr failure;
    try {
        co_return co_await (*match.route)(request);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return map_failure(failure, request.path());
}

std::unique_ptr<Application> create_app(AppOptions options) {
    if (options.mode != MODE_LOCAL && options.mode != MODE_SERVER) {
        throw std::invalid_argument(std::string(UNSUPPORTED_MODE));
    }
    const bool server = options.mode == MODE_SERVER;
    if (options.registration_service != nullptr && !server) {
        throw std::invalid_argument(std::string(REGISTRATION_SERVER_ONLY));
    }
    if (WorkspaceService* workspaces = options.workspace_service) {
        if (!server || options.storage == nullptr || workspaces->storage() != options.storage) {
            throw std::invalid_argument(std::string(WORKSPACES_NEED_SERVER_STORAGE));
        }
        if (options.storage->workspaces() != static_cast<StorageWorkspaces*>(workspaces)) {
            throw std::invalid_argument(std::string(WORKSPACE_NOT_ACTIVATED));
        }
    }
    if (const RegistrationService* registration = options.registration_service) {
        if (!options.auth_settings || registration->origin() != options.auth_settings->origin()) {
            throw std::invalid_argument(std::string(REGISTRATION_ORIGIN_MISMATCH));
        }
    }
    return std::make_unique<Application>(std::move(options));
}

}  // namespace zav_api

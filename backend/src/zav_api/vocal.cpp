#include "zav_api/vocal.h"

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zav_contracts/sha256.h"
#include "zav_contracts/storage_models.h"
#include "zav_contracts/json_text.h"

namespace zav_api {

namespace {

using beast::http::verb;
using http::HttpError;
using http::Request;
using http::Response;

zav_worker::VocalIdentity worker_identity(const VocalIdentity& identity) {
    return {identity.owner, identity.session_hash, identity.project};
}

Response vocal_failure(const zav_worker::VocalError& error) {
    Json body = Json::object();
    body["detail"] = error.code();
    if (!error.display().is_null()) body["display"] = Json(error.display());
    return Response::json(error.status(), body);
}

// What `work` answers, or the failure of the manager or the session.
Response answered(const std::function<Response()>& work) {
    try {
        return work();
    } catch (const zav_worker::VocalError& e) {
        return vocal_failure(e);
    }
}

// The operation's value as the answer; a large value that kept the child's
// text goes out in pieces of that text.
Response value_answer(zav_worker::VocalValue value) {
    if (!value.text) return Response::json(200, Json(value.value));
    auto text = value.text;
    auto offset = std::make_shared<std::size_t>(0);
    Response reply = Response::streamed(200, text->size(), [text, offset]() -> asio::awaitable<std::optional<std::string>> {
        if (*offset >= text->size()) co_return std::nullopt;
        const std::size_t n = std::min(VOCAL_STREAM_PIECE, text->size() - *offset);
        std::string piece = text->substr(*offset, n);
        *offset += n;
        co_return piece;
    });
    reply.content_type = std::string(http::JSON_MEDIA_TYPE);
    return reply;
}

class VocalRoutes {
public:
    VocalRoutes(const AccountContext& accounts, VocalHost* host)
        : accounts_(accounts), host_(host), pool_(VOCAL_ROUTE_THREADS) {}
    ~VocalRoutes() { pool_.join(); }

    asio::awaitable<Response> open(Request& request) {
        const auto identity = co_await caller(request);
        if (!identity) co_return Response::detail(503, VOCAL_UNAVAILABLE);
        zav_worker::VocalSessions* sessions = &host_->sessions();
        // Named before the co_await: GCC 12 destroys a lambda temporary of a
        // co_await expression twice.
        const zav_worker::VocalIdentity who = worker_identity(*identity);
        std::function<Response()> work = [sessions, who] { return Response::json(200, Json(sessions->open(who))); };
        co_return co_await run(std::move(work));
    }

    asio::awaitable<Response> invoke(Request& request) {
        const auto target = co_await session_target(request);
        if (!target) co_return Response::detail(503, VOCAL_UNAVAILABLE);
        nlohmann::json call = request.unordered_json_body();
        if (!call.is_object()) throw HttpError(422, "invalid_request");
        for (const auto& item : call.items()) {
            if (item.key() != "op" && item.key() != "body") throw HttpError(422, "invalid_request");
        }
        if (!call.contains("op") || !call["op"].is_string()) throw HttpError(422, "invalid_request");
        const std::string op = call["op"].get<std::string>();
        const auto chars = zav_worker::utf8_length(op);
        if (!chars || *chars < 1 || *chars > VOCAL_CALL_OP_CHARS) throw HttpError(422, "invalid_request");
        nlohmann::json body = nlohmann::json::object();
        if (call.contains("body")) {
            if (!call["body"].is_object()) throw HttpError(422, "invalid_request");
            body = std::move(call["body"]);
        }
        zav_worker::VocalSessions* sessions = &host_->sessions();
        const SessionTarget at = *target;
        auto shared_body = std::make_shared<const nlohmann::json>(std::move(body));
        std::function<Response()> work = [sessions, at, op, shared_body] {
            return value_answer(sessions->invoke(at.id, at.who, op, *shared_body));
        };
        co_return co_await run(std::move(work));
    }

    asio::awaitable<Response> close(Request& request) {
        const auto target = co_await session_target(request);
        if (!target) co_return Response::detail(503, VOCAL_UNAVAILABLE);
        zav_worker::VocalSessions* sessions = &host_->sessions();
        const SessionTarget at = *target;
        std::function<Response()> work = [sessions, at] {
            return Response::json(200, Json(sessions->release(at.id, at.who)));
        };
        co_return co_await run(std::move(work));
    }

private:
    // The mutation check, then the identity; nothing without a manager.
    asio::awaitable<std::optional<VocalIdentity>> caller(Request& request) {
        const SessionRecord who = co_await accounts_.mutation(request);
        if (host_ == nullptr) co_return std::nullopt;
        const auto project_text = request.query("project_id");
        const auto project = project_text ? canonical_uuid(*project_text) : std::nullopt;
        if (!project) throw HttpError(422, "invalid_request");
        accounts_.project(who, *project);
        AccountStore* store = accounts_.store();
        const std::string owner = who.id;
        const std::string project_id = *project;
        const bool owned = co_await request.blocking([&] { return store->get_project(owner, project_id).has_value(); });
        if (!owned) throw HttpError(404, "project_not_found");
        const std::string cookie = request_cookie(request, accounts_.settings()->cookie()).value_or("");
        co_return VocalIdentity{owner, zav_worker::sha256_hex(cookie), project_id};
    }

    // The session of the path and the caller who names it; nothing without
    // a manager.
    struct SessionTarget {
        std::string id;
        zav_worker::VocalIdentity who;
    };
    asio::awaitable<std::optional<SessionTarget>> session_target(Request& request) {
        const auto session_id = canonical_uuid(request.param("session_id"));
        if (!session_id) throw HttpError(422, "invalid_request");
        const auto identity = co_await caller(request);
        if (!identity) co_return std::nullopt;
        co_return SessionTarget{*session_id, worker_identity(*identity)};
    }

    // Runs `work` on the routes' own threads and resumes on the caller's;
    // a failure of the manager or the session becomes its answer.
    asio::awaitable<Response> run(std::function<Response()> work) {
        auto task = std::make_shared<std::function<Response()>>(std::move(work));
        auto spawned = [task]() -> asio::awaitable<Response> { co_return answered(*task); };
        co_return co_await asio::co_spawn(pool_, std::move(spawned), asio::use_awaitable);
    }

    const AccountContext& accounts_;
    VocalHost* host_;
    asio::thread_pool pool_;
};

}  // namespace

std::unique_ptr<SessionHost> make_vocal_host(const std::filesystem::path& resources, VocalIdentityTest valid) {
    zav_worker::VocalOptions options;
    options.resources = resources;
    options.valid = [valid = std::move(valid)](const zav_worker::VocalIdentity& identity) {
        return !valid || valid(VocalIdentity{identity.owner, identity.session_hash, identity.project});
    };
    return std::make_unique<VocalHost>(std::make_unique<zav_worker::VocalSessions>(std::move(options)));
}

void create_vocal_router(http::Router& router, const AccountContext& accounts, VocalHost* host) {
    auto routes = std::make_shared<VocalRoutes>(accounts, host);
    router.add(
        verb::post, "/api/v1/vocal/sessions",
        [routes](Request& request) -> asio::awaitable<Response> { co_return co_await routes->open(request); },
        {.operation_id = "open_vocal_session"});
    router.add(
        verb::post, "/api/v1/vocal/sessions/{session_id}",
        [routes](Request& request) -> asio::awaitable<Response> { co_return co_await routes->invoke(request); },
        {.operation_id = "invoke_vocal_session"});
    router.add(
        verb::delete_, "/api/v1/vocal/sessions/{session_id}",
        [routes](Request& request) -> asio::awaitable<Response> { co_return co_await routes->close(request); },
        {.operation_id = "close_vocal_session"});
}

}  // namespace zav_api

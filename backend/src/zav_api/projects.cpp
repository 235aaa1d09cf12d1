#include "zav_api/projects.h"

#include "zav_contracts/account_models.h"
#include "zav_api/http/uuid_text.h"
#include "zav_contracts/coded_error.h"
#include "zav_api/web_services.h"

namespace zav_api {

using beast::http::verb;
using http::HttpError;
using http::Request;
using http::Response;

namespace {

using zav_worker::http_status::CREATED;

std::string project_id(const Request& request) {
    auto id = normalize_uuid(request.param("project_id"));
    if (!id) throw HttpError(422, "invalid_request");
    return *id;
}

std::string project_name(const Request& request) {
    return ProjectInput().validate(request.json_body())["name"].get<std::string>();
}

}  // namespace

void create_project_router(http::Router& router, const AccountContext& accounts) {
    const AccountContext* context = &accounts;

    router.add(verb::get, "/api/v1/projects", [context](Request& request) -> asio::awaitable<Response> {
        const SessionRecord who = co_await context->session(request);
        AccountStore* store = context->store();
        WorkspaceService* workspaces = context->workspaces();
        auto projects = co_await request.blocking([&] {
            // With web workspaces a session sees its own workspace's projects.
            if (workspaces != nullptr && workspaces->owns_projects() && who.session_hash) {
                return workspaces->list_projects(who.id, *who.session_hash);
            }
            return store->list_projects(who.id);
        });
        Json list = Json::object();
        list["projects"] = Json::array();
        for (auto& project : projects) list["projects"].push_back(std::move(project));
        co_return Response::json(200, ProjectList().validate(list));
    });

    router.add(verb::post, "/api/v1/projects", [context](Request& request) -> asio::awaitable<Response> {
        const SessionRecord who = co_await context->mutation(request);
        const std::string name = project_name(request);
        AccountStore* store = context->store();
        WorkspaceService* workspaces = context->workspaces();
        auto project = co_await request.blocking([&]() -> std::optional<ProjectRecord> {
            if (workspaces != nullptr && workspaces->owns_projects() && who.session_hash) {
                return workspaces->create_project(who.id, *who.session_hash, name);
            }
            return store->create_project(who.id, name);
        });
        if (!project) throw HttpError(409, "project_limit_reached");
        co_return Response::json(CREATED, ProjectView().validate(*project));
    });

    router.add(verb::get, "/api/v1/projects/{project_id}", [context](Request& request) -> asio::awaitable<Response> {
        const SessionRecord who = co_await context->session(request);
        const std::string id = project_id(request);
        context->project(who, id);
        AccountStore* store = context->store();
        auto project = co_await request.blocking([&] { return store->get_project(who.id, id); });
        if (!project) throw HttpError(404, "project_not_found");
        co_return Response::json(200, ProjectView().validate(*project));
    });

    router.add(verb::patch, "/api/v1/projects/{project_id}", [context](Request& request) -> asio::awaitable<Response> {
        const SessionRecord who = co_await context->mutation(request);
        const std::string id = project_id(request);
        context->project(who, id);
        const std::string name = project_name(request);
        AccountStore* store = context->store();
        auto project = co_await request.blocking(
            [&] { return store->rename_project(who.id, id, name); });
        if (!project) throw HttpError(404, "project_not_found");
        co_return Response::json(200, ProjectView().validate(*project));
    });
}

}  // namespace zav_api

// The application in server mode without any service configured, called
// directly on an event loop (no socket): what the bare development instance
// answers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "zav_api/main.h"
#include "zav_contracts/quota.h"
#include "zav_worker/db/value.h"
#include "zav_worker/store.h"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using zav_api::Json;
using zav_api::http::Response;

Response call(zav_api::Application& app, bhttp::verb method, const std::string& target,
              const std::vector<std::pair<bhttp::field, std::string>>& fields = {}) {
    asio::io_context loop;
    asio::thread_pool pool(1);
    zav_api::http::Head head;
    head.method(method);
    head.target(target);
    head.set(bhttp::field::host, "127.0.0.1:8000");
    for (const auto& [field, value] : fields) head.set(field, value);
    Response reply;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            zav_api::http::Request request(head, nullptr, &pool);
            reply = co_await app.handle(request);
        },
        asio::detached);
    loop.run();
    pool.join();
    return reply;
}

TEST(ServerMode, BareInstanceReportsP02AndRefusesJobRoutes) {
    auto app = zav_api::create_app({});
    EXPECT_EQ(app->mode(), "server");
    const Json caps = Json::parse(call(*app, bhttp::verb::get, "/api/v1/capabilities").body);
    EXPECT_EQ(caps["stage"], "P02");
    EXPECT_EQ(caps["task_operations"], Json::array());
    EXPECT_EQ(caps["vocal_sessions"], false) << "no vocal-tract resources: no hosted studio";
    EXPECT_EQ(Json::parse(call(*app, bhttp::verb::get, "/api/v1/health").body)["mode"], "server");

    for (const char* target : {"/api/v1/jobs?project_id=x", "/api/v1/jobs/local-storage", "/api/v1/jobs/abc"}) {
        const auto reply = call(*app, bhttp::verb::get, target);
        EXPECT_EQ(reply.status, 503) << target;
        EXPECT_EQ(reply.body, R"({"detail":"task_service_unavailable"})") << target;
        EXPECT_EQ(reply.header("Cache-Control"), "no-store") << target;
    }
    EXPECT_EQ(call(*app, bhttp::verb::get, "/api/v1/nowhere").status, 404);
    EXPECT_EQ(call(*app, bhttp::verb::delete_, "/api/v1/health").status, 405);
    EXPECT_THROW(zav_api::create_app({.mode = "desktop"}), std::invalid_argument);
}

TEST(ServerMode, FailureMappingByKind) {
    const auto answer = [](auto failure, std::string_view path = "/api/v1/jobs") {
        return zav_api::map_failure(std::make_exception_ptr(failure), path);
    };
    const auto busy = answer(zav_worker::JobError("server_queue_full", 429));
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(busy.header("Retry-After"), "5");
    const auto storage_busy = answer(zav_api::StorageError("capacity_request_limited", 429));
    EXPECT_EQ(storage_busy.status, 429);
    EXPECT_FALSE(storage_busy.header("Retry-After").has_value());
    EXPECT_EQ(answer(zav_api::ValidationError("a", "b")).body, R"({"detail":"invalid_request"})");
    EXPECT_EQ(answer(zav_worker::db::OperationalError("locked")).body, R"({"detail":"task_service_unavailable"})");
    EXPECT_EQ(answer(zav_worker::db::DatabaseError("x", "57P01"), "/api/v1/uploads/a").body,
              R"({"detail":"storage_service_unavailable"})");
    EXPECT_EQ(answer(zav_worker::db::DatabaseError("x", "57P01"), "/api/v1/projects").body,
              R"({"detail":"account_service_unavailable"})");
    EXPECT_EQ(answer(zav_worker::db::DatabaseError("workspace_expired", "P0001")).status, 410);
    // One outage, one code per route: a lock time-out (SQLSTATE 55P03) and an
    // unreachable server or busy pool (no SQLSTATE) answer alike.
    for (const auto& [path, code] : std::vector<std::pair<std::string, std::string>>{
             {"/api/v1/auth/login", "account_service_unavailable"},
             {"/api/v1/projects", "account_service_unavailable"},
             {"/api/v1/storage/projects/p/files", "storage_service_unavailable"},
             {"/api/v1/jobs", "task_service_unavailable"}}) {
        const std::string expected = R"({"detail":")" + code + R"("})";
        EXPECT_EQ(answer(zav_worker::db::OperationalError("Could not connect to PostgreSQL"), path).body, expected)
            << path;
        EXPECT_EQ(answer(zav_worker::db::OperationalError("Database pool busy"), path).body, expected) << path;
        EXPECT_EQ(answer(zav_worker::db::OperationalError("lock timeout", "55P03"), path).body, expected) << path;
    }
    // SQLite is the desktop's job store only.
    EXPECT_EQ(answer(zav_worker::db::OperationalError("database is locked", {}, 5), "/api/v1/preview").body,
              R"({"detail":"task_service_unavailable"})");
    EXPECT_EQ(answer(std::filesystem::filesystem_error("x", std::error_code(5, std::generic_category()))).body,
              R"({"detail":"storage_service_unavailable"})");
    const auto internal = answer(std::logic_error("bug"));
    EXPECT_EQ(internal.status, 500);
    EXPECT_EQ(internal.body, "Internal Server Error");
}

TEST(ServerMode, LocalPreviewsAreUnavailableAndRemoteRoutesDormant) {
    const std::string token(40, 't');
    const std::vector<std::pair<bhttp::field, std::string>> credentials{
        {bhttp::field::origin, "http://127.0.0.1:8000"},
        {bhttp::field::authorization, "Bearer " + token},
        {bhttp::field::content_type, "application/octet-stream"}};
    const std::string target = "/api/v1/preview/spectrogram?channel=0&start=0&end=1";
    auto server = zav_api::create_app({});
    auto bare_local = zav_api::create_app({.mode = "local"});
    auto local = zav_api::create_app({.mode = "local", .local_token = token, .local_origin = "http://127.0.0.1:8000"});
    for (auto* app : {server.get(), bare_local.get()}) {
        const auto reply = call(*app, bhttp::verb::post, target, credentials);
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body, R"({"detail":"local_preview_unavailable"})");
    }
    // The EGG preview routes likewise, whatever the credentials.
    for (auto* app : {server.get(), bare_local.get()}) {
        for (const auto& [verb, path] : {std::pair{bhttp::verb::post, "/api/v1/preview/egg"},
                                         std::pair{bhttp::verb::delete_,
                                                   "/api/v1/preview/egg/00000000-0000-4000-8000-000000000000"}}) {
            const auto reply = call(*app, verb, path, credentials);
            EXPECT_EQ(reply.status, 404) << path;
            EXPECT_EQ(reply.body, R"({"detail":"local_preview_unavailable"})") << path;
        }
    }
    // The query is checked before the caller.
    EXPECT_EQ(call(*server, bhttp::verb::post, "/api/v1/preview/spectrogram?channel=0&start=0", credentials).status, 422);
    // With credentials but no body: the empty recording is refused by the session.
    const auto empty = call(*local, bhttp::verb::post, target, credentials);
    EXPECT_EQ(empty.status, 413);
    EXPECT_EQ(empty.body, R"({"detail":"preview_too_large"})");
    // No coordinator, no remote routes.
    EXPECT_EQ(call(*server, bhttp::verb::post, "/api/v1/worker/poll").body, R"({"detail":"not_found"})");
}

}  // namespace

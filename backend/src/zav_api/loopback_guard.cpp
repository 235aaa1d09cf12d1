#include "zav_api/loopback_guard.h"

#include "zav_api/http/token.h"

namespace zav_api {

http::Response permission_denied() {
    Json body = Json::object();
    body["code"] = "permission_denied";
    return http::Response::json(403, body);
}

LoopbackGuard::LoopbackGuard(http::Handler& app, std::string authority, std::optional<std::string> token,
                             bool cache_cleanup)
    : app_(app),
      authority_(std::move(authority)),
      origin_("http://" + authority_),
      token_(std::move(token)),
      cache_cleanup_(cache_cleanup) {}

bool LoopbackGuard::permits(const http::Request& request) const {
    const auto hosts = request.header_values("Host");
    if (hosts.size() != 1 || hosts.front() != authority_) return false;
    const auto origins = request.header_values("Origin");
    if (origins.size() > 1 || (origins.size() == 1 && origins.front() != origin_)) return false;
    if (token_) {
        const auto authorizations = request.header_values("Authorization");
        if (authorizations.size() != 1 || !http::bearer_matches(authorizations.front(), *token_)) return false;
    }
    if (cache_cleanup_) {
        const auto method = request.method();
        const auto path = request.path();
        const bool health = method == beast::http::verb::get && path == "/api/v1/health";
        const bool clear = method == beast::http::verb::post && path == "/api/v1/jobs/local-storage/clear-all";
        if (!health && !clear) return false;
    }
    return true;
}

asio::awaitable<http::Response> LoopbackGuard::handle(http::Request& request) {
    if (!permits(request)) co_return permission_denied();
    request.admit();
    co_return co_await app_.handle(request);
}

}  // namespace zav_api

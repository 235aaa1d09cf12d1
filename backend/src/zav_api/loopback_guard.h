#pragma once
// The loopback guard: the request filter around the whole application of
// the local service (and of the server entry without a public origin). A
// request passes only with exactly one Host equal to the service's
// authority, no Origin or exactly one equal to "http://" and the authority,
// and, with a token, exactly one Authorization "Bearer <token>" (compared in
// constant time). In a cache clean-up run only GET /api/v1/health and POST
// /api/v1/jobs/local-storage/clear-all pass. Everything else gets 403
// {"code": "permission_denied"} before the application sees it; nothing is
// logged.
#include <optional>
#include <string>

#include "zav_api/http/message.h"

namespace zav_api {

// The request filter around the whole application.
class LoopbackGuard final : public http::Handler {
public:
    // `authority` is "127.0.0.1:" and the bound port; `token` none on a
    // bare server instance.
    LoopbackGuard(http::Handler& app, std::string authority, std::optional<std::string> token, bool cache_cleanup);
    asio::awaitable<http::Response> handle(http::Request& request) override;
    // Whether the request's head passes (no body is looked at).
    bool permits(const http::Request& request) const;

private:
    http::Handler& app_;
    std::string authority_;
    std::string origin_;
    std::optional<std::string> token_;
    bool cache_cleanup_;
};

// The guard's refusal: 403 {"code": "permission_denied"}.
http::Response permission_denied();

}  // namespace zav_api

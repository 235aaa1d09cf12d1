#include "zav_api/account_boundary.h"

#include <algorithm>

#include "zav_api/module_routes.h"

namespace zav_api {

namespace {

bool ends_with_identifier(std::string_view path, std::string_view prefix, std::string_view suffix = {}) {
    if (!path.starts_with(prefix) || !path.ends_with(suffix)) return false;
    if (path.size() < prefix.size() + suffix.size()) return false;
    return identifier_segment(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
}

http::Response refusal(int status, std::string_view code) {
    auto reply = http::Response::detail(status, code);
    reply.set_header("Cache-Control", "no-store");
    return reply;
}

}  // namespace

bool bounded_path(std::string_view path) {
    return std::any_of(BOUNDED_PATH_PREFIXES.begin(), BOUNDED_PATH_PREFIXES.end(),
                       [&](std::string_view prefix) { return path.starts_with(prefix); });
}

bool identifier_segment(std::string_view text) {
    constexpr std::size_t IDENTIFIER_CHARS = 36;
    return text.size() == IDENTIFIER_CHARS && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
           });
}

std::uint64_t body_limit(std::string_view method, std::string_view path) {
    std::uint64_t limit = DEFAULT_BODY_LIMIT;
    if (method == "PUT" && ends_with_identifier(path, "/api/v1/uploads/", "/blocks")) limit = UPLOAD_BLOCK_BODY_LIMIT;
    if (method == "POST" && path == "/api/v1/jobs/batches/create") limit = BATCH_BODY_LIMIT;
    if (method == "POST" && path == "/api/v1/web-feedback") limit = WEB_FEEDBACK_BODY_LIMIT;
    if (method == "POST" && path.starts_with("/api/v1/feedback/")) limit = FEEDBACK_BODY_LIMIT;
    if (method == "POST" && ends_with_identifier(path, "/api/v1/vocal/sessions/")) limit = VOCAL_SESSION_BODY_LIMIT;
    if (method == "POST" && path.starts_with("/api/v1/papers/")) limit = PAPERS_BODY_LIMIT;
    if (method == "PATCH" && path.starts_with("/api/v1/preferences/")) limit = PREFERENCES_BODY_LIMIT;
    // The feature modules' JSON rows carry their own bounds.
    if (const ModuleRoute* row = find_module_route(method, path); row != nullptr && row->body == BodyKind::json) {
        limit = row->body_bound;
    }
    return limit;
}

asio::awaitable<std::optional<http::Response>> account_boundary(http::Request& request,
                                                                const std::optional<std::string>& account_host) {
    const std::string_view path = request.path();
    if (!bounded_path(path)) co_return std::nullopt;
    if (account_host) {
        const auto hosts = request.header_values("Host");
        if (hosts.size() != 1 || hosts.front() != *account_host) co_return refusal(403, "host_rejected");
    }
    const std::string_view method = request.method_text();
    if (method == "POST" &&
        std::find(STREAMED_POST_PATHS.begin(), STREAMED_POST_PATHS.end(), path) != STREAMED_POST_PATHS.end()) {
        co_return std::nullopt;
    }
    if (const ModuleRoute* row = find_module_route(method, path); row != nullptr && row->body == BodyKind::raw) {
        co_return std::nullopt;
    }
    if (method != "POST" && method != "PATCH" && method != "PUT") co_return std::nullopt;
    try {
        co_await request.buffer_all(body_limit(method, path), "request_too_large");
    } catch (const http::HttpError& e) {
        co_return refusal(e.status(), e.code());
    }
    co_return std::nullopt;
}

}  // namespace zav_api

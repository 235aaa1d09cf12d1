#include "zav_api/remote_router.h"

#include <array>
#include <chrono>
#include <limits>
#include <vector>

#include "zav_contracts/remote_models.h"
#include "zav_contracts/sha256.h"

namespace zav_api {

namespace {

using zav_worker::JobError;

constexpr std::string_view BEARER = "Bearer ";
using zav_worker::http_status::UNAUTHORIZED;
constexpr std::int64_t MAX_WHOLE = std::numeric_limits<std::int64_t>::max();

RemoteReply reply(int status, const Json& body) {
    RemoteReply out;
    out.status = status;
    out.body = body.dump();
    out.headers["Cache-Control"] = "no-store";
    return out;
}

RemoteReply refusal(int status, std::string_view code) {
    return reply(status, Json{{"detail", {{"code", code}}}});
}

// The request's node token, or nothing.
std::optional<std::string> node_token(const RemoteRequest& request) {
    if (!request.https || request.query.contains("token")) return std::nullopt;
    const auto header = request.headers.find("authorization");
    if (header == request.headers.end() || !header->second.starts_with(BEARER)) return std::nullopt;
    return header->second.substr(BEARER.size());
}

std::vector<std::string> segments(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = path.find('/', start);
        parts.emplace_back(path.substr(start, end == std::string_view::npos ? path.npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

std::int64_t query_whole(const RemoteRequest& request, const std::string& name, std::optional<std::int64_t> fallback,
                         std::int64_t low, std::int64_t high) {
    const auto found = request.query.find(name);
    if (found == request.query.end()) {
        if (!fallback) throw ValidationError(name, "Field required");
        return *fallback;
    }
    return remote_whole(Json(found->second), name, low, high);
}

Json body_json(const RemoteRequest& request) {
    Json parsed = Json::parse(request.body, nullptr, false);
    if (parsed.is_discarded()) throw ValidationError("", "JSON decode error");
    return parsed;
}

}  // namespace

std::optional<RemoteReply> remote_check_upload(zav_worker::RemoteCoordinator& coordinator,
                                               const RemoteRequest& request) {
    const auto token = node_token(request);
    if (!token) return refusal(UNAUTHORIZED, "node_unauthorized");
    try {
        const auto parts = segments(request.path.substr(std::min(request.path.size(), REMOTE_PREFIX.size())));
        coordinator.check(*token, remote_uuid(Json(parts.at(2)), "aid"),
                          query_whole(request, "generation", std::nullopt, 1, MAX_WHOLE));
    } catch (const JobError& error) {
        return refusal(error.status(), error.code());
    } catch (const std::invalid_argument&) {
        return refusal(422, "invalid_request");
    } catch (const std::out_of_range&) {
        return refusal(404, "not_found");
    }
    return std::nullopt;
}

RemoteReply handle_remote(zav_worker::RemoteCoordinator& coordinator, const RemoteRequest& request) {
    if (!request.path.starts_with(REMOTE_PREFIX)) return refusal(404, "not_found");
    const auto parts = segments(std::string_view(request.path).substr(REMOTE_PREFIX.size()));
    // parts[0] is the empty text before the first slash.
    const bool post = request.method == "POST";
    const bool is_upload = request.method == "PUT" && parts.size() == 5 && parts[1] == "attempts" && parts[3] == "outputs";
    const std::size_t limit = is_upload ? REMOTE_CHUNK_BODY_BYTES : REMOTE_BODY_BYTES;
    if (request.body.size() > limit) {
        if (is_upload) {
            // The attempt is checked before anything of its body counts.
            if (auto refused = remote_check_upload(coordinator, request)) return *refused;
            return refusal(413, "invalid_chunk");
        }
        return refusal(413, "invalid_request");
    }
    const auto token = node_token(request);
    if (!token) return refusal(UNAUTHORIZED, "node_unauthorized");
    try {
        if (post && parts.size() == 2 && parts[1] == "health") {
            const RemoteHealth health = parse_health(body_json(request));
            return reply(200, coordinator.health(*token, health.runtime_hash));
        }
        if (post && parts.size() == 2 && parts[1] == "poll") {
            const RemotePoll poll = parse_poll(body_json(request));
            const auto claim = coordinator.claim(*token, poll.request_id, poll.runtime_hash);
            return reply(200, claim ? *claim : Json(nullptr));
        }
        if (parts.size() < 4 || parts[1] != "attempts") return refusal(404, "not_found");
        const std::string aid = remote_uuid(Json(parts[2]), "aid");
        const std::string& action = parts[3];
        if (post && parts.size() == 4 && action == "heartbeat") {
            const RemoteHeartbeat beat = parse_heartbeat(body_json(request));
            return reply(200, validate_lease(coordinator.heartbeat(*token, aid, beat.generation, beat.phase, beat.node_bytes)));
        }
        if (request.method == "GET" && parts.size() == 5 && action == "inputs") {
            const std::string asset = remote_uuid(Json(parts[4]), "asset_id");
            const std::int64_t generation = query_whole(request, "generation", std::nullopt, 1, MAX_WHOLE);
            const std::int64_t offset = query_whole(request, "offset", 0, 0, MAX_WHOLE);
            const std::int64_t size = query_whole(request, "size", DEFAULT_READ_SIZE, 1, zav_worker::REMOTE_CHUNK_BYTES);
            RemoteReply out;
            out.body = coordinator.read(*token, aid, generation, asset, offset, size);
            out.content_type = "application/octet-stream";
            out.headers["Cache-Control"] = "no-store";
            out.headers["X-Chunk-SHA256"] = zav_worker::sha256_hex(out.body);
            return out;
        }
        if (post && parts.size() == 4 && action == "outputs") {
            const RemoteOutputBody body = parse_output(body_json(request));
            return reply(200, coordinator.output(*token, aid, {body.generation, body.key, body.name, body.size_bytes,
                                                               body.sha256}));
        }
        if (is_upload) {
            const std::string uid = remote_uuid(Json(parts[4]), "uid");
            const std::int64_t generation = query_whole(request, "generation", std::nullopt, 1, MAX_WHOLE);
            const std::int64_t offset = query_whole(request, "offset", std::nullopt, 0, MAX_WHOLE);
            coordinator.check(*token, aid, generation);
            const auto hash = request.headers.find(std::string(CHUNK_HASH_HEADER));
            return reply(200, coordinator.write(*token, aid, generation, uid, offset, request.body,
                                                hash == request.headers.end() ? std::string() : hash->second));
        }
        if (post && parts.size() == 4 && action == "complete") {
            const RemoteAttemptRequest body = parse_attempt_request(body_json(request));
            return reply(200, Json{{"result_manifest", coordinator.complete(*token, aid, body.generation)}});
        }
        if (post && parts.size() == 4 && action == "fail") {
            const RemoteFailure body = parse_failure(body_json(request));
            coordinator.fail(*token, aid, body.generation, body.code);
            return reply(200, Json{{"accepted", true}});
        }
        return refusal(404, "not_found");
    } catch (const JobError& error) {
        return refusal(error.status(), error.code());
    } catch (const ValidationError&) {
        return refusal(422, "invalid_request");
    }
}

namespace {

constexpr std::size_t REMOTE_READ_PIECE_BYTES = 65'536;
constexpr std::array<std::string_view, 4> REMOTE_QUERY_NAMES{"token", "generation", "offset", "size"};

http::Response to_response(RemoteReply reply) {
    http::Response out;
    out.status = reply.status;
    out.content_type = std::move(reply.content_type);
    out.body = std::move(reply.body);
    for (const auto& [name, value] : reply.headers) out.set_header(name, value);
    return out;
}

// The request as the protocol's handler sees it, without its body. A header
// sent more than once counts as absent.
RemoteRequest remote_request(const http::Request& request, bool https) {
    RemoteRequest out;
    out.method = std::string(request.method_text());
    out.path = std::string(request.path());
    out.https = https;
    for (std::string_view name : REMOTE_QUERY_NAMES) {
        if (auto value = request.query(name)) out.query[std::string(name)] = std::move(*value);
    }
    for (std::string_view name : {std::string_view("authorization"), CHUNK_HASH_HEADER}) {
        const auto values = request.header_values(name);
        if (values.size() == 1) out.headers[std::string(name)] = std::string(values.front());
    }
    return out;
}

// Reads the body as it arrives into `body`: nothing, or the refusal once the
// bytes would pass `limit` (413 `over_code`) or reading has taken
// REMOTE_BODY_SECONDS (408 transfer_stalled).
asio::awaitable<std::optional<RemoteReply>> remote_body(http::Request& request, std::size_t limit,
                                                        std::string_view over_code, std::string& body) {
    const auto declared = request.declared_length();
    if (declared && *declared > limit) co_return refusal(413, over_code);
    const auto started = std::chrono::steady_clock::now();
    const auto stalled = [&] {
        return std::chrono::steady_clock::now() - started > std::chrono::duration<double>(REMOTE_BODY_SECONDS);
    };
    while (auto piece = co_await request.read_piece(REMOTE_READ_PIECE_BYTES)) {
        if (body.size() + piece->size() > limit) co_return refusal(413, over_code);
        if (stalled()) co_return refusal(408, "transfer_stalled");
        body += *piece;
    }
    if (stalled()) co_return refusal(408, "transfer_stalled");
    co_return std::nullopt;
}

}  // namespace

void mount_remote_routes(http::Router& router, const RemoteRouterContext& context) {
    using beast::http::verb;
    const auto posted = [context](http::Request& request) -> asio::awaitable<http::Response> {
        RemoteRequest remote = remote_request(request, context.https);
        if (auto refused = co_await remote_body(request, REMOTE_BODY_BYTES, "invalid_request", remote.body)) {
            co_return to_response(std::move(*refused));
        }
        co_return to_response(co_await request.blocking([&] { return handle_remote(*context.coordinator, remote); }));
    };
    const auto read = [context](http::Request& request) -> asio::awaitable<http::Response> {
        const RemoteRequest remote = remote_request(request, context.https);
        co_return to_response(co_await request.blocking([&] { return handle_remote(*context.coordinator, remote); }));
    };
    const auto chunk = [context](http::Request& request) -> asio::awaitable<http::Response> {
        RemoteRequest remote = remote_request(request, context.https);
        // The attempt is authenticated and fenced before any of its body is read.
        auto refused = co_await request.blocking([&] { return remote_check_upload(*context.coordinator, remote); });
        if (refused) co_return to_response(std::move(*refused));
        if (auto over = co_await remote_body(request, REMOTE_CHUNK_BODY_BYTES, "invalid_chunk", remote.body)) {
            co_return to_response(std::move(*over));
        }
        co_return to_response(co_await request.blocking([&] { return handle_remote(*context.coordinator, remote); }));
    };
    const std::string prefix(REMOTE_PREFIX);
    router.add(verb::post, prefix + "/health", posted);
    router.add(verb::post, prefix + "/poll", posted);
    router.add(verb::post, prefix + "/attempts/{aid}/heartbeat", posted);
    router.add(verb::get, prefix + "/attempts/{aid}/inputs/{asset_id}", read);
    router.add(verb::post, prefix + "/attempts/{aid}/outputs", posted);
    router.add(verb::put, prefix + "/attempts/{aid}/outputs/{uid}", chunk);
    router.add(verb::post, prefix + "/attempts/{aid}/complete", posted);
    router.add(verb::post, prefix + "/attempts/{aid}/fail", posted);
}

}  // namespace zav_api

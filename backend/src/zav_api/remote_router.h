#pragma once
// The HTTP face of the remote-node protocol under /api/v1/worker, written as
// one plain function over a request record so that it runs in process and
// mounts on the service's HTTP layer unchanged. The coordinator decides
// everything; this layer authenticates the transport, bounds bodies, parses
// the models, maps refusals to answers and shapes the replies.
//
// mount_remote_routes puts it on the service's router: bodies are read as
// they arrive within the limits below (413 once the bytes read would pass
// the limit, 408 "transfer_stalled" once reading has taken more than 10 s),
// a chunk upload is authenticated and fenced (remote_check_upload) before
// any of its body is read, and the coordinator runs on the thread pool.
// The routes are dormant: the application mounts them only when it is
// handed a coordinator, which nothing in the program builds yet.
//
//   RemoteReply reply = handle_remote(coordinator, {.method = "POST", .path = "/api/v1/worker/poll",
//                                                   .headers = {{"authorization", "Bearer " + token}},
//                                                   .body = R"({"request_id": "...", "runtime_hash": "..."})",
//                                                   .https = true});
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "zav_api/http/router.h"
#include "zav_worker/remote_coordinator.h"

namespace zav_api {

inline constexpr std::string_view REMOTE_PREFIX = "/api/v1/worker";
inline constexpr std::string_view REMOTE_TAG = "remote/1";
inline constexpr std::size_t REMOTE_BODY_BYTES = 16384;
inline constexpr std::size_t REMOTE_CHUNK_BODY_BYTES = 1'048'576;
inline constexpr double REMOTE_BODY_SECONDS = 10;
inline constexpr std::int64_t DEFAULT_READ_SIZE = 65536;
inline constexpr std::string_view CHUNK_HASH_HEADER = "x-chunk-sha256";

struct RemoteRequest {
    std::string method;
    std::string path;  // without the query
    std::map<std::string, std::string> query{};
    std::map<std::string, std::string> headers{};  // names in lower case
    std::string body{};
    bool https = false;
};

struct RemoteReply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::map<std::string, std::string> headers;  // always Cache-Control: no-store
};

// Answers one request of the protocol.
RemoteReply handle_remote(zav_worker::RemoteCoordinator& coordinator, const RemoteRequest& request);
// The check of a chunk upload before its body is read: nothing when the
// upload may go on, else the refusal to answer.
std::optional<RemoteReply> remote_check_upload(zav_worker::RemoteCoordinator& coordinator,
                                               const RemoteRequest& request);

struct RemoteRouterContext {
    zav_worker::RemoteCoordinator* coordinator = nullptr;
    // Whether the listener is reached only through the deployment's TLS
    // terminator, so that every request it serves arrived over HTTPS. Plain
    // HTTP is refused with 401 node_unauthorized.
    bool https = false;
};

// Adds the eight routes of the protocol under REMOTE_PREFIX.
void mount_remote_routes(http::Router& router, const RemoteRouterContext& context);

}  // namespace zav_api

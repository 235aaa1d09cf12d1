#pragma once
// One plain HTTP/1.1 exchange with a process on 127.0.0.1, for the loopback
// bridges between the web API and the feedback service.
//
// Each call opens its own connection to 127.0.0.1 and the given port (no
// name is resolved and no proxy is consulted), sends one request and reads
// one reply, all within one deadline. Redirects are never followed: a 3xx
// reply is an error reply like any other status of 300 or more. Replies are
// bounded: a success body over `max_body` bytes, or any failure of the
// connection, is a LoopbackFailure; an error body over `max_error_body`
// bytes is dropped (the reply then has an empty body).
//
//     LoopbackRequest call{.method = "POST", .port = 18767, .target = "/path", .body = text};
//     LoopbackReply reply = loopback_exchange(call);
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zav_api::http {

inline constexpr std::string_view LOOPBACK_ADDRESS = "127.0.0.1";
inline constexpr std::size_t LOOPBACK_ERROR_BODY = 4'096;

// The peer could not be reached in time, or its reply broke a bound or the
// framing. Never names a header or body of the request.
class LoopbackFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LoopbackRequest {
    std::string method = "GET";
    unsigned short port = 0;
    std::string target;  // path and query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;    // sent with Content-Length when the method is not GET
    std::chrono::milliseconds timeout{8'000};
    std::size_t max_body = 131'072;
    std::size_t max_error_body = LOOPBACK_ERROR_BODY;
};

struct LoopbackReply {
    int status = 0;
    std::string body;
    bool error() const { return status >= 300; }
};

LoopbackReply loopback_exchange(const LoopbackRequest& request);

}  // namespace zav_api::http

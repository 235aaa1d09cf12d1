#pragma once
// One HTTP/1.1 exchange with a service on the loopback address, each wait
// bounded on its own.
//
// Every request opens its own connection (so threads never share one),
// connects to 127.0.0.1 directly (no proxy is ever consulted) and closes it
// afterwards. The time limit applies to each wait: the connection, each
// piece sent, and each piece of the reply; an upload or download that keeps
// moving is never cut off. Replies are parsed with Beast's parser, so the
// reply framing (length, chunks) is handled in one well-tested place.
//
//   HttpRequest request{.method = "GET", .target = "/api/v1/health", .headers = {...}};
//   HttpReply reply = http_exchange(port, request, {.wait_seconds = 5.0, .max_body_bytes = 1 << 20});
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zav_desktop {

// A wait on the connection that went past its limit.
class HttpTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A reply body longer than the caller allows.
class HttpBodyTooLarge : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HttpRequest {
    std::string method = "GET";
    std::string target;  // path and query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A streamed body instead of `body`: its length, and a source that fills
    // a buffer and answers the bytes given (0 only at its end).
    std::optional<std::uint64_t> stream_length;
    std::function<std::size_t(char*, std::size_t)> stream;
};

struct HttpReply {
    int status = 0;
    std::string content_type;
    std::string body;
};

struct HttpLimits {
    std::optional<double> wait_seconds;  // none: no limit
    std::uint64_t max_body_bytes = 0;    // larger bodies: HttpBodyTooLarge
};

HttpReply http_exchange(std::uint16_t port, const HttpRequest& request, const HttpLimits& limits);

// Form-encodes query fields ("a=1&b=x+y").
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace zav_desktop

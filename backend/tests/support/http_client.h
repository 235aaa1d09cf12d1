#pragma once
// A raw HTTP/1.1 client over a blocking loopback socket, for tests that must
// control every byte a request carries (duplicate headers, bad framing,
// trickled bytes) and see the reply as sent.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct HttpReply {
    int status = 0;  // 0: no reply (connection closed or timed out first)
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first value of a header (any case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

class RawConnection {
public:
    // Connects to 127.0.0.1:port; every read waits at most `timeout_seconds`.
    explicit RawConnection(unsigned short port, double timeout_seconds = 10.0);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Sends every byte; false when the peer has gone.
    bool send(std::string_view bytes);
    // Ends the sending half (the peer reads end of input).
    void shutdown_send();
    // Reads one reply (status line, headers, Content-Length or chunked body).
    HttpReply read_reply();
    // Whether the peer closed the connection within `seconds`.
    bool closed_within(double seconds);

private:
    bool fill();
    double timeout_;
    int fd_ = -1;
    std::string buffer_;
};

// One request on a new connection with "Connection: close": `head_lines`
// are the header lines after the request line (each without line end).
// Every read waits at most `timeout_seconds`: requests that compute their
// answer in the call (a conversion, a preview) pass more than the default,
// since a loaded machine can take many times longer than an idle one.
HttpReply http_request(unsigned short port, std::string_view method, std::string_view target,
                       const std::vector<std::string>& head_lines, std::string_view body = {},
                       double timeout_seconds = 10.0);

// The header lines of a request the loopback guard admits, with or without
// the service's Origin.
std::vector<std::string> guarded_headers(unsigned short port, const std::string& token, bool with_origin);

}  // namespace test_support

/*
 * Sends requests to a loopback port and parses the replies by hand, with no HTTP library between a
 * test and the bytes. A connection keeps what it has received but not yet consumed in one buffer:
 * `fill` appends to it, and `read_reply` removes exactly one reply, leaving any surplus for the
 * next call. Failures while reading are not thrown but show as a status of 0 or a shortened body.
 * `http_request` wraps this in a connection used for a single exchange.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <strings.h>

namespace test_support {

std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // The lengths are compared first because a string view need not end in a null, and a mere
        // prefix must not match.
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), key.size()) == 0) return value;
    }
    return std::nullopt;
}

RawConnection::RawConnection(unsigned short port, double timeout_seconds) : timeout_(timeout_seconds) {
    // Close-on-exec keeps child processes started by a test from holding the connection open.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
    }
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished
        // peer into an error return, where SIGPIPE would end the test process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void RawConnection::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

// Waits for one chunk. A timeout, an error and the end of input all return false, and the timeout
// starts afresh on each call.
bool RawConnection::fill() {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout_ * 1000));
    if (ready <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

bool RawConnection::closed_within(double seconds) {
    bool closed = false;
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) break;
        // Bytes that still arrive are discarded, not buffered, so replies must be read before this
        // is called. A reset counts as closed, like an orderly end.
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed = true;
            break;
        }
    }
    return closed;
}

HttpReply RawConnection::read_reply() {
    HttpReply reply;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return reply;
    }
    const std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    // In "HTTP/1.1 200 OK" the first space is at index 8, so the three characters from index 9
    // give 200.
    reply.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        const std::string line = head.substr(pos, next - pos);
        const auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // Repeated headers are all kept, in the order received.
        reply.headers.emplace_back(line.substr(0, colon), value);
        pos = next + 2;
    }
    if (auto length = reply.header("Content-Length")) {
        const std::size_t size = std::stoull(*length);
        while (buffer_.size() < size) {
            // If the peer stops early, the body holds whatever did arrive.
            if (!fill()) break;
        }
        reply.body = buffer_.substr(0, size);
        buffer_.erase(0, std::min(size, buffer_.size()));
    } else if (auto coding = reply.header("Transfer-Encoding"); coding && *coding == "chunked") {
        for (;;) {
            std::size_t crlf;
            while ((crlf = buffer_.find("\r\n")) == std::string::npos) {
                if (!fill()) return reply;
            }
            const std::size_t size = std::stoull(buffer_.substr(0, crlf), nullptr, 16);
            // A chunk is its size line, the data and a closing line end. For "5\r\nhello\r\n",
            // `crlf` is 1 and `size` 5, so 1 + 2 + 5 + 2 = 10 bytes are needed. The size is
            // hexadecimal, and parsing stops at the first other character.
            while (buffer_.size() < crlf + 2 + size + 2) {
                if (!fill()) return reply;
            }
            reply.body += buffer_.substr(crlf + 2, size);
            buffer_.erase(0, crlf + 2 + size + 2);
            if (size == 0) break;
        }
    }
    return reply;
}

HttpReply http_request(unsigned short port, std::string_view method, std::string_view target,
                       const std::vector<std::string>& head_lines, std::string_view body, double timeout_seconds) {
    RawConnection connection(port, timeout_seconds);
    std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    for (const auto& line : head_lines) request += line + "\r\n";
    request += "Connection: close\r\n";
    // These methods announce a length even for an empty body, so the server is told that it is 0.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n";
    request += body;
    // The result is not checked, because a server may answer and close before taking the whole
    // request, and that reply is still worth reading.
    connection.send(request);
    return connection.read_reply();
}

std::vector<std::string> guarded_headers(unsigned short port, const std::string& token, bool with_origin) {
    std::vector<std::string> lines{"Host: 127.0.0.1:" + std::to_string(port), "Authorization: Bearer " + token};
    if (with_origin) lines.push_back("Origin: http://127.0.0.1:" + std::to_string(port));
    return lines;
}

}  // namespace test_support

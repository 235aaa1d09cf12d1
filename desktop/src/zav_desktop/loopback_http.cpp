/*
 * Drives a non-blocking TCP socket by hand, with a poll that carries the caller's limit standing
 * guard over the connection, each send and each receive. http_exchange connects, sends the head,
 * then the body from a string or from a source, and feeds what comes back to the parser until one
 * reply is complete. Failures leave as exceptions, with a poll that runs out kept apart as
 * HttpTimeout. form_encode stands on its own and prepares query text that a caller puts in a
 * request target.
 */
#include "zav_desktop/loopback_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include <boost/beast/http.hpp>

#include "zav_desktop/file_access.h"

namespace http = boost::beast::http;

namespace zav_desktop {
namespace {

constexpr std::size_t IO_PIECE_BYTES = 64 * 1024;

[[noreturn]] void raise_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Waits until `fd` is ready for `events`, at most the limit.
void wait_for(int fd, short events, const std::optional<double>& seconds, const char* what) {
    // Rounds up so that a short limit does not become a poll that returns at once: 0.0004 seconds
    // gives 1 ms, not 0. Without a limit, -1 makes poll wait for as long as it takes.
    const int timeout_ms = seconds ? static_cast<int>(std::ceil(*seconds * 1000.0)) : -1;
    pollfd item{fd, events, 0};
    while (true) {
        const int ready = ::poll(&item, 1, timeout_ms);
        if (ready > 0) return;
        if (ready == 0) throw HttpTimeout(std::string("timed out: ") + what);
        if (errno != EINTR) raise_errno("poll");
    }
}

void send_all(int fd, const char* data, std::size_t size, const std::optional<double>& seconds) {
    while (size > 0) {
        // The socket may take only part of the data, so the loop waits, sends and moves on by what
        // was taken: of 10 bytes with 4 sent, the next round offers the last 6. The limit starts
        // afresh for each round, so it bounds a stall and not the whole transfer.
        wait_for(fd, POLLOUT, seconds, "send");
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE
        // would by default end the whole process.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            raise_errno("send");
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

UniqueFd connect_loopback(std::uint16_t port, const std::optional<double>& seconds) {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) raise_errno("socket");
    const int one = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) raise_errno("connect");
        // A non-blocking connect reports EINPROGRESS and goes on in the background. The socket
        // turns writable when the attempt ends, whether it succeeded or failed, so SO_ERROR must
        // be read to learn which.
        wait_for(socket.get(), POLLOUT, seconds, "connect");
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) throw std::system_error(error, std::generic_category(), "connect");
    }
    return socket;
}

}  // namespace

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    const auto encode = [](const std::string& text) {
        static constexpr char HEX[] = "0123456789ABCDEF";
        std::string out;
        // The bytes are taken as unsigned because isalnum is undefined for negative values and the
        // shift below must give an index from 0 to 15. The text "x y&z" becomes "x+y%26z": the
        // ampersand is 0x26, so its two digits are 2 and 6.
        for (const unsigned char c : text) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += HEX[c >> 4];
                out += HEX[c & 15];
            }
        }
        return out;
    };
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        out += encode(name) + "=" + encode(value);
    }
    return out;
}

HttpReply http_exchange(std::uint16_t port, const HttpRequest& request, const HttpLimits& limits) {
    const UniqueFd socket = connect_loopback(port, limits.wait_seconds);

    std::string head = request.method + " " + request.target + " HTTP/1.1\r\n";
    head += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    head += "Connection: close\r\n";
    for (const auto& [name, value] : request.headers) head += name + ": " + value + "\r\n";
    const std::uint64_t length = request.stream ? request.stream_length.value_or(0) : request.body.size();
    // A GET without a body sends no Content-Length, while another method sends one even when it is
    // 0, so the service knows that no body follows.
    if (request.stream || !request.body.empty() || request.method != "GET") {
        head += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    head += "\r\n";
    send_all(socket.get(), head.data(), head.size(), limits.wait_seconds);
    if (request.stream) {
        std::string piece(IO_PIECE_BYTES, '\0');
        std::uint64_t left = length;
        while (left > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
            const std::size_t got = request.stream(piece.data(), want);
            // The length is already promised in the head, so a source that runs dry early can only
            // be answered by giving up the exchange.
            if (got == 0) throw std::runtime_error("The streamed body ended before its length");
            send_all(socket.get(), piece.data(), got, limits.wait_seconds);
            left -= got;
        }
    } else {
        send_all(socket.get(), request.body.data(), request.body.size(), limits.wait_seconds);
    }

    http::response_parser<http::string_body> parser;
    parser.body_limit(limits.max_body_bytes);
    // Eager parsing lets one put go on from the head into the body instead of stopping after the
    // head.
    parser.eager(true);
    std::string pending;
    std::string piece(IO_PIECE_BYTES, '\0');
    bool at_end = false;
    while (!parser.is_done()) {
        if (!at_end) {
            wait_for(socket.get(), POLLIN, limits.wait_seconds, "reply");
            const ssize_t got = ::recv(socket.get(), piece.data(), piece.size(), 0);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                raise_errno("recv");
            }
            if (got == 0) at_end = true;
            pending.append(piece.data(), static_cast<std::size_t>(got));
        }
        boost::system::error_code error;
        if (at_end && pending.empty()) {
            parser.put_eof(error);
            if (error) throw std::runtime_error("The service closed the connection mid-reply");
            break;
        }
        // put may use only part of the bytes. The rest stays in pending and is offered again
        // together with the next piece, so a header line split over two receives is still parsed
        // whole.
        const std::size_t used = parser.put(boost::asio::buffer(pending), error);
        pending.erase(0, used);
        if (error == http::error::need_more) {
            if (at_end) throw std::runtime_error("The service closed the connection mid-reply");
            continue;
        }
        if (error == http::error::body_limit) throw HttpBodyTooLarge("reply body over its limit");
        if (error) throw std::runtime_error("Malformed reply from the service: " + error.message());
        // The cap holds whatever the framing: a declared length over it, or
        // more bytes received than it allows.
        if (parser.is_header_done()) {
            const auto declared = parser.content_length();
            if ((declared && *declared > limits.max_body_bytes) || parser.get().body().size() > limits.max_body_bytes) {
                throw HttpBodyTooLarge("reply body over its limit");
            }
        }
    }
    HttpReply reply;
    reply.status = static_cast<int>(parser.get().result_int());
    reply.content_type = std::string(parser.get()[http::field::content_type]);
    reply.body = std::move(parser.get().body());
    return reply;
}

}  // namespace zav_desktop

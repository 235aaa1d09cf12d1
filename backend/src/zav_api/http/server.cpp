#include "zav_api/http/server.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <limits>
#include <list>
#include <utility>

#include <sys/resource.h>
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace zav_api::http {

namespace bhttp = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// After a reply that left body bytes unread, at most this much more is
// drained, for at most DRAIN_TIMEOUT, so that closing does not reset the
// connection under the reply the client has yet to read. It covers the
// largest body a route takes and then some: a reverse proxy sends the whole
// body it buffered before it reads the reply, and a reset while it writes
// turns the route's own refusal (413 for a body over its bound) into the
// proxy's 502. Reading and dropping costs little; the time bound holds.
constexpr std::size_t DRAIN_BYTES = 64 * 1'048'576;
constexpr std::chrono::seconds DRAIN_TIMEOUT{2};

constexpr int BAD_REQUEST = 400;
constexpr int REQUEST_TIMEOUT = 408;
constexpr int HEADERS_TOO_LARGE = 431;

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// The body of the request being served, read from the connection. A body
// with a declared length is read straight into the caller's memory, in reads
// as large as the caller asks for (after the bytes that arrived with the
// head); a chunked body goes through Beast's parser.
// Cuts a read of the connection short when the route's body deadline
// passes: the socket's pending operations are cancelled (the connection
// stays open for the route's answer) and fired() tells why the read ended.
class DeadlineWatch {
public:
    DeadlineWatch(beast::tcp_stream& stream, const std::optional<BodyClock::time_point>& deadline) {
        if (!deadline) return;
        if (BodyClock::now() >= *deadline) throw BodyDeadlineError();
        armed_ = std::make_shared<bool>(true);
        fired_ = std::make_shared<bool>(false);
        timer_.emplace(stream.get_executor(), *deadline);
        timer_->async_wait([&stream, armed = armed_, fired = fired_](const error_code& ec) {
            // A read that ended first disarms the watch; the stream is not
            // touched then (it may be gone).
            if (ec || !*armed) return;
            *fired = true;
            error_code ignored;
            stream.socket().cancel(ignored);
        });
    }
    ~DeadlineWatch() {
        if (!armed_) return;
        *armed_ = false;
        timer_->cancel();
    }
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;
    void check() const {
        if (fired_ && *fired_) throw BodyDeadlineError();
    }

private:
    std::optional<asio::steady_timer> timer_;
    std::shared_ptr<bool> armed_;
    std::shared_ptr<bool> fired_;
};

class ConnectionBody final : public BodySource {
public:
    ConnectionBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser)
        : stream_(stream), buffer_(buffer), parser_(parser) {
        if (!parser_.chunked() && parser_.content_length()) remaining_ = *parser_.content_length();
    }

    asio::awaitable<std::size_t> read_some(char* out, std::size_t size) override {
        if (remaining_) co_return co_await read_counted(out, size);
        if (parser_.is_done()) co_return 0;
        auto& body = parser_.get().body();
        body.data = out;
        body.size = size;
        body.more = true;
        stream_.expires_after(BODY_READ_TIMEOUT);
        error_code ec;
        {
            const DeadlineWatch watch(stream_, deadline_);
            co_await bhttp::async_read(stream_, buffer_, parser_, asio::redirect_error(asio::use_awaitable, ec));
            watch.check();
        }
        if (ec == bhttp::error::need_buffer) ec = {};
        check(ec);
        co_return size - body.size;
    }
    bool finished() const override { return remaining_ ? *remaining_ == 0 : parser_.is_done(); }
    void set_deadline(BodyClock::time_point deadline) override { deadline_ = deadline; }

private:
    asio::awaitable<std::size_t> read_counted(char* out, std::size_t size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, *remaining_));
        if (want == 0) co_return 0;
        std::size_t got = 0;
        if (buffer_.size() > 0) {
            got = asio::buffer_copy(asio::buffer(out, want), buffer_.data());
            buffer_.consume(got);
        } else {
            stream_.expires_after(BODY_READ_TIMEOUT);
            error_code ec;
            const DeadlineWatch watch(stream_, deadline_);
            got = co_await stream_.async_read_some(asio::buffer(out, want),
                                                   asio::redirect_error(asio::use_awaitable, ec));
            watch.check();
            if (ec == asio::error::eof) ec = bhttp::error::partial_message;
            check(ec);
        }
        *remaining_ -= got;
        co_return got;
    }

    static void check(const error_code& ec) {
        if (ec == beast::error::timeout) throw BodyReadError(REQUEST_TIMEOUT, "request body timed out");
        if (ec) throw BodyReadError(BAD_REQUEST, "request body incomplete: " + ec.message());
    }

    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    Parser& parser_;
    std::optional<std::uint64_t> remaining_;
    std::optional<BodyClock::time_point> deadline_;
};

bhttp::response<bhttp::string_body> to_message(const Response& reply, unsigned version, bool keep_alive) {
    bhttp::response<bhttp::string_body> message;
    message.version(version);
    message.result(static_cast<unsigned>(reply.status));
    if (!reply.content_type.empty()) message.set(bhttp::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) message.insert(name, value);
    message.body() = reply.body;
    message.keep_alive(keep_alive);
    message.prepare_payload();
    return message;
}

Response connection_failure(int status) {
    Response r;
    r.status = status;
    r.content_type = TEXT_MEDIA_TYPE;
    r.body = status == HEADERS_TOO_LARGE ? "Request header fields too large"
             : status == REQUEST_TIMEOUT ? "Request timeout"
                                         : "Bad request";
    return r;
}

}  // namespace

// One open connection, in the order of acceptance.
struct Connection {
    std::shared_ptr<beast::tcp_stream> stream;
    bool admitted = false;
    // Waiting for a request's head (the first or the next), or only
    // draining before it closes: it may be closed to make room.
    bool idle = true;
    // Closed by the server; its coroutine has yet to end.
    bool closing = false;
};

struct Server::Shared {
    Shared(tcp::acceptor a, std::size_t cap) : acceptor(std::move(a)), limit(cap) {}
    tcp::acceptor acceptor;
    const std::size_t limit;
    std::list<Connection> open;
    bool stopping = false;

    void close(Connection& c) {
        c.closing = true;
        error_code ignored;
        c.stream->socket().close(ignored);
    }
    // Closes the oldest connection waiting for a head, other than `keep`,
    // unadmitted ones only when `unadmitted_only`, else unadmitted first;
    // false when there is none.
    bool close_oldest_idle(const Connection* keep, bool unadmitted_only) {
        for (const bool admitted : {false, true}) {
            if (admitted && unadmitted_only) break;
            for (auto& c : open) {
                if (&c != keep && !c.closing && c.idle && c.admitted == admitted) {
                    close(c);
                    return true;
                }
            }
        }
        return false;
    }
    std::size_t count(bool unadmitted_only) const {
        return static_cast<std::size_t>(std::count_if(open.begin(), open.end(), [&](const Connection& c) {
            return !c.closing && (!unadmitted_only || !c.admitted);
        }));
    }
    // Keeps the caps once `fresh` has been accepted: older idle connections
    // make room, or `fresh` itself is closed.
    void make_room(Connection& fresh) {
        const std::size_t unadmitted_cap = std::min(MAX_UNADMITTED_CONNECTIONS, limit);
        while (!fresh.closing && count(true) > unadmitted_cap) {
            if (!close_oldest_idle(&fresh, true)) close(fresh);
        }
        while (!fresh.closing && count(false) > limit) {
            if (!close_oldest_idle(&fresh, false)) close(fresh);
        }
    }
};

std::size_t connection_cap(std::uint64_t limit) {
    const std::uint64_t usable = limit > DESCRIPTOR_RESERVE ? limit - DESCRIPTOR_RESERVE : 0;
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(usable, MIN_CONNECTIONS, MAX_CONNECTIONS));
}

namespace {

// Whether the connection is still open and its peer has not closed its
// side (a peek that reads nothing; pipelined bytes leave it open).
bool peer_connected(beast::tcp_stream& stream) {
    if (!stream.socket().is_open()) return false;
#ifndef _WIN32
    char byte = 0;
    const auto n = ::recv(stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
#endif
    return true;
}

// Writes a reply whose body is streamed: the head with the announced length,
// then each piece. A stream that fails, or yields another number of bytes
// than announced, sets `ec` so that the connection closes.
asio::awaitable<void> write_streamed(beast::tcp_stream& stream, const Response& reply, unsigned version,
                                     bool keep_alive, error_code& ec) {
    bhttp::response<bhttp::buffer_body> message;
    message.version(version);
    message.result(static_cast<unsigned>(reply.status));
    if (!reply.content_type.empty()) message.set(bhttp::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) message.insert(name, value);
    if (reply.open_ended) {
        message.chunked(true);
    } else {
        message.content_length(reply.stream_length);
    }
    message.keep_alive(keep_alive);
    message.body().data = nullptr;
    message.body().more = true;
    bhttp::response_serializer<bhttp::buffer_body> serializer(message);
    stream.expires_after(REPLY_WRITE_TIMEOUT);
    co_await bhttp::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::uint64_t sent = 0;
    for (;;) {
        std::optional<std::string> piece;
        try {
            piece = co_await reply.stream();
        } catch (const std::exception&) {
            ec = asio::error::connection_aborted;
            co_return;
        }
        if (!piece) break;
        if (piece->empty()) {
            // An open-ended stream with nothing to send: it ends once the
            // server closed the connection or the client went away, rather
            // than at its next write.
            if (reply.open_ended && !peer_connected(stream)) {
                ec = asio::error::connection_aborted;
                co_return;
            }
            continue;
        }
        sent += piece->size();
        if (!reply.open_ended && sent > reply.stream_length) {
            ec = asio::error::message_size;
            co_return;
        }
        message.body().data = piece->data();
        message.body().size = piece->size();
        message.body().more = true;
        stream.expires_after(REPLY_WRITE_TIMEOUT);
        co_await bhttp::async_write(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) co_return;
    }
    if (!reply.open_ended && sent != reply.stream_length) {
        ec = asio::error::message_size;
        co_return;
    }
    message.body().data = nullptr;
    message.body().size = 0;
    message.body().more = false;
    co_await bhttp::async_write(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> write_reply(beast::tcp_stream& stream, const Response& reply, unsigned version,
                                  bool keep_alive, error_code& ec) {
    if (reply.stream) {
        co_await write_streamed(stream, reply, version, keep_alive, ec);
        co_return;
    }
    auto message = to_message(reply, version, keep_alive);
    stream.expires_after(REPLY_WRITE_TIMEOUT);
    co_await bhttp::async_write(stream, message, asio::redirect_error(asio::use_awaitable, ec));
}

// Reads and drops what the client still sends, within the drain bounds.
asio::awaitable<void> drain(beast::tcp_stream& stream) {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(DRAIN_TIMEOUT);
    std::vector<char> sink(65'536);
    std::size_t drained = 0;
    while (drained < DRAIN_BYTES) {
        const std::size_t n =
            co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        drained += n;
    }
}

asio::awaitable<void> serve_connection(std::list<Connection>::iterator connection,
                                       std::shared_ptr<Server::Shared> shared, Handler& handler,
                                       asio::thread_pool& pool);

// The process's limit of open descriptors.
std::uint64_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return MAX_CONNECTIONS * 4;
    return limit.rlim_cur;
}

}  // namespace

tcp::acceptor bind_loopback(asio::io_context& loop, unsigned short port) {
    tcp::acceptor acceptor(loop);
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(LISTEN_BACKLOG);
    return acceptor;
}

Server::Server(asio::io_context& loop, tcp::acceptor acceptor, Handler& handler)
    : loop_(loop),
      port_(acceptor.local_endpoint().port()),
      shared_(std::make_shared<Shared>(std::move(acceptor), connection_cap(descriptor_limit()))),
      pool_(BLOCKING_THREADS),
      handler_(handler) {}

Server::~Server() { pool_.join(); }

std::size_t Server::connection_limit() const { return shared_->limit; }

void Server::start() {
    asio::co_spawn(
        loop_,
        [shared = shared_, &handler = handler_, &pool = pool_]() -> asio::awaitable<void> {
            asio::steady_timer pause(shared->acceptor.get_executor());
            for (;;) {
                error_code ec;
                tcp::socket socket = co_await shared->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
                if (shared->stopping || !shared->acceptor.is_open()) co_return;
                if (ec) {
                    // Mostly out of descriptors: free one held by a connection
                    // that sent nothing yet, and never retry at once.
                    if (ec == asio::error::no_descriptors || ec.value() == ENFILE) shared->close_oldest_idle(nullptr, true);
                    pause.expires_after(ACCEPT_RETRY_DELAY);
                    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                    if (shared->stopping) co_return;
                    continue;
                }
                shared->open.push_back(Connection{std::make_shared<beast::tcp_stream>(std::move(socket))});
                auto connection = std::prev(shared->open.end());
                shared->make_room(*connection);
                asio::co_spawn(shared->acceptor.get_executor(), serve_connection(connection, shared, handler, pool),
                               asio::detached);
            }
        },
        asio::detached);
}

void Server::stop() {
    asio::post(loop_, [shared = shared_] {
        shared->stopping = true;
        error_code ec;
        shared->acceptor.close(ec);
        for (auto& connection : shared->open) shared->close(connection);
    });
}

void Server::join_pool() { pool_.join(); }

namespace {

asio::awaitable<void> serve_connection(std::list<Connection>::iterator connection,
                                       std::shared_ptr<Server::Shared> shared, Handler& handler,
                                       asio::thread_pool& pool) {
    // The record leaves the list when the coroutine ends, however it ends.
    struct Forget {
        Server::Shared& shared;
        std::list<Connection>::iterator connection;
        ~Forget() { shared.open.erase(connection); }
    } forget{*shared, connection};
    const std::shared_ptr<beast::tcp_stream> held = connection->stream;
    beast::tcp_stream& stream = *held;
    if (shared->stopping || connection->closing) co_return;

    beast::flat_buffer buffer;
    for (;;) {
        Parser parser;
        parser.header_limit(MAX_HEAD_BYTES);
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        stream.expires_after(connection->admitted ? HEADER_READ_TIMEOUT : UNADMITTED_HEADER_TIMEOUT);
        connection->idle = true;
        error_code ec;
        co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        connection->idle = false;
        if (ec) {
            if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
                ec == asio::error::connection_reset || shared->stopping || connection->closing) {
                co_return;
            }
            const int status = ec == beast::error::timeout        ? REQUEST_TIMEOUT
                               : ec == bhttp::error::header_limit ? HEADERS_TOO_LARGE
                                                                  : BAD_REQUEST;
            error_code write_ec;
            co_await write_reply(stream, connection_failure(status), 11, false, write_ec);
            // Draining is only tidying up: the connection may make room.
            connection->idle = true;
            if (!write_ec) co_await drain(stream);
            co_return;
        }

        const Head& head = parser.get().base();
        ConnectionBody body(stream, buffer, parser);
        Request request(head, &body, &pool);
        {
            error_code peer_ec;
            const auto peer = stream.socket().remote_endpoint(peer_ec);
            if (!peer_ec) request.set_client_address(peer.address().to_string());
        }
        Response reply;
        bool broken_body = false;
        try {
            reply = co_await handler.handle(request);
        } catch (const BodyReadError& e) {
            reply = connection_failure(e.status());
            broken_body = true;
        } catch (const std::exception&) {
            reply = Response();
            reply.status = 500;
            reply.content_type = TEXT_MEDIA_TYPE;
            reply.body = "Internal Server Error";
        }
        if (shared->stopping || connection->closing) co_return;
        if (request.admitted()) connection->admitted = true;
        const bool unread = !request.body_consumed();
        const bool keep_alive = !broken_body && !unread && parser.get().keep_alive();
        co_await write_reply(stream, reply, head.version(), keep_alive, ec);
        if (ec) co_return;
        if (!keep_alive) {
            connection->idle = true;
            if (unread && !broken_body) co_await drain(stream);
            error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            co_return;
        }
    }
}

}  // namespace

}  // namespace zav_api::http

#pragma once
// The service's HTTP server: one event loop (a single thread running an
// io_context) accepts connections and runs one coroutine per connection,
// and a small thread pool takes the blocking work of the routes.
//
// Per connection, request after request:
//   1. the head is read within HEADER_READ_TIMEOUT and MAX_HEAD_BYTES (a
//      client that trickles its headers is cut off by the timer, holding no
//      thread meanwhile); a head Beast refuses (both Content-Length and
//      chunked, a malformed length) answers 400, an oversized one 431;
//   2. the handler (the guard around the application) gets the head and a
//      body source that reads the body from the socket only when asked,
//      each read limited by BODY_READ_TIMEOUT;
//   3. its reply is written within REPLY_WRITE_TIMEOUT; when the handler left
//      part of the body unread, or the client asked for it, the connection
//      closes after the reply.
// A body that ends before its declared length answers 400, a stalled one
// 408, and the connection closes. Every failure stays with its connection.
//
// A connection is admitted once the handler admitted one of its requests
// (Request::admit: the guard's token, or its checks where it has none).
// Until then it must send its head within UNADMITTED_HEADER_TIMEOUT, and at
// most MAX_UNADMITTED_CONNECTIONS such connections stay open: a new one
// closes the oldest that is waiting for a head. Open connections are capped
// at MAX_CONNECTIONS, and lower where the descriptor limit leaves less than
// DESCRIPTOR_RESERVE descriptors for the rest of the process; past the cap
// the oldest connection waiting for a head (unadmitted first) is closed, or
// the new one when every connection is busy. So idle connections can never
// use up the process's descriptors, and the owner's requests still get a
// connection. A failing accept (out of descriptors) waits
// ACCEPT_RETRY_DELAY before the next try.
//
//     asio::io_context loop;
//     Server server(loop, bind_loopback(loop, 0), handler);
//     server.start();
//     loop.run();            // until server.stop() and the connections end
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "zav_api/http/message.h"

namespace zav_api::http {

inline constexpr std::chrono::seconds HEADER_READ_TIMEOUT{10};
// The head of a request on a connection not yet admitted.
inline constexpr std::chrono::seconds UNADMITTED_HEADER_TIMEOUT{2};
inline constexpr std::chrono::seconds BODY_READ_TIMEOUT{60};
inline constexpr std::chrono::seconds REPLY_WRITE_TIMEOUT{60};
// Threads that run the routes' blocking work.
inline constexpr std::size_t BLOCKING_THREADS = 4;
// Connections waiting to be accepted.
inline constexpr int LISTEN_BACKLOG = 128;
// Open connections at most, admitted or not.
inline constexpr std::size_t MAX_CONNECTIONS = 512;
// ... and at least, however low the descriptor limit.
inline constexpr std::size_t MIN_CONNECTIONS = 16;
// Open connections that no admitted request has used yet.
inline constexpr std::size_t MAX_UNADMITTED_CONNECTIONS = 64;
// Descriptors kept for the rest of the process (files, the database, the
// worker's pipes) below the process's limit.
inline constexpr std::size_t DESCRIPTOR_RESERVE = 256;
// The pause after a failed accept before the next.
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_DELAY{50};

// How many connections may be open under a descriptor limit of `limit`.
std::size_t connection_cap(std::uint64_t limit);

// A TCP socket bound to 127.0.0.1 and `port` (0: any free port), listening.
asio::ip::tcp::acceptor bind_loopback(asio::io_context& loop, unsigned short port);

class Server {
public:
    // Serves on `acceptor` (bound and listening) with `handler`, which must
    // outlive the server.
    Server(asio::io_context& loop, asio::ip::tcp::acceptor acceptor, Handler& handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    unsigned short port() const { return port_; }
    // The open connections' cap under this process's descriptor limit.
    std::size_t connection_limit() const;
    asio::thread_pool& pool() { return pool_; }
    // Starts accepting (on the loop).
    void start();
    // Stops accepting and closes every open connection; callable from any
    // thread. The loop's run() returns once the connections have ended.
    void stop();
    // Waits for the blocking work already started to end.
    void join_pool();

    // The acceptor and the open connections, shared with the coroutines.
    struct Shared;

private:
    asio::io_context& loop_;
    unsigned short port_;
    std::shared_ptr<Shared> shared_;
    asio::thread_pool pool_;
    Handler& handler_;
};

}  // namespace zav_api::http

/*
 * Runs one HTTP exchange as four asynchronous steps on a private event loop: connect, write, read
 * the head, read the body. Before each step the stream's timer is set to what is left of a single
 * deadline, and `run_step` then turns the loop until the completion handler has stored its error
 * and raised `done`. The caller's thread is blocked throughout, and transport errors in the steps
 * surface as the same `loopback_unavailable` failure.
 */
#include "zav_api/http/loopback_client.h"

#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace zav_api::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Runs the loop until `done` or the deadline; the stream's own timer closes
// the socket at the deadline, which ends every pending operation.
void run_step(asio::io_context& loop, const bool& done) {
    // A loop that ran out of work counts as stopped, and `run_one` would return 0 at once without
    // this.
    loop.restart();
    // `done` refers to the caller's flag, which a handler raises from inside `run_one`.
    while (!done && loop.run_one() > 0) {
    }
    if (!done) throw LoopbackFailure("loopback_unavailable");
}

}  // namespace

LoopbackReply loopback_exchange(const LoopbackRequest& request) {
    asio::io_context loop(1);
    beast::tcp_stream stream(loop);
    // Fixed once for the whole exchange: with a timeout of 8000 ms and a connect that took 3000,
    // the write starts with 5000 left.
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    const auto remaining = [&] {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline -
                                                                              std::chrono::steady_clock::now());
    };
    beast::error_code failure;
    bool done = false;
    const auto step = [&](beast::error_code ec) {
        failure = ec;
        done = true;
    };

    stream.expires_after(remaining());
    const tcp::endpoint peer(asio::ip::make_address_v4(std::string(LOOPBACK_ADDRESS)), request.port);
    stream.async_connect(peer, [&](beast::error_code ec) { step(ec); });
    run_step(loop, done);
    if (failure) throw LoopbackFailure("loopback_unavailable");

    const auto method = beast::http::string_to_verb(request.method);
    // Thrown as `std::invalid_argument`, not `LoopbackFailure`, and only after the connect has
    // succeeded.
    if (method == beast::http::verb::unknown) throw std::invalid_argument("unknown HTTP method");
    beast::http::request<beast::http::string_body> out(method, request.target, 11);
    out.set(beast::http::field::host, std::string(LOOPBACK_ADDRESS) + ":" + std::to_string(request.port));
    // `set` replaces an earlier value, so a caller's Host overrides the one above, while
    // Connection is set afterwards and stays "close".
    for (const auto& [name, value] : request.headers) out.set(name, value);
    out.set(beast::http::field::connection, "close");
    if (method != beast::http::verb::get) {
        out.body() = request.body;
        out.prepare_payload();
    }
    // Still true from the previous step; left so, `run_step` would return before this operation
    // had finished.
    done = false;
    stream.expires_after(remaining());
    beast::http::async_write(stream, out, [&](beast::error_code ec, std::size_t) { step(ec); });
    run_step(loop, done);
    if (failure) throw LoopbackFailure("loopback_unavailable");

    // The head first, then the body under the bound its status calls for.
    beast::flat_buffer buffer;
    beast::http::response_parser<beast::http::string_body> parser;
    parser.body_limit(request.max_body);
    done = false;
    stream.expires_after(remaining());
    beast::http::async_read_header(stream, buffer, parser, [&](beast::error_code ec, std::size_t) { step(ec); });
    run_step(loop, done);
    if (failure) throw LoopbackFailure("loopback_unavailable");
    LoopbackReply reply;
    reply.status = static_cast<int>(parser.get().result_int());
    // The smaller bound can only be chosen now that the status is known.
    if (reply.error()) parser.body_limit(request.max_error_body);
    done = false;
    stream.expires_after(remaining());
    // Must continue with the same buffer and parser, since the head's read may already have taken
    // in bytes of the body.
    beast::http::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) { step(ec); });
    run_step(loop, done);
    if (failure) {
        // An error reply whose body is too long keeps its status, without a body.
        if (reply.error() && failure == beast::http::error::body_limit) return reply;
        throw LoopbackFailure("loopback_unavailable");
    }
    reply.body = std::move(parser.get().body());
    // Measured again on the body as read: a 404 with 5000 bytes against the default 4096 keeps its
    // status and loses its text.
    if (reply.error() && reply.body.size() > request.max_error_body) reply.body.clear();
    beast::error_code ignored;
    // The reply is already complete, so an error here, such as a peer that closed first, changes
    // nothing.
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return reply;
}

}  // namespace zav_api::http

#pragma once
// What a route sees of one HTTP exchange: the request's head as it arrived
// (every raw header value, counted, never merged), its body as a stream of
// pieces pulled from the connection on demand, and the reply it builds.
//
// A route is a coroutine on the service's one event loop:
//
//     asio::awaitable<Response> get_job(Request& request) {
//         auto id = request.param("job_id");
//         Json view = co_await request.blocking([&] { return store.get("local", id); });
//         co_return Response::json(200, view);
//     }
//
// Blocking work (the store, files, hashing) goes through blocking(), which
// runs it on the service's thread pool and resumes the route on the loop; the
// loop itself never waits on a disk or a database. A body is never read
// unless a route or a boundary asks for it, and then one piece at a time.
#include <utility>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/verb.hpp>

#include "zav_contracts/wire_model.h"

namespace zav_api {
namespace asio = boost::asio;
namespace beast = boost::beast;
}  // namespace zav_api

namespace zav_api::http {

using Head = beast::http::request_header<beast::http::fields>;

// The request line and every header together may take this many bytes.
inline constexpr std::uint32_t MAX_HEAD_BYTES = 16'384;

// The media types of the replies.
inline constexpr std::string_view JSON_MEDIA_TYPE = "application/json";
inline constexpr std::string_view BYTES_MEDIA_TYPE = "application/octet-stream";
inline constexpr std::string_view TEXT_MEDIA_TYPE = "text/plain; charset=utf-8";

// The next piece of a streamed reply body, on the event loop; nothing once
// the body has ended.
using BodyStream = std::function<asio::awaitable<std::optional<std::string>>()>;

struct Response {
    int status = 200;
    std::string content_type{JSON_MEDIA_TYPE};
    // Header lines in order; set_header replaces every earlier value of a name.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A streamed body instead of `body`: the head goes out first with
    // Content-Length `stream_length`, then each piece as `stream` yields it.
    // A failure of the stream, or a stream that yields another number of
    // bytes, closes the connection (the client sees a short body).
    BodyStream stream;
    std::uint64_t stream_length = 0;
    // A streamed body of no announced length (an event stream): sent in
    // chunks until the stream yields nothing or the client stops reading.
    bool open_ended = false;

    void set_header(std::string_view name, std::string_view value);
    std::optional<std::string> header(std::string_view name) const;

    // The value as compact JSON text.
    static Response json(int status, const Json& value);
    // {"detail": code}: the body of every failure of the application.
    static Response detail(int status, std::string_view code);
    static Response bytes(std::string bytes);
    static Response streamed(int status, std::uint64_t length, BodyStream stream);
};

// A failure a route raises with its status, public code and optional headers;
// the failure mapping answers it as {"detail": code}.
class HttpError : public std::runtime_error {
public:
    HttpError(int status, std::string code, std::vector<std::pair<std::string, std::string>> headers = {})
        : std::runtime_error(code), status_(status), code_(std::move(code)), headers_(std::move(headers)) {}
    int status() const { return status_; }
    const std::string& code() const { return code_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

private:
    int status_;
    std::string code_;
    std::vector<std::pair<std::string, std::string>> headers_;
};

// The body could not be read: the client went away or stalled, or it broke
// the framing (a body shorter than declared, bad chunks). The connection
// layer answers it with `status` where it still can and closes the
// connection; no route answers it.
class BodyReadError : public std::runtime_error {
public:
    BodyReadError(int status, const std::string& what) : std::runtime_error(what), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// The route's own deadline for reading the body passed before the body
// ended. The connection stays open, so the route can still answer.
class BodyDeadlineError : public std::runtime_error {
public:
    BodyDeadlineError() : std::runtime_error("request body deadline passed") {}
};

using BodyClock = std::chrono::steady_clock;

// Where a request's body comes from: the connection, or a test's bytes.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Reads from now on fail with BodyDeadlineError once `deadline` passes
    // (a read in progress is cut short). Sources that cannot stall ignore it.
    virtual void set_deadline(BodyClock::time_point deadline) { (void)deadline; }
    // Up to `size` further bytes into `out`; 0 once the body has ended.
    // BodyReadError when the body cannot be read to its end.
    virtual asio::awaitable<std::size_t> read_some(char* out, std::size_t size) = 0;
    // Whether the whole body has been read.
    virtual bool finished() const = 0;
};

// Blocking work started on the thread pool while a route goes on with other
// things; wait() resumes the route once the work has ended and passes on its
// failure. Used on the event loop only.
class PendingWork {
public:
    explicit PendingWork(asio::any_io_executor loop) : timer_(std::move(loop)) {}
    asio::awaitable<void> wait();
    void finish(std::exception_ptr failure);

private:
    asio::steady_timer timer_;
    bool done_ = false;
    std::exception_ptr failure_;
};

class Request {
public:
    // `pool` runs blocking(); `body` may be null for a request without one.
    Request(const Head& head, BodySource* body, asio::thread_pool* pool);

    beast::http::verb method() const { return head_.method(); }
    std::string_view method_text() const;
    // The target before "?", exactly as sent.
    std::string_view path() const { return path_; }
    const Head& head() const { return head_; }
    // The connection's peer address (what a trusted proxy forwarded, once an
    // entry's layer replaced it); empty when unknown.
    const std::string& client_address() const { return client_address_; }
    void set_client_address(std::string address) { client_address_ = std::move(address); }
    // Marks the request as passing the service's guard (its token, or its
    // checks where it has none); the connection then counts as admitted.
    void admit() { admitted_ = true; }
    bool admitted() const { return admitted_; }
    // The pool that runs blocking work.
    asio::thread_pool* pool() const { return pool_; }
    // Values a layer attached to this request for the layers and routes
    // inside it ("zav.allowed_operations", ...); null when `key` is unset.
    void set_scope(std::string key, Json value) { scope_[std::move(key)] = std::move(value); }
    const Json* scope(std::string_view key) const {
        const auto it = scope_.find(key);
        return it == scope_.end() ? nullptr : &it->second;
    }

    // Every value of the header `name` (any case), as sent, in order.
    std::vector<std::string_view> header_values(std::string_view name) const;
    // Content-Length as declared, or nothing (absent, chunked or malformed).
    std::optional<std::uint64_t> declared_length() const;

    // A query parameter, percent-decoded; the first when repeated.
    std::optional<std::string> query(std::string_view name) const;
    // A path parameter of the matched route.
    const std::string& param(std::string_view name) const;
    void set_params(std::map<std::string, std::string, std::less<>> params) { params_ = std::move(params); }

    // The next piece of the body, at most `max_bytes`; nothing at its end.
    asio::awaitable<std::optional<std::string>> read_piece(std::size_t max_bytes);
    // Bounds the rest of the body's reading in time: a read still waiting at
    // `deadline` fails with BodyDeadlineError.
    void set_body_deadline(BodyClock::time_point deadline) {
        if (body_ != nullptr) body_->set_deadline(deadline);
    }
    // The whole body, refused with 413 {"detail": code} as soon as it passes
    // `limit` bytes (a declared length above it is refused before any byte
    // is read). Kept as the buffered body.
    asio::awaitable<std::string> read_all(std::uint64_t limit, std::string_view code);
    // The same, keeping the body as the buffered body without a copy of it.
    asio::awaitable<void> buffer_all(std::uint64_t limit, std::string_view code);
    // The body a boundary buffered already; nothing otherwise.
    const std::optional<std::string>& buffered() const { return buffered_; }
    void set_buffered(std::string body) { buffered_ = std::move(body); }
    // Whether nothing of the body is left unread on the connection.
    bool body_consumed() const { return body_ == nullptr || body_->finished(); }

    // The buffered body parsed as JSON, for routes with a JSON body: a
    // content type that is not JSON, an empty or malformed body, text that is
    // not UTF-8 or nesting deeper than MAX_REQUEST_JSON_DEPTH is
    // HttpError 422 invalid_request.
    Json json_body() const;
    // The same as a JSON value whose objects keep no member order: large
    // bodies parse without copying their members as the object grows.
    nlohmann::json unordered_json_body() const;

    // Runs `work` on the thread pool and resumes here with its result (or
    // its exception).
    template <class Work>
    auto blocking(Work work) -> asio::awaitable<std::invoke_result_t<Work&>> {
        using Result = std::invoke_result_t<Work&>;
        co_return co_await asio::co_spawn(
            *pool_, [work = std::move(work)]() mutable -> asio::awaitable<Result> { co_return work(); },
            asio::use_awaitable);
    }

    // Starts `work` on the thread pool and answers at once; the route awaits
    // the answer's wait() before it touches what the work uses.
    template <class Work>
    asio::awaitable<std::shared_ptr<PendingWork>> start_blocking(Work work) {
        auto loop = co_await asio::this_coro::executor;
        auto pending = std::make_shared<PendingWork>(loop);
        asio::co_spawn(
            *pool_,
            [work = std::move(work)]() mutable -> asio::awaitable<void> {
                work();
                co_return;
            },
            [pending, loop](std::exception_ptr failure) {
                asio::post(loop, [pending, failure] { pending->finish(failure); });
            });
        co_return pending;
    }

private:
    const Head& head_;
    BodySource* body_;
    asio::thread_pool* pool_;
    std::string_view path_;
    std::string_view query_;
    std::map<std::string, std::string, std::less<>> params_;
    std::map<std::string, Json, std::less<>> scope_;
    std::optional<std::string> buffered_;
    std::string client_address_;
    bool admitted_ = false;
    // 422 invalid_request unless the Content-Type (when sent) is JSON and a
    // body was buffered.
    void check_json_type() const;
};

// A body read whole is pulled from the connection in pieces of this size.
inline constexpr std::size_t BUFFERED_READ_BYTES = 65'536;

// Deepest nesting of arrays and objects a JSON request body may have.
inline constexpr std::size_t MAX_REQUEST_JSON_DEPTH = 64;

// Parses a JSON request body: nothing for an empty text, text that is not
// UTF-8, malformed JSON or nesting deeper than MAX_REQUEST_JSON_DEPTH. The
// depth is checked on the text before it is parsed.
std::optional<Json> parse_request_json(std::string_view text);
std::optional<nlohmann::json> parse_unordered_request_json(std::string_view text);

// Percent-decoding of a query component ("+" is a space); nothing for a
// broken escape.
std::optional<std::string> percent_decode(std::string_view text);

// The handler of a whole request: the application and the layers around it.
class Handler {
public:
    virtual ~Handler() = default;
    virtual asio::awaitable<Response> handle(Request& request) = 0;
};

}  // namespace zav_api::http

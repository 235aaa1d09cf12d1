// What the module route table costs a request: 10,000 POST
// /api/v1/jobs/egg/create calls through the table's gate (caller check,
// availability, JSON body, project check) and the application's request
// path (boundary read, route match, failure mapping, private headers), with
// a stand-in admission that answers a job view at once, against a bare
// handler that reads and parses the same body and answers the same view.
// Each call is timed alone on the service's event loop (no socket), so the
// difference is the table's own work.
//
//   build/bench/route_table_bench            prints p50 and p99 of both, and
//                                            the overhead per request
#include <utility>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "bench_database.h"
#include "zav_api/account_boundary.h"
#include "zav_api/main.h"
#include "zav_api/module_routes.h"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace http = zav_api::http;
using Clock = std::chrono::steady_clock;
using zav_api::Json;

constexpr int CALLS = 10'000;
// These calls run first and must also return 201, but their times are not kept.
constexpr int WARM_UP = 500;
// time_calls sends this token and ORIGIN as headers, and main gives the same two to the route
// context. Change them only through these constants, so both sides keep agreeing.
constexpr const char* TOKEN = "bench-token-0123456789abcdefghijklmnopqrstuv";
constexpr const char* ORIGIN = "http://127.0.0.1:8765";

// Serves a string as a request body from memory, so reading it never waits on a socket. One object
// can be read through once, because at_ only moves forward.
class StringBody final : public http::BodySource {
public:
    explicit StringBody(const std::string& text) : text_(text) {}
    asio::awaitable<std::size_t> read_some(char* out, std::size_t size) override {
        // The last piece may be shorter than the buffer, and once the text is used up n is 0. With
        // 250 bytes of text and a 100-byte buffer, the reads give 100, 100, 50 and then 0.
        const std::size_t n = std::min(size, text_.size() - at_);
        std::copy_n(text_.data() + at_, n, out);
        at_ += n;
        co_return n;
    }
    bool finished() const override { return at_ == text_.size(); }

private:
    // Only a reference, so the string must outlive this object; time_calls passes the body that
    // main holds.
    const std::string& text_;
    std::size_t at_ = 0;
};

// Both handlers answer with this view, so building the reply costs the same on either side and
// cancels out in the difference.
Json job_view() {
    return Json{{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                {"operation", "egg_analysis"},
                {"status", "queued"},
                {"progress", 0.0}};
}

// The application's request path around a router, as Application runs it.
class TablePath final : public http::Handler {
public:
    explicit TablePath(const http::Router& router) : router_(router) {}
    asio::awaitable<http::Response> handle(http::Request& request) override {
        // A refusal from the boundary ends the call here, before the route match and without
        // passing through private_responses.
        if (auto refusal = co_await zav_api::account_boundary(request, std::nullopt)) co_return std::move(*refusal);
        auto match = router_.match(request.method(), request.path());
        request.set_params(std::move(match.params));
        http::Response reply;
        // Holds what the route threw, so the mapping to a reply happens after the catch block has
        // ended.
        std::exception_ptr failure;
        try {
            reply = co_await (*match.route)(request);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) reply = zav_api::map_failure(failure, request.path());
        // Runs after the failure mapping, so mapped failures pass through it as well as normal
        // replies.
        zav_api::private_responses(request.path(), reply);
        co_return reply;
    }

private:
    const http::Router& router_;
};

// Reads and parses the body, answers the view: what any handler must do.
class BareHandler final : public http::Handler {
public:
    asio::awaitable<http::Response> handle(http::Request& request) override {
        co_await request.read_all(zav_api::DEFAULT_BODY_LIMIT, "request_too_large");
        const Json body = request.json_body();
        if (!body.is_object()) co_return http::Response::detail(422, "invalid_request");
        co_return http::Response::json(201, job_view());
    }
};

// Both figures are in microseconds.
struct Figures {
    double p50 = 0;
    double p99 = 0;
};

// Runs the handler WARM_UP + CALLS times, one call after another, in a single coroutine on its own
// loop, then takes the percentiles from the sorted times. Throws if any reply had a status other
// than 201.
Figures time_calls(http::Handler& handler, const std::string& body) {
    asio::io_context loop;
    asio::thread_pool pool(1);
    http::Head head;
    head.method(bhttp::verb::post);
    head.target("/api/v1/jobs/egg/create");
    head.set(bhttp::field::host, "127.0.0.1:8765");
    head.set(bhttp::field::authorization, std::string("Bearer ") + TOKEN);
    head.set(bhttp::field::origin, ORIGIN);
    head.set(bhttp::field::content_type, "application/json");
    head.set(bhttp::field::content_length, std::to_string(body.size()));
    std::vector<double> micros;
    micros.reserve(CALLS);
    bool failed = false;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < WARM_UP + CALLS; ++i) {
                // A fresh source and request for each call, since the previous call has used up
                // the body. Both are built before the clock starts, so their cost is not counted.
                StringBody source(body);
                http::Request request(head, &source, &pool);
                const auto start = Clock::now();
                const http::Response reply = co_await handler.handle(request);
                const auto spent = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
                // The detached token discards exceptions that leave the coroutine, so a wrong
                // status is only noted here and thrown once the loop has ended.
                if (reply.status != 201) failed = true;
                if (i >= WARM_UP) micros.push_back(spent);
            }
        },
        asio::detached);
    // Returns when the coroutine has finished, so the locals it captured by reference are still
    // alive throughout.
    loop.run();
    pool.join();
    if (failed) throw std::runtime_error("a call was refused");
    std::sort(micros.begin(), micros.end());
    // With 10,000 sorted times these are indexes 5000 and 9900.
    return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

}  // namespace

int main() {
    bench_support::Database database(false);
    const zav_api::ModuleRouterContext context{
        .jobs = {.mode = "local", .store = database.store.get(), .local_token = TOKEN, .local_origin = ORIGIN}};
    const auto* row = zav_api::find_module_route("POST", "/api/v1/jobs/egg/create");
    http::Router router;
    router.add(bhttp::verb::post, "/api/v1/jobs/egg/create",
               zav_api::gated_module_route(*row, context, [](zav_api::ModuleCall) -> asio::awaitable<http::Response> {
                   co_return http::Response::json(201, job_view());
               }));
    TablePath table(router);
    BareHandler bare;
    const std::string body = Json{{"schema_version", "m03/1"},
                                  {"project_id", zav_worker::LOCAL_PROJECT},
                                  {"idempotency_key", "bench-egg-1"},
                                  {"audio", {{"asset_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}}},
                                  {"config", {{"egg_channel", 1}, {"speech_channel", 0}}}}
                                 .dump();
    const Figures with_table = time_calls(table, body);
    const Figures without = time_calls(bare, body);
    std::printf("calls %d, body %zu bytes\n", CALLS, body.size());
    std::printf("route table + stand-in admission  p50 %8.2f us  p99 %8.2f us\n", with_table.p50, with_table.p99);
    std::printf("bare handler                      p50 %8.2f us  p99 %8.2f us\n", without.p50, without.p99);
    // Subtracts percentile from percentile, not call from call: a p50 of 30 us against 12 us
    // prints 18 us. The target is only printed, and the exit code does not depend on it.
    std::printf("overhead per request              p50 %8.2f us  p99 %8.2f us  (target <= 20 us)\n",
                with_table.p50 - without.p50, with_table.p99 - without.p99);
    return 0;
}

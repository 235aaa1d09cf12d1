// Fuzzes the service's request head parsing and the checks that run on a
// head before any route: the HTTP parser with the server's head limit, the
// loopback guard, the account boundary's body limits, query decoding, UUID
// reading of path segments, and the JSON body reader (UTF-8 and depth
// checks). Every input must end in an answer or a refusal, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "zav_api/account_boundary.h"
#include "zav_api/http/router.h"
#include "zav_api/http/uuid_text.h"
#include "zav_api/loopback_guard.h"

namespace {

class NoApp final : public zav_api::http::Handler {
public:
    boost::asio::awaitable<zav_api::http::Response> handle(zav_api::http::Request&) override {
        co_return zav_api::http::Response::detail(200, "ok");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace http = boost::beast::http;
    static NoApp app;
    static const zav_api::LoopbackGuard guard(app, "127.0.0.1:8080", std::string(43, 't'), false);
    static const zav_api::LoopbackGuard cleanup_guard(app, "127.0.0.1:8080", std::string(43, 't'), true);

    http::request_parser<http::string_body> parser;
    parser.header_limit(zav_api::http::MAX_HEAD_BYTES);
    parser.body_limit(1 << 20);
    parser.eager(true);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    if (!parser.is_header_done()) return 0;

    const auto& message = parser.get();
    zav_api::http::Request request(message.base(), nullptr, nullptr);
    (void)guard.permits(request);
    (void)cleanup_guard.permits(request);
    (void)zav_api::bounded_path(request.path());
    (void)zav_api::body_limit(request.method_text(), request.path());
    (void)request.declared_length();
    for (const char* key : {"role", "name", "size", "offset", "project_id", "sha256"}) (void)request.query(key);
    for (auto segment : zav_api::http::path_segments(request.path())) (void)zav_api::normalize_uuid(segment);
    (void)zav_api::http::parse_request_json(message.body());
    return 0;
}

// Web admission keeps a download's slot until its last byte has gone out.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "zav_api/web_admission.h"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using zav_api::http::Response;

// Answers every request with a streamed body of two pieces.
class TwoPieces final : public zav_api::http::Handler {
public:
    asio::awaitable<Response> handle(zav_api::http::Request&) override {
        auto left = std::make_shared<int>(2);
        co_return Response::streamed(200, 2, [left]() -> asio::awaitable<std::optional<std::string>> {
            if (*left == 0) co_return std::nullopt;
            --*left;
            co_return std::string("x");
        });
    }
};

TEST(AdmissionOfStreams, TheTransferSlotIsHeldUntilTheStreamIsDropped) {
    TwoPieces app;
    zav_api::WebAdmission admission(app);
    auto& lane = admission.lane(zav_api::LaneKind::transfer);
    asio::io_context loop;
    asio::thread_pool pool(1);
    zav_api::http::Head head;
    head.method(bhttp::verb::get);
    head.target("/api/v1/assets/6d1f0b2e-8a4c-4e55-9f3a-1b2c3d4e5f60/content");
    std::vector<std::size_t> seen;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            zav_api::http::Request request(head, nullptr, &pool);
            {
                Response reply = co_await admission.handle(request);
                seen.push_back(lane.entered());  // the reply exists, its body not yet sent
                std::string body;
                while (auto piece = co_await reply.stream()) body += *piece;
                EXPECT_EQ(body, "xx");
                seen.push_back(lane.entered());  // sent, the reply still held
            }
            seen.push_back(lane.entered());  // the reply dropped
        },
        asio::detached);
    loop.run();
    pool.join();
    EXPECT_EQ(seen, (std::vector<std::size_t>{1, 1, 0}));
}

}  // namespace

// Web admission's lanes on a real event loop: immediate slots, waiting
// places, refusal when full or after the wait, hand-over on release, and the
// choice of lane by method and path.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "zav_api/web_admission.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zav_api::Lane;
using zav_api::LaneKind;

TEST(WebAdmission, LaneGrantsWaitsRefusesAndHandsOver) {
    asio::io_context loop;
    Lane lane(2, 1);  // 2 slots + 1 waiting place
    std::vector<std::optional<bool>> results(5);
    auto enter = [&](int k, std::chrono::milliseconds wait) {
        asio::co_spawn(
            loop, [&, k, wait]() -> asio::awaitable<void> { results[k] = co_await lane.enter(wait); }, asio::detached);
    };
    enter(0, 1500ms);
    enter(1, 1500ms);
    enter(2, 1500ms);  // waits for a slot
    enter(3, 1500ms);  // the lane holds its limit: refused at once
    loop.run_for(50ms);
    EXPECT_EQ(results[0], true);
    EXPECT_EQ(results[1], true);
    EXPECT_FALSE(results[2].has_value());
    EXPECT_EQ(results[3], false);
    EXPECT_EQ(lane.entered(), 3U);

    // A release hands its slot to the waiting request.
    asio::post(loop, [&] { lane.release(); });
    loop.run_for(50ms);
    EXPECT_EQ(results[2], true);
    EXPECT_EQ(lane.entered(), 2U);

    // With both slots taken, a request that waits longer than allowed is refused.
    const auto began = std::chrono::steady_clock::now();
    enter(4, 100ms);
    loop.restart();
    loop.run_for(400ms);
    EXPECT_EQ(results[4], false);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 100ms);
    EXPECT_EQ(lane.entered(), 2U);
}

TEST(WebAdmission, LanesByMethodAndPath) {
    using zav_api::lane_of;
    EXPECT_FALSE(lane_of("GET", "/api/v1/health").has_value());
    EXPECT_FALSE(lane_of("GET", "/server/index.html").has_value());
    EXPECT_EQ(lane_of("POST", "/api/v1/workspaces/heartbeat"), LaneKind::recovery);
    EXPECT_EQ(lane_of("POST", "/api/v1/auth/logout"), LaneKind::recovery);
    EXPECT_EQ(lane_of("POST", "/api/v1/jobs/0b0e4c8a-1111-4222-8333-444455556666/cancel"), LaneKind::recovery);
    EXPECT_EQ(lane_of("DELETE", "/api/v1/assets/x"), LaneKind::recovery);
    EXPECT_EQ(lane_of("GET", "/api/v1/assets/x/content"), LaneKind::transfer);
    EXPECT_EQ(lane_of("PUT", "/api/v1/uploads/x/blocks"), LaneKind::transfer);
    EXPECT_EQ(lane_of("GET", "/api/v1/jobs"), LaneKind::normal);
    EXPECT_EQ(lane_of("GET", "/api/v1/jobs/x/cancel"), LaneKind::normal);
}

}  // namespace

// Web admission's lanes on a real event loop: immediate slots, waiting
// places, refusal when full or after the wait, hand-over on release, and the
// choice of lane by method and path.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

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

// Answers every request with a streamed body of `pieces` one-byte pieces;
// the slot stays taken while the reply is held.
class Pieces final : public zav_api::http::Handler {
public:
    explicit Pieces(int pieces) : pieces_(pieces) {}
    asio::awaitable<zav_api::http::Response> handle(zav_api::http::Request&) override {
        auto left = std::make_shared<int>(pieces_);
        co_return zav_api::http::Response::streamed(200, static_cast<std::uint64_t>(pieces_),
                                                    [left]() -> asio::awaitable<std::optional<std::string>> {
                                                        if (*left == 0) co_return std::nullopt;
                                                        --*left;
                                                        co_return std::string("x");
                                                    });
    }

private:
    int pieces_;
};

zav_api::http::Head download(const std::string& cookie,
                             const std::string& target = "/api/v1/assets/6d1f0b2e-8a4c-4e55-9f3a-1b2c3d4e5f60/content") {
    zav_api::http::Head head;
    head.method(boost::beast::http::verb::get);
    head.target(target);
    if (!cookie.empty()) head.set(boost::beast::http::field::cookie, "zav-dev-session=" + cookie);
    return head;
}

TEST(WebAdmission, EachAccountTakesOnlyItsShareOfTheTransferAndNormalLanes) {
    const std::string flooder(40, 'a'), other(40, 'b');
    Pieces app(1);
    zav_api::WebAdmission admission(app, zav_api::ADMISSION_SLOTS, zav_api::ADMISSION_RECOVERY_SLOTS,
                                    zav_api::ADMISSION_WAITING, 300ms);
    const std::map<std::string, std::string> owners{{flooder, "owner-a"}, {other, "owner-b"}};
    admission.set_accounts({"zav-dev-session", [owners](const std::string& cookie) -> std::optional<std::string> {
                                const auto found = owners.find(cookie);
                                if (found == owners.end()) return std::nullopt;
                                return found->second;
                            }});
    asio::io_context loop;
    asio::thread_pool pool(1);
    // Every admitted reply is held (unread) until the end of the test.
    std::vector<zav_api::http::Response> held;
    std::map<std::string, std::vector<int>> statuses;
    auto send = [&](const std::string& who, const std::string& cookie, const std::string& address,
                    const std::string& target = "/api/v1/assets/6d1f0b2e-8a4c-4e55-9f3a-1b2c3d4e5f60/content") {
        asio::co_spawn(
            loop,
            [&, who, cookie, address, target]() -> asio::awaitable<void> {
                const auto head = download(cookie, target);
                zav_api::http::Request request(head, nullptr, &pool);
                request.set_client_address(address);
                zav_api::http::Response reply = co_await admission.handle(request);
                statuses[who].push_back(reply.status);
                if (reply.status == 200) held.push_back(std::move(reply));
            },
            asio::detached);
    };
    // One account opens as many downloads as the whole lane runs and waits.
    for (std::size_t i = 0; i < zav_api::ADMISSION_SLOTS + zav_api::ADMISSION_WAITING; ++i)
        send("flooder", flooder, "10.0.0.1");
    loop.run_for(100ms);
    const auto& lane = admission.lane(LaneKind::transfer);
    EXPECT_EQ(admission.share_entered(LaneKind::transfer, "account:owner-a"),
              zav_api::TRANSFER_SHARE_SLOTS + zav_api::TRANSFER_SHARE_WAITING);
    EXPECT_EQ(lane.entered(), zav_api::TRANSFER_SHARE_SLOTS) << "only its running share holds common slots";
    // Another account, and a client without a session, are admitted at once.
    send("other", other, "10.0.0.2");
    send("other", other, "10.0.0.2");
    send("anonymous", "", "10.0.0.3");
    send("unknown cookie", std::string(40, 'z'), "10.0.0.4");
    loop.restart();
    loop.run_for(100ms);
    EXPECT_EQ(statuses["other"], (std::vector<int>{200, 200}));
    EXPECT_EQ(statuses["anonymous"], (std::vector<int>{200}));
    EXPECT_EQ(statuses["unknown cookie"], (std::vector<int>{200}));
    // The flooder's requests past its share were refused, the waiting ones
    // time out: only its share ran.
    loop.restart();
    loop.run_for(500ms);
    const auto& flooded = statuses["flooder"];
    EXPECT_EQ(std::count(flooded.begin(), flooded.end(), 200), static_cast<long>(zav_api::TRANSFER_SHARE_SLOTS));
    EXPECT_EQ(std::count(flooded.begin(), flooded.end(), 429),
              static_cast<long>(zav_api::ADMISSION_SLOTS + zav_api::ADMISSION_WAITING - zav_api::TRANSFER_SHARE_SLOTS));
    // The normal lane has shares too: the flooder's listing requests past
    // its share are refused while the other account's pass.
    for (std::size_t i = 0; i < zav_api::ADMISSION_SLOTS; ++i) send("flooder listing", flooder, "10.0.0.1", "/api/v1/jobs");
    send("other listing", other, "10.0.0.2", "/api/v1/jobs");
    loop.restart();
    loop.run_for(100ms);
    EXPECT_EQ(admission.lane(LaneKind::normal).entered(), zav_api::NORMAL_SHARE_SLOTS + 1);
    EXPECT_EQ(statuses["other listing"], (std::vector<int>{200}));
    const auto& listings = statuses["flooder listing"];
    EXPECT_EQ(std::count(listings.begin(), listings.end(), 200), static_cast<long>(zav_api::NORMAL_SHARE_SLOTS));

    // Dropping the replies gives every slot and share back.
    loop.restart();
    loop.run_for(500ms);
    held.clear();
    EXPECT_EQ(lane.entered(), 0U);
    EXPECT_EQ(admission.lane(LaneKind::normal).entered(), 0U);
    EXPECT_EQ(admission.share_entered(LaneKind::transfer, "account:owner-a"), 0U);
    EXPECT_EQ(admission.share_entered(LaneKind::normal, "account:owner-a"), 0U);
    pool.join();
}

TEST(WebAdmission, ATransferReplyEndsOnceItsWholeBudgetHasPassed) {
    EXPECT_EQ(zav_api::reply_budget(0), zav_api::REPLY_BASE_BUDGET);
    EXPECT_EQ(zav_api::reply_budget(1'000'000'000, 60s, 32'768), 60s + 30'517'578ms);

    Pieces app(1000);
    zav_api::WebAdmission admission(app);
    admission.set_reply_pace(200ms, 1'000'000);
    asio::io_context loop;
    asio::thread_pool pool(1);
    std::size_t read = 0;
    bool cut = false;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            const auto head = download("");
            zav_api::http::Request request(head, nullptr, &pool);
            zav_api::http::Response reply = co_await admission.handle(request);
            // A reader that takes one piece every 50 ms: each piece moves,
            // yet the 1,000 bytes take far longer than 200 ms.
            try {
                while (auto piece = co_await reply.stream()) {
                    read += piece->size();
                    asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
                    co_await pause.async_wait(asio::use_awaitable);
                }
            } catch (const std::exception&) {
                cut = true;
            }
        },
        asio::detached);
    loop.run();
    pool.join();
    EXPECT_TRUE(cut);
    EXPECT_GE(read, 3U);
    EXPECT_LE(read, 6U);
    EXPECT_EQ(admission.lane(LaneKind::transfer).entered(), 0U);
}

}  // namespace

#include "zav_api/web_admission.h"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

namespace zav_api {

std::optional<LaneKind> lane_of(std::string_view method, std::string_view path) {
    if (!path.starts_with("/api/v1/") || path == "/api/v1/health") return std::nullopt;
    if ((method == "POST" && (path == "/api/v1/workspaces/heartbeat" || path == "/api/v1/auth/logout" ||
                              (path.starts_with("/api/v1/jobs/") && path.ends_with("/cancel")))) ||
        (method == "DELETE" && (path.starts_with("/api/v1/assets/") || path.starts_with("/api/v1/vocal/sessions/")))) {
        return LaneKind::recovery;
    }
    if ((method == "GET" && path.starts_with("/api/v1/assets/") && path.ends_with("/content")) ||
        (method == "PUT" && path.starts_with("/api/v1/uploads/"))) {
        return LaneKind::transfer;
    }
    return LaneKind::normal;
}

Lane::Lane(std::size_t slots, std::size_t waiting) : free_(slots), limit_(slots + waiting) {}

asio::awaitable<bool> Lane::enter(std::chrono::milliseconds wait) {
    if (entered_ >= limit_) co_return false;
    ++entered_;
    if (free_ > 0) {
        --free_;
        co_return true;
    }
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiter->timer.expires_after(wait);
    queue_.push_back(waiter);
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (waiter->granted) co_return true;
    queue_.erase(std::remove(queue_.begin(), queue_.end(), waiter), queue_.end());
    --entered_;
    co_return false;
}

void Lane::release() {
    --entered_;
    while (!queue_.empty()) {
        auto next = queue_.front();
        queue_.pop_front();
        // A waiter whose time ran out but has not resumed yet keeps no claim.
        if (next->timer.expiry() <= std::chrono::steady_clock::now()) continue;
        next->granted = true;
        next->timer.cancel();
        return;
    }
    ++free_;
}

http::Response web_server_busy() {
    auto reply = http::Response::detail(429, "web_server_busy");
    reply.set_header("Retry-After", "5");
    reply.set_header("Cache-Control", "no-store");
    return reply;
}

WebAdmission::WebAdmission(http::Handler& app, std::size_t slots, std::size_t recovery_slots, std::size_t waiting,
                           std::chrono::milliseconds timeout)
    : app_(app),
      normal_(slots, waiting),
      recovery_(recovery_slots, RECOVERY_WAITING),
      transfer_(slots, waiting),
      timeout_(timeout) {}

Lane& WebAdmission::lane(LaneKind kind) {
    switch (kind) {
        case LaneKind::recovery:
            return recovery_;
        case LaneKind::transfer:
            return transfer_;
        case LaneKind::normal:
            break;
    }
    return normal_;
}

asio::awaitable<http::Response> WebAdmission::handle(http::Request& request) {
    const auto kind = lane_of(request.method_text(), request.path());
    if (!kind) co_return co_await app_.handle(request);
    Lane& chosen = lane(*kind);
    if (!co_await chosen.enter(timeout_)) co_return web_server_busy();
    struct Leave {
        Lane& lane;
        ~Leave() { lane.release(); }
    };
    auto leave = std::make_shared<Leave>(chosen);
    http::Response reply = co_await app_.handle(request);
    if (reply.stream) {
        // A streamed body keeps the slot until its last piece has gone out:
        // the slot is given back when the reply, and its stream, is dropped.
        reply.stream = [next = std::move(reply.stream), leave]() { return next(); };
    }
    co_return reply;
}

}  // namespace zav_api

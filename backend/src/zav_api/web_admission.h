#pragma once
// Web admission: on the server with web workspaces, the number of API
// requests running and waiting at once is bounded in three lanes: normal,
// recovery (requests that end or release work: heartbeats, logout,
// cancellations, deletions) and transfer (downloads and upload blocks).
// A full lane refuses at once; a request waits up to ADMISSION_WAIT for a
// slot on a timer of the event loop, holding no thread; a request keeps its
// slot until its reply has been produced, a streamed reply until its last
// piece has been sent. Refusal: 429
// {"detail": "web_server_busy"} with Retry-After "5" and Cache-Control
// "no-store".
//
// Every counter is changed only on the event loop, so nothing is locked.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "zav_api/http/message.h"

namespace zav_api {

inline constexpr std::size_t ADMISSION_SLOTS = 8;
inline constexpr std::size_t ADMISSION_RECOVERY_SLOTS = 4;
inline constexpr std::size_t ADMISSION_WAITING = 24;
inline constexpr std::size_t RECOVERY_WAITING = 16;
inline constexpr std::chrono::milliseconds ADMISSION_WAIT{1500};

enum class LaneKind { normal, recovery, transfer };

// The lane of a request; nothing for requests admission passes untouched
// (paths outside /api/v1/, and /api/v1/health).
std::optional<LaneKind> lane_of(std::string_view method, std::string_view path);

// A counting semaphore with `slots` permits and room for `limit` requests,
// running or waiting.
class Lane {
public:
    Lane(std::size_t slots, std::size_t waiting);
    // Takes a slot: true once taken, false when the lane is full or no slot
    // came within `wait`. A true answer must be matched by release().
    asio::awaitable<bool> enter(std::chrono::milliseconds wait);
    void release();

    std::size_t entered() const { return entered_; }
    std::size_t limit() const { return limit_; }

private:
    struct Waiter {
        explicit Waiter(asio::any_io_executor executor) : timer(executor) {}
        asio::steady_timer timer;
        bool granted = false;
    };
    std::size_t free_;
    std::size_t limit_;
    std::size_t entered_ = 0;
    std::deque<std::shared_ptr<Waiter>> queue_;
};

class WebAdmission final : public http::Handler {
public:
    explicit WebAdmission(http::Handler& app, std::size_t slots = ADMISSION_SLOTS,
                          std::size_t recovery_slots = ADMISSION_RECOVERY_SLOTS,
                          std::size_t waiting = ADMISSION_WAITING,
                          std::chrono::milliseconds timeout = ADMISSION_WAIT);
    asio::awaitable<http::Response> handle(http::Request& request) override;
    Lane& lane(LaneKind kind);

private:
    http::Handler& app_;
    Lane normal_;
    Lane recovery_;
    Lane transfer_;
    std::chrono::milliseconds timeout_;
};

http::Response web_server_busy();

}  // namespace zav_api

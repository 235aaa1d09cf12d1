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
// Shares: in the normal and transfer lanes each signed-in account (the
// owner of the session cookie) first takes a place in a small lane of its
// own (its share), and only then a place in the common lane, so one account
// that floods a lane holds at most its share of it and every other account
// still finds room. The share's wait and the lane's wait together stay
// within ADMISSION_WAIT. Requests without a live session take no share
// (behind a proxy they may all come from one address; every route that
// holds work refuses them before it starts), and recovery requests take
// none: they end work and must always pass.
//
// A streamed transfer reply must end within its budget, REPLY_BASE_BUDGET
// plus its length at REPLY_MIN_BYTES_PER_SECOND: a reader that makes too
// little progress is cut off at the next piece (the connection closes and
// the slot is given back), however quickly each single piece goes out.
//
// Every counter is changed only on the event loop, so nothing is locked.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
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
// One account's share of the transfer lane: 2 running + 4 waiting of its 8 + 24.
inline constexpr std::size_t TRANSFER_SHARE_SLOTS = 2;
inline constexpr std::size_t TRANSFER_SHARE_WAITING = 4;
// One account's share of the normal lane: 4 running + 8 waiting of its 8 + 24.
inline constexpr std::size_t NORMAL_SHARE_SLOTS = 4;
inline constexpr std::size_t NORMAL_SHARE_WAITING = 8;
// The whole-reply budget of a streamed transfer reply.
inline constexpr std::chrono::seconds REPLY_BASE_BUDGET{60};
inline constexpr std::uint64_t REPLY_MIN_BYTES_PER_SECOND = 32'768;
// How long a session cookie's owner is remembered for admission, and how
// many cookies at most (the table is emptied when it is full).
inline constexpr std::chrono::seconds ADMISSION_KEY_MEMORY{30};
inline constexpr std::size_t ADMISSION_KEYS = 4'096;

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

// The budget of a streamed transfer reply of `length` bytes.
std::chrono::milliseconds reply_budget(std::uint64_t length, std::chrono::milliseconds base = REPLY_BASE_BUDGET,
                                       std::uint64_t min_bytes_per_second = REPLY_MIN_BYTES_PER_SECOND);

// Whose share a request takes: the account of a live session cookie, found
// by `owner_of` (blocking: it asks the account store; run on the pool).
struct AdmissionAccounts {
    std::string cookie;  // the session cookie's name
    std::function<std::optional<std::string>(const std::string& cookie_value)> owner_of;
};

class WebAdmission final : public http::Handler {
public:
    explicit WebAdmission(http::Handler& app, std::size_t slots = ADMISSION_SLOTS,
                          std::size_t recovery_slots = ADMISSION_RECOVERY_SLOTS,
                          std::size_t waiting = ADMISSION_WAITING,
                          std::chrono::milliseconds timeout = ADMISSION_WAIT);
    asio::awaitable<http::Response> handle(http::Request& request) override;
    Lane& lane(LaneKind kind);

    // Without accounts no request takes a share.
    void set_accounts(AdmissionAccounts accounts) { accounts_ = std::move(accounts); }
    // The whole-reply budget of transfer replies (tests shorten it).
    void set_reply_pace(std::chrono::milliseconds base, std::uint64_t min_bytes_per_second) {
        reply_base_ = base;
        reply_rate_ = min_bytes_per_second;
    }
    // The share key of a request: "account:<id>", or nothing without a
    // live session.
    asio::awaitable<std::optional<std::string>> share_key(http::Request& request);
    // Requests of `key` running or waiting in the lane's share (0 when none).
    std::size_t share_entered(LaneKind kind, const std::string& key) const;

private:
    using Shares = std::map<std::string, std::unique_ptr<Lane>, std::less<>>;
    Shares& shares(LaneKind kind) { return kind == LaneKind::transfer ? transfer_shares_ : normal_shares_; }
    void leave_share(LaneKind kind, const std::string& key);

    http::Handler& app_;
    Lane normal_;
    Lane recovery_;
    Lane transfer_;
    std::chrono::milliseconds timeout_;
    std::optional<AdmissionAccounts> accounts_;
    Shares normal_shares_;
    Shares transfer_shares_;
    std::chrono::milliseconds reply_base_ = REPLY_BASE_BUDGET;
    std::uint64_t reply_rate_ = REPLY_MIN_BYTES_PER_SECOND;
    // sha256 of a cookie value -> (owner, remembered until)
    std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>> owners_;
};

http::Response web_server_busy();

}  // namespace zav_api

#include "zav_api/web_admission.h"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include "zav_api/auth.h"
#include "zav_contracts/sha256.h"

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

std::chrono::milliseconds reply_budget(std::uint64_t length, std::chrono::milliseconds base,
                                       std::uint64_t min_bytes_per_second) {
    if (min_bytes_per_second == 0) return base;
    return base + std::chrono::milliseconds(length / min_bytes_per_second * 1000 +
                                            length % min_bytes_per_second * 1000 / min_bytes_per_second);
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

asio::awaitable<std::optional<std::string>> WebAdmission::share_key(http::Request& request) {
    if (!accounts_ || !accounts_->owner_of) co_return std::nullopt;
    const auto value = request_cookie(request, accounts_->cookie);
    if (!value || value->empty() || value->size() > MAX_SESSION_COOKIE_CHARS) co_return std::nullopt;
    const std::string hash = zav_worker::sha256_hex(*value);
    const auto now = std::chrono::steady_clock::now();
    if (const auto known = owners_.find(hash); known != owners_.end()) {
        if (known->second.second > now) co_return "account:" + known->second.first;
        owners_.erase(known);
    }
    std::optional<std::string> owner;
    const auto& owner_of = accounts_->owner_of;
    const std::string& cookie = *value;
    try {
        // Captured by reference: a temporary with owning captures inside a
        // co_await expression is destroyed twice by this compiler.
        owner = co_await request.blocking([&owner_of, &cookie] { return owner_of(cookie); });
    } catch (const std::exception&) {
        // The store did not answer: the request takes no share, and its
        // route meets the same failure.
        co_return std::nullopt;
    }
    if (!owner) co_return std::nullopt;
    if (owners_.size() >= ADMISSION_KEYS) owners_.clear();
    owners_[hash] = {*owner, now + ADMISSION_KEY_MEMORY};
    co_return "account:" + *owner;
}

std::size_t WebAdmission::share_entered(LaneKind kind, const std::string& key) const {
    const Shares& table = kind == LaneKind::transfer ? transfer_shares_ : normal_shares_;
    const auto found = table.find(key);
    return found == table.end() ? 0 : found->second->entered();
}

void WebAdmission::leave_share(LaneKind kind, const std::string& key) {
    Shares& table = shares(kind);
    const auto found = table.find(key);
    if (found == table.end()) return;
    // A share that holds nothing more is forgotten; nothing waits in it.
    if (found->second->entered() == 0) table.erase(found);
}

asio::awaitable<http::Response> WebAdmission::handle(http::Request& request) {
    const auto kind = lane_of(request.method_text(), request.path());
    if (!kind) co_return co_await app_.handle(request);
    Lane& chosen = lane(*kind);
    const auto began = std::chrono::steady_clock::now();
    std::optional<std::string> key;
    Lane* share = nullptr;
    if (*kind != LaneKind::recovery) {
        // A full lane refuses before the account is looked up.
        if (chosen.entered() >= chosen.limit()) co_return web_server_busy();
        key = co_await share_key(request);
    }
    if (key) {
        Shares& table = shares(*kind);
        auto found = table.find(*key);
        if (found == table.end()) {
            const bool transfer = *kind == LaneKind::transfer;
            found = table
                        .emplace(*key, std::make_unique<Lane>(transfer ? TRANSFER_SHARE_SLOTS : NORMAL_SHARE_SLOTS,
                                                              transfer ? TRANSFER_SHARE_WAITING : NORMAL_SHARE_WAITING))
                        .first;
        }
        share = found->second.get();
        if (!co_await share->enter(timeout_)) {
            leave_share(*kind, *key);
            co_return web_server_busy();
        }
    }
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    if (!co_await chosen.enter(spent >= timeout_ ? std::chrono::milliseconds(0) : timeout_ - spent)) {
        if (share != nullptr) {
            share->release();
            leave_share(*kind, *key);
        }
        co_return web_server_busy();
    }
    struct Leave {
        WebAdmission& admission;
        Lane& lane;
        LaneKind kind;
        Lane* share;
        std::optional<std::string> key;
        ~Leave() {
            lane.release();
            if (share != nullptr) {
                share->release();
                admission.leave_share(kind, *key);
            }
        }
    };
    auto leave = std::make_shared<Leave>(*this, chosen, *kind, share, key);
    http::Response reply = co_await app_.handle(request);
    if (reply.stream && *kind == LaneKind::transfer && !reply.open_ended) {
        // The whole reply has a budget: the next piece after it has passed
        // fails the stream, which closes the connection.
        const auto deadline =
            std::chrono::steady_clock::now() + reply_budget(reply.stream_length, reply_base_, reply_rate_);
        reply.stream = [next = std::move(reply.stream), leave,
                        deadline]() -> asio::awaitable<std::optional<std::string>> {
            if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("transfer reply past its budget");
            co_return co_await next();
        };
    } else if (reply.stream) {
        // A streamed body keeps the slot until its last piece has gone out:
        // the slot is given back when the reply, and its stream, is dropped.
        reply.stream = [next = std::move(reply.stream), leave]() { return next(); };
    }
    co_return reply;
}

}  // namespace zav_api

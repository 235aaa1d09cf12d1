/*
 * Keeps answers as JSON text in a list ordered by use, with a map from key to list position and a
 * running byte total, under one mutex. A miss marks its key as pending, computes without the lock,
 * stores the text if it fits and then wakes the waiters. Expired entries are dropped on lookup,
 * and the least recently used make room for new ones.
 */
#include "zav_worker/native/darwin_preview_cache.h"

#include <chrono>

namespace zav_worker::native {

namespace {

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

ResultCache::ResultCache(std::int64_t max_bytes, std::size_t max_entries, double ttl, PreviewClock clock)
    : max_bytes_(max_bytes), max_entries_(max_entries), ttl_(ttl), clock_(clock ? std::move(clock) : monotonic_seconds) {}

// Call with mutex_ held. An entry goes as soon as its age reaches ttl_: stored at 100 with a ttl
// of 60, it is dropped at 160.
void ResultCache::drop_expired(double now) {
    for (auto it = values_.begin(); it != values_.end();) {
        if (it->expiry <= now) {
            bytes_ -= static_cast<std::int64_t>(it->text.size());
            index_.erase(it->key);
            it = values_.erase(it);
        } else {
            ++it;
        }
    }
}

nlohmann::json ResultCache::get(const std::string& key, const std::function<nlohmann::json()>& compute) {
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !pending_.contains(key); });
        drop_expired(clock_());
        if (const auto found = index_.find(key); found != index_.end()) {
            values_.splice(values_.end(), values_, found->second);
            ++hits_;
            // Copied under the lock, because another caller may evict the item while this one
            // parses.
            const std::string text = found->second->text;
            lock.unlock();
            return nlohmann::json::parse(text);
        }
        pending_.insert(key);
        ++misses_;
    }
    // Runs on a throw from compute too; otherwise callers waiting for this key would hang. A
    // stored answer is in place before the key is released.
    struct Release {
        ResultCache& cache;
        const std::string& key;
        ~Release() {
            {
                std::lock_guard lock(cache.mutex_);
                cache.pending_.erase(key);
            }
            cache.changed_.notify_all();
        }
    } release{*this, key};
    // No lock is held here, so compute may call clear(), but asking for the same key would wait
    // for itself.
    nlohmann::json value = compute();
    std::string text = preview_text(value);
    const auto size = static_cast<std::int64_t>(text.size());
    if (size <= max_bytes_) {
        std::lock_guard lock(mutex_);
        // With 100 bytes allowed and 40 then 50 held, a 30-byte text evicts the 40 and leaves 80.
        while (!values_.empty() && (bytes_ + size > max_bytes_ || values_.size() >= max_entries_)) {
            bytes_ -= static_cast<std::int64_t>(values_.front().text.size());
            index_.erase(values_.front().key);
            values_.pop_front();
        }
        if (const auto old = index_.find(key); old != index_.end()) {
            bytes_ -= static_cast<std::int64_t>(old->second->text.size());
            values_.erase(old->second);
            index_.erase(old);
        }
        values_.push_back({key, std::move(text), clock_() + ttl_});
        index_[key] = std::prev(values_.end());
        bytes_ += size;
    }
    return value;
}

void ResultCache::clear() {
    std::lock_guard lock(mutex_);
    values_.clear();
    index_.clear();
    bytes_ = 0;
}

nlohmann::json ResultCache::stats() const {
    std::lock_guard lock(mutex_);
    return {{"entries", values_.size()}, {"bytes", bytes_},         {"hits", hits_},
            {"misses", misses_},        {"max_bytes", max_bytes_}, {"ttl_seconds", ttl_}};
}

ResultCache& darwin_result_cache() {
    static ResultCache cache;
    return cache;
}

}  // namespace zav_worker::native

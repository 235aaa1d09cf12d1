/*
 * Answers are kept as text in a list ordered by last use, with a map from key to list position, so
 * lookup and reordering need no scan of the list. The text calls work under one mutex; the JSON
 * calls parse or write around them, outside the lock. The wrapper builds a key, tries the cache,
 * and otherwise computes and stores, so two threads missing on the same key at once both compute.
 * The key's owner comes from a thread-local scope, which other threads do not see.
 */
#include "zav_worker/preview_cache.h"

#include <unistd.h>

#include "zav_contracts/json_text.h"
#include "zav_worker/native/linux_runtime.h"
#include "zav_worker/resource_profiles.h"
#include "zav_contracts/sha256.h"

namespace zav_worker {

namespace {

thread_local std::optional<std::string> owner_scope;

// A steady clock, so setting the system time neither expires entries nor prolongs them.
double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string preview_text(const nlohmann::json& value) { return write_json(value, COMPACT_JSON); }

PreviewCache::PreviewCache(std::int64_t max_bytes, std::size_t max_entries, double ttl, PreviewClock clock)
    : max_bytes_(max_bytes), max_entries_(max_entries), ttl_(ttl), clock_(clock ? std::move(clock) : monotonic_seconds) {}

// The caller holds the mutex. The whole list is walked because hits reorder it, so deadlines are
// not sorted. An entry stored at 10 s with a ttl of 60 is dropped at exactly 70.
void PreviewCache::drop_expired(double now) {
    for (auto it = items_.begin(); it != items_.end();) {
        if (it->deadline <= now) {
            bytes_ -= static_cast<std::int64_t>(it->text.size());
            index_.erase(it->key);
            it = items_.erase(it);
        } else {
            ++it;
        }
    }
}

std::optional<nlohmann::json> PreviewCache::get(const std::string& key) {
    const auto text = get_text(key);
    if (!text) return std::nullopt;
    return nlohmann::json::parse(*text);
}

void PreviewCache::put(const std::string& key, const nlohmann::json& value) { put_text(key, preview_text(value)); }

std::optional<std::string> PreviewCache::get_text(const std::string& key) {
    std::lock_guard lock(mutex_);
    drop_expired(clock_());
    const auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    // Splicing moves the node to the recently used end without invalidating its iterator, so
    // index_ needs no update.
    items_.splice(items_.end(), items_, found->second);
    return found->second->text;
}

void PreviewCache::put_text(const std::string& key, std::string text) {
    const auto size = static_cast<std::int64_t>(text.size());
    // Returns before the old entry is touched: an oversized answer leaves an earlier one under the
    // same key in place.
    if (size > max_bytes_) return;
    std::lock_guard lock(mutex_);
    const double now = clock_();
    drop_expired(now);
    // The old text leaves the byte count first, so replacing an entry does not evict others for
    // space it is about to free.
    if (const auto old = index_.find(key); old != index_.end()) {
        bytes_ -= static_cast<std::int64_t>(old->second->text.size());
        items_.erase(old->second);
        index_.erase(old);
    }
    // With 30,000,000 of 32,000,000 bytes held, a text of 3,000,000 evicts from the front until at
    // most 29,000,000 remain. Since size fits max_bytes_, an emptied list always has room.
    while (!items_.empty() && (items_.size() >= max_entries_ || bytes_ + size > max_bytes_)) {
        bytes_ -= static_cast<std::int64_t>(items_.front().text.size());
        index_.erase(items_.front().key);
        items_.pop_front();
    }
    items_.push_back({key, now + ttl_, std::move(text)});
    index_[key] = std::prev(items_.end());
    bytes_ += size;
}

std::size_t PreviewCache::entries() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::int64_t PreviewCache::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

PreviewCache& preview_cache() {
    static PreviewCache cache;
    return cache;
}

// The earlier owner is saved before it is overwritten. Nested scopes must end in reverse order, on
// the thread that opened them.
PreviewScope::PreviewScope(std::string owner) : previous_(owner_scope) { owner_scope = std::move(owner); }
PreviewScope::~PreviewScope() { owner_scope = previous_; }
std::optional<std::string> PreviewScope::current() { return owner_scope; }

std::optional<std::string> preview_key(std::string_view kind, std::string_view payload,
                                       const nlohmann::json& arguments, std::string_view payload_sha256) {
    std::optional<std::string> owner = PreviewScope::current();
    const bool windows = host_os() == HostOs::windows;
    if (!owner && !windows) return std::nullopt;
    // On Windows a call without a scope is still cached, with the process id standing in for the
    // owner.
    if (!owner) owner = "desktop/" + std::to_string(::getpid());
    nlohmann::json key = nlohmann::json::array();
    key.push_back(*owner);
    if (host_os() == HostOs::gnu_linux) {
        const native::RuntimeProfile loaded = native::load_profile();
        key.push_back(nlohmann::json::array({loaded.path.string(), loaded.sha256}));
    } else {
        key.push_back(nullptr);
    }
    key.push_back(kind);
    key.push_back(payload_sha256.empty() ? sha256_hex(payload) : std::string(payload_sha256));
    key.push_back(canonical_json(arguments));
    // Serialised as an array, not joined text, so the borders between parts stay distinct: owner
    // "a/b" with kind "c" cannot collide with owner "a" and kind "b/c".
    return canonical_json(key);
}

PreviewFunction memoized_preview(std::string kind, PreviewFunction function, PreviewCache& cache) {
    // The cache is captured by reference and must outlive the returned function.
    return [kind = std::move(kind), function = std::move(function), &cache](std::string_view payload,
                                                                          const nlohmann::json& arguments) {
        const std::optional<std::string> key = preview_key(kind, payload, arguments);
        if (!key) return function(payload, arguments);
        if (auto cached = cache.get(*key)) return *cached;
        nlohmann::json value = function(payload, arguments);
        cache.put(*key, value);
        return value;
    };
}

}  // namespace zav_worker

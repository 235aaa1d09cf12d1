#pragma once
// The cache of the previews that the macOS child layer runs: like
// PreviewCache (preview_cache.h) it keeps answers' compact JSON text within
// a byte bound, an entry bound and a lifetime, but only one caller computes
// a given key at a time; the others wait and then read the stored answer
// (or compute themselves when the first failed or its answer was too large
// to store).
//
//   nlohmann::json answer = darwin_result_cache().get(key, [&] { return run_preview(); });
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "zav_worker/preview_cache.h"

namespace zav_worker::native {

inline constexpr std::int64_t RESULT_CACHE_BYTES = 32'000'000;
inline constexpr std::size_t RESULT_CACHE_ENTRIES = 8;
inline constexpr double RESULT_CACHE_TTL_SECONDS = 60.0;

class ResultCache {
public:
    explicit ResultCache(std::int64_t max_bytes = RESULT_CACHE_BYTES, std::size_t max_entries = RESULT_CACHE_ENTRIES,
                         double ttl = RESULT_CACHE_TTL_SECONDS, PreviewClock clock = {});

    // The stored answer for `key` (parsed anew), or the value `compute`
    // returns, stored when its text fits.
    nlohmann::json get(const std::string& key, const std::function<nlohmann::json()>& compute);
    // Drops every entry (the counters stay).
    void clear();
    // entries, bytes, hits, misses, max_bytes, ttl_seconds.
    nlohmann::json stats() const;

private:
    struct Item {
        std::string key;
        std::string text;
        double expiry;
    };
    void drop_expired(double now);

    std::int64_t max_bytes_;
    std::size_t max_entries_;
    double ttl_;
    PreviewClock clock_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Item> values_;  // least recently used first
    std::map<std::string, std::list<Item>::iterator> index_;
    std::set<std::string> pending_;
    std::int64_t bytes_ = 0;
    std::int64_t hits_ = 0;
    std::int64_t misses_ = 0;
};

// The process-wide instance.
ResultCache& darwin_result_cache();

}  // namespace zav_worker::native

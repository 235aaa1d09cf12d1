#pragma once
// Short-lived caches of preview answers.
//
// Previews are computed in bounded children and their answers are JSON
// objects of at most a few hundred kilobytes. Asking for the same preview
// again within PREVIEW_TTL_SECONDS reuses the stored answer: the cache keeps
// only the answer's compact JSON text, never the payload, within a byte and
// an entry bound, least recently used first out. Entries are shared only
// between calls under the same owner scope; whether a caller may see a
// preview at all is decided by the caller before it asks.
//
//   auto spectrogram = memoized_preview("spectrogram", compute_spectrogram);
//   PreviewScope scope("account-7/asset-3");
//   nlohmann::json answer = spectrogram(payload, arguments);   // computed once per 60 s
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zav_worker {

inline constexpr std::int64_t PREVIEW_CACHE_BYTES = 32'000'000;
inline constexpr std::size_t PREVIEW_CACHE_ENTRIES = 24;
inline constexpr double PREVIEW_TTL_SECONDS = 60.0;

using PreviewClock = std::function<double()>;  // monotonic seconds

// The compact JSON text an answer is stored as; JsonWriteError for
// non-finite numbers.
std::string preview_text(const nlohmann::json& value);

class PreviewCache {
public:
    explicit PreviewCache(std::int64_t max_bytes = PREVIEW_CACHE_BYTES, std::size_t max_entries = PREVIEW_CACHE_ENTRIES,
                          double ttl = PREVIEW_TTL_SECONDS, PreviewClock clock = {});

    // A stored answer, parsed anew (the hit does not extend its deadline),
    // or nothing; expired entries are dropped first.
    std::optional<nlohmann::json> get(const std::string& key);
    // Stores an answer whose text fits max_bytes (a longer one is not stored),
    // evicting least recently used entries as needed.
    void put(const std::string& key, const nlohmann::json& value);
    // The same on the stored text itself: an answer already held as compact
    // JSON is stored (and handed back) as it is, without a parse or a write.
    std::optional<std::string> get_text(const std::string& key);
    void put_text(const std::string& key, std::string text);

    std::size_t entries() const;
    std::int64_t bytes() const;

private:
    struct Item {
        std::string key;
        double deadline;
        std::string text;
    };
    void drop_expired(double now);

    std::int64_t max_bytes_;
    std::size_t max_entries_;
    double ttl_;
    PreviewClock clock_;
    mutable std::mutex mutex_;
    std::list<Item> items_;  // least recently used first
    std::map<std::string, std::list<Item>::iterator> index_;
    std::int64_t bytes_ = 0;
};

// The process-wide cache.
PreviewCache& preview_cache();

// The owner scope of the current thread: set for the scope's life, the
// earlier value restored after it.
class PreviewScope {
public:
    explicit PreviewScope(std::string owner);
    ~PreviewScope();
    PreviewScope(const PreviewScope&) = delete;
    PreviewScope& operator=(const PreviewScope&) = delete;

    static std::optional<std::string> current();

private:
    std::optional<std::string> previous_;
};

// A preview function: the payload bytes and its other arguments, as the JSON
// list [positional arguments, named arguments].
using PreviewFunction = std::function<nlohmann::json(std::string_view payload, const nlohmann::json& arguments)>;

// Wraps a preview function of a kind ("spectrogram", "parameters",
// "recording", "spec2wav"): without an owner scope (on this host) it is
// called directly; otherwise its answer is cached under the key of the
// owner, the Linux runtime profile (path and digest; a profile that fails to
// load fails the preview), the kind, the payload's SHA-256 and the
// arguments' canonical JSON. Failures are not cached.
PreviewFunction memoized_preview(std::string kind, PreviewFunction function, PreviewCache& cache = preview_cache());

// The memo key memoized_preview files a call under, or nothing when the call
// is not cached (no owner scope on this host). `payload_sha256`, when given,
// is the payload's SHA-256 in lower-case hex as the caller already holds it
// (the payload is then not hashed again); it is computed here otherwise.
// Fails as memoized_preview does when the runtime profile does not load.
std::optional<std::string> preview_key(std::string_view kind, std::string_view payload,
                                       const nlohmann::json& arguments, std::string_view payload_sha256 = {});

}  // namespace zav_worker

#pragma once
// EGG analysis of long recordings without holding them in memory.
//
// A block reader hands out frames of the recording on demand. One pass
// (scan) measures each channel's peak and least-squares line; the
// recording's signals are then lazy views over 20-second blocks (Context),
// each filtered with a halo long enough for the filters' transients to die
// out, so neighbouring blocks join without seams. Events are found block by
// block with one second of context on each side.
//
//   Reference ref = scan(reader, frames, fs);
//   EGGAnalysisResult r = prepare(reader, frames, fs, ref, config);
//   EGGAnalysisResult analysed = analyze_events(r, config);
//   std::vector<double> first_second = as_array(r.views->egg_signal_processed.slice(0, fs));
//
// Views follow slice rules of half-open ranges with optional bounds and
// negative indices counted from the end. A slice of a signal longer than
// MAX_ARRAY_SECONDS stays lazy (a SliceView), so nothing ever materialises
// more than that at once unless the caller asks for it piece by piece.
#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "phonetic_core/dsp/butter.h"
#include "phonetic_core/egg/config.h"
#include "phonetic_core/egg/errors.h"
#include "phonetic_core/egg/model.h"

namespace phonetic_core::egg::bounded {

inline constexpr std::string_view METHOD_VERSION = BOUNDED_METHOD_VERSION;
inline constexpr double BLOCK_SECONDS = 20.0;
inline constexpr double MAX_SECONDS = 1800.0;
// Slices longer than this many seconds stay lazy.
inline constexpr double MAX_ARRAY_SECONDS = 62.0;
// Filtered blocks kept, least recently used dropped first.
inline constexpr std::size_t CACHE_BLOCKS = 3;
// The filter halo: at least this long, so long that the slowest pole decays
// to HALO_DECAY across it, and never longer than HALO_MAX_SECONDS.
inline constexpr double HALO_MIN_SECONDS = 1.0;
inline constexpr double HALO_MAX_SECONDS = 30.0;
inline constexpr double HALO_DECAY = 1e-10;
// Context on each side of a block that the event finder sees.
inline constexpr double EVENT_CONTEXT_SECONDS = 1.0;
// A zero peak scales as if it were this.
inline constexpr double ZERO_PEAK = 1e-30;
// The least time variance the trend divides by.
inline constexpr double MIN_TIME_VARIANCE = 1e-30;
inline constexpr std::size_t CHANNELS = 2;

// Frames [first, last) of a recording, row-major frames x channels.
struct FrameBlock {
    std::size_t frames = 0;
    std::size_t channels = 0;
    std::vector<float> data;
    float at(std::size_t frame, std::size_t channel) const { return data[frame * channels + channel]; }
};

// Returns frames [first, last) at any scale.
using BlockReader = std::function<FrameBlock(std::int64_t first, std::int64_t last)>;

// Per channel: the largest magnitude and the least-squares line of the
// samples against time in seconds.
struct Reference {
    std::array<double, CHANNELS> peaks{};
    std::array<double, CHANNELS> slopes{};
    std::array<double, CHANNELS> intercepts{};
};

// Frames in one block at this rate.
std::int64_t block_frames(std::int64_t rate);

// Reads every block once. Fails with "invalid_signal" (a block not of the
// asked shape, or a non-finite sample) and "egg_cancelled".
Reference scan(const BlockReader& reader, std::int64_t frames, std::int64_t rate, const CancelFlag* cancel = nullptr);

// The filters, the halo and the cache of filtered blocks of one recording.
// Thread-safe: views sharing a context may be read from several threads.
class Context {
public:
    // Fails with "filter_failed" when a pole is not inside the unit circle
    // or the halo would pass HALO_MAX_SECONDS.
    Context(BlockReader reader, std::int64_t frames, std::int64_t rate, Reference reference, EGGConfig config);

    std::int64_t frames() const { return frames_; }
    std::int64_t rate() const { return rate_; }
    std::int64_t halo() const { return halo_; }
    const Reference& reference() const { return reference_; }
    const EGGConfig& config() const { return config_; }

    // The channel's detrended, scaled, high- then low-pass filtered samples
    // of block `block`. Fails with "filter_failed" on a non-finite result.
    std::shared_ptr<const std::vector<double>> filtered_block(std::int64_t block, std::size_t channel);
    // Raw frames [first, last) of one channel, scaled to peak CHANNEL_PEAK.
    std::vector<double> raw(std::int64_t first, std::int64_t last, std::size_t channel) const;
    // Block reads so far (for the memory and caching checks).
    std::size_t blocks_filtered() const;
    std::size_t cached_blocks() const;

private:
    BlockReader reader_;
    std::int64_t frames_;
    std::int64_t rate_;
    Reference reference_;
    EGGConfig config_;
    dsp::Sos highpass_;
    dsp::Sos lowpass_;
    std::int64_t halo_ = 0;
    mutable std::mutex mutex_;
    // Most recently used first.
    std::list<std::pair<std::pair<std::int64_t, std::size_t>, std::shared_ptr<const std::vector<double>>>> cache_;
    std::size_t filtered_ = 0;
};

class SliceView;

// Python-style slice bounds; absent ones take their defaults.
struct Slice {
    std::optional<std::int64_t> start, stop, step;
};

// The time axis: point k is k / rate seconds.
class TimeView {
public:
    TimeView() = default;
    TimeView(std::int64_t frames, std::int64_t rate) : frames_(frames), rate_(rate) {}
    std::int64_t size() const { return frames_; }
    // Negative k counts from the end; no range check.
    double operator[](std::int64_t k) const;
    std::vector<double> slice(const Slice& s) const;

private:
    std::int64_t frames_ = 0;
    std::int64_t rate_ = 1;
};

using Materialised = std::variant<std::vector<double>, SliceView>;

// One channel of the recording, raw (scaled to peak CHANNEL_PEAK) or
// filtered (the processed EGG).
class SignalView {
public:
    SignalView() = default;
    SignalView(std::shared_ptr<Context> context, std::size_t channel, bool filtered)
        : context_(std::move(context)), channel_(channel), filtered_(filtered) {}
    std::int64_t size() const { return context_ ? context_->frames() : 0; }
    std::size_t channel() const { return channel_; }
    bool filtered() const { return filtered_; }
    const std::shared_ptr<Context>& context() const { return context_; }
    // Negative k counts from the end; outside: std::out_of_range.
    double at(std::int64_t k) const;
    Materialised slice(const Slice& s) const;
    // [first, last) at `step` (resolved, first <= last, step >= 1).
    Materialised range(std::int64_t first, std::int64_t last, std::int64_t step) const;

private:
    std::shared_ptr<Context> context_;
    std::size_t channel_ = 0;
    bool filtered_ = false;
};

// A lazy part of a signal view.
class SliceView {
public:
    SliceView(SignalView source, std::int64_t first, std::int64_t last, std::int64_t step)
        : source_(std::move(source)), first_(first), last_(last), step_(step) {}
    std::int64_t size() const;
    double at(std::int64_t k) const;
    Materialised slice(const Slice& s) const;
    const SignalView& source() const { return source_; }
    std::int64_t first() const { return first_; }
    std::int64_t last() const { return last_; }
    std::int64_t step() const { return step_; }

private:
    SignalView source_;
    std::int64_t first_, last_, step_;
};

// The array of a slice result; a lazy one is read piece by piece.
std::vector<double> as_array(const Materialised& m);

// The signals of a bounded result, over one shared context.
struct BoundedSignals {
    TimeView time_vector;
    SignalView egg_signal_raw;
    SignalView egg_signal_processed;
    SignalView audio_signal;
};

// The bounded result: EGG on channel 0 and audio on channel 1, or the
// reverse when flipped. Fails with "filter_cutoff" and as Context.
EGGAnalysisResult prepare(BlockReader reader, std::int64_t frames, std::int64_t rate, const Reference& reference,
                          const EGGConfig& config, bool flip_channels = false);

// Frames [first, last) of the recording.
using FrameSpan = std::pair<std::int64_t, std::int64_t>;

// A copy of the result with the events of `span` (default the whole
// recording) and their GCI F0 track; the views stay shared. Fails with
// "egg_bounded_finder_required" for a result without views,
// "event_detection_failed" and "egg_cancelled".
EGGAnalysisResult analyze_events(const EGGAnalysisResult& result, const EGGConfig& config,
                                 const CancelFlag* cancel = nullptr, std::optional<FrameSpan> span = {});

// The blocks of BLOCK_SECONDS that cut [first, last), from `first`.
std::vector<FrameSpan> span_blocks(FrameSpan span, std::int64_t rate);

}  // namespace phonetic_core::egg::bounded

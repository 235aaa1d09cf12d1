#include "phonetic_core/egg/bounded.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "phonetic_core/dsp/filter.h"
#include "phonetic_core/egg/events.h"
#include "phonetic_core/egg/filters.h"
#include "phonetic_core/egg/legacy.h"
#include "phonetic_core/egg/preprocess.h"

namespace phonetic_core::egg::bounded {
namespace {

constexpr std::size_t EGG_CHANNEL = 0;
constexpr std::size_t AUDIO_CHANNEL = 1;

std::int64_t seconds_to_frames(double seconds, std::int64_t rate) {
    return static_cast<std::int64_t>(seconds * static_cast<double>(rate));
}

double scale_of(double peak) { return static_cast<double>(CHANNEL_PEAK) / (peak == 0.0 ? ZERO_PEAK : peak); }

// Python's resolution of a slice with a positive step against a length.
std::tuple<std::int64_t, std::int64_t, std::int64_t> resolve(const Slice& s, std::int64_t length) {
    const std::int64_t step = s.step.value_or(1);
    if (step < 1) throw std::invalid_argument("slice step must be positive");
    auto bound = [length](std::optional<std::int64_t> v, std::int64_t fallback) {
        if (!v) return fallback;
        std::int64_t x = *v < 0 ? *v + length : *v;
        return std::clamp<std::int64_t>(x, 0, length);
    };
    const std::int64_t first = bound(s.start, 0);
    const std::int64_t last = std::max(first, bound(s.stop, length));
    return {first, last, step};
}

std::vector<double> every(std::vector<double> x, std::int64_t step) {
    if (step == 1) return x;
    std::vector<double> out;
    out.reserve(x.size() / static_cast<std::size_t>(step) + 1);
    for (std::size_t i = 0; i < x.size(); i += static_cast<std::size_t>(step)) out.push_back(x[i]);
    return out;
}

FrameBlock checked_read(const BlockReader& reader, std::int64_t first, std::int64_t last) {
    FrameBlock block = reader(first, last);
    const auto want = static_cast<std::size_t>(last - first);
    if (block.frames != want || block.channels != CHANNELS || block.data.size() != want * CHANNELS) {
        throw EggError("invalid_signal");
    }
    return block;
}

}  // namespace

std::size_t frame_count(const BoundedSignals& views) { return static_cast<std::size_t>(views.time_vector.size()); }

std::int64_t block_frames(std::int64_t rate) { return std::max<std::int64_t>(1, seconds_to_frames(BLOCK_SECONDS, rate)); }

std::vector<FrameSpan> span_blocks(FrameSpan span, std::int64_t rate) {
    std::vector<FrameSpan> out;
    const std::int64_t size = block_frames(rate);
    for (std::int64_t first = span.first; first < span.second; first += size) {
        out.emplace_back(first, std::min(span.second, first + size));
    }
    return out;
}

Reference scan(const BlockReader& reader, std::int64_t frames, std::int64_t rate, const CancelFlag* cancel) {
    sample_rate(rate);
    if (frames < 1) throw EggError("invalid_signal");
    std::array<double, CHANNELS> sums{}, timed{};
    Reference ref;
    const double fs = static_cast<double>(rate);
    for (const auto& [first, last] : span_blocks({0, frames}, rate)) {
        check_cancel(cancel);
        const FrameBlock block = checked_read(reader, first, last);
        const float* data = block.data.data();
        const std::size_t n = block.frames * CHANNELS;
        // Finite check and peaks first (order-free), so that the sums below
        // run without a branch; they keep their order sample by sample.
        std::array<float, CHANNELS> peak{};
        bool finite = true;
        for (std::size_t k = 0; k < n; k += CHANNELS) {
            for (std::size_t c = 0; c < CHANNELS; ++c) {
                const float v = data[k + c];
                finite = finite && std::isfinite(v);
                peak[c] = std::max(peak[c], std::fabs(v));
            }
        }
        if (!finite) throw EggError("invalid_signal");
        for (std::size_t c = 0; c < CHANNELS; ++c) {
            ref.peaks[c] = std::max(ref.peaks[c], static_cast<double>(peak[c]));
        }
        double s0 = sums[0], s1 = sums[1], t0 = timed[0], t1 = timed[1];
        for (std::size_t i = 0; i < block.frames; ++i) {
            const double t = static_cast<double>(first + static_cast<std::int64_t>(i)) / fs;
            const double x0 = static_cast<double>(data[i * CHANNELS]);
            const double x1 = static_cast<double>(data[i * CHANNELS + 1]);
            s0 += x0;
            t0 += x0 * t;
            s1 += x1;
            t1 += x1 * t;
        }
        sums = {s0, s1};
        timed = {t0, t1};
    }
    const double n = static_cast<double>(frames);
    const double mean_t = (n - 1.0) / (2.0 * fs);
    const double var_t = (n * n - 1.0) / (12.0 * fs * fs);
    for (std::size_t c = 0; c < CHANNELS; ++c) {
        ref.slopes[c] = (timed[c] / n - mean_t * sums[c] / n) / std::max(var_t, MIN_TIME_VARIANCE);
        ref.intercepts[c] = sums[c] / n - ref.slopes[c] * mean_t;
    }
    return ref;
}

Context::Context(BlockReader reader, std::int64_t frames, std::int64_t rate, Reference reference, EGGConfig config)
    : reader_(std::move(reader)), frames_(frames), rate_(sample_rate(rate)), reference_(reference),
      config_(std::move(config)) {
    const double nyquist = static_cast<double>(rate) / 2.0;
    double radius = 0.0;
    try {
        const double hp = config_.highpass_cutoff() / nyquist;
        const double lp = config_.lowpass_cutoff() / nyquist;
        highpass_ = dsp::butter_sos(FILTER_ORDER, hp, dsp::BandType::highpass);
        lowpass_ = dsp::butter_sos(FILTER_ORDER, lp, dsp::BandType::lowpass);
        for (const double wn : {hp, lp}) {
            const auto type = wn == hp ? dsp::BandType::highpass : dsp::BandType::lowpass;
            for (const auto& p : dsp::butter_zpk(FILTER_ORDER, std::span(&wn, 1), type).p) {
                radius = std::max(radius, std::abs(p));
            }
        }
    } catch (const std::invalid_argument&) {
        throw EggError("filter_failed");
    }
    if (!(radius > 0.0 && radius < 1.0)) throw EggError("filter_failed");
    const double decay = std::ceil(std::log(HALO_DECAY) / std::log(radius));
    if (!(decay <= HALO_MAX_SECONDS * static_cast<double>(rate))) throw EggError("filter_failed");
    halo_ = std::max(seconds_to_frames(HALO_MIN_SECONDS, rate), static_cast<std::int64_t>(decay));
    if (halo_ > seconds_to_frames(HALO_MAX_SECONDS, rate)) throw EggError("filter_failed");
}

std::shared_ptr<const std::vector<double>> Context::filtered_block(std::int64_t block, std::size_t channel) {
    const std::lock_guard lock(mutex_);
    const auto key = std::make_pair(block, channel);
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->first == key) {
            cache_.splice(cache_.begin(), cache_, it);
            return cache_.front().second;
        }
    }
    const std::int64_t size = block_frames(rate_);
    const std::int64_t first = block * size;
    const std::int64_t last = std::min(frames_, first + size);
    if (block < 0 || first >= frames_) throw std::out_of_range("block outside the recording");
    const std::int64_t wide_first = std::max<std::int64_t>(0, first - halo_);
    const std::int64_t wide_last = std::min(frames_, last + halo_);
    const FrameBlock raw = checked_read(reader_, wide_first, wide_last);
    const double slope = reference_.slopes[channel];
    const double intercept = reference_.intercepts[channel];
    const double scale = scale_of(reference_.peaks[channel]);
    const double fs = static_cast<double>(rate_);
    std::vector<double> x(raw.frames);
    for (std::size_t i = 0; i < raw.frames; ++i) {
        const double t = static_cast<double>(wide_first + static_cast<std::int64_t>(i)) / fs;
        x[i] = (static_cast<double>(raw.at(i, channel)) - (intercept + slope * t)) * scale;
    }
    std::vector<double> y;
    try {
        y = dsp::sosfiltfilt(lowpass_, dsp::sosfiltfilt(highpass_, x));
    } catch (const std::invalid_argument&) {
        throw EggError("filter_failed");
    }
    if (!std::all_of(y.begin(), y.end(), [](double v) { return std::isfinite(v); })) throw EggError("filter_failed");
    auto out = std::make_shared<const std::vector<double>>(y.begin() + (first - wide_first),
                                                           y.begin() + (last - wide_first));
    ++filtered_;
    cache_.emplace_front(key, out);
    while (cache_.size() > CACHE_BLOCKS) cache_.pop_back();
    return out;
}

std::vector<double> Context::raw(std::int64_t first, std::int64_t last, std::size_t channel) const {
    if (first >= last) return {};
    const FrameBlock block = checked_read(reader_, first, last);
    const double peak = reference_.peaks[channel];
    std::vector<double> out(block.frames);
    const float p = static_cast<float>(peak);
    for (std::size_t i = 0; i < block.frames; ++i) {
        const float v = block.at(i, channel);
        out[i] = static_cast<double>(peak != 0.0 ? v / p * CHANNEL_PEAK : v);
    }
    return out;
}

std::size_t Context::blocks_filtered() const {
    const std::lock_guard lock(mutex_);
    return filtered_;
}

std::size_t Context::cached_blocks() const {
    const std::lock_guard lock(mutex_);
    return cache_.size();
}

double TimeView::operator[](std::int64_t k) const {
    const std::int64_t i = k < 0 ? k + frames_ : k;
    return static_cast<double>(i) / static_cast<double>(rate_);
}

std::vector<double> TimeView::slice(const Slice& s) const {
    const auto [first, last, step] = resolve(s, frames_);
    std::vector<double> out;
    for (std::int64_t k = first; k < last; k += step) out.push_back(static_cast<double>(k) / static_cast<double>(rate_));
    return out;
}

double SignalView::at(std::int64_t k) const {
    const std::int64_t i = k < 0 ? k + size() : k;
    if (i < 0 || i >= size()) throw std::out_of_range("signal index out of range");
    return std::get<std::vector<double>>(range(i, i + 1, 1)).front();
}

Materialised SignalView::slice(const Slice& s) const {
    const auto [first, last, step] = resolve(s, size());
    return range(first, last, step);
}

Materialised SignalView::range(std::int64_t first, std::int64_t last, std::int64_t step) const {
    const std::int64_t rate = context_->rate();
    if (last - first > seconds_to_frames(MAX_ARRAY_SECONDS, rate)) return SliceView(*this, first, last, step);
    if (!filtered_) return every(context_->raw(first, last, channel_), step);
    std::vector<double> out;
    if (first >= last) return out;
    out.reserve(static_cast<std::size_t>(last - first));
    const std::int64_t size = block_frames(rate);
    for (std::int64_t b = first / size; b * size < last; ++b) {
        const auto block = context_->filtered_block(b, channel_);
        const std::int64_t from = std::max(first, b * size) - b * size;
        const std::int64_t to = std::min(last, b * size + static_cast<std::int64_t>(block->size())) - b * size;
        out.insert(out.end(), block->begin() + from, block->begin() + to);
    }
    return every(std::move(out), step);
}

std::int64_t SliceView::size() const { return last_ > first_ ? (last_ - first_ + step_ - 1) / step_ : 0; }

double SliceView::at(std::int64_t k) const {
    const std::int64_t i = k < 0 ? k + size() : k;
    if (i < 0 || i >= size()) throw std::out_of_range("slice index out of range");
    return source_.at(first_ + i * step_);
}

Materialised SliceView::slice(const Slice& s) const {
    const auto [a, b, step] = resolve(s, size());
    const std::int64_t from = first_ + a * step_;
    const std::int64_t to = std::min(last_, first_ + b * step_);
    return source_.range(from, std::max(from, to), step_ * step);
}

std::vector<double> as_array(const Materialised& m) {
    if (const auto* v = std::get_if<std::vector<double>>(&m)) return *v;
    const SliceView& view = std::get<SliceView>(m);
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(view.size()));
    const std::int64_t piece = block_frames(view.source().context()->rate()) / view.step() + 1;
    for (std::int64_t k = 0; k < view.size(); k += piece) {
        const std::vector<double> part = as_array(view.slice({k, k + piece, 1}));
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

EGGAnalysisResult prepare(BlockReader reader, std::int64_t frames, std::int64_t rate, const Reference& reference,
                          const EGGConfig& config, bool flip_channels) {
    cutoffs(config, rate);
    if (frames < 1) throw EggError("invalid_signal");
    auto context = std::make_shared<Context>(std::move(reader), frames, rate, reference, config);
    const std::size_t egg = flip_channels ? AUDIO_CHANNEL : EGG_CHANNEL;
    const std::size_t audio = flip_channels ? EGG_CHANNEL : AUDIO_CHANNEL;
    auto views = std::make_shared<BoundedSignals>();
    views->time_vector = TimeView(frames, rate);
    views->egg_signal_raw = SignalView(context, egg, false);
    views->egg_signal_processed = SignalView(context, egg, true);
    views->audio_signal = SignalView(context, audio, false);
    EGGAnalysisResult r;
    r.fs = rate;
    r.file_duration = static_cast<double>(frames - 1) / static_cast<double>(rate);
    r.views = std::move(views);
    r.preprocessing_config = config;
    r.method_version = std::string(METHOD_VERSION);
    return r;
}

EGGAnalysisResult analyze_events(const EGGAnalysisResult& result, const EGGConfig& config, const CancelFlag* cancel,
                                 std::optional<FrameSpan> span) {
    if (!result.views) throw EggError("egg_bounded_finder_required");
    EGGAnalysisResult copy = result;
    copy.analysis_config = config;
    const std::int64_t frames = result.views->time_vector.size();
    const std::int64_t rate = result.fs;
    const FrameSpan whole = span.value_or(FrameSpan{0, frames});
    const std::int64_t context = seconds_to_frames(EVENT_CONTEXT_SECONDS, rate);
    const FinderSettings settings = finder_settings(config, cancel);
    const double fs = static_cast<double>(rate);
    std::vector<double> gci, goi, peaks;
    for (const FrameSpan& block : span_blocks(whole, rate)) {
        // Plain names: lambdas below capture them.
        const std::int64_t first = block.first, last = block.second;
        check_cancel(cancel);
        const std::int64_t wide_first = std::max<std::int64_t>(0, first - context);
        const std::int64_t wide_last = std::min(frames, last + context);
        const std::vector<double> x =
            as_array(result.views->egg_signal_processed.range(wide_first, wide_last, 1));
        const EventTimes found = find_gci_goi_peak_min_criterion(x, rate, settings);
        auto keep = [&](const std::vector<double>& times, std::vector<double>& into) {
            for (const double t : times) {
                const double position = t * fs + static_cast<double>(wide_first);
                if (position >= static_cast<double>(first) && position < static_cast<double>(last)) {
                    into.push_back(position / fs);
                }
            }
        };
        keep(found.gci, gci);
        keep(found.goi, goi);
        keep(found.peaks, peaks);
    }
    for (auto* list : {&gci, &goi, &peaks}) {
        std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
    }
    copy.gci_times = std::move(gci);
    copy.goi_times = std::move(goi);
    copy.peak_times = std::move(peaks);
    LegacyCalculations::calculate_gci_f0(copy);
    return copy;
}

}  // namespace phonetic_core::egg::bounded

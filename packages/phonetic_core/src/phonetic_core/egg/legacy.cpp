/*
 * Finds glottal events over a whole prepared recording or one region, and derives quotients, a GCI
 * F0 track and F0 movements. The two region calls share one path: source_of picks the storage,
 * region turns seconds into frames, part yields the samples, refilter optionally cleans them, and
 * shift moves the finder's times back onto the recording's clock. They return their results and
 * leave the record alone, whereas the other calls write into it. The GCI F0 step reads the stored
 * GCI times, so these must be set first; movement detection needs the acoustic F0 track in place.
 */
#include "phonetic_core/egg/legacy.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "phonetic_core/dsp/stats.h"
#include "phonetic_core/egg/bounded.h"
#include "phonetic_core/egg/filters.h"
#include "phonetic_core/egg/preprocess.h"

namespace phonetic_core::egg {
namespace {

// Decides the `stable` argument of both filters in refilter, so that a region's filters run in the
// mode tied to the record's method.
bool is_bounded(const EGGAnalysisResult& r) { return r.method_version == BOUNDED_METHOD_VERSION; }

// [first, last) of a region widened by `margin` on each side.
std::pair<std::size_t, std::size_t> region(const EGGAnalysisResult& r, std::size_t length, double start, double end,
                                           double margin) {
    const double fs = static_cast<double>(r.fs);
    // From 0.5 to 1.5 s with a 0.1 s margin at 44,100 Hz this gives frames 17,640 to 70,560. Both
    // ends are cut to the recording, so the margin shrinks near its start and end.
    const double first = std::max(0.0, std::trunc((start - margin) * fs));
    const double last = std::min(static_cast<double>(length), std::trunc((end + margin) * fs));
    // A region wholly outside the recording ends up with last at or below first. Returning {0, 0}
    // here avoids casting a negative bound to unsigned, and the callers test for it.
    if (!(last > first)) return {0, 0};
    return {static_cast<std::size_t>(first), static_cast<std::size_t>(last)};
}

std::vector<double> refilter(std::span<const double> x, const EGGConfig& config, std::int64_t fs, bool stable) {
    std::vector<double> y = detrend_float32(x);
    y = apply_highpass_filter(y, config.highpass_cutoff(), fs, FILTER_ORDER, stable);
    return apply_lowpass_filter(y, config.lowpass_cutoff(), fs, FILTER_ORDER, stable);
}

// Frames [first, last) of a signal: from its array, or through the lazy view
// of a long recording.
struct Source {
    // source_of sets exactly one of the two pointers. Neither owns anything, so the record must
    // outlive the Source. The array pointer can be set while the Signal it points to is empty,
    // which is why present() looks at both.
    const Signal* array = nullptr;
    const bounded::SignalView* view = nullptr;
    std::size_t size() const {
        if (view != nullptr) return static_cast<std::size_t>(view->size());
        return array != nullptr && *array ? (*array)->size() : 0;
    }
    bool present() const { return view != nullptr || (array != nullptr && *array); }
    // Frames [first, last): read into `held` from a view, or the array's own
    // frames in place (a long region is not copied only to be filtered).
    std::span<const double> part(std::size_t first, std::size_t last, std::vector<double>& held) const {
        // The span points into `held` or the record's array and is valid only as long as that
        // storage. Nothing is checked here: callers first test present() and pass bounds that
        // region() has cut to size().
        if (view != nullptr) {
            held = bounded::as_array(view->range(static_cast<std::int64_t>(first), static_cast<std::int64_t>(last), 1));
            return held;
        }
        return std::span<const double>((*array)->data() + first, last - first);
    }
};

Source source_of(const EGGAnalysisResult& r, bool raw) {
    // Views come first because a record that has them leaves its arrays empty.
    if (r.views) return {nullptr, raw ? &r.views->egg_signal_raw : &r.views->egg_signal_processed};
    return {raw ? &r.egg_signal_raw : &r.egg_signal_processed, nullptr};
}

void shift(std::vector<double>& v, double by) {
    for (double& t : v) t += by;
}

}  // namespace

// Each neighbouring GCI pair gives one value, placed midway between them. For F0 values 200, 201,
// 202, 203 and 300 the median is 202 and the MAD 1, so the limit is 3: 300 is dropped with a
// deviation of 98, while 200 stays with 2.
GciF0 gci_f0_cycles(std::span<const double> gci) {
    GciF0 out;
    if (gci.size() < 2) return out;
    const std::size_t n = gci.size() - 1;
    for (std::size_t i = 0; i < n; ++i) {
        const double period = gci[i + 1] - gci[i];
        out.times.push_back(gci[i] + period / 2.0);
        out.values.push_back(1.0 / period);
    }
    out.retained.assign(n, true);
    // One or two cycles are returned unfiltered, marked as retained.
    if (n <= 2) return out;
    const std::vector<double>& f0 = out.values;
    const double m = dsp::median(f0);
    std::vector<double> dev(n);
    for (std::size_t i = 0; i < n; ++i) dev[i] = std::fabs(f0[i] - m);
    const double mad = dsp::median(dev);
    double limit = MAD_OUTLIER_FACTOR * mad;
    // A MAD of 0 would make the limit 0, and even values equal to the median would fail the strict
    // comparison below. The standard deviation takes over: four values of 200 and one of 300 have
    // a deviation of 40, so the limit is 120 and 300 stays. When the values are identical, the
    // tiny minimum limit keeps them.
    if (mad == 0.0) {
        const double mean = std::accumulate(f0.begin(), f0.end(), 0.0) / static_cast<double>(n);
        double ss = 0.0;
        for (double v : f0) ss += (v - mean) * (v - mean);
        limit = std::max(MIN_OUTLIER_LIMIT, MAD_OUTLIER_FACTOR * std::sqrt(ss / static_cast<double>(n)));
    }
    std::vector<bool> outlier(n);
    // The comparisons are negated so that a NaN F0 counts as an outlier.
    for (std::size_t i = 0; i < n; ++i) outlier[i] = !(f0[i] < ALWAYS_RETAINED_BELOW_HZ) && !(dev[i] < limit);
    for (std::size_t i = 0; i < n; ++i) {
        if (f0[i] < ALWAYS_RETAINED_BELOW_HZ) continue;
        // A value between two outliers is dropped even if it passes by itself. The test reads the
        // outlier flags, not `retained`, so one such drop cannot trigger another. The first and
        // last cycles lack a neighbour and are exempt.
        const bool both_neighbours = i > 0 && i + 1 < n && outlier[i - 1] && outlier[i + 1];
        out.retained[i] = !outlier[i] && !both_neighbours;
    }
    return out;
}

// The region calls use these settings too, so a region is searched by the same criteria as the
// whole recording. The flag is passed on as a pointer and must outlive the search.
FinderSettings finder_settings(const EGGConfig& config, const CancelFlag* cancel) {
    FinderSettings s;
    s.min_f0 = FINDER_MIN_F0;
    s.max_f0 = FINDER_MAX_F0;
    s.criterion_level = config.criterion_level();
    s.peak_prominence = config.peak_prominence();
    s.valley_prominence = config.valley_prominence();
    s.use_local_prominence = config.auto_prominence();
    s.local_window_s = DEFAULT_LOCAL_WINDOW_S;
    s.local_hop_s = DEFAULT_LOCAL_HOP_S;
    s.min_auto_prom = config.min_auto_prominence();
    s.gci_method = config.gci_method();
    s.goi_method = config.goi_method();
    s.cancel = cancel;
    return s;
}

EGGAnalysisResult& LegacyCalculations::analyze_events(EGGAnalysisResult& result, const EGGConfig& config,
                                                      const CancelFlag* cancel) {
    // Only the array is looked at, so a record that holds its signals as views comes back
    // unchanged.
    if (!result.egg_signal_processed) return result;
    if (cancel != nullptr && cancel->load()) return result;
    // Events stay in a local until the flag has been read again; a cancelled search therefore
    // leaves the earlier events in place.
    EventTimes events = find_gci_goi_peak_min_criterion(*result.egg_signal_processed, result.fs,
                                                        finder_settings(config, cancel));
    if (cancel != nullptr && cancel->load()) return result;
    result.gci_times = std::move(events.gci);
    result.goi_times = std::move(events.goi);
    result.peak_times = std::move(events.peaks);
    calculate_gci_f0(result);
    return result;
}

// The quotients cover the widened region: cycles found in the margins are returned too, and a
// caller that wants only [start, end] must select by time. The flag reaches the finder but is not
// tested here.
std::optional<CycleQuotients> LegacyCalculations::calculate_cq_sq_segment(const EGGAnalysisResult& result,
                                                                          double start, double end,
                                                                          const EGGConfig& config,
                                                                          bool use_raw_signal,
                                                                          const CancelFlag* cancel) {
    const Source source = source_of(result, use_raw_signal);
    if (!source.present()) return std::nullopt;
    const auto [first, last] = region(result, source.size(), start, end, CQ_REGION_MARGIN_S);
    if (last <= first) return std::nullopt;
    // Both buffers are declared outside the branch because x may point into either one until the
    // search is over.
    std::vector<double> held, filtered;
    std::span<const double> x = source.part(first, last, held);
    if (!use_raw_signal) {
        filtered = refilter(x, config, result.fs, is_bounded(result));
        x = filtered;
    }
    EventTimes events = find_gci_goi_peak_min_criterion(x, result.fs, finder_settings(config, cancel));
    // Taken from the truncated first frame, not from start minus margin, so times stay aligned
    // with the samples: with first = 17,640 at 44,100 Hz, an event at 0.0125 s in the region
    // becomes 0.4125 s.
    const double offset = static_cast<double>(first) / static_cast<double>(result.fs);
    shift(events.gci, offset);
    shift(events.goi, offset);
    shift(events.peaks, offset);
    return calculate_cq_sq(events.gci, events.goi, events.peaks);
}

EventTimes LegacyCalculations::get_events_segment(const EGGAnalysisResult& result, double start, double end,
                                                  const EGGConfig& config, bool use_raw_signal,
                                                  const CancelFlag* cancel) {
    // The raw signal is read whatever use_raw_signal says; the flag only decides whether it is
    // filtered before the search. An absent signal and an empty region both give empty events,
    // which a caller cannot tell from a search that found none.
    const Source source = source_of(result, /*raw=*/true);
    if (!source.present()) return {};
    const auto [first, last] = region(result, source.size(), start, end, EVENTS_REGION_MARGIN_S);
    if (last <= first) return {};
    std::vector<double> held, filtered;
    std::span<const double> x = source.part(first, last, held);
    if (!use_raw_signal) {
        filtered = refilter(x, config, result.fs, is_bounded(result));
        x = filtered;
    }
    EventTimes events = find_gci_goi_peak_min_criterion(x, result.fs, finder_settings(config, cancel));
    const double offset = static_cast<double>(first) / static_cast<double>(result.fs);
    shift(events.gci, offset);
    shift(events.goi, offset);
    shift(events.peaks, offset);
    return events;
}

void LegacyCalculations::calculate_gci_f0(EGGAnalysisResult& result) {
    // Cleared first, so that too few GCIs or a failure cannot leave a track that belongs to
    // earlier events.
    result.gci_f0_times.reset();
    result.gci_f0_values.reset();
    if (result.gci_times.size() < 2) return;
    try {
        const GciF0 cycles = gci_f0_cycles(result.gci_times);
        std::vector<double> times;
        std::vector<double> values;
        for (std::size_t i = 0; i < cycles.values.size(); ++i) {
            if (!cycles.retained[i]) continue;
            times.push_back(cycles.times[i]);
            values.push_back(cycles.values[i]);
        }
        result.gci_f0_times = std::move(times);
        result.gci_f0_values = std::move(values);
    } catch (const std::exception&) {
        result.gci_f0_times.reset();
        result.gci_f0_values.reset();
    }
}

void LegacyCalculations::detect_glottal_movement(EGGAnalysisResult& result) {
    result.glottal_movement_events.clear();
    if (!result.audio_f0_times || !result.audio_f0_values) return;
    const auto& t = *result.audio_f0_times;
    const auto& f = *result.audio_f0_values;
    // Tracks of unequal length are read up to the end of the shorter one.
    const std::size_t n = std::min(t.size(), f.size());
    if (n < 2) return;
    std::vector<GlottalMovementEvent> rises;
    std::vector<GlottalMovementEvent> falls;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double slope = (f[i + 1] - f[i]) / (t[i + 1] - t[i]);
        // A NaN F0 value or a repeated point (0 / 0) has no slope and is skipped.
        if (std::isnan(slope)) continue;
        // A gentle slope is assigned to `falls` here only provisionally; the next line discards it
        // before anything is stored. A step from 120 to 135 Hz in 0.01 s is 1,500 Hz/s, a rise.
        auto& kind = slope > MOVEMENT_SLOPE_HZ_PER_S ? rises : falls;
        if (!(slope > MOVEMENT_SLOPE_HZ_PER_S) && !(slope < -MOVEMENT_SLOPE_HZ_PER_S)) continue;
        // Spacing is measured from the last stored event of the same kind, so a long steep stretch
        // gives repeated events: steep slopes at 0, 0.05 and 0.1 s store the first and the third.
        if (kind.empty() || t[i] - kind.back().time >= MOVEMENT_MIN_SPACING_S) {
            kind.push_back({t[i], &kind == &rises ? MOVEMENT_RISE : MOVEMENT_FALL});
        }
    }
    std::vector<GlottalMovementEvent> all = std::move(rises);
    all.insert(all.end(), falls.begin(), falls.end());
    std::stable_sort(all.begin(), all.end(), [](const GlottalMovementEvent& a, const GlottalMovementEvent& b) {
        if (a.time != b.time) return a.time < b.time;
        return a.kind == MOVEMENT_RISE && b.kind != MOVEMENT_RISE;
    });
    result.glottal_movement_events = std::move(all);
}

}  // namespace phonetic_core::egg

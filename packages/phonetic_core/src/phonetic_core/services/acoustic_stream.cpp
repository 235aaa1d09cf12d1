/*
 * Turns a long recording, read in pieces through a caller's reader, into a sequence of records
 * whose frames lie on one grid for the whole recording. A first pass collects what no single block
 * can know: peaks, linear trends and the loudest frame. An optional second stage finds the EGG
 * cycles of the whole recording, and then each block is analysed with extra context on both sides
 * and cut back to the frames it owns. The references must exist before the cycles, and the cycles
 * before the blocks, so the stream object holds them between calls. A failure ends the sequence.
 */
#include "phonetic_core/services/acoustic_stream.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

#include "phonetic_core/acoustic/frames/alignment.h"
#include "phonetic_core/acoustic/frames/annotations.h"
#include "phonetic_core/acoustic/frames/frame_grid.h"
#include "phonetic_core/acoustic/lip/lip.h"
#include "phonetic_core/acoustic/spectrum/energy.h"
#include "phonetic_core/egg/events.h"
#include "phonetic_core/egg/filters.h"
#include "phonetic_core/egg/legacy.h"
#include "phonetic_core/egg/metrics.h"
#include "phonetic_core/models/audio_bounds.h"
#include "phonetic_core/services/acoustic.h"

namespace phonetic_core::services {

// Readable statements of how the cycle columns come about. A change to the quotient or filter
// rules needs the same change in these texts; the stream's metadata carries just a flag for them.
const std::vector<EggDefinition> EGG_DEFINITIONS{
    {"CQ", "contact_duration / cycle_duration, accepted 0.05 < CQ < 0.95"},
    {"SQ", "(decontacting_duration - contacting_duration) / contact_duration"},
    {"gF0", "1 / GCI_period in Hz, legacy global MAD filter, retained values below 100 Hz"},
    {"times", "CQ/SQ at GCI start, gF0 at consecutive-GCI midpoint"},
    {"derived", "acoustic samples with interpolated GCI F0; separate gF0 columns; no extra jitter/shimmer"},
};

namespace {

using acoustic::FrameGrid;
using models::ChannelMatrix;
using models::DataFrame;
using Series = std::vector<double>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The same names, in the same order, as the columns set at the end of egg_cycles. A recording
// without cycles gets them empty, so the later lookups by name work there too.
constexpr const char* CYCLE_COLUMNS[] = {"Time_s", "GCI_s", "Next_GCI_s", "GOI_s", "CQ", "SQ", "gF0", "F0_Time_s"};
constexpr const char* GCI_F0_COLUMN = "gF0";
// The share of a block's progress its analysis takes; the rest is for
// making its record.
constexpr double BLOCK_ANALYSIS_SHARE = 0.95;

// The code becomes the exception's what() text, which is how a caller tells the failures apart.
[[noreturn]] void fail(const char* code) { throw std::invalid_argument(code); }

// Calling an empty std::function throws std::bad_function_call, hence the test. A check that
// cancels does so by throwing, straight through the function that called it.
void call(const StreamCheck& check) {
    if (check) check();
}
void report(const ProgressSink& progress, std::string_view stage, double fraction) {
    if (progress) progress(stage, std::clamp(fraction, 0.0, 1.0));
}

// Samples first .. last - 1, checked.
ChannelMatrix read_checked(const SampleReader& reader, std::int64_t first, std::int64_t last, std::int64_t channels) {
    // The reader has to deliver exactly last - first frames of the expected channel count. A short
    // read fails here, because the callers index by global sample position and would otherwise
    // read past the data.
    ChannelMatrix m = reader(first, last);
    const auto want = static_cast<std::size_t>(last - first);
    if (!m.two_dimensional || m.frames != want || m.channels != static_cast<std::size_t>(channels) ||
        m.data.size() != want * m.channels) {
        fail(M01_INVALID_SOURCE);
    }
    // One NaN or infinity would spread through the running sums and the filters far beyond its own
    // sample, so the whole read is refused.
    for (double v : m.data) {
        if (!std::isfinite(v)) fail(M01_INVALID_SOURCE);
    }
    return m;
}

// One channel, or the mean of all channels (summed in channel order).
Series audio_of(const ChannelMatrix& m, std::optional<std::int64_t> channel) {
    Series y(m.frames);
    for (std::size_t i = 0; i < m.frames; ++i) {
        // The channel is used as an index without a test; the constructor has already checked its
        // range.
        if (channel) {
            y[i] = m(i, static_cast<std::size_t>(*channel));
        } else {
            double sum = 0.0;
            for (std::size_t c = 0; c < m.channels; ++c) sum += m(i, c);
            y[i] = sum / static_cast<double>(m.channels);
        }
    }
    return y;
}

// Fields not copied here keep the defaults of EGGSettings. Building the EGGConfig is also the
// validity test of the combination, which the constructor uses before anything is read.
egg::EGGConfig egg_config(const JointEggSettings& e) {
    egg::EGGSettings s;
    s.highpass_cutoff = e.highpass_cutoff;
    s.lowpass_cutoff = e.lowpass_cutoff;
    s.gci_method = e.gci_method;
    s.goi_method = e.goi_method;
    s.auto_prominence = e.auto_prominence;
    s.peak_prominence = e.peak_prominence;
    s.valley_prominence = e.valley_prominence;
    return egg::EGGConfig(std::move(s));
}

// Gives exactly count values whatever the length of v, so that all columns of a record stay
// equally long. With 5 values, from = 3 and count = 4 the result is v[3], v[4], NaN, NaN.
Series slice(const Series& v, std::size_t from, std::size_t count) {
    Series out(count, kNaN);
    for (std::size_t i = 0; i < count && from + i < v.size(); ++i) out[i] = v[from + i];
    return out;
}

// The text counterpart: places past the end of v keep the default element of the column type.
models::TextColumn slice(const models::TextColumn& v, std::size_t from, std::size_t count) {
    models::TextColumn out(count);
    for (std::size_t i = 0; i < count && from + i < v.size(); ++i) out[i] = v[from + i];
    return out;
}

}  // namespace

// Splits the frames into blocks that each own first .. last - 1 without overlap, and gives each a
// wider sample range to read. Nothing is read here; the plan follows from the lengths and the
// settings.
Layout layout(std::int64_t n_samples, std::int64_t rate, const models::AcousticConfig& config) {
    Layout plan;
    const double ms = config.frameshift_ms();
    const auto fs = static_cast<double>(rate);
    plan.hop_s = ms / 1000.0;
    plan.frame_count = FrameGrid::recording_frames(n_samples, fs, ms);
    // Tested before the loop below, so an oversized plan fails without allocating its blocks.
    if (plan.frame_count > MAX_STREAM_FRAMES) fail(M01_FRAME_BUDGET);
    // At least one frame per block: a step of 0, from a frame shift longer than a block, would
    // keep the loop below from advancing.
    plan.step = std::max<std::int64_t>(1, static_cast<std::int64_t>(BLOCK_SECONDS / plan.hop_s));
    // The smoothing windows are counted in frames, so the frame shift turns them into seconds.
    const double smooth_reach =
        static_cast<double>(std::max(config.smooth_win_size(), config.lip_smooth_win_size())) * plan.hop_s +
        SMOOTH_CONTEXT_MARGIN_S;
    // The context is the longest reach of any step, so that a frame at a block's edge is measured
    // with its neighbours present. For example, 5 periods at a lowest F0 of 50 Hz ask for 2 x 5 /
    // 50 = 0.2 s, while a 25 ms window asks for 0.05 s.
    const double context_s = std::max({MIN_CONTEXT_S, 2.0 * static_cast<double>(config.n_periods()) / config.min_f0(),
                                       2.0 * std::max(config.windowsize_ms(), config.energy_window_ms()) / 1000.0,
                                       smooth_reach});
    plan.context_frames = static_cast<std::int64_t>(std::ceil(context_s / plan.hop_s));
    const FrameGrid grid(fs, ms);
    // With 2500 frames, a step of 1000 and a context of 50, the blocks own 0-999, 1000-1999 and
    // 2000-2499. The second one is read from frame 950 up to the sample of frame 2050.
    for (std::int64_t first = 0; first < plan.frame_count; first += plan.step) {
        PlannedBlock b;
        b.first = first;
        b.last = std::min(plan.frame_count, first + plan.step);
        // The first block has nothing before it, so its context is cut at frame 0; the read's end
        // is cut at the recording's end in the same way.
        b.origin = std::max<std::int64_t>(0, first - plan.context_frames);
        // Sample positions on the one frame grid: round(g x fs x ms / 1000).
        b.start = grid.global_sample(b.origin);
        b.stop = std::min(n_samples, grid.global_sample(b.last + plan.context_frames));
        plan.blocks.push_back(b);
    }
    return plan;
}

// Reads the recording once and returns, for each channel, the absolute peak and the least-squares
// line through the samples, and for the chosen audio the intensity of its loudest frame. Later
// stages use these so that gain, trend and silence threshold do not change from block to block.
ScanReferences scan(const SampleReader& reader, std::int64_t n_samples, std::int64_t rate, std::int64_t channels,
                    const models::AcousticConfig& config, const Layout& plan, std::optional<std::int64_t> audio_channel,
                    const ProgressSink& progress, const StreamCheck& check) {
    const auto fs = static_cast<double>(rate);
    const double ms = config.frameshift_ms();
    const auto nc = static_cast<std::size_t>(channels);
    ScanReferences refs;
    refs.peaks.assign(nc, 0.0);
    std::vector<double> sums(nc, 0.0);
    std::vector<double> sums_xt(nc, 0.0);
    bool any_intensity = false;
    double energy_max = -std::numeric_limits<double>::infinity();
    const FrameGrid global(fs, ms);
    const std::size_t blocks = plan.blocks.size();
    for (std::size_t bi = 0; bi < blocks; ++bi) {
        const PlannedBlock& b = plan.blocks[bi];
        call(check);
        const ChannelMatrix m = read_checked(reader, b.start, b.stop, channels);
        // The samples this block owns; the last block owns the rest.
        const std::int64_t own_from = global.global_sample(b.first);
        const std::int64_t own_to = bi + 1 == blocks ? n_samples : global.global_sample(b.last);
        // The reads overlap by their context, so sums are taken over owned samples; counting a
        // shared sample twice would bend the fitted line. The bounds also keep the index inside
        // what was read.
        for (std::int64_t g = std::max(own_from, b.start); g < std::min(own_to, b.stop); ++g) {
            const auto i = static_cast<std::size_t>(g - b.start);
            const double t = static_cast<double>(g) / fs;
            for (std::size_t c = 0; c < nc; ++c) {
                const double v = m(i, c);
                refs.peaks[c] = std::max(refs.peaks[c], std::fabs(v));
                sums[c] += v;
                sums_xt[c] += v * t;
            }
        }
        const Series y = audio_of(m, audio_channel);
        // The grid starts at the block's origin, so each frame falls on the sample it has in the
        // whole recording.
        const FrameGrid grid(fs, ms, static_cast<std::size_t>(b.last - b.origin), b.origin);
        const Series intensity = acoustic::compute_energy(y, grid, config.energy_window_ms());
        for (std::int64_t g = b.first; g < b.last; ++g) {
            const double v = intensity[static_cast<std::size_t>(g - b.origin)];
            // A frame without a finite level must not decide the maximum.
            if (!std::isfinite(v)) continue;
            any_intensity = true;
            energy_max = std::max(energy_max, v);
        }
        report(progress, "scan", static_cast<double>(bi + 1) / static_cast<double>(blocks));
    }
    // A recording without a whole frame has no block: its samples still
    // make the references, read in pieces of a block's length.
    if (blocks == 0) {
        // Each piece is read without context, since no frame is measured and the pieces do not
        // overlap.
        const auto piece = static_cast<std::int64_t>(BLOCK_SECONDS * fs);
        for (std::int64_t from = 0; from < n_samples; from += piece) {
            call(check);
            const std::int64_t to = std::min(n_samples, from + piece);
            const ChannelMatrix m = read_checked(reader, from, to, channels);
            for (std::int64_t g = from; g < to; ++g) {
                const double t = static_cast<double>(g) / fs;
                for (std::size_t c = 0; c < nc; ++c) {
                    const double v = m(static_cast<std::size_t>(g - from), c);
                    refs.peaks[c] = std::max(refs.peaks[c], std::fabs(v));
                    sums[c] += v;
                    sums_xt[c] += v * t;
                }
            }
        }
    }
    // Without any finite frame the reference is 0 dB, which keeps the initial minus infinity out
    // of the silence threshold.
    refs.energy_max = any_intensity ? energy_max : 0.0;
    const auto s = static_cast<double>(n_samples);
    // Mean and variance of the times 0, 1/fs .. (n - 1)/fs in closed form, so no second pass is
    // needed. For n = 5 and fs = 1 both are 2.
    const double mean_t = (s - 1.0) / (2.0 * fs);
    const double var_t = (s * s - 1.0) / (12.0 * fs * fs);
    for (std::size_t c = 0; c < nc; ++c) {
        // Covariance over variance. The samples 1, 3, 5, 7, 9 at fs = 1 give (70/5 - 2 x 5) / 2 =
        // 2, and the intercept 5 - 2 x 2 = 1. The lower bound on the variance matters for a single
        // sample, where it is 0; the slope is then 0.
        const double slope = (sums_xt[c] / s - mean_t * sums[c] / s) / std::max(var_t, MIN_TIME_VARIANCE);
        refs.slopes.push_back(slope);
        refs.intercepts.push_back(sums[c] / s - slope * mean_t);
    }
    return refs;
}

// Aligns the track to the target times, then blanks the targets that lie inside too wide a gap
// between source times. With sources at 1.00, 1.01 and 1.50 s and a limit of 0.1 s, a target at
// 1.005 keeps its value and one at 1.2 becomes NaN.
std::vector<double> gap_interpolate(const std::vector<double>& source_times, const std::vector<double>& source_values,
                                    const std::vector<double>& target_times, double max_gap_s) {
    Series out = acoustic::align_track_to_grid(source_times, source_values, target_times);
    // The source times as the alignment sees them: finite, sorted, first of equals.
    Series times;
    for (double t : source_times) {
        if (std::isfinite(t)) times.push_back(t);
    }
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    // A gap needs two ends, so with fewer times the aligned values stand as they are.
    if (times.size() < 2) return out;
    for (std::size_t i = 0; i < target_times.size(); ++i) {
        const double t = target_times[i];
        const auto after = std::upper_bound(times.begin(), times.end(), t);
        // Targets before the first source time, or at or after the last, lie in no gap; what the
        // alignment gave them is kept.
        if (after == times.begin() || after == times.end()) continue;
        const double left = *(after - 1);
        const double right = *after;
        // upper_bound leaves left <= t, so this test lets a target exactly on a source time keep
        // that source's value.
        if (!(t > left && t < right)) continue;
        // A target that misses the right end by no more than the tolerance counts as lying on it,
        // so rounding in the times does not blank a real point.
        if (right - left > max_gap_s && !(std::fabs(t - right) <= GAP_END_TOLERANCE_S)) out[i] = kNaN;
    }
    return out;
}

// Returns one row for each pair of consecutive closures, in recording time. It walks the recording
// twice: first to find the events, then, once the cycles are known, to blank those in silence. It
// needs the peaks and trends from scan.
DataFrame egg_cycles(const SampleReader& reader, std::int64_t n_samples, std::int64_t rate, std::int64_t channels,
                     const ScanReferences& refs, const JointEggSettings& egg_settings, std::int64_t audio_channel,
                     const ProgressSink& progress, const StreamCheck& check) {
    const egg::EGGConfig config = egg_config(egg_settings);
    const auto fs = static_cast<double>(rate);
    const auto block = static_cast<std::int64_t>(BLOCK_SECONDS * fs);
    const auto context = static_cast<std::int64_t>(EGG_CONTEXT_S * fs);
    const auto ec = static_cast<std::size_t>(egg_settings.egg_channel);
    // The whole recording's peak sets one gain for all blocks, so the prominence thresholds mean
    // the same in each. A peak of 0.35 gives a factor of 2; the lower bound avoids dividing by
    // zero on a silent channel.
    const double egg_scale = 0.7 / std::max(refs.peaks[ec], MIN_PEAK);

    egg::FinderSettings finder;
    finder.peak_prominence = config.peak_prominence();
    finder.valley_prominence = config.valley_prominence();
    finder.use_local_prominence = config.auto_prominence();
    finder.min_auto_prom = config.min_auto_prominence();
    finder.gci_method = config.gci_method();
    finder.goi_method = config.goi_method();

    Series gci, goi, peaks;
    for (std::int64_t b0 = 0; b0 < n_samples; b0 += block) {
        call(check);
        const std::int64_t b1 = std::min(n_samples, b0 + block);
        const std::int64_t r0 = std::max<std::int64_t>(0, b0 - context);
        const std::int64_t r1 = std::min(n_samples, b1 + context);
        const ChannelMatrix m = read_checked(reader, r0, r1, channels);
        Series x(m.frames);
        for (std::size_t i = 0; i < m.frames; ++i) {
            const double t = static_cast<double>(r0 + static_cast<std::int64_t>(i)) / fs;
            // The line fitted over the whole recording is subtracted at global time. A line fitted
            // per block would differ on either side of a block's edge.
            x[i] = (m(i, ec) - (refs.intercepts[ec] + refs.slopes[ec] * t)) * egg_scale;
        }
        x = egg::apply_highpass_filter(x, config.highpass_cutoff(), rate);
        x = egg::apply_lowpass_filter(x, config.lowpass_cutoff(), rate);
        const egg::EventTimes events = egg::find_gci_goi_peak_min_criterion(x, rate, finder);
        // Only the block's own events: the context shapes the filters and
        // the detection but contributes nothing.
        auto keep = [&](const Series& times, Series& into) {
            for (double t : times) {
                // Event times count from the start of the read, so r0 is added to get a position
                // in the recording. The interval is half open: an event exactly at b1 belongs to
                // the next block.
                const double position = t * fs + static_cast<double>(r0);
                if (position >= static_cast<double>(b0) && position < static_cast<double>(b1)) into.push_back(position);
            }
        };
        keep(events.gci, gci);
        keep(events.goi, goi);
        keep(events.peaks, peaks);
        report(progress, "egg", EGG_EVENTS_SHARE * static_cast<double>(b1) / static_cast<double>(n_samples));
    }
    // The binary searches below need sorted events, and a repeated closure would make a cycle of
    // zero length.
    for (Series* v : {&gci, &goi, &peaks}) {
        std::sort(v->begin(), v->end());
        v->erase(std::unique(v->begin(), v->end()), v->end());
        for (double& t : *v) t /= fs;
    }

    DataFrame table;
    // A cycle runs from one closure to the next, so fewer than two closures give an empty table.
    if (gci.size() < 2) {
        for (const char* name : CYCLE_COLUMNS) table.set(name, Series{});
        return table;
    }
    const std::size_t n = gci.size() - 1;
    const egg::CycleQuotients q = egg::calculate_cq_sq(gci, goi, peaks);
    const egg::GciF0 f0 = egg::gci_f0_cycles(gci);
    Series starts(gci.begin(), gci.end() - 1);
    Series next(gci.begin() + 1, gci.end());
    Series opening(n, kNaN);
    Series cq = q.cq;
    Series sq = q.sq;
    Series gf0(n, kNaN);
    for (std::size_t k = 0; k < n; ++k) {
        // The first opening after the closure counts if it comes before the next closure. For
        // closures at 1.000 and 1.010 s an opening at 1.006 is taken, one at 1.012 is not, and the
        // row keeps NaN.
        const auto it = std::upper_bound(goi.begin(), goi.end(), gci[k]);
        if (it != goi.end() && *it < gci[k + 1]) opening[k] = *it;
        if (f0.retained[k]) gf0[k] = f0.values[k];
    }

    // Silence: the moving mean of |audio| around each cycle start and midpoint.
    const auto L = std::max<std::int64_t>(1, static_cast<std::int64_t>(SILENCE_ENVELOPE_S * fs));
    // Together with the sample itself the two sides make L samples: L = 4 gives 2 before and 1
    // after, L = 5 gives 2 and 2.
    const std::int64_t before = L / 2;
    const std::int64_t after = (L - 1) / 2;
    // Half a window plus two samples, so that a block's own samples have their full window and the
    // interpolation below finds its right-hand neighbour.
    const std::int64_t margin = L / 2 + 2;
    const auto ac = static_cast<std::size_t>(audio_channel);
    const double audio_scale = 0.7 / std::max(refs.peaks[ac], MIN_PEAK);
    for (std::int64_t b0 = 0; b0 < n_samples; b0 += block) {
        call(check);
        const std::int64_t b1 = std::min(n_samples, b0 + block);
        const std::int64_t r0 = std::max<std::int64_t>(0, b0 - margin);
        const std::int64_t r1 = std::min(n_samples, b1 + margin);
        const ChannelMatrix m = read_checked(reader, r0, r1, channels);
        const std::size_t len = m.frames;
        // Prefix sums of the scaled magnitudes give each window's sum.
        Series prefix(len + 1, 0.0);
        for (std::size_t i = 0; i < len; ++i) prefix[i + 1] = prefix[i] + std::fabs(m(i, ac)) * audio_scale;
        Series envelope(len);
        for (std::size_t i = 0; i < len; ++i) {
            const auto lo = static_cast<std::size_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(i) - before));
            const auto hi = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(len) - 1, static_cast<std::int64_t>(i) + after));
            // The divisor stays L where the window is cut at an end of the recording, as if the
            // samples beyond it were zero.
            envelope[i] = (prefix[hi + 1] - prefix[lo]) / static_cast<double>(L);
        }
        const double own_from = static_cast<double>(b0) / fs;
        const double own_to = static_cast<double>(b1) / fs;
        // The envelope is sampled at the read samples' times (r0 + i) / fs:
        // linear interpolation between the two around t.
        auto silent = [&](double t) {
            const double position = t * fs - static_cast<double>(r0);
            // A time outside the read samples is not called silent, so its values are kept. The
            // negated comparison also catches NaN.
            if (!(position >= 0.0) || position > static_cast<double>(len - 1)) return false;
            const auto i = static_cast<std::size_t>(position);
            const double frac = position - static_cast<double>(i);
            const double level =
                i + 1 < len ? envelope[i] + (envelope[i + 1] - envelope[i]) * frac : envelope[i];
            return level < egg_settings.silence_threshold;
        };
        // The starts ascend, so the search finds the first cycle of this block, and the half-open
        // range has each start judged in one block.
        const auto lo = std::lower_bound(starts.begin(), starts.end(), own_from) - starts.begin();
        for (auto k = static_cast<std::size_t>(lo); k < n && starts[k] < own_to; ++k) {
            if (silent(starts[k])) cq[k] = sq[k] = kNaN;
        }
        // The midpoints need their own search: a cycle may start in one block and have its
        // midpoint in the next.
        const auto mid_lo = std::lower_bound(f0.times.begin(), f0.times.end(), own_from) - f0.times.begin();
        for (auto k = static_cast<std::size_t>(mid_lo); k < n && f0.times[k] < own_to; ++k) {
            if (silent(f0.times[k])) gf0[k] = kNaN;
        }
        report(progress, "egg",
               EGG_EVENTS_SHARE + (1.0 - EGG_EVENTS_SHARE) * static_cast<double>(b1) / static_cast<double>(n_samples));
    }

    // Time_s copies the starts before GCI_s takes them over by move; in the other order Time_s
    // would be filled from a moved-from vector.
    table.set("Time_s", starts);
    table.set("GCI_s", std::move(starts));
    table.set("Next_GCI_s", std::move(next));
    table.set("GOI_s", std::move(opening));
    table.set("CQ", std::move(cq));
    table.set("SQ", std::move(sq));
    table.set("gF0", std::move(gf0));
    table.set("F0_Time_s", f0.times);
    return table;
}

// All that lasts between two calls of next(): the inputs, the plan, the position in the sequence
// and the results of the earlier passes.
struct ParameterStream::State {
    SampleReader reader;
    std::int64_t n_samples = 0;
    std::int64_t rate = 0;
    std::int64_t channels = 0;
    models::AcousticConfig config;
    // Empty means no single channel was chosen: the scan then uses the mean of the channels, and
    // the analysis is given all of them.
    std::optional<std::int64_t> audio_channel;
    std::optional<JointEggSettings> egg;
    ports::AcousticBackends backends;
    models::AcousticAssociations associations;
    ProgressSink progress;
    StreamCheck check;
    Layout plan;
    // The metadata common to the records. Each record gets a copy, and its own block fields are
    // set on that copy.
    StreamMetadata shared;

    enum class Phase { start, blocks, done } phase = Phase::start;
    std::size_t next_block = 0;
    // Filled on the first call when EGG is requested, and kept because later blocks interpolate
    // from it.
    std::optional<DataFrame> cycles;

    StreamRecord analyse_block(std::size_t index);
};

// Checks and plans without reading a sample, so an invalid request fails before any work. The
// limits on the source come first, then the channels, the EGG settings and the frame budget.
ParameterStream::ParameterStream(SampleReader reader, std::int64_t n_samples, std::int64_t rate, std::int64_t channels,
                                 models::AcousticConfig config, StreamOptions options, ports::AcousticBackends backends,
                                 models::AcousticAssociations associations, ProgressSink progress, StreamCheck check)
    : s_(std::make_unique<State>()) {
    // Admission, from the metadata alone.
    models::validate_source(n_samples, rate, channels);
    State& s = *s_;
    s.reader = std::move(reader);
    s.n_samples = n_samples;
    s.rate = rate;
    s.channels = channels;
    s.config = std::move(config);
    s.backends = std::move(backends);
    s.associations = std::move(associations);
    s.progress = std::move(progress);
    s.check = std::move(check);
    s.audio_channel = options.audio_channel;
    s.egg = options.egg;
    bool skipped = false;
    // A single channel is taken as audio whatever channel was asked for. An EGG request is dropped
    // and noted in the metadata instead of failing.
    if (channels == 1) {
        s.audio_channel = 0;
        skipped = s.egg.has_value();
        s.egg.reset();
    }
    auto in_range = [&](std::int64_t c) { return c >= 0 && c < channels; };
    if (s.audio_channel && !in_range(*s.audio_channel)) fail(M01_CHANNEL_INVALID);
    if (s.egg) {
        // The EGG analysis needs its own channel and an audio channel beside it.
        if (!in_range(s.egg->egg_channel) || !s.audio_channel || s.egg->egg_channel == *s.audio_channel) {
            fail(M01_CHANNEL_INVALID);
        }
        // A low-pass filter has to cut below half the sampling rate: at 8000 Hz, a cutoff of 4000
        // Hz or more is refused.
        if (s.egg->lowpass_cutoff >= static_cast<double>(rate) / 2.0) fail(M01_EGG_FILTER_RANGE);
        egg_config(*s.egg);  // an invalid combination fails with its code before any read
    }
    s.plan = layout(n_samples, rate, s.config);

    StreamMetadata& m = s.shared;
    m.duration_s = static_cast<double>(n_samples) / static_cast<double>(rate);
    m.sample_rate_hz = rate;
    m.channels = channels;
    m.audio_channel = s.audio_channel;
    if (s.egg) {
        m.egg = EggMetadata{*s.egg, s.audio_channel};
        m.egg_revision = EGG_BOUNDED_REVISION;
        m.egg_definitions = true;
    }
    if (skipped) m.egg_skipped = EGG_SKIPPED_MONO;
    m.blocks = static_cast<std::int64_t>(s.plan.blocks.size());
}

// Defined here, where State is a complete type, as its owning pointer requires. After a move the
// source holds no state, so plan() and next() must not be called on it.
ParameterStream::~ParameterStream() = default;
ParameterStream::ParameterStream(ParameterStream&&) noexcept = default;
ParameterStream& ParameterStream::operator=(ParameterStream&&) noexcept = default;

const Layout& ParameterStream::plan() const { return s_->plan; }

// The first call runs the scan and, with EGG, returns the cycle table; without EGG it goes
// straight on to the first block. Each later call returns one block, then nullopt. After an
// exception the stream gives nullopt as well, without trying the block again.
std::optional<StreamRecord> ParameterStream::next() {
    State& s = *s_;
    try {
        if (s.phase == State::Phase::start) {
            const ScanReferences refs = scan(s.reader, s.n_samples, s.rate, s.channels, s.config, s.plan,
                                             s.audio_channel, s.progress, s.check);
            // Stored before any block is analysed, since each block takes its silence threshold
            // from it.
            s.shared.reference_intensity_db = refs.energy_max;
            s.phase = State::Phase::blocks;
            if (s.egg) {
                s.cycles = egg_cycles(s.reader, s.n_samples, s.rate, s.channels, refs, *s.egg, *s.audio_channel,
                                      s.progress, s.check);
                // The table is copied, not moved, because the blocks still need it.
                StreamRecord record{RECORD_EGG_CYCLES, *s.cycles, s.shared};
                record.metadata.blocks = 0;
                return record;
            }
        }
        if (s.phase == State::Phase::blocks && s.next_block < s.plan.blocks.size()) {
            StreamRecord record = s.analyse_block(s.next_block);
            ++s.next_block;
            return record;
        }
    } catch (...) {
        s.phase = State::Phase::done;  // a failure ends the sequence
        throw;
    }
    s.phase = State::Phase::done;
    return std::nullopt;
}

// Reads a block with its context, analyses it, and keeps the rows of the owned frames. EGG, lip
// and label columns are added afterwards on global times, since the analysis sees the block alone.
StreamRecord ParameterStream::State::analyse_block(std::size_t index) {
    const PlannedBlock& b = plan.blocks[index];
    call(check);
    const auto fs = static_cast<double>(rate);
    const double ms = config.frameshift_ms();
    ChannelMatrix m = read_checked(reader, b.start, b.stop, channels);
    std::optional<models::AudioInput> audio;
    if (audio_channel) {
        audio.emplace(models::SampleArray::mono(audio_of(m, audio_channel)), rate);
    } else {
        audio.emplace(models::SampleArray::interleaved(std::move(m.data), m.channels), rate);
    }
    // Frees the block's matrix before the analysis, which works on the audio object.
    m = ChannelMatrix{};

    const double max_gap_s = egg ? egg->max_gap_ms / 1000.0 : 0.0;
    AnalyzeOptions options;
    // The block's own loudest frame would move the threshold from block to block, so the whole
    // recording's is passed.
    options.silence_reference_db = shared.reference_intensity_db;
    options.selective = true;
    options.frame_origin = b.origin;
    if (egg && egg->derived && cycles) {
        // The cycle times are in recording time, so the block's frames are converted first: with
        // origin 950 and a 5 ms shift, frame 0 stands at about 4.75 s. The captured references
        // hold because the function is used during the analyze_audio call below.
        options.extra_f0 = [&](const std::vector<double>& times) {
            const FrameGrid grid(fs, ms, times.size(), b.origin);
            Series global(times.size());
            for (std::size_t k = 0; k < times.size(); ++k) global[k] = grid.global_time(static_cast<std::int64_t>(k));
            return gap_interpolate(cycles->numeric("F0_Time_s"), cycles->numeric("gF0"), global, max_gap_s);
        };
    }
    // The block's analysis reports its own progress, stage by stage and
    // within the stages, as the block's share of the whole: a slow block
    // still moves on, without reaching its end before its record is made.
    const double blocks = static_cast<double>(plan.blocks.size());
    if (progress) {
        options.progress = [&](double fraction) {
            // In the second of 4 blocks, half way through its analysis, this gives (1 + 0.95 x
            // 0.5) / 4, about 0.37.
            report(progress, "analysis", (static_cast<double>(index) + BLOCK_ANALYSIS_SHARE * fraction) / blocks);
        };
    }
    const StreamCheck inner = [&] { call(check); };
    // The associations are left empty on purpose of the global times: lip and label columns are
    // added below instead.
    const models::AnalysisResult result = analyze_audio(*audio, config, {}, backends, inner, options);
    audio.reset();
    const DataFrame table = result.to_dataframe();

    // For a block that owns frames 1000-1999 with a context of 50, the origin is 950, the owned
    // rows start at row 50, and the block spans 2000 + 50 - 950 = 1100 frames.
    const auto owned_from = static_cast<std::size_t>(b.first - b.origin);
    const auto owned = static_cast<std::size_t>(b.last - b.first);
    const auto block_frames = static_cast<std::size_t>(b.last + plan.context_frames - b.origin);
    const FrameGrid owned_grid(fs, ms, owned, b.first);
    DataFrame out;
    for (const auto& [name, column] : table.columns()) {
        if (std::holds_alternative<models::NumericColumn>(column)) {
            out.set(name, slice(std::get<models::NumericColumn>(column), owned_from, owned));
        } else {
            out.set(name, slice(std::get<models::TextColumn>(column), owned_from, owned));
        }
    }
    // The record's times count from the start of the recording, not from the start of the block.
    Series times(owned);
    for (std::size_t k = 0; k < owned; ++k) times[k] = owned_grid.global_time(static_cast<std::int64_t>(k));
    out.set("Time_s", times);

    // Every frame of the analysed block (its context included) at its global time.
    const FrameGrid block_grid(fs, ms, block_frames, b.origin);
    auto block_times = [&] {
        Series t(block_frames);
        for (std::size_t k = 0; k < block_frames; ++k) t[k] = block_grid.global_time(static_cast<std::int64_t>(k));
        return t;
    };
    if (egg && cycles && egg->storage == STORAGE_ALIGNED) {
        const Series t = block_times();
        // The smoothing length in frames: 20 ms at a 5 ms shift gives 4, and a length that rounds
        // to 0 becomes 1.
        const auto window = std::max<std::int64_t>(1, static_cast<std::int64_t>(acoustic::round_half_even(egg->smooth_ms / ms)));
        auto aligned = [&](const char* time_column, const char* value_column) {
            // Smoothing comes before the cut, so frames at the block's edge are averaged with
            // their neighbours in the context. Cutting first would leave seams between blocks.
            Series v = gap_interpolate(cycles->numeric(time_column), cycles->numeric(value_column), t, max_gap_s);
            return slice(acoustic::smooth_preserving_gaps(v, window), owned_from, owned);
        };
        out.set("CQ", aligned("Time_s", "CQ"));
        out.set("SQ", aligned("Time_s", "SQ"));
        out.set(GCI_F0_COLUMN, aligned("F0_Time_s", "gF0"));
    } else if (egg && egg->storage == STORAGE_CYCLES && out.contains(GCI_F0_COLUMN)) {
        // With this storage the raw cycle values are in the cycle record, so the per-frame column
        // is left out. The table is rebuilt from the other columns, in their order.
        DataFrame without;
        for (const auto& [name, column] : out.columns()) {
            if (name != GCI_F0_COLUMN) without.set(name, column);
        }
        out = std::move(without);
    }

    if (associations.lip()) {
        const Series t = block_times();
        const auto lips = acoustic::interpolate_lip(associations.lip().get(), t, config.lip_smooth_win_size(),
                                                    associations.lip_companion_start());
        const auto& selection = config.selected_parameter_keys();
        // A missing selection and an empty one both give an empty set, which lets all lip columns
        // through.
        const std::set<std::string> selected =
            selection ? std::set<std::string>(selection->begin(), selection->end()) : std::set<std::string>();
        for (const auto& [name, values] : lips) {
            if (selected.empty() || selected.count(name)) out.set(name, slice(values, owned_from, owned));
        }
    }
    // Labels on the owned frames, on the same grid as a whole recording's.
    for (const auto& [name, labels] : acoustic::align_annotations(associations.tiers(), owned_grid)) {
        // No cut is needed, because the labels are made directly on the grid of the owned frames.
        out.set(name, labels);
    }

    StreamRecord record{RECORD_PARAMS, std::move(out), shared};
    record.metadata.backends = result.backend_events;
    // Block numbers in the record count from 1.
    record.metadata.block = static_cast<std::int64_t>(index) + 1;
    record.metadata.blocks = static_cast<std::int64_t>(plan.blocks.size());
    // Reported once the record is complete, which brings the share to this block's end, and to 1
    // after the last.
    report(progress, "analysis", static_cast<double>(index + 1) / static_cast<double>(plan.blocks.size()));
    return record;
}

}  // namespace phonetic_core::services

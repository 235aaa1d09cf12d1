/*
 * Numerical core of the phonation continuum: splits audio into a residual and per-frame LPC rows,
 * finds pulses in the residual, rebuilds residual steps period by period and filters them back
 * into audio. Analysis runs from bounds and a filled F0 track to residual and pulses;
 * make_residual_continuum and synthesize_from_residual then consume two such records. A separate
 * group converts F0 tracks to control points and back. Tracks hold one value per millisecond,
 * where anything not finite and positive counts as unvoiced, and sample bounds are inclusive.
 * Functions share no state; data passes through arguments and results.
 */
#include "phonetic_core/manipulation/m07_legacy.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <string>

#include "phonetic_core/dsp/resample.h"

namespace phonetic_core::manipulation {

namespace {

// Throws instead of returning a flag, so a cancelled job unwinds from nested loops at once; an
// empty callback means the job cannot be cancelled.
void check(const CancelCheck& cancel) {
    if (cancel && cancel()) throw PhonationCancelled("任务已取消。");
}

bool valid_f0(double v) { return std::isfinite(v) && v > 0.0; }

std::int64_t round_to_int(double v) { return static_cast<std::int64_t>(round_even(v)); }

// numpy.interp over ascending xs at x, for xs.front() <= x <= xs.back().
double interp_inside(const std::vector<double>& xs, const std::vector<double>& ys, double x) {
    // The right end is handled first: upper_bound would return end() there, and ys[j + 1] would
    // lie past the array.
    if (x == xs.back()) return ys.back();
    const auto it = std::upper_bound(xs.begin(), xs.end(), x);
    const std::size_t j = static_cast<std::size_t>(it - xs.begin()) - 1;
    if (xs[j] == x) return ys[j];
    const double slope = (ys[j + 1] - ys[j]) / (xs[j + 1] - xs[j]);
    return slope * (x - xs[j]) + ys[j];
}

// Index of the smallest value in [a, b), the first of equals; b > a.
std::int64_t argmin(std::span<const double> r, std::int64_t a, std::int64_t b) {
    std::int64_t best = a;
    for (std::int64_t i = a + 1; i < b; ++i)
        if (r[static_cast<std::size_t>(i)] < r[static_cast<std::size_t>(best)]) best = i;
    return best;
}

// scipy.signal.find_peaks(x, distance=d): local maxima (middle of a flat
// top, rounded down), thinned from the highest down.
std::vector<std::int64_t> peaks_with_distance(const std::vector<double>& x, std::int64_t distance) {
    std::vector<std::int64_t> peaks;
    const std::int64_t n = static_cast<std::int64_t>(x.size());
    // The first and last samples cannot be peaks, because a peak needs a lower neighbour on both
    // sides.
    std::int64_t i = 1;
    const std::int64_t i_max = n - 1;
    while (i < i_max) {
        if (x[i - 1] < x[i]) {
            std::int64_t ahead = i + 1;
            while (ahead < i_max && x[ahead] == x[i]) ++ahead;
            if (x[ahead] < x[i]) {
                // For a flat top at 4, 5 and 6, i is 4 and ahead is 7, so the middle is (4 + 7 -
                // 1) / 2 = 5.
                peaks.push_back((i + ahead - 1) / 2);
                i = ahead;
            }
        }
        ++i;
    }
    if (peaks.size() < 2 || distance <= 1) return peaks;
    std::vector<std::size_t> order(peaks.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    // Ascending by height and read from the back, so of two equal peaks the later one is handled
    // first and wins.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return x[peaks[a]] < x[peaks[b]]; });
    std::vector<char> keep(peaks.size(), 1);
    for (std::size_t r = order.size(); r-- > 0;) {
        const std::size_t j = order[r];
        // A peak already dropped suppresses nothing. With distance 10 and falling heights at 10,
        // 15 and 22, the peak at 10 removes 15, and 22 stays although it is only 7 from 15.
        if (!keep[j]) continue;
        for (std::size_t k = j; k-- > 0 && peaks[j] - peaks[k] < distance;) keep[k] = 0;
        for (std::size_t k = j + 1; k < peaks.size() && peaks[k] - peaks[j] < distance; ++k) keep[k] = 0;
    }
    std::vector<std::int64_t> kept;
    for (std::size_t k = 0; k < peaks.size(); ++k)
        if (keep[k]) kept.push_back(peaks[k]);
    return kept;
}

// One pulse-to-pulse stretch of the residual, excluding the opening pulse and including the
// closing one, so that neighbouring periods tile without overlap.
struct Period {
    std::size_t first;  // sample after the pulse
    std::size_t length;
};

// Pulses at 100 and 190 give first 101 and length 90. Pulse i + 1 must exist, so the last pulse
// opens no period.
Period period(const PhonationAnalysisResult& s, std::size_t i) {
    const auto a = static_cast<std::size_t>(s.pulses[i]) + 1;
    return {a, static_cast<std::size_t>(s.pulses[i + 1]) + 1 - a};
}

std::vector<double> period_values(const PhonationAnalysisResult& s, std::size_t i) {
    const Period p = period(s, i);
    return {s.residual.begin() + static_cast<std::ptrdiff_t>(p.first),
            s.residual.begin() + static_cast<std::ptrdiff_t>(p.first + p.length)};
}

// Position as a fraction of the analysed range, which lets recordings of different length be
// compared. With bounds 1000 and 2999, sample 1500 gives 500 / 2000 = 0.25; the + 1 counts the
// inclusive end.
double relative_position(const PhonationAnalysisResult& s, double sample) {
    return (sample - static_cast<double>(s.start_sample)) /
           static_cast<double>(std::max<std::int64_t>(1, s.end_sample - s.start_sample + 1));
}

// Searches the pulses that open a period, leaving out the last, so the result can go straight to
// period_values. Ties go to the earlier pulse. The record needs at least two pulses, which
// detect_pulses ensures.
std::size_t nearest_by_relative(const PhonationAnalysisResult& s, double value) {
    std::size_t best = 0;
    double distance = INFINITY;
    for (std::size_t i = 0; i + 1 < s.pulses.size(); ++i) {
        const double d = std::abs(relative_position(s, static_cast<double>(s.pulses[i])) - value);
        if (d < distance) {
            distance = d;
            best = i;
        }
    }
    return best;
}

// The same search in absolute samples, for the case where source periods are laid on the source's
// own time line.
std::size_t nearest_by_sample(const PhonationAnalysisResult& s, std::int64_t x) {
    std::size_t best = 0;
    std::int64_t distance = INT64_MAX;
    for (std::size_t i = 0; i + 1 < s.pulses.size(); ++i) {
        const std::int64_t d = std::llabs(s.pulses[i] - x);
        if (d < distance) {
            distance = d;
            best = i;
        }
    }
    return best;
}

double peak_of(std::span<const double> v) {
    double m = 0.0;
    for (double x : v) m = std::max(m, std::abs(x));
    return m;
}

// Scales b so that its largest magnitude equals that of a; peaks are compared, not RMS. Peaks of
// 0.2 in b and 0.5 in a multiply b by 2.5. A silent b is left alone, which avoids dividing by
// zero, and a silent a counts as peak 1.
void peak_match(std::vector<double>& b, std::span<const double> a, bool energy_match) {
    if (!energy_match) return;
    const double pb = peak_of(b);
    if (!(pb > 0.0)) return;
    double m = peak_of(a);
    if (m == 0.0) m = 1.0;
    for (double& v : b) v = v / pb * m;
}

// Index into a 1 ms track: sample 5512 at 11025 Hz lies at 499.95 ms and maps to 500.
std::int64_t to_ms(std::int64_t sample) { return round_to_int(static_cast<double>(sample) / M07_SAMPLE_RATE * 1000.0); }

}  // namespace

// Under the default rounding mode, halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
// Sample and millisecond conversions here go through it, so another rounding rule would shift
// bounds and pulse windows.
double round_even(double value) { return std::nearbyint(value); }

std::vector<double> linspace(double start, double stop, std::size_t count) {
    std::vector<double> y(count);
    if (count == 0) return y;
    if (count == 1) {
        y[0] = start;
        return y;
    }
    const double div = static_cast<double>(count - 1);
    const double delta = stop - start;
    const double step = delta / div;
    // When delta / div underflows to zero, multiplying by step would flatten the axis, so the
    // fraction is formed first and scaled by delta afterwards.
    for (std::size_t i = 0; i < count; ++i)
        y[i] = step == 0.0 ? static_cast<double>(i) / div * delta + start : static_cast<double>(i) * step + start;
    // Written exactly, because rounding could push the last point just past stop, and the range
    // tests in sample_f0_on_axis would then turn it into 0.
    y[count - 1] = stop;
    return y;
}

// Measures RMS over overlapping 10 ms frames and keeps everything from the first to the last frame
// near enough to the loudest, plus padding. Quiet stretches between those frames stay. Input
// shorter than one frame, or practically silent, comes back whole.
std::vector<double> trim_edge_silence(std::span<const double> audio, int sample_rate, double threshold_db,
                                      double pad_ms) {
    const std::vector<double> whole(audio.begin(), audio.end());
    // At 11025 Hz the frame is 110 samples and the hop 55; the lower limit of 1 keeps the loop
    // below moving at very low rates.
    const auto frame = static_cast<std::size_t>(std::max<std::int64_t>(1, round_to_int(sample_rate * 0.01)));
    const auto hop = static_cast<std::size_t>(std::max<std::int64_t>(1, round_to_int(sample_rate * 0.005)));
    const std::size_t n = audio.size();
    if (n == 0 || n < frame) return whole;
    std::vector<double> rms;
    for (std::size_t s = 0; s + frame <= n; s += hop) {
        double sum = 0.0;
        for (std::size_t k = 0; k < frame; ++k) sum += audio[s + k] * audio[s + k];
        rms.push_back(std::sqrt(sum / static_cast<double>(frame)));
    }
    const double loudest = *std::max_element(rms.begin(), rms.end());
    if (loudest <= 1e-12) return whole;
    // The threshold is relative to the loudest frame: -40 dB means one hundredth of its RMS. At 0
    // dB or below the loudest frame itself passes, so first and last get set.
    const double threshold = loudest * std::pow(10.0, threshold_db / 20.0);
    std::size_t first = rms.size(), last = 0;
    for (std::size_t i = 0; i < rms.size(); ++i)
        if (rms[i] >= threshold) {
            first = std::min(first, i);
            last = i;
        }
    const std::int64_t pad = round_to_int(sample_rate * pad_ms / 1000.0);
    const std::int64_t a = std::max<std::int64_t>(0, static_cast<std::int64_t>(first * hop) - pad);
    // b is exclusive, hence the full frame added to the start of the last loud frame.
    const std::int64_t b =
        std::min<std::int64_t>(static_cast<std::int64_t>(n), static_cast<std::int64_t>(last * hop + frame) + pad);
    return {audio.begin() + a, audio.begin() + b};
}

// Builds the symmetric form of each window, dividing by length - 1, so the first and last weights
// are equal. Names match without regard to case, and the rectangular window is the initial vector
// of ones.
std::vector<double> analysis_window(std::size_t frame_length, std::string_view window_name) {
    std::string name(window_name);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<double> w(frame_length, 1.0);
    const double big_n = static_cast<double>(frame_length) - 1.0;
    const double two_pi = 2.0 * std::numbers::pi;
    if (name == "rectangular") return w;
    if (name != "hann" && name != "hamming" && name != "blackman")
        throw PhonationError("不支持的窗函数：" + std::string(window_name));
    // One sample would divide by zero in the formulas below, so it keeps weight 1.
    if (frame_length < 2) return w;
    for (std::size_t k = 0; k < frame_length; ++k) {
        const double kk = static_cast<double>(k);
        if (name == "hann")
            w[k] = 0.5 - 0.5 * std::cos(two_pi * kk / big_n);
        else if (name == "hamming")
            w[k] = 0.54 - 0.46 * std::cos(two_pi * kk / big_n);
        else
            w[k] = 0.42 - 0.5 * std::cos(two_pi * kk / big_n) + 0.08 * std::cos(2.0 * two_pi * kk / big_n);
    }
    return w;
}

// Rounds up so that the last frame reaches the end. For m = 1000, L = 256 and S = 64, 807 / 64
// gives 12, plus 1 is 13 frames; the last starts at 768 and runs past 1000. The shift must be
// positive.
std::size_t frame_count(std::int64_t m, std::size_t frame_length, std::size_t frame_shift) {
    if (m <= 0) return 0;
    const auto L = static_cast<std::int64_t>(frame_length);
    const auto S = static_cast<std::int64_t>(frame_shift);
    if (m <= L) return 1;
    return static_cast<std::size_t>(1 + (m - L + S - 1) / S);
}

// Rows have full length even at the end, where missing samples stay zero, so callers can index
// frame_length values without a check.
Matrix enframe(std::span<const double> audio, std::size_t frame_length, std::size_t frame_shift) {
    const std::size_t count = frame_count(static_cast<std::int64_t>(audio.size()), frame_length, frame_shift);
    Matrix frames(count, std::vector<double>(frame_length, 0.0));
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t k = 0; k < frame_length && i * frame_shift + k < audio.size(); ++k)
            frames[i][k] = audio[i * frame_shift + k];
    return frames;
}

// Autocorrelation followed by the Levinson-Durbin recursion. The result starts with 1 and is used
// as a prediction-error filter: the residual is the sum of a[j] * x[n - j]. A frame too short for
// the order, or silent, yields 1 followed by zeros, which passes the signal unchanged.
std::vector<double> lpc_coefficients(std::span<const double> frame, std::size_t order) {
    std::vector<double> a(order + 1, 0.0);
    a[0] = 1.0;
    if (frame.size() < order + 1) return a;
    std::vector<double> r(order + 1, 0.0);
    for (std::size_t k = 0; k <= order; ++k) {
        double sum = 0.0;
        for (std::size_t j = 0; j + k < frame.size(); ++j) sum += frame[j] * frame[j + k];
        r[k] = sum;
    }
    if (r[0] <= 1e-12) return a;
    double e = r[0];
    std::vector<double> previous(a);
    // Each round raises the order by one. With r[0] = 1 and r[1] = 0.9, the first round gives k =
    // -0.9, a[1] = -0.9 and a remaining error of 0.19.
    for (std::size_t i = 1; i <= order; ++i) {
        double q = r[i];
        for (std::size_t j = 1; j < i; ++j) q += a[j] * r[i - j];
        double k = -q / std::max(e, 1e-12);
        // Keeping the magnitude below 1 keeps the error e positive and the later recursive
        // synthesis filter stable in spite of rounding.
        k = std::clamp(k, -0.999999, 0.999999);
        // The update reads a[j] and a[i - j] of the former order, so it needs a copy; writing in
        // place would mix old and new values.
        previous = a;
        for (std::size_t j = 1; j < i; ++j) a[j] = previous[j] + k * previous[i - j];
        a[i] = k;
        e = e * (1.0 - k * k);
        // Almost nothing is left to predict, so the higher coefficients stay zero.
        if (e <= 1e-12) break;
    }
    return a;
}

// Inverse-filters the range frame by frame and overlap-adds the results; outside the range the
// output keeps the original audio. It also returns one coefficient row per frame, which synthesis
// looks up by frame index, so both sides must use the same bounds, frame length and shift.
LpcResidual build_lpc_residual(std::span<const double> audio, std::int64_t start_sample, std::int64_t end_sample,
                               std::size_t frame_length, std::size_t frame_shift, std::size_t order,
                               double preemphasis, std::string_view window_name, const CancelCheck& cancel) {
    LpcResidual out;
    out.residual.assign(audio.begin(), audio.end());
    const auto n = static_cast<std::int64_t>(audio.size());
    // Leaving here also protects the clamps below, whose upper limit n - 1 would be negative.
    if (n == 0) return out;
    const std::int64_t start = std::clamp<std::int64_t>(start_sample, 0, n - 1);
    const std::int64_t end = std::clamp<std::int64_t>(end_sample, start, n - 1);
    const std::vector<double> w = analysis_window(frame_length, window_name);
    const Matrix frames = enframe(audio.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start + 1)),
                                  frame_length, frame_shift);
    // Cleared because frames are added into this stretch; the copied audio would otherwise remain
    // under the sum.
    std::fill(out.residual.begin() + start, out.residual.begin() + end + 1, 0.0);
    std::vector<double> y(frame_length), e(frame_length);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        check(cancel);
        const std::vector<double>& x = frames[i];
        for (std::size_t k = 0; k < frame_length; ++k) {
            // Pre-emphasis and window shape only the coefficient estimate. The filter below runs
            // on the plain frame x.
            const double pre = k == 0 ? x[k] - preemphasis * 0.0 : x[k] - preemphasis * x[k - 1];
            y[k] = pre * w[k];
        }
        std::vector<double> row = lpc_coefficients(y, order);
        for (std::size_t k = 0; k < frame_length; ++k) {
            double acc = 0.0;
            // Samples before the frame count as zero, and the synthesis filter makes the same
            // assumption.
            for (std::size_t j = 0; j <= order && j <= k; ++j) acc += row[j] * x[k - j];
            e[k] = acc;
        }
        const std::int64_t base = start + static_cast<std::int64_t>(i * frame_shift);
        for (std::size_t k = 0; k < frame_length; ++k) {
            const std::int64_t pos = base + static_cast<std::int64_t>(k);
            // Drops the zero-padded tail of the last frame, leaving the audio after end untouched.
            if (pos > end) break;
            out.residual[static_cast<std::size_t>(pos)] += e[k] * w[k];
        }
        out.coefficients.push_back(std::move(row));
    }
    return out;
}

// Turns the outermost voiced milliseconds, widened by the margin, into inclusive sample bounds cut
// to the recording. Voiced from 100 to 400 with margin 10 at 11025 Hz gives 90 ms and 410 ms, so
// samples 992 and 4520.
std::pair<std::int64_t, std::int64_t> voiced_bounds(std::span<const double> f0_hz, int sample_rate,
                                                    std::int64_t sample_count, double margin_ms) {
    const auto range = voiced_range(f0_hz);
    if (!range) throw PhonationError("m07_no_voiced_region");
    const double v0 = static_cast<double>(range->first), v1 = static_cast<double>(range->second);
    const std::int64_t start = std::max<std::int64_t>(0, round_to_int((v0 - margin_ms) / 1000.0 * sample_rate));
    const std::int64_t end =
        std::min<std::int64_t>(sample_count - 1, round_to_int((v1 + margin_ms) / 1000.0 * sample_rate));
    return {start, end};
}

// Compares each voiced residual reading with the closest voiced reading of the signal and takes
// the signal's value when they differ by more than OCTAVE_SLIP_LOG2. The measure is in octaves:
// 240 against 120 Hz gives 1. Unvoiced entries, and entries beyond the shorter track, stay as they
// are.
std::vector<double> mend_octave_slips(std::span<const double> residual_f0, std::span<const double> signal_f0) {
    std::vector<double> out(residual_f0.begin(), residual_f0.end());
    const std::size_t n = std::min(out.size(), signal_f0.size());
    // The signal's nearest voiced reading to each millisecond: the latest
    // at or before it, then the earliest after it where that one is nearer.
    std::vector<double> nearest(n, NAN);
    std::vector<std::size_t> distance(n, 0);
    bool seen = false;
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (valid_f0(signal_f0[i])) {
            seen = true;
            at = i;
        }
        if (seen) {
            nearest[i] = signal_f0[at];
            distance[i] = i - at;
        }
    }
    seen = false;
    for (std::size_t i = n; i-- > 0;) {
        if (valid_f0(signal_f0[i])) {
            seen = true;
            at = i;
        }
        // The strict comparison leaves ties with the earlier reading; a NaN means nothing voiced
        // came before, so the later one is taken at any distance.
        if (seen && (!valid_f0(nearest[i]) || at - i < distance[i])) nearest[i] = signal_f0[at];
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (valid_f0(out[i]) && valid_f0(nearest[i]) && std::fabs(std::log2(out[i] / nearest[i])) > OCTAVE_SLIP_LOG2)
            out[i] = nearest[i];
    }
    return out;
}

// Gives each unvoiced millisecond in the range a constant instead of an interpolated value: the
// first voiced value before the middle, the last one from the middle on. With a range of 100 to
// 300 ms, a gap at 150 takes the first and one at 250 the last.
std::vector<double> fill_unvoiced_inside(std::span<const double> f0_hz, int sample_rate, std::int64_t start_sample,
                                         std::int64_t end_sample) {
    std::vector<double> out(f0_hz.begin(), f0_hz.end());
    const std::int64_t start_ms = round_to_int(static_cast<double>(start_sample) / sample_rate * 1000.0);
    const std::int64_t end_ms = round_to_int(static_cast<double>(end_sample) / sample_rate * 1000.0);
    const std::int64_t lo = std::max<std::int64_t>(0, start_ms);
    const std::int64_t hi = std::min<std::int64_t>(static_cast<std::int64_t>(out.size()) - 1, end_ms);
    double first = NAN, last = NAN;
    bool any = false;
    // Finds both fill values before anything is written, so filled entries cannot be taken for
    // measured ones.
    for (std::int64_t i = lo; i <= hi; ++i)
        if (valid_f0(out[static_cast<std::size_t>(i)])) {
            if (!any) first = out[static_cast<std::size_t>(i)];
            last = out[static_cast<std::size_t>(i)];
            any = true;
        }
    if (!any) return out;
    const double middle = static_cast<double>(start_ms + end_ms) / 2.0;
    for (std::int64_t i = lo; i <= hi; ++i) {
        double& v = out[static_cast<std::size_t>(i)];
        if (!valid_f0(v)) v = static_cast<double>(i) < middle ? first : last;
    }
    return out;
}

// Falls back to 120 Hz for an empty track or an unvoiced entry, so callers can divide by the
// result. Samples beyond the track read its nearest end.
double f0_at_sample(std::span<const double> f0_hz, int sample_rate, std::int64_t sample) {
    if (f0_hz.empty()) return 120.0;
    const std::int64_t index = std::clamp<std::int64_t>(
        round_to_int(static_cast<double>(sample) / sample_rate * 1000.0), 0, static_cast<std::int64_t>(f0_hz.size()) - 1);
    const double v = f0_hz[static_cast<std::size_t>(index)];
    return valid_f0(v) ? v : 120.0;
}

// Finds pulses as minima of the residual. It takes the lowest sample near the middle, then walks
// back and forth, looking for each next pulse between inner and outer periods away. At a period of
// 100 samples, with inner 0.8 and outer 1.2, a pulse at 1000 searches 880 to 919 backwards and
// 1080 to 1119 forwards. The result is ascending and holds at least two pulses.
std::vector<std::int64_t> detect_pulses(std::span<const double> r, std::span<const double> f0_hz, int sample_rate,
                                        std::int64_t start, std::int64_t end, double theta, double inner,
                                        double outer, const CancelCheck& cancel) {
    const double R = sample_rate;
    auto F = [&](std::int64_t x) { return f0_at_sample(f0_hz, sample_rate, x); };
    auto at = [&](std::int64_t x) { return r[static_cast<std::size_t>(x)]; };
    const std::int64_t c = round_to_int(static_cast<double>(start + end) / 2.0);
    const std::int64_t T = std::max<std::int64_t>(1, round_to_int(R / F(c)));
    // One local period to either side of the middle, which is wide enough to contain a pulse when
    // the F0 there is right.
    const std::int64_t a0 = std::max(start, c - T), b0 = std::min(end, c + T);
    if (b0 <= a0) throw PhonationError("有效分析区间过短，无法检测声门脉冲。");
    std::vector<std::int64_t> pulses{argmin(r, a0, b0)};
    std::int64_t p = pulses.front();
    // The depth test applies to the pulse already stored, so the first one that fails theta is
    // kept and ends the walk.
    while (p > start && at(p) < theta) {
        check(cancel);
        const std::int64_t a = std::max(start, round_to_int(static_cast<double>(p) - outer * R / F(p)));
        // At least one sample wide, because argmin needs a non-empty range even when the window is
        // cut off at start.
        const std::int64_t b =
            std::max(a + 1, std::min(end, round_to_int(static_cast<double>(p) - inner * R / F(p))));
        const std::int64_t q = argmin(r, a, b);
        // No progress towards start; going on would repeat the same window for ever.
        if (q >= p) break;
        pulses.push_back(q);
        p = q;
    }
    // The forward walk begins again at the central pulse, not at the last one found backwards.
    p = pulses.front();
    while (p < end && at(p) < theta) {
        check(cancel);
        const std::int64_t a =
            std::min(end - 1, std::max(start, round_to_int(static_cast<double>(p) + inner * R / F(p))));
        const std::int64_t b = std::min(end, round_to_int(static_cast<double>(p) + outer * R / F(p)));
        if (b <= a) break;
        const std::int64_t q = argmin(r, a, b);
        if (q <= p) break;
        pulses.push_back(q);
        p = q;
    }
    std::sort(pulses.begin(), pulses.end());
    pulses.erase(std::unique(pulses.begin(), pulses.end()), pulses.end());
    // Pulses on the bounds themselves are dropped, since the cut-off windows can settle there
    // without a real minimum.
    std::erase_if(pulses, [&](std::int64_t x) { return !(start < x && x < end); });
    // With fewer than three pulses, the walk is discarded for a plain peak search on the inverted
    // residual. Its minimum spacing at 11025 Hz is floor(11025 / 300) = 36 samples.
    if (pulses.size() < 3) {
        std::vector<double> negated;
        for (std::int64_t i = start; i < end; ++i) negated.push_back(-at(i));
        const std::int64_t distance = std::max<std::int64_t>(10, static_cast<std::int64_t>(std::floor(R / 300.0)));
        pulses = peaks_with_distance(negated, distance);
        // Peak positions count from the start of the cut-out, so they are moved back to recording
        // samples.
        for (std::int64_t& x : pulses) x += start;
    }
    if (pulses.size() < 2) throw PhonationError("检测到的声门脉冲不足，请调整 F0 或脉冲检测参数。");
    return pulses;
}

// The early returns cover a non-positive length, an unchanged length and empty input, which
// becomes silence; only real length changes reach the resampler.
std::vector<double> resample_to_length(std::span<const double> values, std::int64_t length) {
    if (length <= 0) return {};
    const auto m = static_cast<std::size_t>(length);
    if (values.size() == m) return {values.begin(), values.end()};
    if (values.empty()) return std::vector<double>(m, 0.0);
    return dsp::resample(values, m);
}

// Squeezes or stretches the target's voiced values to the source's analysed range and blends each
// step towards them. With three steps, 100 Hz against 200 Hz gives 100, 150 and 200. Tracks keep
// the source's length, and step_count must be at least 2 because alpha divides by step_count - 1.
Matrix interpolate_target_f0(const PhonationAnalysisResult& source, const PhonationAnalysisResult& target,
                             std::size_t step_count) {
    const std::int64_t s_start = to_ms(source.start_sample), s_end = to_ms(source.end_sample);
    const std::int64_t t_start = to_ms(target.start_sample), t_end = to_ms(target.end_sample);
    const std::int64_t length = std::max<std::int64_t>(1, s_end - s_start + 1);
    std::vector<double> values;
    const auto t_size = static_cast<std::int64_t>(target.f0_hz.size());
    // Unvoiced target entries are left out, not stretched along, so gaps close up and zeros cannot
    // pull the contour down.
    for (std::int64_t i = std::max<std::int64_t>(0, t_start); i <= std::min(t_end, t_size - 1); ++i)
        if (valid_f0(target.f0_hz[static_cast<std::size_t>(i)])) values.push_back(target.f0_hz[static_cast<std::size_t>(i)]);
    if (values.empty()) throw PhonationError("目标音频没有可用于合成的有效 F0。");
    const std::vector<double> resampled = resample_to_length(values, length);
    // Starting from the source makes the difference zero outside its range, so those milliseconds
    // stay the same in every step.
    std::vector<double> laid = source.f0_hz;
    for (std::int64_t i = 0; i < length; ++i) {
        const std::int64_t index = s_start + i;
        if (index < 0) continue;
        if (index >= static_cast<std::int64_t>(laid.size())) break;
        laid[static_cast<std::size_t>(index)] = resampled[static_cast<std::size_t>(i)];
    }
    Matrix steps(step_count, source.f0_hz);
    for (std::size_t k = 0; k < step_count; ++k) {
        const double alpha = static_cast<double>(k) / static_cast<double>(step_count - 1);
        for (std::size_t i = 0; i < laid.size(); ++i)
            steps[k][i] = source.f0_hz[i] + (laid[i] - source.f0_hz[i]) * alpha;
    }
    return steps;
}

// Builds one residual per step on the source's time line. phonation_only keeps the source pulses
// and blends in target periods; the other types lay periods one after another at the spacing the
// step's F0 asks for. Both records need at least two pulses, and step_count must be at least 2.
Matrix make_residual_continuum(const PhonationAnalysisResult& source, const PhonationAnalysisResult& target,
                               ContinuumType continuum_type, std::size_t step_count, bool energy_match,
                               const CancelCheck& cancel) {
    // Computed for every type, so a target without valid F0 throws even for phonation_only.
    const Matrix f0 = interpolate_target_f0(source, target, step_count);
    const std::vector<double>& base = source.residual;
    const std::size_t n = base.size();
    Matrix steps(step_count, base);
    if (continuum_type == ContinuumType::phonation_only) {
        std::vector<double> q = base;
        for (std::size_t i = 0; i + 1 < source.pulses.size(); ++i) {
            check(cancel);
            const Period sp = period(source, i);
            // Periods are paired by relative position, since the two recordings can differ in
            // length and pulse count.
            const std::size_t j = nearest_by_relative(target, relative_position(source, static_cast<double>(source.pulses[i])));
            std::vector<double> borrowed =
                resample_to_length(period_values(target, j), static_cast<std::int64_t>(sp.length));
            // Measured on base, not q, so the reference is the untouched source period.
            peak_match(borrowed, std::span<const double>(base).subspan(sp.first, sp.length), energy_match);
            std::copy(borrowed.begin(), borrowed.end(), q.begin() + static_cast<std::ptrdiff_t>(sp.first));
        }
        for (std::size_t k = 0; k < step_count; ++k) {
            const double alpha = static_cast<double>(k) / static_cast<double>(step_count - 1);
            // A plain blend per sample works here because each borrowed period already has the
            // length of the one it replaces.
            for (std::size_t s = 0; s < n; ++s) steps[k][s] = base[s] + (q[s] - base[s]) * alpha;
        }
        return steps;
    }
    const std::int64_t first = source.pulses.front(), last = source.pulses.back();
    const auto rows = static_cast<std::int64_t>(f0.front().size());
    for (std::size_t k = 0; k < step_count; ++k) {
        check(cancel);
        const double alpha = static_cast<double>(k) / static_cast<double>(step_count - 1);
        std::vector<double>& step = steps[k];
        std::fill(step.begin() + first, step.begin() + last, 0.0);
        std::int64_t x = first;
        while (x <= last) {
            check(cancel);
            const std::int64_t ms = std::clamp<std::int64_t>(to_ms(x), 0, rows - 1);
            // Period in samples, for example 11025 / 110 rounded to 100. The floor of 1 Hz avoids
            // a division by zero in unvoiced entries, and T of at least 1 makes x advance.
            const std::int64_t T = std::max<std::int64_t>(
                1, round_to_int(M07_SAMPLE_RATE / std::max(f0[k][static_cast<std::size_t>(ms)], 1.0)));
            std::vector<double> piece;
            if (continuum_type == ContinuumType::f0_only) {
                // Only the spacing changes between steps: the waveform comes from the source
                // period nearest to x, resampled to T samples.
                piece = resample_to_length(period_values(source, nearest_by_sample(source, x)), T);
            } else {
                const double rho = relative_position(source, static_cast<double>(x));
                const std::vector<double> own = resample_to_length(period_values(source, nearest_by_relative(source, rho)), T);
                std::vector<double> other = resample_to_length(period_values(target, nearest_by_relative(target, rho)), T);
                // Levels are matched before mixing, so alpha changes the pulse shape and not the
                // peak level of the target part.
                peak_match(other, own, energy_match);
                piece.resize(own.size());
                for (std::size_t s = 0; s < own.size(); ++s) piece[s] = own[s] + (other[s] - own[s]) * alpha;
            }
            for (std::int64_t s = 0; s < T; ++s) {
                const std::int64_t pos = x + 1 + s;
                if (pos >= static_cast<std::int64_t>(n)) break;
                step[static_cast<std::size_t>(pos)] += piece[static_cast<std::size_t>(s)];
            }
            // The next period starts where this one closed, just as analysed periods run from
            // pulse to pulse.
            x += T;
        }
    }
    return steps;
}

// Runs each residual step through the source's LPC filters, overlap-adds the windowed frames and
// then adjusts the level. Target coefficients are not used, so the steps keep the source's
// spectral envelope. Samples outside the source bounds are carried over from the residual step.
Matrix synthesize_from_residual(const PhonationAnalysisResult& source, const Matrix& residual_steps,
                                bool normalize_to_source, double output_peak_limit, const CancelCheck& cancel) {
    const auto& cfg = source.config;
    const auto L = static_cast<std::size_t>(cfg.frame_length);
    const auto S = static_cast<std::size_t>(cfg.frame_shift);
    const std::vector<double> w = analysis_window(L, cfg.window_name);
    const std::int64_t start = source.start_sample, end = source.end_sample;
    // Mean magnitude over the whole source signal, computed once as the common level reference for
    // all steps.
    double source_mean = 0.0;
    for (double v : source.signal) source_mean += std::abs(v);
    source_mean /= static_cast<double>(std::max<std::size_t>(1, source.signal.size()));
    Matrix out = residual_steps;
    std::vector<double> y(L);
    for (std::size_t k = 0; k < residual_steps.size(); ++k) {
        check(cancel);
        const std::vector<double>& residual = residual_steps[k];
        std::vector<double>& step = out[k];
        std::fill(step.begin() + start, step.begin() + end + 1, 0.0);
        const Matrix frames = enframe(
            std::span<const double>(residual).subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start + 1)),
            L, S);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            check(cancel);
            // Frames without a stored coefficient row add nothing.
            if (i >= source.lpc_coefficients.size()) break;
            const std::vector<double>& a = source.lpc_coefficients[i];
            const std::size_t order = a.size() - 1;
            for (std::size_t s = 0; s < L; ++s) {
                double acc = frames[i][s];
                // Inverse of the analysis filter: the prediction from earlier outputs is taken off
                // again. Memory starts empty in each frame, so y can be reused without clearing.
                for (std::size_t j = 1; j <= order && j <= s; ++j) acc -= a[j] * y[s - j];
                y[s] = acc;
            }
            const std::int64_t base = start + static_cast<std::int64_t>(i * S);
            for (std::size_t s = 0; s < L; ++s) {
                const std::int64_t pos = base + static_cast<std::int64_t>(s);
                if (pos > end) break;
                step[static_cast<std::size_t>(pos)] += y[s] * w[s];
            }
        }
        if (normalize_to_source) {
            double mean = 0.0;
            for (double v : step) mean += std::abs(v);
            mean /= static_cast<double>(std::max<std::size_t>(1, step.size()));
            // A silent step is left alone; scaling it would divide by almost zero. Otherwise a
            // mean of 0.05 against a source mean of 0.1 doubles the step.
            if (mean > 1e-12) {
                const double scale = source_mean / mean;
                for (double& v : step) v *= scale;
            }
        }
        const double peak = peak_of(step);
        // Comes after the level match, so the limit has the last word and a limited step can end
        // below the source's level. A limit of zero or less turns this off.
        if (output_peak_limit > 0.0 && peak > output_peak_limit) {
            const double scale = output_peak_limit / peak;
            for (double& v : step) v *= scale;
        }
    }
    // This scan is needed because peak_of does not report NaN: std::max(m, NaN) keeps m.
    for (const auto& step : out)
        for (double v : step)
            if (!std::isfinite(v)) throw PhonationError("重合成产生了非有限数值，请调整 LPC 或脉冲检测参数。");
    return out;
}

// Accepts the two spellings alignment_text writes, matched exactly; note that the text is
// "normalize" while the enumerator is normalized.
F0AlignmentMode alignment_from_text(std::string_view text) {
    if (text == "normalize") return F0AlignmentMode::normalized;
    if (text == "onset") return F0AlignmentMode::onset;
    throw PhonationError("不支持的对齐方式：" + std::string(text));
}

std::string_view alignment_text(F0AlignmentMode mode) {
    return mode == F0AlignmentMode::normalized ? "normalize" : "onset";
}

// First and last voiced index, both inclusive; unvoiced gaps between them are ignored. The track
// 0, 0, 110, 0, 120, 0 gives 2 and 4, and an unvoiced one gives no value.
std::optional<std::pair<std::size_t, std::size_t>> voiced_range(std::span<const double> track) {
    std::optional<std::pair<std::size_t, std::size_t>> range;
    for (std::size_t i = 0; i < track.size(); ++i)
        if (valid_f0(track[i])) {
            if (!range) range.emplace(i, i);
            range->second = i;
        }
    return range;
}

namespace {

// Distance in milliseconds between the outer voiced entries, so a single voiced entry lasts 0.
double voiced_duration(std::span<const double> track) {
    const auto range = voiced_range(track);
    return range ? static_cast<double>(range->second - range->first) : 0.0;
}

// Position of each entry in a voiced range: percent of the range, or milliseconds since its onset.
std::vector<double> span_axis(std::size_t length, F0AlignmentMode mode) {
    if (mode == F0AlignmentMode::normalized) return linspace(0.0, 100.0, length);
    std::vector<double> axis(length);
    for (std::size_t i = 0; i < length; ++i) axis[i] = static_cast<double>(i);
    return axis;
}

}  // namespace

// In onset mode the axis spans the longer of the two voiced ranges: 250 ms and 400 ms with 21
// points give steps of 20 ms from 0 to 400. The floor of 1.0 keeps the axis from collapsing when
// neither range has any length.
std::vector<double> build_f0_control_axis(std::span<const double> source_f0, std::span<const double> target_f0,
                                          std::int64_t count, F0AlignmentMode mode) {
    const auto c = static_cast<std::size_t>(std::max<std::int64_t>(2, count));
    if (mode == F0AlignmentMode::normalized) return linspace(0.0, 100.0, c);
    return linspace(0.0, std::max({voiced_duration(source_f0), voiced_duration(target_f0), 1.0}), c);
}

// Reads a track at axis positions measured from its own voiced onset. Gaps inside the range are
// bridged by straight lines, because only voiced entries become nodes; positions past its end give
// 0, as happens to the shorter track on a shared onset axis.
std::vector<double> sample_f0_on_axis(std::span<const double> track, std::span<const double> axis,
                                      F0AlignmentMode mode) {
    std::vector<double> out(axis.size(), 0.0);
    const auto range = voiced_range(track);
    if (!range) return out;
    const std::size_t length = range->second - range->first + 1;
    const std::vector<double> own = span_axis(length, mode);
    std::vector<double> xs, ys;
    for (std::size_t i = 0; i < length; ++i) {
        const double v = track[range->first + i];
        if (valid_f0(v)) {
            xs.push_back(own[i]);
            ys.push_back(v);
        }
    }
    // Both ends of the voiced range are valid entries, so xs is not empty here; the test keeps
    // interp_inside within its nodes.
    for (std::size_t i = 0; i < axis.size(); ++i)
        if (axis[i] >= xs.front() && axis[i] <= xs.back()) out[i] = interp_inside(xs, ys, axis[i]);
    return out;
}

// The way back from control points to a 1 ms track. The unedited track supplies the length and the
// voiced range to write into; its values are not used otherwise. Points with an unvoiced value are
// skipped, so 100, 0 and 120 Hz at 0, 50 and 100 give 110 at 50.
std::vector<double> interpolate_f0_control_points(std::span<const double> axis, std::span<const double> values,
                                                  std::span<const double> unedited_f0, F0AlignmentMode mode) {
    std::vector<double> out(unedited_f0.size(), 0.0);
    const auto range = voiced_range(unedited_f0);
    if (!range) return out;
    std::vector<std::pair<double, double>> points;
    for (std::size_t i = 0; i < std::min(axis.size(), values.size()); ++i)
        if (std::isfinite(axis[i]) && valid_f0(values[i])) points.emplace_back(axis[i], values[i]);
    if (points.empty()) return out;
    std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<double> xs, ys;
    // Of points that share a position the first in input order stays; a second one would make a
    // zero-width segment and a division by zero.
    for (const auto& point : points)
        if (xs.empty() || point.first != xs.back()) {
            xs.push_back(point.first);
            ys.push_back(point.second);
        }
    const std::size_t length = range->second - range->first + 1;
    const std::vector<double> own = span_axis(length, mode);
    // Entries outside the span of the usable points stay 0, so removing the outer points shortens
    // the voiced range.
    for (std::size_t i = 0; i < length; ++i)
        if (own[i] >= xs.front() && own[i] <= xs.back()) out[range->first + i] = interp_inside(xs, ys, own[i]);
    return out;
}

std::pair<std::vector<double>, std::vector<double>> sample_f0_control_points(std::span<const double> track,
                                                                             std::int64_t count,
                                                                             F0AlignmentMode mode) {
    // Passing the track as both source and target makes the onset axis span its own duration.
    std::vector<double> axis = build_f0_control_axis(track, track, count, mode);
    std::vector<double> values = sample_f0_on_axis(track, axis, mode);
    return {std::move(axis), std::move(values)};
}

}  // namespace phonetic_core::manipulation

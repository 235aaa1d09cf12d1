#include "phonetic_core/praat/pitch.h"

#include <algorithm>
#include <bit>
#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include "phonetic_core/dsp/fft.h"
#include "phonetic_core/praat/interpolate.h"

namespace phonetic_core::praat {
namespace {

// Periods of the pitch floor in one analysis window.
constexpr double AC_PERIODS_PER_WINDOW = 3.0;
constexpr double AC_ACCURATE_PERIODS_PER_WINDOW = 6.0;
constexpr double CC_PERIODS_PER_WINDOW = 1.0;
// Automatic time step: four frames per window.
constexpr double FRAMES_PER_WINDOW = 4.0;
// Depth of the sinc interpolation of correlation peaks.
constexpr int SINC_DEPTH = 70;
constexpr int SINC_DEPTH_ACCURATE = 700;
// Correlations that differ by less than this count as equal when peaks are
// sought. A frame that reaches into digital silence correlates a constant
// with itself: the exact sums are equal at every lag and make no peak, but
// their FFT-computed values wobble in the last bits.
constexpr double FLAT_CORRELATION = 1e-12;
// The cross-correlation method prepares this many frames at a time (see
// PitchAnalysis::running_energies).
constexpr std::size_t CC_BATCH = 4;
// Transition costs are given for frames 10 ms apart.
constexpr double REFERENCE_TIME_STEP = 0.01;

enum class Method { ac, cc };

void check_settings(const PitchSettings& s) {
    if (!(s.min_f0 > 0.0) || !std::isfinite(s.min_f0)) throw std::invalid_argument("pitch floor must be positive");
    if (!(s.max_f0 > s.min_f0) || !std::isfinite(s.max_f0)) {
        throw std::invalid_argument("pitch ceiling must be above the pitch floor");
    }
    if (!(s.time_step >= 0.0) || !std::isfinite(s.time_step)) throw std::invalid_argument("time step must not be negative");
    if (s.max_candidates < 2) throw std::invalid_argument("maximum number of candidates must be at least 2");
}

// Praat keeps at least as many candidates as there are octave-cost steps of
// one floor between the floor and the ceiling: floor(ceiling / floor) of
// them, whatever smaller number was asked for. With a low floor the strongest
// peaks of a periodic frame are the many multiples of its period, each of
// strength near 1; fewer places would drop the true low candidate.
std::size_t effective_max_candidates(const PitchSettings& s) {
    const double ratio = std::floor(s.max_f0 / s.min_f0);
    // The ratio is finite here (check_settings); beyond any frame's number of
    // peaks it makes no difference, so it is capped far below overflow.
    constexpr double MAX_RATIO_CANDIDATES = 1e6;
    const auto by_range = static_cast<std::size_t>(std::min(ratio, MAX_RATIO_CANDIDATES));
    return std::max(s.max_candidates, by_range);
}

// The largest of |x[i] - offset| (0 when x is empty), in four running maxima
// so that the comparisons do not wait on one another.
double peak_magnitude(std::span<const double> x, double offset = 0.0) {
    double m0 = 0.0, m1 = 0.0, m2 = 0.0, m3 = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= x.size(); i += 4) {
        m0 = std::max(m0, std::fabs(x[i] - offset));
        m1 = std::max(m1, std::fabs(x[i + 1] - offset));
        m2 = std::max(m2, std::fabs(x[i + 2] - offset));
        m3 = std::max(m3, std::fabs(x[i + 3] - offset));
    }
    for (; i < x.size(); ++i) m0 = std::max(m0, std::fabs(x[i] - offset));
    return std::max(std::max(m0, m1), std::max(m2, m3));
}

// r[i] = sum[i] / sum[0] / ratio[i] for i < count: two lags at a time,
// which the compiler pairs in SSE2 registers (each quotient as it would be
// alone).
void divide_by_window(const double* __restrict sum, const double* __restrict ratio, double* __restrict r,
                      std::size_t count) {
    const double total = sum[0];
    std::size_t i = 0;
    for (; i + 2 <= count; i += 2) {
        for (std::size_t q = 0; q < 2; ++q) r[i + q] = sum[i + q] / total / ratio[i + q];
    }
    for (; i < count; ++i) r[i] = sum[i] / total / ratio[i];
}

// out[i] = (x[i] - a) - b for i < n, two at a time, which the compiler
// pairs in SSE2 registers.
void subtract_both(const double* __restrict x, double a, double b, double* __restrict out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        for (std::size_t q = 0; q < 2; ++q) out[i + q] = (x[i + q] - a) - b;
    }
    if (i < n) out[i] = (x[i] - a) - b;
}

// A candidate as it is recruited: its place (lag in samples), strength, and
// strength after the octave cost, by which the strongest are kept.
struct Peak {
    double lag;
    double strength;
    double local_strength;
};

// Working space of recruit_candidates, kept from frame to frame.
struct RecruitWork {
    std::vector<Peak> peaks;
    std::vector<double> even;  // the correlation with its mirror image, for the refinement
};

// The voiced candidates of one correlation function r (known beyond max_lag
// for the interpolation), appended to `out`: local maxima above half the
// voicing threshold, at most max_voiced of them (the strongest after the
// octave cost), refined on the sinc-interpolated curve.
void recruit_candidates(std::span<const double> r, std::size_t min_lag, std::size_t max_lag, double dx,
                        const PitchSettings& s, SincMaximum& refine, RecruitWork& work,
                        std::vector<PitchCandidate>& out) {
    const std::size_t max_voiced = s.max_candidates - 1;
    std::vector<Peak>& peaks = work.peaks;
    peaks.clear();
    // Higher candidates are favoured by the octave cost, up to the ceiling.
    auto local_strength = [&](double lag, double strength) {
        return strength - s.octave_cost * std::log2(s.max_f0 * std::max(lag * dx, 1.0 / s.max_f0));
    };
    for (std::size_t i = std::max<std::size_t>(min_lag, 1); i <= max_lag && i + 1 < r.size(); ++i) {
        // One branch, rarely taken, for the three tests.
        const bool peak = (r[i] > 0.5 * s.voicing_threshold) & (r[i] - r[i - 1] > FLAT_CORRELATION) &
                          (r[i + 1] - r[i] <= FLAT_CORRELATION);
        if (!peak) continue;
        const Maximum m = parabolic_maximum(r, i);
        const double strength = m.value > 1.0 ? 1.0 / m.value : m.value;
        const Peak p{m.position, strength, local_strength(m.position, strength)};
        if (peaks.size() < max_voiced) {
            peaks.push_back(p);
        } else {
            auto weakest = std::min_element(peaks.begin(), peaks.end(), [&](const Peak& a, const Peak& b) {
                return a.local_strength < b.local_strength;
            });
            if (p.local_strength > weakest->local_strength) *weakest = p;
        }
    }
    // A correlation is an even function of the lag: the interpolation may
    // reach across lag 0 into its mirror image.
    const std::size_t mirror = std::min<std::size_t>(static_cast<std::size_t>(refine.depth()), r.size() - 1);
    std::vector<double>& even = work.even;
    even.resize(mirror + r.size());
    for (std::size_t k = 0; k < mirror; ++k) even[k] = r[mirror - k];
    std::copy(r.begin(), r.end(), even.begin() + static_cast<std::ptrdiff_t>(mirror));
    out.reserve(out.size() + peaks.size());
    for (Peak& p : peaks) {
        const auto i = static_cast<std::size_t>(std::lround(p.lag));
        if (i >= 1 && i + 1 < r.size()) {
            const Maximum m = refine(even, i + mirror);
            p.lag = m.position - static_cast<double>(mirror);
            p.strength = m.value > 1.0 ? 1.0 / m.value : m.value;
        }
        out.push_back({1.0 / (dx * p.lag), p.strength});
    }
}

class PitchAnalysis {
public:
    PitchAnalysis(const Sound& sound, const PitchSettings& settings, Method method)
        : sound_(sound),
          s_(settings),
          method_(method),
          refine_(settings.very_accurate ? SINC_DEPTH_ACCURATE : SINC_DEPTH) {
        check_settings(s_);
        s_.max_candidates = effective_max_candidates(s_);
        dx_ = sound.dx();
        periods_per_window_ = method == Method::ac
                                  ? (s_.very_accurate ? AC_ACCURATE_PERIODS_PER_WINDOW : AC_PERIODS_PER_WINDOW)
                                  : CC_PERIODS_PER_WINDOW;
        if (s_.time_step == 0.0) s_.time_step = periods_per_window_ / s_.min_f0 / FRAMES_PER_WINDOW;
        const double duration = dx_ * static_cast<double>(sound.nx());
        if (s_.min_f0 < periods_per_window_ / duration || sound.nx() == 0) {
            throw std::runtime_error("To analyse this Sound, the pitch floor must not be less than " +
                                     std::to_string(periods_per_window_ / duration) + " Hz.");
        }
        window_duration_ = periods_per_window_ / s_.min_f0;
        period_ = static_cast<std::size_t>(std::floor(1.0 / s_.min_f0 / dx_));
        // The cross-correlation reaches one longest period beyond its window.
        const double frame_span = method == Method::ac ? window_duration_ : window_duration_ + 1.0 / s_.min_f0;
        grid_ = short_term_frames(sound, frame_span, s_.time_step);
        if (grid_.count == 0) throw std::runtime_error("The Sound is too short for a pitch analysis.");
        centre_channels();
    }

    Pitch run() {
        Pitch pitch;
        pitch.xmin = sound_.xmin();
        pitch.xmax = sound_.xmax();
        pitch.dx = grid_.dt;
        pitch.x1 = grid_.t1;
        pitch.ceiling = s_.max_f0;
        pitch.max_candidates = s_.max_candidates;
        pitch.frames.resize(grid_.count);
        if (method_ == Method::ac) {
            run_ac(pitch);
        } else {
            run_cc(pitch);
        }
        find_pitch_path(pitch, s_.silence_threshold, s_.voicing_threshold, s_.octave_cost, s_.octave_jump_cost,
                        s_.voiced_unvoiced_cost, s_.max_f0);
        return pitch;
    }

private:
    // Each channel's mean over the whole sound, which every sample read
    // loses, and the largest absolute value that remains. The centred
    // channels are not stored: a copy of a long sound costs more in fresh
    // memory than the subtractions.
    void centre_channels() {
        global_peak_ = 0.0;
        means_.reserve(sound_.channel_count());
        for (const auto& c : sound_.channels()) {
            double mean = 0.0;
            for (double v : c) mean += v;
            mean /= static_cast<double>(c.size());
            means_.push_back(mean);
            global_peak_ = std::max(global_peak_, peak_magnitude(c, mean));
        }
    }

    // Index of the last sample at or before time t (may be -1).
    std::ptrdiff_t left_sample(double t) const {
        return static_cast<std::ptrdiff_t>(std::floor((t - sound_.x1()) / dx_));
    }

    double sample(std::size_t c, std::ptrdiff_t i) const {
        return i >= 0 && i < static_cast<std::ptrdiff_t>(sound_.nx())
                   ? sound_.channel(c)[static_cast<std::size_t>(i)] - means_[c]
                   : 0.0;
    }

    // Samples start .. start + out.size() - 1 of channel c less `offset`:
    // sample(c, i) - offset, with the range checked once.
    void read_less(std::size_t c, std::ptrdiff_t start, double offset, std::span<double> out) const {
        const auto size = static_cast<std::ptrdiff_t>(out.size());
        const auto nx = static_cast<std::ptrdiff_t>(sound_.nx());
        const std::ptrdiff_t inside_from = std::clamp<std::ptrdiff_t>(-start, 0, size);
        const std::ptrdiff_t inside_to = std::clamp<std::ptrdiff_t>(nx - start, inside_from, size);
        const double outside = 0.0 - offset;
        std::fill(out.begin(), out.begin() + inside_from, outside);
        if (inside_to > inside_from) {
            subtract_both(sound_.channel(c).data() + (start + inside_from), means_[c], offset,
                          out.data() + inside_from, static_cast<std::size_t>(inside_to - inside_from));
        }
        std::fill(out.begin() + inside_to, out.end(), outside);
    }

    // The local mean of every frame in channel c: the mean of one longest
    // period on either side of the frame centre (the first sample after the
    // frame's time). Each is a sum in sample order; four frames inside the
    // sound are summed side by side, so that the additions do not wait on
    // one another.
    std::vector<double> channel_local_means(std::size_t c) const {
        const auto period = static_cast<std::ptrdiff_t>(period_);
        const auto nx = static_cast<std::ptrdiff_t>(sound_.nx());
        const double* x = sound_.channel(c).data();
        const double mean = means_[c];
        auto first_of = [&](std::size_t f) { return left_sample(grid_.time(f)) + 1 - period; };
        auto inside = [&](std::size_t f) { return first_of(f) >= 0 && first_of(f) + 2 * period <= nx; };
        std::vector<double> means(grid_.count);
        const auto divisor = static_cast<double>(2 * period);
        std::size_t f = 0;
        while (f < grid_.count) {
            if (f + 4 <= grid_.count && inside(f) && inside(f + 3)) {
                const double *x0 = x + first_of(f), *x1 = x + first_of(f + 1), *x2 = x + first_of(f + 2),
                             *x3 = x + first_of(f + 3);
                double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
                for (std::ptrdiff_t i = 0; i < 2 * period; ++i) {
                    s0 += x0[i] - mean;
                    s1 += x1[i] - mean;
                    s2 += x2[i] - mean;
                    s3 += x3[i] - mean;
                }
                means[f] = s0 / divisor;
                means[f + 1] = s1 / divisor;
                means[f + 2] = s2 / divisor;
                means[f + 3] = s3 / divisor;
                f += 4;
            } else {
                double sum = 0.0;
                for (std::ptrdiff_t i = first_of(f); i < first_of(f) + 2 * period; ++i) sum += sample(c, i);
                means[f] = sum / divisor;
                f += 1;
            }
        }
        return means;
    }

    // The local means of every channel, indexed [channel][frame].
    std::vector<std::vector<double>> local_means() const {
        std::vector<std::vector<double>> local(means_.size());
        for (std::size_t c = 0; c < means_.size(); ++c) local[c] = channel_local_means(c);
        return local;
    }

    // The number of whole samples in one analysis window.
    std::size_t window_samples() const { return static_cast<std::size_t>(std::floor(window_duration_ / dx_)); }

    // Half the number of samples in one analysis window.
    std::size_t window_half() const {
        const std::size_t nsamp = window_samples();
        return nsamp / 2 >= 2 ? nsamp / 2 - 1 : 1;
    }

    // The longest lag at which the autocorrelation method looks for a peak:
    // the window's whole samples shared among its periods of the floor,
    // rounded to the nearest lag. This is one sample beyond the floor's
    // period where that period has a fraction above one half (266.67
    // samples at 60 Hz and 16 kHz gives 267), so a voice a hair below the
    // floor still finds its peak there.
    std::size_t ac_peak_lag_limit() const {
        const double lags = static_cast<double>(window_samples()) / periods_per_window_;
        return static_cast<std::size_t>(std::floor(lags + 0.5));
    }

    void run_ac(Pitch& pitch) {
        const std::size_t half = window_half() + 1;
        const std::size_t n = 2 * half;
        // Peaks are sought up to one longest period; the correlation is
        // known further, for the interpolation.
        const std::size_t peak_limit = ac_peak_lag_limit();
        const std::size_t max_lag = std::min(std::max(period_, peak_limit) + 2, n - 1);
        const std::size_t nfft = std::bit_ceil(n + half + 1);
        std::vector<double> window(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (s_.very_accurate) {
                const double imid = 0.5 * static_cast<double>(n + 1);
                const double edge = std::exp(-12.0);
                const double x = (static_cast<double>(i + 1) - imid) / static_cast<double>(n + 1);
                window[i] = (std::exp(-48.0 * x * x) - edge) / (1.0 - edge);
            } else {
                window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                   static_cast<double>(n - 1));
            }
        }
        dsp::RealFft fft(nfft);
        const std::size_t known_lag = std::max(half, max_lag + 1);
        std::vector<double> sum(known_lag + 1);
        // The autocorrelation of the frame in the transform's first n
        // values, in its own buffer, times n: the lags that are used are
        // scaled as they are read.
        const std::span<double> signal = fft.signal();
        const std::span<double> frame = signal.first(n);
        const double scale = 1.0 / static_cast<double>(nfft);
        auto autocorrelation = [&] {
            std::fill(signal.begin() + static_cast<std::ptrdiff_t>(n), signal.end(), 0.0);
            fft.forward();
            for (auto& v : fft.spectrum()) v = dsp::cplx(std::norm(v), 0.0);
            fft.inverse_unscaled();
        };
        std::copy(window.begin(), window.end(), frame.begin());
        autocorrelation();
        // The window's own normalised autocorrelation, by which each frame's is divided.
        std::vector<double> window_ratio(known_lag + 1);
        for (std::size_t i = 0; i <= known_lag; ++i) window_ratio[i] = (signal[i] * scale) / (signal[0] * scale);
        std::vector<double> r(known_lag + 1);
        const std::vector<std::vector<double>> local = local_means();
        for (std::size_t f = 0; f < grid_.count; ++f) {
            const std::ptrdiff_t centre = left_sample(grid_.time(f)) + 1;
            const std::ptrdiff_t start = centre - static_cast<std::ptrdiff_t>(half);
            std::fill(sum.begin(), sum.end(), 0.0);
            double local_peak = 0.0;
            for (std::size_t c = 0; c < means_.size(); ++c) {
                read_less(c, start, local[c][f], frame);
                for (std::size_t i = 0; i < n; ++i) frame[i] *= window[i];
                // The peak of the windowed frame within half a period of its centre.
                local_peak = std::max(local_peak, peak_magnitude(frame.subspan(half - period_ / 2, 2 * (period_ / 2))));
                autocorrelation();
                for (std::size_t i = 0; i <= known_lag; ++i) sum[i] += signal[i] * scale;
            }
            PitchFrame& out = pitch.frames[f];
            out.intensity = global_peak_ > 0.0 ? std::min(1.0, local_peak / global_peak_) : 0.0;
            out.candidates.push_back({0.0, 0.0});
            if (!(sum[0] > 0.0)) continue;
            divide_by_window(sum.data(), window_ratio.data(), r.data(), known_lag + 1);
            recruit_candidates(r, 2, peak_limit, dx_, s_, refine_, work_, out.candidates);
        }
    }

    // One frame of the cross-correlation method while a batch of frames is
    // worked on: its span, the running energy of the span, and the sums over
    // the channels.
    struct CcFrame {
        std::ptrdiff_t centre = 0;  // the first sample after the frame's time
        std::ptrdiff_t start = 0;   // the span's first sample
        std::vector<double> segment, prefix, num, energy;
        double head_energy = 0.0;
        double local_peak = 0.0;
    };

    void run_cc(Pitch& pitch) {
        const std::size_t half = window_half();
        const std::size_t n = 2 * half;
        // Lags up to the window's own length; the span holds the window and
        // its furthest lagged copy.
        const std::size_t max_lag = n;
        const std::size_t span = n + max_lag;
        // A circular correlation of the head with the span over span points
        // or more never wraps for these lags: the furthest product is
        // head[n-1] seg[n-1 + max_lag], the span's last sample.
        const std::size_t nfft = std::bit_ceil(span);
        dsp::RealFft fft(nfft);
        const std::span<double> signal = fft.signal();
        const std::span<dsp::cplx> spectrum = fft.spectrum();
        std::vector<dsp::cplx> head_spectrum(fft.bins());
        // The correlation comes out times nfft; the lags that are used are
        // scaled as they are read.
        const double scale = 1.0 / static_cast<double>(nfft);
        std::vector<double> r(max_lag + 1);
        std::array<CcFrame, CC_BATCH> batch;
        for (CcFrame& frame : batch) {
            frame.segment.resize(span);
            frame.prefix.resize(span + 1);
            frame.num.resize(max_lag + 1);
            frame.energy.resize(max_lag + 1);
        }
        const std::vector<std::vector<double>> local = local_means();
        for (std::size_t f0 = 0; f0 < grid_.count; f0 += CC_BATCH) {
            const std::span<CcFrame> frames(batch.data(), std::min(CC_BATCH, grid_.count - f0));
            for (std::size_t q = 0; q < frames.size(); ++q) {
                CcFrame& frame = frames[q];
                frame.centre = left_sample(grid_.time(f0 + q)) + 1;
                // The span starts at the last sample at or before one longest
                // period ahead of the frame time.
                frame.start = left_sample(grid_.time(f0 + q) - 1.0 / s_.min_f0);
                std::fill(frame.num.begin(), frame.num.end(), 0.0);
                std::fill(frame.energy.begin(), frame.energy.end(), 0.0);
                frame.head_energy = 0.0;
                frame.local_peak = 0.0;
            }
            for (std::size_t c = 0; c < means_.size(); ++c) {
                for (std::size_t q = 0; q < frames.size(); ++q) {
                    read_less(c, frames[q].start, local[c][f0 + q], frames[q].segment);
                }
                running_energies(frames, span);
                for (CcFrame& frame : frames) {
                    const std::vector<double>& segment = frame.segment;
                    const std::vector<double>& prefix = frame.prefix;
                    // The peak within half a window of the frame centre, which
                    // the span holds.
                    const auto centre = static_cast<std::size_t>(frame.centre - frame.start);
                    frame.local_peak = std::max(
                        frame.local_peak, peak_magnitude(std::span<const double>(segment).subspan(centre - half, 2 * half)));
                    // num[j] = sum_i head[i] seg[i + j]: the correlation of the
                    // span with its first n samples.
                    // Transformed in place: the head alone, then the whole span.
                    std::copy(segment.begin(), segment.begin() + static_cast<std::ptrdiff_t>(n), signal.begin());
                    std::fill(signal.begin() + static_cast<std::ptrdiff_t>(n), signal.end(), 0.0);
                    fft.forward();
                    std::copy(spectrum.begin(), spectrum.end(), head_spectrum.begin());
                    std::copy(segment.begin() + static_cast<std::ptrdiff_t>(n), segment.end(),
                              signal.begin() + static_cast<std::ptrdiff_t>(n));
                    fft.forward();
                    // Written out: the library's complex product guards against
                    // infinities, which cannot occur here, at several times the cost.
                    for (std::size_t k = 0; k < spectrum.size(); ++k) {
                        const double a = spectrum[k].real(), b = spectrum[k].imag();
                        const double c2 = head_spectrum[k].real(), d = head_spectrum[k].imag();
                        spectrum[k] = dsp::cplx(a * c2 + b * d, b * c2 - a * d);
                    }
                    fft.inverse_unscaled();
                    for (std::size_t j = 0; j <= max_lag; ++j) {
                        frame.num[j] += signal[j] * scale;
                        frame.energy[j] += prefix[j + n] - prefix[j];
                    }
                    frame.head_energy += prefix[n];
                }
            }
            for (std::size_t q = 0; q < frames.size(); ++q) {
                const CcFrame& frame = frames[q];
                PitchFrame& out = pitch.frames[f0 + q];
                out.intensity = global_peak_ > 0.0 ? std::min(1.0, frame.local_peak / global_peak_) : 0.0;
                out.candidates.push_back({0.0, 0.0});
                if (!(frame.head_energy > 0.0)) continue;
                for (std::size_t j = 0; j <= max_lag; ++j) {
                    const double d = frame.head_energy * frame.energy[j];
                    r[j] = d > 0.0 ? frame.num[j] / std::sqrt(d) : 0.0;
                }
                recruit_candidates(r, 2, n - 1, dx_, s_, refine_, work_, out.candidates);
            }
        }
    }

    // prefix[i + 1] = prefix[i] + segment[i]^2 (prefix[0] = 0) for i < span
    // in each frame: a full batch's sums side by side, each in sample order.
    static void running_energies(std::span<CcFrame> frames, std::size_t span) {
        if (frames.size() == CC_BATCH) {
            static_assert(CC_BATCH == 4);
            const double *s0 = frames[0].segment.data(), *s1 = frames[1].segment.data(),
                         *s2 = frames[2].segment.data(), *s3 = frames[3].segment.data();
            double *p0 = frames[0].prefix.data(), *p1 = frames[1].prefix.data(), *p2 = frames[2].prefix.data(),
                   *p3 = frames[3].prefix.data();
            double e0 = 0.0, e1 = 0.0, e2 = 0.0, e3 = 0.0;
            p0[0] = p1[0] = p2[0] = p3[0] = 0.0;
            for (std::size_t i = 0; i < span; ++i) {
                p0[i + 1] = e0 += s0[i] * s0[i];
                p1[i + 1] = e1 += s1[i] * s1[i];
                p2[i + 1] = e2 += s2[i] * s2[i];
                p3[i + 1] = e3 += s3[i] * s3[i];
            }
            return;
        }
        for (CcFrame& frame : frames) {
            double e = 0.0;
            frame.prefix[0] = 0.0;
            for (std::size_t i = 0; i < span; ++i) frame.prefix[i + 1] = e += frame.segment[i] * frame.segment[i];
        }
    }

    const Sound& sound_;
    PitchSettings s_;
    Method method_;
    double dx_ = 0.0;
    double periods_per_window_ = 0.0;
    double window_duration_ = 0.0;
    std::size_t period_ = 0;  // samples in one period of the pitch floor
    SincMaximum refine_;
    RecruitWork work_;
    ShortTermFrames grid_;
    double global_peak_ = 0.0;
    std::vector<double> means_;  // per channel
};

}  // namespace

double Pitch::selected_frequency(std::size_t i) const {
    if (frames[i].candidates.empty()) return 0.0;
    const double f = frames[i].candidates.front().frequency;
    return f > 0.0 && f < ceiling ? f : 0.0;
}

Pitch to_pitch_ac(const Sound& sound, const PitchSettings& settings) {
    return PitchAnalysis(sound, settings, Method::ac).run();
}

Pitch to_pitch_cc(const Sound& sound, const PitchSettings& settings) {
    return PitchAnalysis(sound, settings, Method::cc).run();
}

Pitch to_pitch(const Sound& sound, double time_step, double min_f0, double max_f0) {
    PitchSettings s;
    s.time_step = time_step;
    s.min_f0 = min_f0;
    s.max_f0 = max_f0;
    return to_pitch_ac(sound, s);
}

void find_pitch_path(Pitch& pitch, double silence_threshold, double voicing_threshold, double octave_cost,
                     double octave_jump_cost, double voiced_unvoiced_cost, double ceiling) {
    const std::size_t nframes = pitch.frames.size();
    if (nframes == 0) return;
    const double correction = pitch.dx > 0.0 ? REFERENCE_TIME_STEP / pitch.dx : 1.0;
    octave_jump_cost *= correction;
    voiced_unvoiced_cost *= correction;
    auto voiceless = [&](double f) { return !(f > 0.0 && f < ceiling); };

    // Every frame's scores and back pointers in one array each: frame i's
    // candidates at [first[i], first[i + 1]).
    std::vector<std::size_t> first(nframes + 1, 0);
    for (std::size_t i = 0; i < nframes; ++i) first[i + 1] = first[i] + pitch.frames[i].candidates.size();
    std::vector<double> delta(first[nframes]);
    std::vector<std::size_t> back(first[nframes], 0);
    for (std::size_t i = 0; i < nframes; ++i) {
        const PitchFrame& frame = pitch.frames[i];
        const double unvoiced_strength =
            silence_threshold <= 0.0
                ? voicing_threshold
                : voicing_threshold +
                      std::max(0.0, 2.0 - frame.intensity * (1.0 + voicing_threshold) / silence_threshold);
        for (std::size_t j = 0; j < frame.candidates.size(); ++j) {
            const PitchCandidate& c = frame.candidates[j];
            delta[first[i] + j] = voiceless(c.frequency) ? unvoiced_strength
                                                         : c.strength - octave_cost * std::log2(ceiling / c.frequency);
        }
    }
    for (std::size_t i = 1; i < nframes; ++i) {
        const auto& prev = pitch.frames[i - 1].candidates;
        const auto& cur = pitch.frames[i].candidates;
        const double* prev_delta = delta.data() + first[i - 1];
        for (std::size_t j = 0; j < cur.size(); ++j) {
            const double f2 = cur[j].frequency;
            double best = -HUGE_VAL;
            std::size_t best_k = 0;
            for (std::size_t k = 0; k < prev.size(); ++k) {
                const double f1 = prev[k].frequency;
                const bool u1 = voiceless(f1), u2 = voiceless(f2);
                const double cost = u1 && u2   ? 0.0
                                    : u1 || u2 ? voiced_unvoiced_cost
                                               : octave_jump_cost * std::fabs(std::log2(f1 / f2));
                const double value = prev_delta[k] - cost;
                if (value > best) {
                    best = value;
                    best_k = k;
                }
            }
            delta[first[i] + j] += best;
            back[first[i] + j] = best_k;
        }
    }
    const auto last = delta.begin() + static_cast<std::ptrdiff_t>(first[nframes - 1]);
    std::size_t place = static_cast<std::size_t>(std::max_element(last, delta.end()) - last);
    for (std::size_t i = nframes; i-- > 0;) {
        auto& cands = pitch.frames[i].candidates;
        const std::size_t chosen = place;
        if (i > 0) place = back[first[i] + chosen];
        if (chosen != 0) std::swap(cands[0], cands[chosen]);
    }
}

}  // namespace phonetic_core::praat

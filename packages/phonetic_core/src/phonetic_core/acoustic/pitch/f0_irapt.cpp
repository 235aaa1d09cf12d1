#include "phonetic_core/acoustic/pitch/f0_irapt.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <deque>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "phonetic_core/acoustic/frames/frame_grid.h"
#include "phonetic_core/dsp/convolve.h"
#include "phonetic_core/dsp/fft.h"
#include "phonetic_core/dsp/filter.h"
#include "phonetic_core/dsp/resample.h"
#include "phonetic_core/dsp/stats.h"
#include "phonetic_core/dsp/windows.h"

namespace phonetic_core::acoustic {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

// Index of the smallest value of v[lo .. hi], the lowest index on ties.
std::size_t argmin_range(std::span<const double> v, std::size_t lo, std::size_t hi) {
    std::size_t best = lo;
    for (std::size_t j = lo + 1; j <= hi; ++j) {
        if (v[j] < v[best]) best = j;
    }
    return best;
}

std::size_t argmin(std::span<const double> v) { return v.empty() ? 0 : argmin_range(v, 0, v.size() - 1); }

double min_value(std::span<const double> v) { return v[argmin(v)]; }

std::size_t clamp_candidate(std::ptrdiff_t j, std::size_t n) {
    return static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(j, 0, static_cast<std::ptrdiff_t>(n) - 1));
}

// The bank's prototype: a Hamming-windowed sinc low-pass with cutoff 1/360
// of the Nyquist rate, not normalised, zero-extended to 1080 taps. The speech
// mode uses a shorter filter (better time resolution) centred in the same 721
// taps, so both modes share the bank's 360-sample delay.
std::vector<double> bank_prototype(bool speech) {
    const double cutoff = 1.0 / static_cast<double>(IRAPT_CHANNELS);
    std::vector<double> h;
    if (speech) {
        h.assign(IRAPT_PROTOTYPE_PAD_SPEECH, 0.0);
        const auto core = dsp::firwin(IRAPT_PROTOTYPE_TAPS_SPEECH, cutoff, dsp::WindowSpec::hamming_window(), true,
                                      false);
        h.insert(h.end(), core.begin(), core.end());
        h.resize(h.size() + IRAPT_PROTOTYPE_PAD_SPEECH, 0.0);
    } else {
        h = dsp::firwin(IRAPT_PROTOTYPE_TAPS_SUSTAINED, cutoff, dsp::WindowSpec::hamming_window(), true, false);
    }
    h.resize(IRAPT_BANK_TAPS, 0.0);
    return h;
}

// The 49-tap half-band low-pass of the factor-2 lag interpolation (sums to 1).
const std::vector<double>& interpolation_filter() {
    static const std::vector<double> g = dsp::firwin(IRAPT_INTERPOLATION_TAPS, 0.5);
    return g;
}

void check_finite(std::span<const double> x) {
    for (double v : x) {
        if (!std::isfinite(v)) throw std::invalid_argument("IRAPT: the signal holds a non-finite sample");
    }
}

// The signal at 44.1 kHz, into `resampled` unless it is at that rate
// already; fs must be a whole number of hertz.
std::span<const double> to_working_rate(std::span<const double> sig, double fs, std::vector<double>& resampled) {
    if (fs != std::floor(fs) || fs > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        throw std::invalid_argument("IRAPT: the sampling rate must be a whole number of hertz");
    }
    if (fs == IRAPT_WORKING_RATE) return sig;
    resampled = dsp::resample_poly(sig, static_cast<std::size_t>(IRAPT_WORKING_RATE), static_cast<std::size_t>(fs));
    return resampled;
}

std::vector<double> frame_times(std::size_t n) {
    std::vector<double> t(n);
    for (std::size_t i = 0; i < n; ++i) {
        t[i] = static_cast<double>(i) * static_cast<double>(IRAPT_HOP_44K) / IRAPT_WORKING_RATE;
    }
    return t;
}

// One frame at a time: the bank's bands, then the candidate costs.
struct FrameStream {
    FrameStream(std::span<const double> x6300, const IraptSettings& s)
        : bank(x6300, s.prototype), evaluate(s), costs(s.candidate_count()) {}
    std::size_t frames() const { return bank.frames(); }
    // Bands of frame i into amps and freqs, its costs into `costs`.
    void read(std::size_t i, std::span<double> amps, std::span<double> freqs) {
        bank.read(i, amps, freqs);
        evaluate.frame(amps, freqs, costs);
    }

    BandReader bank;
    CandidateCosts evaluate;
    std::vector<double> costs;
};

// The sustained mode: the path search over the whole signal, then the
// final F0 of each frame from its candidate (a second pass over the bank,
// which is cheaper than keeping every frame's bands), then the voicing
// decision.
IraptResult estimate_sustained(std::span<const double> x6300, const IraptSettings& s) {
    FrameStream stream(x6300, s);
    const std::size_t frames = stream.frames();
    const std::size_t n_cand = s.candidate_count();
    std::vector<double> amps(IRAPT_BANDS), freqs(IRAPT_BANDS);
    PathSearch search(n_cand, s.max_step, frames);
    IraptResult out;
    out.voicing.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        stream.read(i, amps, freqs);
        search.add(stream.costs);
        out.voicing[i] = 0.0 - min_value(stream.costs);
    }
    const std::vector<std::size_t> path = search.path();
    const std::vector<bool> voiced = get_vu_dp(out.voicing);
    out.f0.assign(frames, 0.0);
    for (std::size_t i = 0; i < frames; ++i) {
        if (!voiced[i]) continue;
        stream.bank.read(i, amps, freqs);
        out.f0[i] = get_final_f0(s.frequencies[std::min(path[i], n_cand - 1)], amps, freqs);
    }
    return out;
}

// The speech mode: a path search over the first chunk of 60 frames, then a
// running search that leaks its accumulated costs and reports, for every new
// frame, the candidate 59 frames back on the best path so far.
//
// The window of predecessor offsets starts out holding the first chunk's own
// offsets (frames 0 .. 59, frame 0's row unused), so during the first 59
// running steps the trace-back continues along the chunk's path search. Each
// stored offset points to a candidate within range, so every traced-back
// candidate stays within range.
IraptResult estimate_speech(std::span<const double> x6300, const IraptSettings& s) {
    FrameStream stream(x6300, s);
    const std::size_t frames = stream.frames();
    const std::size_t n_cand = s.candidate_count();
    const std::vector<double>& costs = stream.costs;
    const std::size_t chunk = std::min(IRAPT_SPEECH_CHUNK, frames);
    const std::size_t out_len = frames >= IRAPT_SPEECH_CHUNK ? frames - (IRAPT_SPEECH_CHUNK - 1) : 1;

    // Bands of the last 60 frames: output n needs frame n when frame n + 59 arrives.
    RowMatrix ring_amps(IRAPT_SPEECH_CHUNK, IRAPT_BANDS), ring_freqs(IRAPT_SPEECH_CHUNK, IRAPT_BANDS);
    auto read = [&](std::size_t i) {
        const std::size_t slot = i % IRAPT_SPEECH_CHUNK;
        stream.read(i, ring_amps.row(slot), ring_freqs.row(slot));
    };
    auto energy = [&](std::size_t i) {
        double e = 0.0;
        for (double a : ring_amps.row(i % IRAPT_SPEECH_CHUNK)) e += a * a;
        return std::max(IRAPT_MIN_FRAME_ENERGY, e);
    };
    auto final_f0 = [&](std::size_t i, std::size_t c) {
        const std::size_t slot = i % IRAPT_SPEECH_CHUNK;
        return get_final_f0(s.frequencies[c], ring_amps.row(slot), ring_freqs.row(slot));
    };

    IraptResult out;
    out.f0.assign(out_len, 0.0);
    out.voicing.assign(out_len, 0.0);
    PathSearch first(n_cand, s.max_step, chunk);
    double voicing0 = 0.0;
    for (std::size_t i = 0; i < chunk; ++i) {
        read(i);
        first.add(costs);
        if (i == 0) voicing0 = (0.0 - min_value(costs)) / energy(0);
    }
    out.f0[0] = s.frequencies[first.path()[0]];
    if (out_len >= IRAPT_SPEECH_CHUNK) out.voicing[0] = voicing0;

    std::deque<std::vector<std::int8_t>> window;
    for (std::size_t i = 0; i < chunk; ++i) window.emplace_back(first.offsets(i).begin(), first.offsets(i).end());
    std::vector<double> running = first.totals();
    std::vector<double> leaked(n_cand);
    std::vector<double> next(n_cand);
    for (std::size_t n = 1; n < out_len; ++n) {
        const std::size_t frame = IRAPT_SPEECH_CHUNK - 1 + n;
        read(frame);
        for (std::size_t j = 0; j < n_cand; ++j) leaked[j] = IRAPT_SPEECH_LEAKAGE * running[j];
        std::vector<std::int8_t> offsets = std::move(window.front());
        window.pop_front();
        dp_step(leaked, costs, s.max_step, next, offsets);
        window.push_back(std::move(offsets));

        std::ptrdiff_t j = static_cast<std::ptrdiff_t>(argmin(next));
        for (std::size_t row = window.size() - 1; row >= 1; --row) {
            j += window[row][clamp_candidate(j, n_cand)];
        }
        out.f0[n] = final_f0(n, clamp_candidate(j, n_cand));
        out.voicing[n] = (0.0 - min_value(costs)) / energy(frame);
        running.swap(next);
    }
    return out;
}

}  // namespace

IraptSettings make_irapt_settings(std::string_view sig_type, double min_f0, double max_f0) {
    IraptSettings s;
    s.speech = sig_type == IRAPT_SPEECH;
    // std::max / std::min keep the fixed bound when the caller's is NaN.
    s.lo = std::max(s.speech ? IRAPT_SPEECH_LO_FLOOR : IRAPT_SUSTAINED_LO_FLOOR, min_f0);
    s.hi = std::min(IRAPT_HI_CAP, max_f0);
    if (!(s.lo <= s.hi)) throw std::invalid_argument("IRAPT: the lower F0 limit lies above the upper one");
    const double range = s.hi - s.lo;
    if (range != std::floor(range)) throw std::invalid_argument("IRAPT: the F0 range is not a whole number of hertz");
    s.max_step = s.speech ? IRAPT_SPEECH_MAX_STEP : IRAPT_SUSTAINED_MAX_STEP;

    s.left = static_cast<std::size_t>(std::floor(IRAPT_ANALYSIS_RATE / s.hi)) + 1;
    s.right = static_cast<std::size_t>(std::ceil(IRAPT_ANALYSIS_RATE / s.lo)) + 1;
    const std::size_t n_act = 2 * (s.right - s.left) + 1;
    s.lags.resize(n_act);
    s.frequencies.resize(n_act);
    for (std::size_t j = 0; j < n_act; ++j) {
        s.lags[j] = static_cast<double>(s.left) - 1.0 + 0.5 * static_cast<double>(j);
        s.frequencies[j] = IRAPT_ANALYSIS_RATE / s.lags[j];
    }

    // Weights on the whole-hertz grid lo, lo + 1, ..., hi, rising linearly.
    const std::size_t n_point = static_cast<std::size_t>(round_half_even(range)) + 1;
    std::vector<double> grid(n_point), grid_weights(n_point);
    for (std::size_t i = 0; i < n_point; ++i) {
        grid[i] = s.lo + static_cast<double>(i);
        grid_weights[i] = n_point == 1 ? IRAPT_WEIGHT_AT_LO
                                       : IRAPT_WEIGHT_AT_LO + (1.0 - IRAPT_WEIGHT_AT_LO) * static_cast<double>(i) /
                                                                  static_cast<double>(n_point - 1);
    }
    s.weights = dsp::interp(s.frequencies, grid, grid_weights);
    s.prototype = bank_prototype(s.speech);
    return s;
}

std::vector<double> irapt_analysis_signal(std::span<const double> x44k, bool pre_emphasis) {
    std::vector<double> x = dsp::resample_poly(x44k, 1, IRAPT_DECIMATION);
    if (pre_emphasis) {
        for (std::size_t n = x.size(); n-- > 1;) x[n] -= IRAPT_PRE_EMPHASIS * x[n - 1];
    }
    return x;
}

struct BandReader::Work {
    dsp::RealFft dft{IRAPT_CHANNELS};  // folds into its own input, read from its own output
    std::vector<dsp::cplx> s1 = std::vector<dsp::cplx>(IRAPT_BANDS);
    std::vector<dsp::cplx> s2 = std::vector<dsp::cplx>(IRAPT_BANDS);
};

namespace {
constexpr std::size_t kBankHistory = IRAPT_BANK_TAPS - 1;
// The bank is fed 360 + 1 - 32 samples before its first frame; each frame
// then feeds 32 more and reads the bank after its 31st and 32nd sample.
constexpr std::size_t kBankLead = IRAPT_CHANNELS + 1 - IRAPT_HOP;
}  // namespace

BandReader::BandReader(std::span<const double> x6300, const std::vector<double>& prototype)
    : padded_(kBankHistory + x6300.size() + IRAPT_CHANNELS, 0.0),
      prototype_(prototype),
      frames_((x6300.size() + IRAPT_HOP - 1) / IRAPT_HOP),
      work_(std::make_unique<Work>()) {
    if (prototype_.size() != IRAPT_BANK_TAPS) throw std::invalid_argument("IRAPT: the prototype needs 1080 taps");
    std::copy(x6300.begin(), x6300.end(), padded_.begin() + kBankHistory);
}

BandReader::~BandReader() = default;

void BandReader::read(std::size_t frame, std::span<double> amplitudes, std::span<double> frequencies) {
    constexpr std::size_t kChannels = IRAPT_CHANNELS;
    Work& w = *work_;
    const double* h = prototype_.data();
    // Channel k reads sum_i x[t - i] h[i] exp(+2 pi j k i / 360). Folding the
    // product of delay line and prototype modulo 360 leaves one 360-point
    // DFT; with real input the +j kernel is the conjugate of the forward one.
    const std::span<double> fold = w.dft.signal();
    const std::span<const dsp::cplx> spectrum = w.dft.spectrum();
    auto read_bands = [&](std::size_t t, std::vector<dsp::cplx>& bands) {
        const double* newest = padded_.data() + kBankHistory + t;
        for (std::size_t m = 0; m < kChannels; ++m) {
            const double* x = newest - m;
            fold[m] = x[0] * h[m] + x[-static_cast<std::ptrdiff_t>(kChannels)] * h[m + kChannels] +
                      x[-static_cast<std::ptrdiff_t>(2 * kChannels)] * h[m + 2 * kChannels];
        }
        w.dft.forward();
        for (std::size_t b = 0; b < IRAPT_BANDS; ++b) {
            dsp::cplx sum(0.0, 0.0);
            for (std::size_t k = b; k < b + IRAPT_CHANNELS_PER_BAND; ++k) sum += spectrum[k];
            bands[b] = std::conj(sum);
        }
    };
    const std::size_t t2 = kBankLead + frame * IRAPT_HOP + IRAPT_HOP - 1;  // index of the newest sample
    read_bands(t2 - 1, w.s1);
    read_bands(t2, w.s2);
    const double to_hz = IRAPT_ANALYSIS_RATE / kTwoPi;
    for (std::size_t b = 0; b < IRAPT_BANDS; ++b) {
        amplitudes[b] = 2.0 * std::sqrt(std::norm(w.s2[b]));
        // arg S2 - arg S1 brought into [-pi, pi] is the angle of S2 conj(S1).
        frequencies[b] = std::arg(w.s2[b] * std::conj(w.s1[b])) * to_hz;
    }
}

HarmonicParams harmonic_params(std::span<const double> x6300, const IraptSettings& settings) {
    BandReader bank(x6300, settings.prototype);
    HarmonicParams out{RowMatrix(bank.frames(), IRAPT_BANDS), RowMatrix(bank.frames(), IRAPT_BANDS)};
    for (std::size_t f = 0; f < bank.frames(); ++f) bank.read(f, out.amplitudes.row(f), out.frequencies.row(f));
    return out;
}

namespace {
constexpr std::size_t kCorrelationLines = IRAPT_CORRELATION_DFT / 2 + 1;  // 8193
static_assert((IRAPT_CORRELATION_DFT & (IRAPT_CORRELATION_DFT - 1)) == 0, "the phase wraps by masking");

const std::vector<double>& correlation_cosines() {
    static const std::vector<double> c = [] {
        std::vector<double> v(IRAPT_CORRELATION_DFT);
        for (std::size_t m = 0; m < v.size(); ++m) {
            v[m] = std::cos(kTwoPi * static_cast<double>(m) / static_cast<double>(IRAPT_CORRELATION_DFT));
        }
        return v;
    }();
    return c;
}

std::size_t correlation_lag_count(const IraptSettings& s) { return s.right - s.left + 1 + 2 * IRAPT_LAG_MARGIN; }

constexpr std::size_t kInterpolationHalf = IRAPT_INTERPOLATION_TAPS / 2;  // 24

// The interpolation filter's even and odd taps.
struct InterpolationTaps {
    std::vector<double> even;
    std::vector<double> odd;
};

const InterpolationTaps& interpolation_taps() {
    static const InterpolationTaps taps = [] {
        InterpolationTaps t;
        const std::vector<double>& g = interpolation_filter();
        for (std::size_t k = 0; k < g.size(); ++k) (k % 2 == 0 ? t.even : t.odd).push_back(g[k]);
        return t;
    }();
    return taps;
}

// r[i] += power(l) * cosines(l)[i] for the K lines l = lines[0 .. K - 1],
// in that order for each lag, so each r[i] is loaded and stored once per K
// terms; two lags a step keep two sums in flight. Every loop over the lines
// is unrolled, which lets p and c live in registers.
template <std::size_t K, class Power, class Cosines>
void add_lines(const std::size_t* lines, const Power& power, const Cosines& cosines, std::span<double> r) {
    double p[K];
    const double* c[K];
#pragma GCC unroll 8
    for (std::size_t q = 0; q < K; ++q) {
        p[q] = power(lines[q]);
        c[q] = cosines(lines[q]);
    }
    const std::size_t n = r.size();
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        double v0 = r[i], v1 = r[i + 1];
#pragma GCC unroll 8
        for (std::size_t q = 0; q < K; ++q) {
            v0 += p[q] * c[q][i];
            v1 += p[q] * c[q][i + 1];
        }
        r[i] = v0;
        r[i + 1] = v1;
    }
    for (; i < n; ++i) {
        double v = r[i];
#pragma GCC unroll 8
        for (std::size_t q = 0; q < K; ++q) v += p[q] * c[q][i];
        r[i] = v;
    }
}
}  // namespace

CandidateCosts::CandidateCosts(const IraptSettings& settings)
    : s_(settings),
      power_(kCorrelationLines, 0.0),
      listed_(kCorrelationLines, 0),
      gathered_(kCorrelationLines, 0),
      line_cosines_(std::make_unique_for_overwrite<double[]>(kCorrelationLines * correlation_lag_count(settings))),
      r_(correlation_lag_count(settings)),
      reversed_(correlation_lag_count(settings)),
      sums_((settings.candidate_count() + 1) / 2) {}

const double* CandidateCosts::line_cosines(std::size_t l) {
    const std::size_t n_lags = r_.size();
    double* row = line_cosines_.get() + l * n_lags;
    if (!gathered_[l]) {
        const std::vector<double>& cosines = correlation_cosines();
        std::size_t phase = (l * (s_.left - 1 - IRAPT_LAG_MARGIN)) % IRAPT_CORRELATION_DFT;
        for (std::size_t i = 0; i < n_lags; ++i) {
            row[i] = cosines[phase];
            phase = (phase + l) & (IRAPT_CORRELATION_DFT - 1);
        }
        gathered_[l] = 1;
    }
    return row;
}

void CandidateCosts::frame(std::span<const double> amp, std::span<const double> freq, std::span<double> costs) {
    constexpr std::size_t kN = IRAPT_CORRELATION_DFT;
    const double line_hz = IRAPT_ANALYSIS_RATE / static_cast<double>(kN);
    const std::size_t n_cand = s_.candidate_count();
    std::fill(costs.begin(), costs.begin() + static_cast<std::ptrdiff_t>(n_cand), 0.0);
    std::size_t active = 0;
    for (std::size_t b = 0; b < IRAPT_BANDS; ++b) {
        if (freq[b] >= 0.0 && freq[b] <= IRAPT_BAND_MAX_HZ && amp[b] > 0.0) ++active;
    }
    if (active < IRAPT_MIN_ACTIVE_BANDS) return;

    // Band powers on the correlation grid; a later band overwrites an
    // earlier one on the same line, a masked band writes 0 at line 0.
    for (std::size_t b = 0; b < IRAPT_BANDS; ++b) {
        const bool keep = freq[b] >= 0.0 && freq[b] <= IRAPT_BAND_MAX_HZ;
        const double fb = keep ? freq[b] : 0.0;
        const double ab = keep ? amp[b] : 0.0;
        const double line = round_half_even(fb / line_hz + 1.0) - 1.0;
        if (line < 0.0 || line >= static_cast<double>(kCorrelationLines)) continue;
        const auto l = static_cast<std::size_t>(line);
        power_[l] = ab * ab;
        if (!listed_[l]) {
            listed_[l] = 1;
            lines_.push_back(l);
        }
    }

    // r[lag] = (N/2) * (1/N) * sum over the even spectrum of P[l] cos(2 pi l lag / N).
    // Only the lags around the candidates are needed and at most 177 lines
    // hold power, so the sum is taken directly rather than through a full
    // inverse DFT. Each line's cosines at those lags are gathered from the
    // table once and kept, so that a frame reads them as contiguous rows
    // rather than scattered over the whole table.
    const std::size_t n_lags = r_.size();
    std::fill(r_.begin(), r_.end(), 0.0);
    // Lines 1 .. 8191 stand for both halves of the even spectrum.
    auto line_power = [&](std::size_t l) { return (l == 0 || l == kCorrelationLines - 1 ? 0.5 : 1.0) * power_[l]; };
    // Eight lines at a time, then the rest one by one: the lines are still
    // added in their listed order.
    auto cosines = [&](std::size_t l) { return line_cosines(l); };
    std::size_t k = 0;
    for (; k + 8 <= lines_.size(); k += 8) add_lines<8>(&lines_[k], line_power, cosines, r_);
    for (; k < lines_.size(); ++k) add_lines<1>(&lines_[k], line_power, cosines, r_);
    for (const std::size_t l : lines_) {
        power_[l] = 0.0;
        listed_[l] = 0;
    }
    lines_.clear();

    // Factor-2 interpolation: the values doubled and interleaved with zeros,
    // low-passed with the filter's delay removed; candidate j sits at
    // interleaved index 24 + j, i.e. filter output 48 + j. Only the
    // filter's even taps meet values for even j, its odd taps for odd j:
    // candidate 2m sums g[2t] * 2 r[24 + m - t] over t = 0 .. 24, candidate
    // 2m + 1 sums g[2t + 1] * 2 r[24 + m - t] over t = 0 .. 23. With the
    // doubled values reversed (d[s] = 2 r[n_lags - 1 - s]) both become
    // sliding dot products over d from n_lags - 25 - m on, which add their
    // terms in the same order; the last candidate of each kind starts first.
    for (std::size_t i = 0; i < n_lags; ++i) reversed_[n_lags - 1 - i] = 2.0 * r_[i];
    const InterpolationTaps& taps = interpolation_taps();
    const std::size_t n_even = (n_cand + 1) / 2;
    const std::size_t n_odd = n_cand / 2;
    const std::span<const double> d(reversed_);
    dsp::sliding_dot_products(taps.even, d.subspan(n_lags - kInterpolationHalf - n_even),
                              std::span(sums_).first(n_even));
    for (std::size_t m = 0; m < n_even; ++m) {
        costs[2 * m] = -s_.weights[2 * m] * sums_[n_even - 1 - m];
    }
    dsp::sliding_dot_products(taps.odd, d.subspan(n_lags - kInterpolationHalf - n_odd),
                              std::span(sums_).first(n_odd));
    for (std::size_t m = 0; m < n_odd; ++m) {
        costs[2 * m + 1] = -s_.weights[2 * m + 1] * sums_[n_odd - 1 - m];
    }
}

RowMatrix candidate_costs(const HarmonicParams& params, const IraptSettings& s) {
    RowMatrix costs(params.frames(), s.candidate_count());
    CandidateCosts evaluate(s);
    for (std::size_t f = 0; f < params.frames(); ++f) {
        evaluate.frame(params.amplitudes.row(f), params.frequencies.row(f), costs.row(f));
    }
    return costs;
}

void dp_step(std::span<const double> prev, std::span<const double> cost, std::size_t max_step,
             std::span<double> next, std::span<std::int8_t> offsets) {
    const std::size_t n = cost.size();
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t lo = j > max_step ? j - max_step : 0;
        const std::size_t hi = std::min(n - 1, j + max_step);
        const std::size_t best = argmin_range(prev, lo, hi);
        next[j] = cost[j] + prev[best];
        offsets[j] = static_cast<std::int8_t>(static_cast<std::ptrdiff_t>(best) - static_cast<std::ptrdiff_t>(j));
    }
}

PathSearch::PathSearch(std::size_t candidates, std::size_t max_step, std::size_t frames)
    : candidates_(candidates), max_step_(max_step), totals_(candidates), next_(candidates) {
    if (max_step > MAX_STEP) throw std::invalid_argument("PathSearch: the largest step must not exceed 127");
    offsets_.reserve(frames * candidates);
}

void PathSearch::add(std::span<const double> costs) {
    offsets_.resize(offsets_.size() + candidates_, 0);
    if (frames_ == 0) {
        std::copy(costs.begin(), costs.begin() + static_cast<std::ptrdiff_t>(candidates_), totals_.begin());
    } else {
        dp_step(totals_, costs.first(candidates_), max_step_, next_,
                std::span(offsets_).subspan(frames_ * candidates_, candidates_));
        totals_.swap(next_);
    }
    ++frames_;
}

std::vector<std::size_t> PathSearch::path() const {
    std::vector<std::size_t> out(frames_);
    if (frames_ == 0 || candidates_ == 0) return out;
    std::size_t j = argmin(totals_);
    for (std::size_t i = frames_; i-- > 0;) {
        out[i] = j;
        j = clamp_candidate(static_cast<std::ptrdiff_t>(j) + offset(i, j), candidates_);
    }
    return out;
}

PathSearch dp_pitch_full(const RowMatrix& costs, std::size_t first, std::size_t count, std::size_t max_step) {
    PathSearch search(costs.cols, max_step, count);
    for (std::size_t i = 0; i < count; ++i) search.add(costs.row(first + i));
    return search;
}

double get_final_f0(double fc, std::span<const double> amplitudes, std::span<const double> frequencies) {
    if (!(fc > 0.0)) return 0.0;
    double weighted = 0.0;
    double total = 0.0;
    bool any = false;
    for (std::size_t b = 0; b < amplitudes.size() && b < frequencies.size(); ++b) {
        const double ratio = frequencies[b] / fc;
        const double m = round_half_even(ratio);
        if (m > 0.0 && std::abs(ratio - m) <= IRAPT_HARMONIC_TOLERANCE) {
            any = true;
            weighted += amplitudes[b] * (frequencies[b] / m);
            total += amplitudes[b];
        }
    }
    if (!any || !(total > 0.0)) return fc;
    return weighted / total;
}

std::vector<bool> get_vu_dp(std::span<const double> v, double threshold) {
    // States 0 .. 9 are V1 .. V10, states 10 .. 14 are U1 .. U5.
    constexpr std::size_t kV = IRAPT_MIN_VOICED_RUN;
    constexpr std::size_t kU = IRAPT_MIN_UNVOICED_RUN;
    constexpr std::size_t kStates = kV + kU;
    constexpr std::size_t kLastV = kV - 1;
    constexpr std::size_t kFirstU = kV;
    constexpr std::size_t kLastU = kStates - 1;
    const std::size_t frames = v.size();
    std::vector<bool> voiced(frames, false);
    if (frames == 0) return voiced;

    auto earn = [&](std::size_t i, std::size_t state) {
        const double b = v[i] > threshold ? 1.0 : 0.0;
        return state < kV ? b : 1.0 - b;
    };
    std::vector<std::array<std::uint8_t, kStates>> from(frames);
    std::array<double, kStates> score{}, next{};
    for (std::size_t st = 0; st < kStates; ++st) score[st] = earn(0, st);
    for (std::size_t i = 1; i < frames; ++i) {
        auto& back = from[i];
        for (std::size_t st = 0; st < kStates; ++st) {
            std::size_t pred;
            if (st == 0) {
                pred = kLastU;                        // V1 <- U5
            } else if (st == kFirstU) {
                pred = kLastV;                        // U1 <- V10
            } else if (st == kLastV || st == kLastU) {
                pred = score[st - 1] >= score[st] ? st - 1 : st;  // the chain wins a tie over the self-loop
            } else {
                pred = st - 1;
            }
            back[st] = static_cast<std::uint8_t>(pred);
            next[st] = score[pred] + earn(i, st);
        }
        score = next;
    }
    std::size_t st = 0;
    for (std::size_t k = 1; k < kStates; ++k) {
        if (score[k] > score[st]) st = k;
    }
    for (std::size_t i = frames; i-- > 0;) {
        voiced[i] = st < kV;
        if (i > 0) st = from[i][st];
    }
    return voiced;
}

IraptResult irapt(std::span<const double> sig, double fs, std::string_view est_type, std::string_view sig_type,
                  double min_f0, double max_f0, const SincTable* sinc_table) {
    if (sig.empty() || !(fs > 0.0)) return {};
    check_finite(sig);
    std::vector<double> resampled;
    const std::span<const double> x44k = to_working_rate(sig, fs, resampled);
    const IraptSettings s = make_irapt_settings(sig_type, min_f0, max_f0);

    const std::vector<double> x6300 = irapt_analysis_signal(x44k, !s.speech);
    IraptResult out = s.speech ? estimate_speech(x6300, s) : estimate_sustained(x6300, s);
    if (est_type == IRAPT2) out.f0 = irapt2_refine(x44k, out.f0, sinc_table);
    out.times = frame_times(out.f0.size());
    return out;
}

ports::WmF0Result irapt_provider(const std::vector<double>& mono, double fs, const ports::WmF0Settings& settings) {
    IraptResult r = irapt(mono, fs, settings.est_type, settings.sig_type, settings.min_f0, settings.max_f0);
    return {std::move(r.f0), std::move(r.voicing), std::move(r.times)};
}

// ---- refinement by phase warping ----------------------------------------

const SincTable& sinc_hash_table() {
    static const SincTable table = [] {
        SincTable t(SINC_TABLE_ROWS, SINC_TABLE_TAPS);
        const std::vector<double> w = dsp::hamming(SINC_TABLE_TAPS);
        for (std::size_t r = 0; r < SINC_TABLE_ROWS; ++r) {
            auto row = t.row(r);
            double sum = 0.0;
            for (std::size_t k = 0; k < SINC_TABLE_TAPS; ++k) {
                row[k] = sinc(static_cast<double>(k) - static_cast<double>(SINC_TABLE_CENTRE) -
                              static_cast<double>(r) / SINC_TABLE_STEPS) *
                         w[k];
                sum += row[k];
            }
            if (sum != 0.0) {
                for (double& v : row) v /= sum;
            }
        }
        return t;
    }();
    return table;
}

const SincTable& resolve_sinc_table(const SincTable* supplied) {
    if (supplied && supplied->rows == SINC_TABLE_ROWS && supplied->cols == SINC_TABLE_TAPS &&
        supplied->data.size() == SINC_TABLE_ROWS * SINC_TABLE_TAPS) {
        return *supplied;
    }
    return sinc_hash_table();
}

double sample_with_sinc_hash(std::span<const double> x, std::ptrdiff_t n, double q, const SincTable& table) {
    const double r = std::clamp(round_half_even(q * SINC_TABLE_STEPS), 0.0, static_cast<double>(table.rows - 1));
    const auto weights = table.row(static_cast<std::size_t>(r));
    const std::ptrdiff_t start = n - static_cast<std::ptrdiff_t>(SINC_TABLE_CENTRE);
    const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(x.size());
    const std::ptrdiff_t t_lo = std::max<std::ptrdiff_t>(0, -start);
    const std::ptrdiff_t t_hi = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(table.cols), size - start);
    double acc = 0.0;
    for (std::ptrdiff_t t = t_lo; t < t_hi; ++t) acc += weights[static_cast<std::size_t>(t)] * x[static_cast<std::size_t>(start + t)];
    return acc;
}

std::vector<double> phase_warp_signal(std::span<const double> x6300, std::span<const double> f0, std::size_t hop,
                                      double fs, std::size_t stages, const SincTable& table) {
    std::vector<double> out;
    if (x6300.empty() || f0.empty() || stages == 0) return out;
    std::vector<double> frame_pos(f0.size());
    for (std::size_t i = 0; i < f0.size(); ++i) frame_pos[i] = static_cast<double>(i * hop);
    dsp::Interpolator f0_at(frame_pos, f0);
    const double step = kTwoPi / static_cast<double>(stages);
    double phi = 0.0;
    for (std::size_t n = 0; n < x6300.size(); ++n) {
        const double f = f0_at(static_cast<double>(n));
        const double phi_prev = phi;
        phi += kTwoPi * f / fs;
        const double p = std::floor(phi / step);
        if (!(p > 0.0)) continue;
        for (double k = 1.0; k <= p; k += 1.0) {
            const double q = std::clamp((k * step - phi_prev) / (phi - phi_prev), 0.0, 1.0);
            out.push_back(sample_with_sinc_hash(x6300, static_cast<std::ptrdiff_t>(n), q, table));
        }
        phi -= p * step;
    }
    return out;
}

// The warped signal has `stages` samples per period of the basic F0, so its
// own fundamental lies at fs / stages whatever the frame's F0. Read at fs,
// bin k therefore stands for the frequency k * (fs / N) * f0 / (fs / stages)
// = k * stages * f0 / N of the original signal, and the rows search the
// frame's harmonics on that axis; a peak off the expected harmonic reveals
// how far the basic F0 missed.
WarpedPeaks harmonic_params_from_warped(std::span<const double> warped, std::span<const double> f0, double fs,
                                        std::size_t rows, double tolerance, std::size_t stages) {
    const std::size_t frames = f0.size();
    WarpedPeaks out{RowMatrix(rows, frames), RowMatrix(rows, frames)};
    if (warped.size() < IRAPT2_MIN_WARPED || frames == 0) return out;

    constexpr std::size_t kN = IRAPT2_FFT;
    const std::vector<double> window = dsp::hamming(kN);
    dsp::RealFft fft(kN);
    std::vector<double> segment(kN);
    std::vector<dsp::cplx> spectrum(fft.bins());
    std::vector<double> magnitude(fft.bins());
    // Frame centres evenly spaced over the warped signal, numpy.linspace's way.
    const double last = static_cast<double>(warped.size() - 1);
    const double spacing = frames > 1 ? last / static_cast<double>(frames - 1) : 0.0;
    const double nyquist = fs / 2.0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double position = frames > 1 && i == frames - 1 ? last : static_cast<double>(i) * spacing;
        const auto centre = static_cast<std::ptrdiff_t>(round_half_even(position));
        const std::ptrdiff_t start = centre - static_cast<std::ptrdiff_t>(kN / 2);
        for (std::size_t k = 0; k < kN; ++k) {
            const std::ptrdiff_t idx = start + static_cast<std::ptrdiff_t>(k);
            const double v = idx >= 0 && idx < static_cast<std::ptrdiff_t>(warped.size())
                                 ? warped[static_cast<std::size_t>(idx)]
                                 : 0.0;
            segment[k] = v * window[k];
        }
        fft.forward(segment, spectrum);
        for (std::size_t k = 0; k < spectrum.size(); ++k) magnitude[k] = std::abs(spectrum[k]);

        const double fi = std::max(f0[i], IRAPT2_MIN_F0);
        const double bin_hz = static_cast<double>(stages) * fi / static_cast<double>(kN);
        for (std::size_t h = 0; h < rows; ++h) {
            const double target = static_cast<double>(IRAPT2_FIRST_HARMONIC + h) * fi;
            const double lo = std::max(0.0, target - tolerance);
            const double hi = std::min(nyquist, target + tolerance);
            std::size_t best = magnitude.size();
            for (std::size_t k = static_cast<std::size_t>(std::max(0.0, std::ceil(lo / bin_hz)));
                 k < magnitude.size(); ++k) {
                const double fk = static_cast<double>(k) * bin_hz;
                if (fk > hi) break;
                if (fk < lo) continue;
                if (best == magnitude.size() || magnitude[k] > magnitude[best]) best = k;
            }
            if (best == magnitude.size()) continue;
            out.amplitudes(h, i) = magnitude[best];
            out.frequencies(h, i) = static_cast<double>(best) * bin_hz;
        }
    }
    return out;
}

std::vector<double> irapt2_refine(std::span<const double> x44k, std::span<const double> f0,
                                  const SincTable* sinc_table) {
    std::vector<double> base(f0.begin(), f0.end());
    if (base.empty()) return base;
    const std::vector<double> x6300 = irapt_analysis_signal(x44k, false);
    const std::vector<double> warped =
        phase_warp_signal(x6300, base, IRAPT_HOP, IRAPT_ANALYSIS_RATE, IRAPT2_STAGES_PER_PERIOD,
                          resolve_sinc_table(sinc_table));
    if (warped.empty()) return base;
    const WarpedPeaks peaks = harmonic_params_from_warped(warped, base);

    const std::size_t frames = base.size();
    std::vector<double> v(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        double weighted = 0.0;
        double total = 0.0;
        auto take = [&](double estimate, double weight) {
            if (estimate > 0.0 && std::abs(estimate - base[i]) < IRAPT2_TOLERANCE_HZ) {
                weighted += weight * estimate;
                total += weight;
            }
        };
        take(base[i], IRAPT2_OWN_WEIGHT);
        for (std::size_t h = 0; h < IRAPT2_HARMONIC_ROWS; ++h) {
            take(peaks.frequencies(h, i) / static_cast<double>(IRAPT2_FIRST_HARMONIC + h), peaks.amplitudes(h, i));
        }
        const double refined = total != 0.0 ? weighted / total : 0.0;
        v[i] = std::isfinite(refined) && refined > 0.0 ? refined : base[i];
    }
    std::vector<double> out(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double before = v[i == 0 ? 0 : i - 1];
        const double after = v[i + 1 < frames ? i + 1 : frames - 1];
        out[i] = 0.25 * before + 0.5 * v[i] + 0.25 * after;
    }
    return out;
}

}  // namespace phonetic_core::acoustic

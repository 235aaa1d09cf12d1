#include "phonetic_core/spec2wav/adaptive.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "phonetic_core/dsp/fft.h"
#include "phonetic_core/dsp/peaks.h"
#include "phonetic_core/dsp/resample.h"

namespace phonetic_core::spec2wav {

namespace {

constexpr double ANALYSIS_RATE_STEP = 4000.0;
constexpr double MIN_ANALYSIS_RATE = 24000.0;
constexpr std::size_t MIN_FFT = 1024;
constexpr double COMPARISON_RANGE_DB = 80.0;

// The transform pair of one grid with its buffers, reused across iterations.
class GridTransform {
public:
    explicit GridTransform(const CalibratedGrid& g)
        : g_(g), fft_(g.nfft), window_(window_pad(periodic_hann(g.win), g.nfft)) {
        const std::size_t total = g.nfft + g.hop * (g.frames - 1);
        std::vector<double> wsum(total, 0.0);
        for (std::size_t m = 0; m < g.frames; ++m)
            for (std::size_t i = 0; i < g.nfft; ++i) wsum[m * g.hop + i] += window_[i] * window_[i];
        inv_wsum_.resize(total);
        for (std::size_t i = 0; i < total; ++i) inv_wsum_[i] = 1.0 / std::max(wsum[i], CALIBRATED_WINDOW_FLOOR);
        buffer_.resize(total);
    }

    // bins x frames spectrum -> length samples.
    std::vector<double> inverse(std::span<const cplx> coeffs) {
        std::fill(buffer_.begin(), buffer_.end(), 0.0);
        const std::size_t bins = g_.nfft / 2 + 1;
        for (std::size_t m = 0; m < g_.frames; ++m) {
            auto s = fft_.spectrum();
            for (std::size_t b = 0; b < bins; ++b) s[b] = coeffs[b * g_.frames + m];
            fft_.inverse();
            auto sig = fft_.signal();
            double* out = buffer_.data() + m * g_.hop;
            for (std::size_t i = 0; i < g_.nfft; ++i) out[i] += sig[i] * window_[i];
        }
        std::vector<double> y(g_.length, 0.0);
        const std::size_t start = g_.nfft / 2;
        for (std::size_t i = 0; i < g_.length && start + i < buffer_.size(); ++i)
            y[i] = buffer_[start + i] * inv_wsum_[start + i];
        return y;
    }

    // samples -> bins x frames (length / hop + 1 frames).
    void forward(std::span<const double> y, std::span<cplx> coeffs) {
        const std::vector<double> padded = reflect_pad(y, g_.nfft / 2);
        const std::size_t bins = g_.nfft / 2 + 1;
        for (std::size_t m = 0; m < g_.frames; ++m) {
            auto sig = fft_.signal();
            const double* frame = padded.data() + m * g_.hop;
            for (std::size_t i = 0; i < g_.nfft; ++i) sig[i] = frame[i] * window_[i];
            fft_.forward();
            auto s = fft_.spectrum();
            for (std::size_t b = 0; b < bins; ++b) coeffs[b * g_.frames + m] = s[b];
        }
    }

    // The same pair on frame-major spectra (frame m, bin b at m * bins + b),
    // which the iteration keeps so that every frame is one contiguous run.
    const std::vector<double>& inverse_frames(std::span<const cplx> coeffs) {
        std::fill(buffer_.begin(), buffer_.end(), 0.0);
        const std::size_t bins = g_.nfft / 2 + 1;
        for (std::size_t m = 0; m < g_.frames; ++m) {
            auto s = fft_.spectrum();
            std::copy(coeffs.begin() + static_cast<std::ptrdiff_t>(m * bins),
                      coeffs.begin() + static_cast<std::ptrdiff_t>((m + 1) * bins), s.begin());
            fft_.inverse_unscaled();
            auto sig = fft_.signal();
            double* out = buffer_.data() + m * g_.hop;
            for (std::size_t i = 0; i < g_.nfft; ++i) out[i] += sig[i] * window_[i];
        }
        const double scale = 1.0 / static_cast<double>(g_.nfft);
        signal_.assign(g_.length, 0.0);
        const std::size_t start = g_.nfft / 2;
        for (std::size_t i = 0; i < g_.length && start + i < buffer_.size(); ++i)
            signal_[i] = buffer_[start + i] * inv_wsum_[start + i] * scale;
        return signal_;
    }

    void forward_frames(std::span<const double> y, std::span<cplx> coeffs) {
        reflect_into(y);
        const std::size_t bins = g_.nfft / 2 + 1;
        for (std::size_t m = 0; m < g_.frames; ++m) {
            auto sig = fft_.signal();
            const double* frame = padded_.data() + m * g_.hop;
            for (std::size_t i = 0; i < g_.nfft; ++i) sig[i] = frame[i] * window_[i];
            fft_.forward();
            auto s = fft_.spectrum();
            std::copy(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(bins),
                      coeffs.begin() + static_cast<std::ptrdiff_t>(m * bins));
        }
    }

private:
    void reflect_into(std::span<const double> y) {
        const std::size_t pad = g_.nfft / 2;
        if (y.size() > pad) {
            // The common case without repeated reflection, into a kept buffer.
            padded_.resize(y.size() + 2 * pad);
            std::copy(y.begin(), y.end(), padded_.begin() + static_cast<std::ptrdiff_t>(pad));
            for (std::size_t j = 0; j < pad; ++j) {
                padded_[pad - 1 - j] = y[j + 1];
                padded_[pad + y.size() + j] = y[y.size() - 2 - j];
            }
        } else {
            padded_ = reflect_pad(y, pad);
        }
    }

    CalibratedGrid g_;
    std::vector<double> padded_, signal_;
    dsp::RealFft fft_;
    std::vector<double> window_;
    std::vector<double> inv_wsum_;
    std::vector<double> buffer_;
};

void check_gray(const Gray& gray) {
    if (gray.rows < 2 || gray.cols < 2 || gray.size() > MAX_PICTURE_PIXELS || gray.data.size() != gray.rows * gray.cols)
        fail(INVALID_IMAGE);
}

std::vector<double> resample_to(std::span<const double> x, std::int64_t from, std::int64_t to) {
    if (from == to) return {x.begin(), x.end()};
    const std::int64_t g = std::gcd(from, to);
    return dsp::resample_poly(x, static_cast<std::size_t>(to / g), static_cast<std::size_t>(from / g));
}

// dB below the loudest value -> gray (0 loudest, 255 at 80 dB or more below),
// truncated; `values` is bins x frames, output flipped so the top row is the
// last bin.
Gray gray_from_magnitude(const std::vector<double>& values, std::size_t rows, std::size_t cols) {
    std::vector<double> db(values.size());
    double top = -INFINITY;
    for (std::size_t i = 0; i < values.size(); ++i) {
        db[i] = 20.0 * std::log10(std::max(values[i], PHASE_FLOOR));
        top = std::max(top, db[i]);
    }
    Gray out(rows, cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) {
            const double g = std::clamp(-(db[r * cols + c] - top) / COMPARISON_RANGE_DB * 255.0, 0.0, 255.0);
            out.at(rows - 1 - r, c) = static_cast<std::uint8_t>(g);
        }
    return out;
}

}  // namespace

CalibratedGrid calibrated_grid(const CalibratedOptions& o) {
    for (double v : {o.time_start, o.time_end, o.freq_start, o.freq_end, o.min_db, o.max_db, o.win_length_ms})
        if (!std::isfinite(v)) fail(INVALID_CONFIG);
    if (!(0.0 <= o.time_start && o.time_start < o.time_end && o.time_end <= o.time_start + MAX_SECONDS &&
          0.0 <= o.freq_start && o.freq_start < o.freq_end && o.freq_end <= MAX_FREQUENCY && MIN_DB <= o.min_db &&
          o.min_db < o.max_db && o.max_db <= MAX_DB && 0.0 < o.win_length_ms &&
          o.win_length_ms <= CALIBRATED_MAX_WINDOW_MS))
        fail(INVALID_CONFIG);
    if (o.frequency_axis != "linear" && o.frequency_axis != "log") fail(INVALID_CONFIG);
    if (o.frequency_axis == "log" && !(o.freq_start > 0.0)) fail(INVALID_CONFIG);
    if (o.n_iter < 1 || o.n_iter > MAX_ITERATIONS) fail(INVALID_CONFIG);
    if (o.phase_initialization != "auto" && o.phase_initialization != "pulse" && o.phase_initialization != "random")
        fail(INVALID_CONFIG);
    if (o.seed < 0 || o.seed > 4294967295LL || o.target_sr < 0) fail(INVALID_CONFIG);

    CalibratedGrid g;
    g.sr = static_cast<std::int64_t>(
        std::max(MIN_ANALYSIS_RATE, std::ceil(2.0 * o.freq_end / ANALYSIS_RATE_STEP) * ANALYSIS_RATE_STEP));
    g.window_ms = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(o.win_length_ms + 0.5)));
    g.win = static_cast<std::size_t>(g.window_ms * g.sr / 1000);
    g.hop = g.win / 4;
    g.nfft = MIN_FFT;
    while (g.nfft < g.win) g.nfft *= 2;
    const double length = std::nearbyint((o.time_end - o.time_start) * static_cast<double>(g.sr));
    if (length < 2.0 || g.nfft > MAX_FFT) fail(BUDGET);
    g.length = static_cast<std::size_t>(length);
    g.frames = g.length / g.hop + 1;
    const double cells = static_cast<double>(g.nfft / 2 + 1) * static_cast<double>(g.frames);
    if (cells > MAX_SPECTRUM_CELLS || cells * static_cast<double>(o.n_iter) > MAX_CELL_ITERATIONS) fail(BUDGET);
    return g;
}

Spectrum calibrated_forward(std::span<const double> y, const CalibratedGrid& grid) {
    CalibratedGrid g = grid;
    g.length = y.size();
    g.frames = g.length / g.hop + 1;
    Spectrum s;
    s.bins = g.nfft / 2 + 1;
    s.frames = g.frames;
    s.data.resize(s.bins * s.frames);
    GridTransform(g).forward(y, s.data);
    return s;
}

std::vector<double> calibrated_inverse(const Spectrum& spectrum, const CalibratedGrid& grid) {
    CalibratedGrid g = grid;
    g.frames = spectrum.frames;
    return GridTransform(g).inverse(spectrum.data);
}

namespace {

// Where one point falls among increasing knots, found once and applied to
// many value rows: the same arithmetic as interp_at.
struct Bracket {
    enum Kind { below, above, last, inside } kind = below;
    std::size_t j = 0;
    double offset = 0.0;  // x - xp[j]
    double dx = 0.0;      // xp[j + 1] - xp[j]
};

Bracket bracket(double x, std::span<const double> xp) {
    const std::size_t n = xp.size();
    Bracket b;
    if (n == 0 || x < xp[0]) return b;
    if (x > xp[n - 1]) {
        b.kind = Bracket::above;
        return b;
    }
    if (x == xp[n - 1]) {
        b.kind = Bracket::last;
        return b;
    }
    b.kind = Bracket::inside;
    b.j = static_cast<std::size_t>(std::upper_bound(xp.begin(), xp.end(), x) - xp.begin()) - 1;
    b.offset = x - xp[b.j];
    b.dx = xp[b.j + 1] - xp[b.j];
    return b;
}

double apply(const Bracket& b, std::span<const double> fp, double left, double right) {
    switch (b.kind) {
    case Bracket::below:
        return left;
    case Bracket::above:
        return right;
    case Bracket::last:
        return fp[fp.size() - 1];
    case Bracket::inside:
        break;
    }
    if (b.dx == 0.0) return fp[b.j];
    const double slope = (fp[b.j + 1] - fp[b.j]) / b.dx;
    return slope * b.offset + fp[b.j];
}

}  // namespace

std::vector<double> target_magnitude(const Gray& gray, const CalibratedOptions& o, const CalibratedGrid& g) {
    const std::size_t H = gray.rows, W = gray.cols, bins = g.nfft / 2 + 1;
    const std::vector<double> row_f =
        o.frequency_axis == "log" ? geomspace(o.freq_start, o.freq_end, H) : linspace(o.freq_start, o.freq_end, H);
    const std::vector<double> col_t = linspace(0.0, o.time_end - o.time_start, W);
    // The 256 gray levels as amplitudes.
    double amplitude[256];
    for (int level = 0; level < 256; ++level)
        amplitude[level] = std::pow(10.0, (o.max_db - level / 255.0 * (o.max_db - o.min_db)) / 20.0);
    std::vector<Bracket> at_bin(bins);
    for (std::size_t k = 0; k < bins; ++k)
        at_bin[k] = bracket(static_cast<double>(k) * static_cast<double>(g.sr) / static_cast<double>(g.nfft), row_f);
    // Per column: amplitude at each bin frequency.
    std::vector<double> per_column(bins * W, 0.0);  // bins x W
    std::vector<double> column(H);
    for (std::size_t c = 0; c < W; ++c) {
        for (std::size_t r = 0; r < H; ++r) column[r] = amplitude[gray.at(H - 1 - r, c)];
        for (std::size_t k = 0; k < bins; ++k) per_column[k * W + c] = apply(at_bin[k], column, 0.0, 0.0);
    }
    std::vector<Bracket> at_frame(g.frames);
    for (std::size_t m = 0; m < g.frames; ++m)
        at_frame[m] = bracket(static_cast<double>(m * g.hop) / static_cast<double>(g.sr), col_t);
    std::vector<double> M(bins * g.frames, 0.0);
    for (std::size_t k = 1; k < bins; ++k) {
        std::span<const double> fp(&per_column[k * W], W);
        for (std::size_t m = 0; m < g.frames; ++m) M[k * g.frames + m] = apply(at_frame[m], fp, fp.front(), fp.back());
    }
    return M;
}

std::vector<cplx> random_phase(std::size_t bins, std::size_t frames, std::int64_t seed) {
    LegacyUniform u(static_cast<std::uint32_t>(seed));
    std::vector<cplx> p(bins * frames);
    for (cplx& v : p) v = std::polar(1.0, 2.0 * std::numbers::pi * u.next());
    return p;
}

namespace {
void fgla_iterate(GridTransform& tf, std::span<const double> M, std::vector<cplx>& P, std::vector<cplx>& T,
                  std::vector<cplx>& work, const CalibratedGrid& g) {
    for (std::size_t i = 0; i < work.size(); ++i) work[i] = M[i] * P[i];
    const std::vector<double> y = tf.inverse(work);
    tf.forward(y, work);  // work = R
    constexpr double alpha = GL_MOMENTUM / (1.0 + GL_MOMENTUM);
    for (std::size_t i = 0; i < work.size(); ++i) {
        const cplx acc = work[i] - alpha * T[i];
        P[i] = acc / std::max(std::abs(acc), PHASE_FLOOR);
        T[i] = work[i];
    }
    (void)g;
}
}  // namespace

void fgla_step(std::span<const double> magnitude, std::vector<cplx>& phase, std::vector<cplx>& previous,
               const CalibratedGrid& grid) {
    GridTransform tf(grid);
    std::vector<cplx> work(phase.size());
    fgla_iterate(tf, magnitude, phase, previous, work, grid);
}

std::pair<std::vector<double>, std::size_t> pulse_source(const Levels& A, std::span<const double> t, std::int64_t sr,
                                                         std::size_t length) {
    const std::size_t W = A.cols;
    std::vector<double> proj(W, 0.0);
    for (std::size_t r = 0; r < A.rows; ++r)
        for (std::size_t c = 0; c < W; ++c) proj[c] += A.at(r, c);
    std::vector<double> out(length, 0.0);
    std::size_t count = 0;
    if (W >= 3) {
        const double largest = *std::max_element(proj.begin(), proj.end());
        const double floor = std::max(1e-12, 1e-6 * largest);
        for (std::size_t p : dsp::find_peaks(proj).peaks) {
            const double c = proj[p];
            if (!(c > floor)) continue;
            const double l = proj[p - 1], r = proj[p + 1];
            const double d = l - 2.0 * c + r;
            double delta = std::abs(d) > 1e-20 ? 0.5 * (l - r) / d : 0.0;
            delta = std::clamp(delta, -0.5, 0.5);
            const double position = (t[p] + delta * (t[p + 1] - t[p - 1]) / 2.0) * static_cast<double>(sr);
            const double height = c - 0.25 * (l - r) * delta;
            const double fi = std::floor(position);
            if (fi < 0.0 || fi + 1.0 >= static_cast<double>(length)) continue;
            const std::size_t i = static_cast<std::size_t>(fi);
            const double f = position - fi;
            out[i] += height * (1.0 - f);
            out[i + 1] += height * f;
            ++count;
        }
    }
    double peak = 0.0;
    for (double v : out) peak = std::max(peak, std::abs(v));
    peak = std::max(peak, 1e-12);
    for (double& v : out) v /= peak;
    return {std::move(out), count};
}

std::pair<std::vector<double>, GainFacts> auto_gain(std::span<const double> audio) {
    if (audio.empty() || !finite_all(audio)) fail(INVALID_RESULT);
    double peak = 0.0, sq = 0.0;
    for (double v : audio) {
        peak = std::max(peak, std::abs(v));
        sq += v * v;
    }
    const double rms = std::sqrt(sq / static_cast<double>(audio.size()));
    GainFacts f;
    f.output_gain = rms > 1e-12 ? std::min(TARGET_RMS / rms, PEAK_LIMIT / peak) : 1.0;
    f.output_rms = rms * f.output_gain;
    f.output_peak = peak * f.output_gain;
    std::vector<double> out(audio.begin(), audio.end());
    for (double& v : out) v *= f.output_gain;
    return {std::move(out), f};
}

void merge_gain(Metadata& md, const GainFacts& f) {
    md.set("output_gain", f.output_gain);
    md.set("target_rms", f.target_rms);
    md.set("peak_limit", f.peak_limit);
    md.set("output_rms", f.output_rms);
    md.set("output_peak", f.output_peak);
}

Reconstruction reconstruct_calibrated(const Gray& gray, const CalibratedOptions& o) {
    check_gray(gray);
    const CalibratedGrid g = calibrated_grid(o);
    const std::size_t bins = g.nfft / 2 + 1;
    const std::vector<double> M = target_magnitude(gray, o, g);

    std::vector<cplx> P = random_phase(bins, g.frames, o.seed);
    const bool pulse = o.phase_initialization == "pulse" ||
                       (o.phase_initialization == "auto" && static_cast<double>(g.window_ms) < PULSE_THRESHOLD_MS);
    std::size_t pulse_count = 0;
    GridTransform tf(g);
    if (pulse) {
        Levels A(gray.rows, gray.cols);
        for (std::size_t i = 0; i < gray.size(); ++i) {
            const double level = o.max_db - gray.data[i] / 255.0 * (o.max_db - o.min_db);
            A.data[i] = std::pow(10.0, level / 20.0);
        }
        const std::vector<double> times = linspace(0.0, o.time_end - o.time_start, gray.cols);
        auto [signal, count] = pulse_source(A, times, g.sr, g.length);
        pulse_count = count;
        std::vector<cplx> S(bins * g.frames);
        tf.forward(signal, S);
        for (std::size_t i = 0; i < S.size(); ++i) {
            const double a = std::abs(S[i]);
            if (a > 1e-12) P[i] = S[i] / a;
        }
    }
    // Frame-major copies for the iteration.
    std::vector<double> Mf(M.size());
    std::vector<cplx> Pf(P.size()), Tf(P.size(), cplx{}), work(P.size());
    for (std::size_t b = 0; b < bins; ++b)
        for (std::size_t m = 0; m < g.frames; ++m) {
            Mf[m * bins + b] = M[b * g.frames + m];
            Pf[m * bins + b] = P[b * g.frames + m];
        }
    constexpr double alpha = GL_MOMENTUM / (1.0 + GL_MOMENTUM);
    // work holds M P going into each step; one pass updates P and T from R
    // and leaves the next M P behind.
    for (std::size_t i = 0; i < work.size(); ++i) work[i] = Mf[i] * Pf[i];
    for (std::int64_t it = 0; it < o.n_iter; ++it) {
        const std::vector<double>& y = tf.inverse_frames(work);
        tf.forward_frames(y, work);
#if defined(__SSE2__)
        // One complex value per register; every step is the scalar one's
        // correctly rounded operation, so the bits are the same.
        {
            const __m128d a = _mm_set1_pd(alpha), floor = _mm_set1_pd(PHASE_FLOOR);
            auto* w = reinterpret_cast<double*>(work.data());
            auto* t = reinterpret_cast<double*>(Tf.data());
            auto* pp = reinterpret_cast<double*>(Pf.data());
            for (std::size_t i = 0; i < work.size(); ++i) {
                const __m128d r = _mm_loadu_pd(w + 2 * i);
                const __m128d acc = _mm_sub_pd(r, _mm_mul_pd(a, _mm_loadu_pd(t + 2 * i)));
                const __m128d sq = _mm_mul_pd(acc, acc);
                const __m128d mag = _mm_sqrt_pd(_mm_add_pd(sq, _mm_shuffle_pd(sq, sq, 1)));
                const __m128d p = _mm_div_pd(acc, _mm_max_pd(floor, mag));
                _mm_storeu_pd(pp + 2 * i, p);
                _mm_storeu_pd(t + 2 * i, r);
                _mm_storeu_pd(w + 2 * i, _mm_mul_pd(_mm_set1_pd(Mf[i]), p));
            }
        }
#else
        for (std::size_t i = 0; i < work.size(); ++i) {
            const cplx r = work[i];
            const cplx acc = r - alpha * Tf[i];
            const double mag = std::sqrt(acc.real() * acc.real() + acc.imag() * acc.imag());
            const cplx p = acc / std::max(mag, PHASE_FLOOR);
            Pf[i] = p;
            Tf[i] = r;
            work[i] = Mf[i] * p;
        }
#endif
    }
    const std::vector<double> native = tf.inverse_frames(work);

    const std::int64_t out_sr =
        o.target_sr == 0 ? static_cast<std::int64_t>(std::ceil(2.0 * o.freq_end)) : o.target_sr;
    std::vector<double> audio = resample_to(native, g.sr, out_sr);
    const double keep = std::nearbyint((o.time_end - o.time_start) * static_cast<double>(out_sr));
    if (static_cast<double>(audio.size()) > keep) audio.resize(static_cast<std::size_t>(keep));
    auto [scaled, gain] = auto_gain(audio);

    // The result picture: the native signal's spectrum, loudest bin 0.
    std::vector<cplx> S(bins * g.frames);
    tf.forward(native, S);
    std::vector<double> mag(S.size());
    for (std::size_t i = 0; i < S.size(); ++i) mag[i] = std::abs(S[i]);

    Reconstruction r;
    r.sr = out_sr;
    r.image = gray_from_magnitude(mag, bins, g.frames);
    Metadata& md = r.metadata;
    md.set("schema_version", std::string("m09-calibrated/1"));
    md.set("sample_rate", out_sr);
    md.set("samples", static_cast<std::int64_t>(scaled.size()));
    md.set("duration", static_cast<double>(scaled.size()) / static_cast<double>(out_sr));
    md.set("requested_duration", o.time_end - o.time_start);
    md.set("time_origin", o.time_start);
    md.set("native_sr", g.sr);
    md.set("n_fft", static_cast<std::int64_t>(g.nfft));
    md.set("win_length", static_cast<std::int64_t>(g.win));
    md.set("window_ms", g.window_ms);
    md.set("hop_length", static_cast<std::int64_t>(g.hop));
    md.set("hop_ms", static_cast<double>(g.window_ms) / 4.0);
    md.set("n_iter", o.n_iter);
    md.set("seed", o.seed);
    md.set("phase_initialization", std::string(pulse ? "pulse" : "random"));
    md.set("pulse_count", static_cast<std::int64_t>(pulse_count));
    md.set("pulse_threshold_ms", static_cast<std::int64_t>(PULSE_THRESHOLD_MS));
    md.set("requested_phase_initialization", o.phase_initialization);
    md.set("threshold_basis",
           std::string(o.phase_initialization == "auto" ? "applied_integer_window_ms" : "user_choice"));
    md.set("momentum", GL_MOMENTUM);
    md.set("frequency_axis", o.frequency_axis);
    md.set("magnitude_mapping", std::string("20log10-relative-amplitude"));
    md.set("phase_method", std::string("griffin-lim"));
    md.set("pcm16_clipped_samples", std::int64_t{0});
    merge_gain(md, gain);
    r.audio = std::move(scaled);
    return r;
}

std::int64_t metadata_int(const Metadata& md, const std::string& key) {
    const MetaValue* v = md.find(key);
    if (!v) fail(INVALID_RESULT);
    if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
    if (const auto* d = std::get_if<double>(v)) {
        if (std::isfinite(*d) && std::floor(*d) == *d) return static_cast<std::int64_t>(*d);
    }
    fail(INVALID_RESULT);
}

Gray comparison_image(std::span<const double> audio, std::int64_t sr, const Metadata& md, const ComparisonAxes& axes,
                      std::size_t rows, std::size_t columns) {
    if (rows < 1 || columns < 1 || audio.empty() || sr <= 0) fail(INVALID_RESULT);
    const std::int64_t native_sr = metadata_int(md, "native_sr");
    const std::int64_t n_fft = metadata_int(md, "n_fft");
    const std::int64_t hop = metadata_int(md, "hop_length");
    const std::int64_t win = metadata_int(md, "win_length");
    const MetaValue* schema = md.find("schema_version");
    const std::string* schema_text = schema ? std::get_if<std::string>(schema) : nullptr;
    if (native_sr <= 0 || n_fft < 2 || n_fft > static_cast<std::int64_t>(MAX_FFT) || hop < 1 || win < 1 || win > n_fft)
        fail(INVALID_RESULT);
    const std::vector<double> y = resample_to(audio, sr, native_sr);
    const bool periodic = schema_text && schema_text->rfind("m09-calibrated", 0) == 0;
    const std::vector<double> window =
        periodic ? periodic_hann(static_cast<std::size_t>(win)) : symmetric_hann(static_cast<std::size_t>(win));
    const Spectrum S = stft(y, static_cast<std::size_t>(n_fft), static_cast<std::size_t>(hop), window);

    const std::vector<double> target_f = axes.frequency_axis == "log"
                                             ? geomspace(axes.freq_start, axes.freq_end, rows)
                                             : linspace(axes.freq_start, axes.freq_end, rows);
    const std::vector<double> target_t = linspace(0.0, axes.time_end - axes.time_start, columns);
    std::vector<double> bin_f(S.bins), frame_t(S.frames);
    for (std::size_t b = 0; b < S.bins; ++b)
        bin_f[b] = static_cast<double>(b) * static_cast<double>(native_sr) / static_cast<double>(n_fft);
    for (std::size_t m = 0; m < S.frames; ++m)
        frame_t[m] = static_cast<double>(m) * static_cast<double>(hop) / static_cast<double>(native_sr);
    // Frames at the target rows, then rows at the target columns.
    std::vector<double> by_row(rows * S.frames);
    std::vector<double> frame(S.bins);
    for (std::size_t m = 0; m < S.frames; ++m) {
        for (std::size_t b = 0; b < S.bins; ++b) frame[b] = std::abs(S.at(b, m));
        for (std::size_t r = 0; r < rows; ++r) by_row[r * S.frames + m] = interp_at(target_f[r], bin_f, frame, 0.0, 0.0);
    }
    std::vector<double> values(rows * columns);
    for (std::size_t r = 0; r < rows; ++r) {
        std::span<const double> fp(&by_row[r * S.frames], S.frames);
        for (std::size_t c = 0; c < columns; ++c)
            values[r * columns + c] = interp_at(target_t[c], frame_t, fp, fp.front(), fp.back());
    }
    return gray_from_magnitude(values, rows, columns);
}

}  // namespace phonetic_core::spec2wav

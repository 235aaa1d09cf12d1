#include "phonetic_core/spec2wav/reconstruction.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "phonetic_core/dsp/fft.h"

namespace phonetic_core::spec2wav {

namespace {

constexpr const char* LEGACY_WARNING = "Magnitude-only approximate reconstruction; original phase cannot be recovered.";

bool in_range(double v, double lo, double hi) { return v >= lo && v <= hi; }

void check_picture(const Gray& gray) {
    if (gray.rows < 2 || gray.cols < 2 || gray.size() > MAX_PICTURE_PIXELS || gray.data.size() != gray.rows * gray.cols)
        fail(INVALID_IMAGE);
}

}  // namespace

bool allowed_target_rate(std::int64_t rate) {
    return std::find(std::begin(TARGET_RATES), std::end(TARGET_RATES), rate) != std::end(TARGET_RATES);
}

std::vector<double> window_pad(std::span<const double> window, std::size_t n_fft) {
    std::vector<double> out(n_fft, 0.0);
    const std::size_t n = std::min(window.size(), n_fft);
    const std::size_t start = (n_fft - n) / 2;
    std::copy(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(n), out.begin() + static_cast<std::ptrdiff_t>(start));
    return out;
}

Spectrum stft(std::span<const double> y, std::size_t n_fft, std::size_t hop, std::span<const double> window) {
    const std::vector<double> padded = reflect_pad(y, n_fft / 2);
    const std::vector<double> w = window_pad(window, n_fft);
    Spectrum s;
    s.bins = n_fft / 2 + 1;
    s.frames = padded.size() < n_fft ? 0 : 1 + (padded.size() - n_fft) / hop;
    s.data.assign(s.bins * s.frames, cplx{});
    dsp::RealFft fft(n_fft);
    auto sig = fft.signal();
    for (std::size_t m = 0; m < s.frames; ++m) {
        const double* frame = padded.data() + m * hop;
        for (std::size_t i = 0; i < n_fft; ++i) sig[i] = frame[i] * w[i];
        fft.forward();
        auto frame_bins = fft.spectrum();
        for (std::size_t b = 0; b < s.bins; ++b) s.data[b * s.frames + m] = frame_bins[b];
    }
    return s;
}

std::vector<double> istft(const Spectrum& spectrum, std::size_t n_fft, std::size_t hop, std::span<const double> window,
                          std::size_t length) {
    const std::vector<double> w = window_pad(window, n_fft);
    const std::size_t frames = spectrum.frames;
    const std::size_t total = frames == 0 ? n_fft : n_fft + hop * (frames - 1);
    std::vector<double> y(total, 0.0), wsum(total, 0.0);
    dsp::RealFft fft(n_fft);
    for (std::size_t m = 0; m < frames; ++m) {
        auto frame_bins = fft.spectrum();
        for (std::size_t b = 0; b < frame_bins.size(); ++b) frame_bins[b] = b < spectrum.bins ? spectrum.data[b * frames + m] : cplx{};
        fft.inverse();
        auto sig = fft.signal();
        double* out = y.data() + m * hop;
        double* ws = wsum.data() + m * hop;
        for (std::size_t i = 0; i < n_fft; ++i) {
            out[i] += sig[i] * w[i];
            ws[i] += w[i] * w[i];
        }
    }
    for (std::size_t i = 0; i < total; ++i) y[i] /= std::max(wsum[i], LEGACY_WINDOW_FLOOR);
    std::size_t begin = 0, end = total;
    if (total > n_fft) {
        begin = n_fft / 2;
        end = total - n_fft / 2;
    }
    std::vector<double> out(length, 0.0);
    for (std::size_t i = 0; i < length && begin + i < end; ++i) out[i] = y[begin + i];
    return out;
}

Reconstruction reconstruct(const Gray& gray, const LegacyOptions& o) {
    check_picture(gray);
    for (double v : {o.time_start, o.time_end, o.freq_start, o.freq_end, o.min_db, o.max_db, o.win_length_ms})
        if (!std::isfinite(v)) fail(INVALID_CONFIG);
    const double seconds = o.time_end - o.time_start;
    if (!(o.time_start >= 0 && o.time_start < o.time_end && seconds <= MAX_SECONDS && o.freq_start >= 0 &&
          o.freq_start < o.freq_end && o.freq_end <= MAX_FREQUENCY && MIN_DB <= o.min_db && o.min_db < o.max_db &&
          o.max_db <= MAX_DB && o.win_length_ms > 0 && o.win_length_ms <= LEGACY_MAX_WINDOW_MS))
        fail(INVALID_CONFIG);
    if (!in_range(static_cast<double>(o.n_iter), 1, MAX_ITERATIONS) || o.seed < 0 || o.seed > 4294967295LL ||
        !allowed_target_rate(o.target_sr))
        fail(INVALID_CONFIG);
    const std::int64_t native_sr = static_cast<std::int64_t>(2.0 * o.freq_end);
    if (native_sr < 2) fail(INVALID_CONFIG);

    const std::size_t H = gray.rows, W = gray.cols;
    // Power-style mapping, bottom row first.
    std::vector<double> mag_rows(H * W);
    for (std::size_t r = 0; r < H; ++r) {
        const std::uint8_t* src = &gray.data[(H - 1 - r) * W];
        for (std::size_t c = 0; c < W; ++c) {
            const double level = o.max_db - static_cast<double>(src[c]) / 255.0 * (o.max_db - o.min_db);
            mag_rows[r * W + c] = std::pow(10.0, level / 10.0) * 10.0;
        }
    }
    std::size_t rows = H;
    std::vector<double> magnitude;
    if (o.freq_start != 0.0) {
        const double count_f = std::ceil(static_cast<double>(H - 1) * o.freq_end / (o.freq_end - o.freq_start)) + 1.0;
        if (count_f > static_cast<double>(LEGACY_MAX_ROWS) || count_f * static_cast<double>(W) > MAX_PICTURE_PIXELS)
            fail(BUDGET);
        rows = static_cast<std::size_t>(count_f);
        const std::vector<double> src_f = linspace(o.freq_start, o.freq_end, H);
        const std::vector<double> dst_f = linspace(0.0, o.freq_end, rows);
        magnitude.assign(rows * W, 0.0);
        std::vector<double> column(H);
        for (std::size_t c = 0; c < W; ++c) {
            for (std::size_t r = 0; r < H; ++r) column[r] = mag_rows[r * W + c];
            for (std::size_t r = 0; r < rows; ++r)
                magnitude[r * W + c] = dst_f[r] < o.freq_start ? 0.0 : interp_at(dst_f[r], src_f, column, 0.0, 0.0);
        }
    } else {
        magnitude = std::move(mag_rows);
    }
    const std::size_t n_fft = 2 * (rows - 1);
    if (n_fft > MAX_FFT ||
        static_cast<double>(rows) * static_cast<double>(W) * static_cast<double>(o.n_iter) > MAX_CELL_ITERATIONS)
        fail(BUDGET);

    const std::size_t hop =
        std::max<std::size_t>(1, static_cast<std::size_t>(seconds / static_cast<double>(W) * static_cast<double>(native_sr)));
    const std::size_t length = hop * (W - 1);
    const std::size_t win = std::clamp<std::size_t>(
        static_cast<std::size_t>(o.win_length_ms / 1000.0 * static_cast<double>(native_sr)), 1, n_fft);
    const std::vector<double> window = periodic_hann(win);

    Spectrum estimate;
    estimate.bins = rows;
    estimate.frames = W;
    estimate.data.resize(rows * W);
    LegacyUniform uniform(static_cast<std::uint32_t>(o.seed));
    for (std::size_t i = 0; i < rows * W; ++i)
        estimate.data[i] = magnitude[i] * std::exp(cplx(0.0, 2.0 * std::numbers::pi * uniform.next()));
    for (std::int64_t it = 0; it < o.n_iter; ++it) {
        const std::vector<double> y = istft(estimate, n_fft, hop, window, length);
        const Spectrum est = stft(y, n_fft, hop, window);
        // magnitude * exp(i angle(z)) is magnitude * z / |z|, and the
        // magnitude itself where z is 0 (its angle is 0).
        for (std::size_t i = 0; i < estimate.data.size(); ++i) {
            const cplx z = est.data[i];
            const double a = std::abs(z);
            estimate.data[i] = a > 0.0 ? z * (magnitude[i] / a) : cplx(magnitude[i], 0.0);
        }
    }
    const std::vector<double> native = istft(estimate, n_fft, hop, window, length);

    const std::int64_t out_sr = o.target_sr == 0 ? native_sr : o.target_sr;
    std::vector<double> audio;
    if (out_sr != native_sr) {
        const std::size_t N = native.size();
        const std::size_t n_out = static_cast<std::size_t>(static_cast<double>(N) * static_cast<double>(out_sr) /
                                                           static_cast<double>(native_sr));
        std::vector<double> xp(N);
        for (std::size_t i = 0; i < N; ++i) xp[i] = static_cast<double>(i);
        const std::vector<double> pos = linspace(0.0, static_cast<double>(N) - 1.0, n_out);
        audio.resize(n_out);
        for (std::size_t i = 0; i < n_out; ++i) audio[i] = interp_at(pos[i], xp, native, native.front(), native.back());
    } else {
        audio = native;
    }
    if (audio.empty() || !finite_all(audio)) fail(INVALID_RESULT);
    std::int64_t clipped = 0;
    for (double v : audio)
        if (v >= 1.0 || v < -1.0) ++clipped;

    // The result picture, measured with the symmetric window.
    const Spectrum measured = stft(native, n_fft, hop, symmetric_hann(win));
    std::vector<double> db(measured.data.size());
    double largest = 0.0;
    for (const cplx& v : measured.data) largest = std::max(largest, std::abs(v));
    const double ref_db = 10.0 * std::log10(std::max(1e-10, largest));
    for (std::size_t i = 0; i < db.size(); ++i) db[i] = 10.0 * std::log10(std::max(1e-10, std::abs(measured.data[i]))) - ref_db;
    double top = -INFINITY, bottom = INFINITY;
    for (double v : db) top = std::max(top, v);
    for (double& v : db) {
        v = std::max(v, top - 80.0);
        bottom = std::min(bottom, v);
    }
    Gray image(measured.bins, measured.frames);
    const double span = std::max(1e-10, top - bottom);
    for (std::size_t b = 0; b < measured.bins; ++b)
        for (std::size_t m = 0; m < measured.frames; ++m) {
            const double g = std::clamp((top - db[b * measured.frames + m]) / span * 255.0, 0.0, 255.0);
            image.at(measured.bins - 1 - b, m) = static_cast<std::uint8_t>(g);
        }

    Reconstruction r;
    r.sr = out_sr;
    r.image = std::move(image);
    Metadata& md = r.metadata;
    md.set("schema_version", std::string("m09/1"));
    md.set("seed", o.seed);
    md.set("native_sr", native_sr);
    md.set("sample_rate", out_sr);
    md.set("samples", static_cast<std::int64_t>(audio.size()));
    md.set("duration", static_cast<double>(audio.size()) / static_cast<double>(out_sr));
    md.set("requested_duration", seconds);
    md.set("time_origin", o.time_start);
    md.set("hop_length", static_cast<std::int64_t>(hop));
    md.set("n_fft", static_cast<std::int64_t>(n_fft));
    md.set("win_length", static_cast<std::int64_t>(win));
    md.set("n_iter", o.n_iter);
    md.set("frequency_mapping",
           std::string(o.freq_start == 0.0 ? "legacy-zero-start" : "band-interpolation-zero-fill-v1"));
    md.set("magnitude_mapping", std::string("legacy-10log10-times10"));
    md.set("resampling", std::string("linear-interpolation"));
    md.set("pcm16_clipped_samples", clipped);
    md.set("warning", std::string(LEGACY_WARNING));
    r.audio = std::move(audio);
    return r;
}

}  // namespace phonetic_core::spec2wav

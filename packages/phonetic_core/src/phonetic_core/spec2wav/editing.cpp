#include "phonetic_core/spec2wav/editing.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>

#include "phonetic_core/dsp/fft.h"

namespace phonetic_core::spec2wav {

namespace {

using Point = std::array<double, 2>;

constexpr const char* AUDIO_DRAW_WARNING =
    "Modified STFT is projected by inverse STFT; reanalysis can differ from the drawn target.";
constexpr double AUDIO_WINDOW_FLOOR = 1e-10;
constexpr double AUDIO_SILENT_REFERENCE = 0.05;
constexpr double AUDIO_EDIT_PEAK = 0.99;

double bilinear(const Gray& g, double x, double y) {
    const double fx = std::floor(x), fy = std::floor(y);
    const long x0 = static_cast<long>(fx), y0 = static_cast<long>(fy);
    const double ax = x - fx, ay = y - fy;
    auto px = [&](long c, long r) -> double {
        if (c < 0 || r < 0 || c >= static_cast<long>(g.cols) || r >= static_cast<long>(g.rows)) return 0.0;
        return g.at(static_cast<std::size_t>(r), static_cast<std::size_t>(c));
    };
    return (1 - ay) * ((1 - ax) * px(x0, y0) + ax * px(x0 + 1, y0)) + ay * ((1 - ax) * px(x0, y0 + 1) + ax * px(x0 + 1, y0 + 1));
}

// Distance squared from p to the segment a-b.
double segment_distance2(double px, double py, const Point& a, const Point& b) {
    const double dx = b[0] - a[0], dy = b[1] - a[1];
    const double len2 = dx * dx + dy * dy;
    double t = 0.0;
    if (len2 > 0.0) t = std::clamp(((px - a[0]) * dx + (py - a[1]) * dy) / len2, 0.0, 1.0);
    const double qx = a[0] + t * dx - px, qy = a[1] + t * dy - py;
    return qx * qx + qy * qy;
}

// Sets the pixels whose centre (c + centre, r + centre) lies within `radius`
// of the segment.
void capsule(Picture<std::uint8_t>& mask, const Point& a, const Point& b, double radius, double centre) {
    const double lo_x = std::floor(std::min(a[0], b[0]) - radius), hi_x = std::ceil(std::max(a[0], b[0]) + radius);
    const double lo_y = std::floor(std::min(a[1], b[1]) - radius), hi_y = std::ceil(std::max(a[1], b[1]) + radius);
    const double x0 = std::max(lo_x, 0.0), x1 = std::min(hi_x, static_cast<double>(mask.cols) - 1.0);
    const double y0 = std::max(lo_y, 0.0), y1 = std::min(hi_y, static_cast<double>(mask.rows) - 1.0);
    if (x0 > x1 || y0 > y1) return;
    const double r2 = radius * radius;
    for (auto r = static_cast<std::size_t>(y0); r <= static_cast<std::size_t>(y1); ++r)
        for (auto c = static_cast<std::size_t>(x0); c <= static_cast<std::size_t>(x1); ++c)
            if (segment_distance2(static_cast<double>(c) + centre, static_cast<double>(r) + centre, a, b) <= r2)
                mask.at(r, c) = 1;
}

// Mean of each row of `values` (n values) over the intervals [a_i, b_i):
// partly covered samples count by the covered fraction.
struct RunningSum {
    std::vector<double> prefix;
    std::span<const double> values;
    explicit RunningSum(std::span<const double> v) : prefix(v.size() + 1, 0.0), values(v) {
        for (std::size_t i = 0; i < v.size(); ++i) prefix[i + 1] = prefix[i] + v[i];
    }
    double integral(double x) const {
        const double n = static_cast<double>(values.size());
        x = std::clamp(x, 0.0, n);
        const double f = std::floor(x);
        const std::size_t i = static_cast<std::size_t>(f);
        if (i >= values.size()) return prefix.back();
        return prefix[i] + (x - f) * values[i];
    }
    double mean(double a, double b) const { return b > a ? (integral(b) - integral(a)) / (b - a) : 0.0; }
};

void check_audio_settings(std::size_t channels, std::int64_t sr, std::size_t frames, std::int64_t channel,
                          std::int64_t n_fft, double dynamic_range) {
    if (channels < 1 || channels > 2 || sr < 8000 || sr > 96000 || frames < 2 ||
        frames > static_cast<std::size_t>(30 * sr) || channel < 0 || channel >= static_cast<std::int64_t>(channels) ||
        (n_fft != 512 && n_fft != 1024 && n_fft != 2048) || !std::isfinite(dynamic_range) || dynamic_range < 20.0 ||
        dynamic_range > 120.0)
        fail(INVALID_AUDIO);
}

// The analysis transform of one channel: zero extension, periodic Hann,
// one-sided FFT scaled by 1 / (window sum).
struct AudioStft {
    std::size_t n_fft, hop, bins, frames, extended;
    std::vector<double> window;
    double window_sum = 0.0;

    AudioStft(std::size_t n, std::size_t length) : n_fft(n), hop(n / 4), bins(n / 2 + 1) {
        const std::size_t x_len = std::max(length, n_fft);
        extended = x_len + n_fft;
        while ((extended - n_fft) % hop != 0) ++extended;
        frames = (extended - n_fft) / hop + 1;
        window = periodic_hann(n_fft);
        for (double w : window) window_sum += w;
    }

    std::vector<std::complex<double>> forward(std::span<const double> x) const {
        std::vector<double> ext(extended, 0.0);
        std::copy(x.begin(), x.end(), ext.begin() + static_cast<std::ptrdiff_t>(n_fft / 2));
        std::vector<std::complex<double>> coeffs(bins * frames);
        dsp::RealFft fft(n_fft);
        for (std::size_t m = 0; m < frames; ++m) {
            auto sig = fft.signal();
            for (std::size_t i = 0; i < n_fft; ++i) sig[i] = ext[m * hop + i] * window[i];
            fft.forward();
            auto s = fft.spectrum();
            for (std::size_t b = 0; b < bins; ++b) coeffs[b * frames + m] = s[b] / window_sum;
        }
        return coeffs;
    }

    std::vector<double> inverse(std::span<const std::complex<double>> coeffs, std::size_t keep) const {
        std::vector<double> y(extended, 0.0), wsq(extended, 0.0);
        dsp::RealFft fft(n_fft);
        for (std::size_t m = 0; m < frames; ++m) {
            auto s = fft.spectrum();
            for (std::size_t b = 0; b < bins; ++b) s[b] = coeffs[b * frames + m] * window_sum;
            fft.inverse();
            auto sig = fft.signal();
            for (std::size_t i = 0; i < n_fft; ++i) {
                y[m * hop + i] += sig[i] * window[i];
                wsq[m * hop + i] += window[i] * window[i];
            }
        }
        std::vector<double> out(keep, 0.0);
        for (std::size_t i = 0; i < keep; ++i) {
            const std::size_t j = n_fft / 2 + i;
            if (j >= extended - n_fft / 2) break;
            out[i] = wsq[j] > AUDIO_WINDOW_FLOOR ? y[j] / wsq[j] : y[j];
        }
        return out;
    }
};

Levels levels_of(std::span<const std::complex<double>> coeffs, std::size_t bins, std::size_t frames, double reference,
                 double dynamic_range) {
    Levels pic(bins, frames);
    for (std::size_t b = 0; b < bins; ++b)
        for (std::size_t m = 0; m < frames; ++m) {
            const double mag = std::abs(coeffs[b * frames + m]);
            const double level =
                -20.0 * std::log10(std::max(mag, reference * 1e-12) / reference) / dynamic_range * 255.0;
            pic.at(bins - 1 - b, m) = std::clamp(level, 0.0, 255.0);
        }
    return pic;
}

}  // namespace

std::array<double, 9> perspective_transform(const std::array<Point, 4>& src, const std::array<Point, 4>& dst) {
    Eigen::Matrix<double, 8, 8> A = Eigen::Matrix<double, 8, 8>::Zero();
    Eigen::Matrix<double, 8, 1> b;
    for (int i = 0; i < 4; ++i) {
        const double x = src[i][0], y = src[i][1], u = dst[i][0], v = dst[i][1];
        A.row(i) << x, y, 1, 0, 0, 0, -x * u, -y * u;
        A.row(i + 4) << 0, 0, 0, x, y, 1, -x * v, -y * v;
        b(i) = u;
        b(i + 4) = v;
    }
    const Eigen::Matrix<double, 8, 1> h = A.fullPivLu().solve(b);
    return {h(0), h(1), h(2), h(3), h(4), h(5), h(6), h(7), 1.0};
}

Gray rectify(const Gray& gray, std::span<const ImagePoint> corners) {
    if (gray.rows < 2 || gray.cols < 2 || gray.size() > MAX_SOURCE_PIXELS || gray.data.size() != gray.rows * gray.cols)
        fail(INVALID_IMAGE);
    Gray out;
    if (corners.empty()) {
        out = gray;
    } else {
        if (corners.size() != 4) fail(INVALID_CORNERS);
        std::array<Point, 4> c{};
        for (std::size_t i = 0; i < 4; ++i) {
            if (!std::isfinite(corners[i].x) || !std::isfinite(corners[i].y)) fail(INVALID_CORNERS);
            c[i] = {static_cast<double>(static_cast<float>(corners[i].x * static_cast<double>(gray.cols - 1))),
                    static_cast<double>(static_cast<float>(corners[i].y * static_cast<double>(gray.rows - 1)))};
            if (!std::isfinite(c[i][0]) || !std::isfinite(c[i][1])) fail(INVALID_CORNERS);
        }
        for (std::size_t i = 0; i < 4; ++i) {
            const Point& a = c[i];
            const Point& b = c[(i + 1) % 4];
            const Point& d = c[(i + 2) % 4];
            const double ex = b[0] - a[0], ey = b[1] - a[1], fx = d[0] - b[0], fy = d[1] - b[1];
            if (!(ex * fy - ey * fx > 1.0)) fail(INVALID_CORNERS);
        }
        auto length = [&](std::size_t i, std::size_t j) {
            const float dx = static_cast<float>(c[j][0] - c[i][0]), dy = static_cast<float>(c[j][1] - c[i][1]);
            return std::trunc(static_cast<double>(std::sqrt(dx * dx + dy * dy)));
        };
        const double width = std::max(length(0, 1), length(3, 2));
        const double height = std::max(length(0, 3), length(1, 2));
        if (width < 2 || height < 2 || width * height > static_cast<double>(MAX_PICTURE_PIXELS)) fail(INVALID_CORNERS);
        const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
        // Output pixel -> source pixel.
        const std::array<Point, 4> dst{Point{0, 0}, Point{width - 1, 0}, Point{width - 1, height - 1}, Point{0, height - 1}};
        const std::array<double, 9> M = perspective_transform(dst, c);
        out = Gray(h, w);
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x) {
                const double X = M[0] * x + M[1] * y + M[2], Y = M[3] * x + M[4] * y + M[5], Z = M[6] * x + M[7] * y + M[8];
                if (Z == 0.0) continue;
                const double v = bilinear(gray, X / Z, Y / Z);
                out.at(y, x) = static_cast<std::uint8_t>(std::clamp(std::nearbyint(v), 0.0, 255.0));
            }
    }
    if (out.size() > MAX_PICTURE_PIXELS) fail(BUDGET);
    return out;
}

void pixel_brush(Picture<std::uint8_t>& mask, std::span<const Point> points, int diameter) {
    if (points.empty() || diameter < 1) return;
    const double radius = diameter / 2.0;
    const double shift = diameter % 2 == 1 ? 0.5 : 0.0;
    auto at = [&](std::size_t i) { return Point{points[i][0] + shift, points[i][1] + shift}; };
    if (points.size() == 1) {
        capsule(mask, at(0), at(0), radius, 0.5);
        return;
    }
    for (std::size_t i = 0; i + 1 < points.size(); ++i) capsule(mask, at(i), at(i + 1), radius, 0.5);
}

Painted paint(const Levels& picture, std::span<const SpectralStroke> strokes) {
    std::size_t total_points = 0;
    for (const auto& s : strokes) total_points += s.points.size();
    if (strokes.size() > MAX_STROKES || total_points > MAX_STROKE_POINTS) fail(BUDGET);
    const std::size_t H = picture.rows, W = picture.cols;
    Painted out{picture, Picture<std::uint8_t>(H, W, 0)};
    for (const SpectralStroke& s : strokes) {
        if (!std::isfinite(s.opacity) || s.opacity < 0.0 || s.opacity > 1.0 || (s.color != 0 && s.color != 255))
            fail(INVALID_CONFIG);
        if (s.opacity == 0.0 || s.points.empty()) continue;
        const std::int64_t cw = s.canvas_width.value_or(static_cast<std::int64_t>(W));
        const std::int64_t ch = s.canvas_height.value_or(static_cast<std::int64_t>(H));
        const double f = s.frequency_fraction.value_or(1.0);
        if (cw < 2 || ch < 2 || cw > static_cast<std::int64_t>(MAX_CANVAS_SIDE) ||
            ch > static_cast<std::int64_t>(MAX_CANVAS_SIDE) ||
            static_cast<double>(cw) * static_cast<double>(ch) > static_cast<double>(MAX_CANVAS_PIXELS) || !(f > 0.0) ||
            f > 1.0)
            fail(BUDGET);
        std::vector<Point> pts;
        pts.reserve(s.points.size());
        for (const ImagePoint& p : s.points) {
            if (!std::isfinite(p.x) || !std::isfinite(p.y)) fail(INVALID_CONFIG);
            pts.push_back({std::nearbyint(p.x * static_cast<double>(cw - 1)), std::nearbyint(p.y * static_cast<double>(ch - 1))});
        }
        Picture<std::uint8_t> mask(static_cast<std::size_t>(ch), static_cast<std::size_t>(cw), 0);
        if (s.size_unit == "px") {
            pixel_brush(mask, pts, s.size);
        } else {
            const double r = std::max(1.0, std::floor(s.size / 2.0 + 0.5));
            // Thick segments with round ends, then discs at both ends.
            for (std::size_t i = 0; i + 1 < pts.size(); ++i) capsule(mask, pts[i], pts[i + 1], r, 0.0);
            capsule(mask, pts.front(), pts.front(), r, 0.0);
            capsule(mask, pts.back(), pts.back(), r, 0.0);
        }
        // Horizontal coverage: canvas rows x W.
        const std::size_t CW = mask.cols, CH = mask.rows;
        Levels hcov(CH, W);
        std::vector<double> row(CW);
        for (std::size_t r = 0; r < CH; ++r) {
            for (std::size_t c = 0; c < CW; ++c) row[c] = mask.at(r, c);
            if (CW == W) {
                std::copy(row.begin(), row.end(), &hcov.data[r * W]);
                continue;
            }
            RunningSum sum(row);
            for (std::size_t c = 0; c < W; ++c)
                hcov.at(r, c) = sum.mean(static_cast<double>(c) * CW / W, static_cast<double>(c + 1) * CW / W);
        }
        // Vertical coverage: H x W.
        Levels cov(H, W);
        if (CH == H && f == 1.0) {
            cov = hcov;
        } else {
            const double step = static_cast<double>(CH) / (static_cast<double>(H) * f);
            const double offset = static_cast<double>(H) * (1.0 - f);
            std::vector<double> column(CH);
            for (std::size_t c = 0; c < W; ++c) {
                for (std::size_t r = 0; r < CH; ++r) column[r] = hcov.at(r, c);
                RunningSum sum(column);
                for (std::size_t r = 0; r < H; ++r) {
                    const double a = std::clamp((static_cast<double>(r) - offset) * step, 0.0, static_cast<double>(CH));
                    const double b = std::clamp((static_cast<double>(r) + 1.0 - offset) * step, 0.0, static_cast<double>(CH));
                    cov.at(r, c) = std::clamp(sum.mean(a, b), 0.0, 1.0);
                }
            }
        }
        for (std::size_t i = 0; i < H * W; ++i) {
            if (!(cov.data[i] > 0.0)) continue;
            out.touched.data[i] = 1;
            const double a = s.opacity * cov.data[i];
            out.picture.data[i] = out.picture.data[i] * (1.0 - a) + static_cast<double>(s.color) * a;
        }
    }
    return out;
}

Gray round_levels(const Levels& levels) {
    Gray g(levels.rows, levels.cols);
    for (std::size_t i = 0; i < levels.size(); ++i)
        g.data[i] = static_cast<std::uint8_t>(std::clamp(std::nearbyint(levels.data[i]), 0.0, 255.0));
    return g;
}

Levels to_levels(const Gray& gray) {
    Levels l(gray.rows, gray.cols);
    for (std::size_t i = 0; i < gray.size(); ++i) l.data[i] = gray.data[i];
    return l;
}

AudioAnalysis analyze_audio(std::span<const double> samples, std::size_t channels, std::int64_t sr,
                            std::int64_t channel, std::int64_t n_fft, double dynamic_range) {
    const std::size_t frames = channels == 0 ? 0 : samples.size() / channels;
    if (channels == 0 || samples.size() % channels != 0) fail(INVALID_AUDIO);
    check_audio_settings(channels, sr, frames, channel, n_fft, dynamic_range);
    if (!finite_all(samples)) fail(INVALID_AUDIO);
    const std::size_t n = static_cast<std::size_t>(n_fft), hop = n / 4;
    if (static_cast<double>(n / 2 + 1) * (2.0 + std::ceil(static_cast<double>(frames) / static_cast<double>(hop))) >
        MAX_AUDIO_CELLS)
        fail(BUDGET);
    std::vector<double> x(frames);
    for (std::size_t i = 0; i < frames; ++i) x[i] = samples[i * channels + static_cast<std::size_t>(channel)];
    const AudioStft tf(n, frames);
    AudioAnalysis a;
    a.samples.assign(samples.begin(), samples.end());
    a.channels = channels;
    a.frames = frames;
    a.bins = tf.bins;
    a.stft_frames = tf.frames;
    a.spectrum = tf.forward(x);
    double largest = 0.0;
    for (const auto& v : a.spectrum) largest = std::max(largest, std::abs(v));
    a.reference = largest > 0.0 ? largest : AUDIO_SILENT_REFERENCE;
    a.picture = levels_of(a.spectrum, a.bins, a.stft_frames, a.reference, dynamic_range);
    Metadata& md = a.metadata;
    md.set("sample_rate", sr);
    md.set("samples", static_cast<std::int64_t>(frames));
    md.set("channels", static_cast<std::int64_t>(channels));
    md.set("channel", channel);
    md.set("duration", static_cast<double>(frames) / static_cast<double>(sr));
    md.set("n_fft", n_fft);
    md.set("hop_length", static_cast<std::int64_t>(hop));
    md.set("dynamic_range", dynamic_range);
    md.set("reference_amplitude", a.reference);
    md.set("width", static_cast<std::int64_t>(a.stft_frames));
    md.set("height", static_cast<std::int64_t>(a.bins));
    return a;
}

namespace {
// A painted level at or above this is the picture's white (255 less the
// composite's rounding).
constexpr double WHITE_LEVEL = 255.0 - 1e-9;
}  // namespace

AudioEdit edit_audio(std::span<const double> samples, std::size_t channels, std::int64_t sr,
                     std::span<const SpectralStroke> strokes, std::int64_t channel, std::int64_t n_fft,
                     double dynamic_range) {
    AudioAnalysis a = analyze_audio(samples, channels, sr, channel, n_fft, dynamic_range);
    const Painted painted = paint(a.picture, strokes);
    std::vector<std::complex<double>> coeffs = a.spectrum;
    std::int64_t changed = 0;
    for (std::size_t r = 0; r < a.bins; ++r)
        for (std::size_t m = 0; m < a.stft_frames; ++m) {
            if (!painted.touched.at(r, m)) continue;
            ++changed;
            const std::size_t b = a.bins - 1 - r;
            // White, the picture's floor, stands for everything quieter than
            // the dynamic range: a bin painted to it is emptied. Mapping it to
            // the floor's level would raise bins that were quieter still, so a
            // white stroke over quiet parts would add a band instead of
            // removing energy.
            const double level = painted.picture.at(r, m);
            const double mag =
                level >= WHITE_LEVEL ? 0.0 : a.reference * std::pow(10.0, -level / 255.0 * dynamic_range / 20.0);
            std::complex<double>& v = coeffs[b * a.stft_frames + m];
            const double old = std::abs(v);
            v = old > 0.0 ? v / old * mag : std::complex<double>(mag, 0.0);
        }
    const AudioStft tf(static_cast<std::size_t>(n_fft), a.frames);
    std::vector<double> edited = tf.inverse(coeffs, a.frames);
    double gain = 1.0;
    if (changed > 0) {
        double peak = 0.0;
        for (double v : edited) peak = std::max(peak, std::abs(v));
        if (peak > 1.0) gain = AUDIO_EDIT_PEAK / peak;
    }
    std::vector<double> out = a.samples;
    for (std::size_t i = 0; i < a.frames; ++i) out[i * channels + static_cast<std::size_t>(channel)] = edited[i] * gain;

    const AudioAnalysis again = analyze_audio(out, channels, sr, channel, n_fft, dynamic_range);
    const Levels reanalysis = levels_of(again.spectrum, again.bins, again.stft_frames, a.reference, dynamic_range);

    AudioEdit e;
    e.target = round_levels(painted.picture);
    Reconstruction& r = e.result;
    r.sr = sr;
    r.channels = channels;
    r.image = round_levels(reanalysis);
    r.metadata.set("schema_version", std::string("m09-audio-draw/1"));
    for (const auto& [k, v] : a.metadata) r.metadata.set(k, v);
    r.metadata.set("phase_method", std::string("original-stft-phase"));
    r.metadata.set("zero_magnitude_phase", std::string("zero-radians"));
    r.metadata.set("changed_bins", changed);
    r.metadata.set("output_gain", gain);
    r.metadata.set("magnitude_mapping", std::string("20log10-amplitude"));
    r.metadata.set("n_iter", std::int64_t{0});
    r.metadata.set("wav_subtype", std::string("FLOAT"));
    r.metadata.set("warning", std::string(AUDIO_DRAW_WARNING));
    r.audio = std::move(out);
    return e;
}

}  // namespace phonetic_core::spec2wav

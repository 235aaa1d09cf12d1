#include "phonetic_core/synthesis/klatt/spectral_filter.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "phonetic_core/dsp/fft.h"

namespace phonetic_core::synthesis::klatt {

namespace {

double median_of(std::vector<double> v) {
    const std::size_t n = v.size();
    const std::size_t mid = n / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
    const double upper = v[mid];
    if (n % 2 == 1) return upper;
    const double lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid));
    return (lower + upper) / 2.0;
}

// The bin of the highest level with frequency in [f (1 - r), f (1 + r)], the
// lowest such bin on ties; -1 when no bin lies there.
long find_peak(const std::vector<double>& level, double bin_hz, double f, double r) {
    const double lo = f * (1.0 - r), hi = f * (1.0 + r);
    long best = -1;
    const auto first = static_cast<long>(std::max(0.0, std::floor(lo / bin_hz) - 1.0));
    for (long k = first; k < static_cast<long>(level.size()); ++k) {
        const double freq = static_cast<double>(k) * bin_hz;
        if (freq < lo) continue;
        if (freq > hi) break;
        if (best < 0 || level[k] > level[best]) best = k;
    }
    return best;
}

// numpy.polyfit(x, y, 1)[0]: the least-squares slope, or the minimum-norm
// solution's slope when every x is the same.
double fit_slope(const std::vector<double>& x, const std::vector<double>& y) {
    const double n = static_cast<double>(x.size());
    double mx = 0.0, my = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        mx += x[i];
        my += y[i];
    }
    mx /= n;
    my /= n;
    double sxx = 0.0, sxy = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sxx += (x[i] - mx) * (x[i] - mx);
        sxy += (x[i] - mx) * (y[i] - my);
    }
    if (sxx > 0.0) return sxy / sxx;
    return mx * my / (mx * mx + 1.0);
}

double read_contour(std::span<const double> c, std::size_t index) {
    if (c.empty()) return 0.0;
    return c[std::min(index, c.size() - 1)];
}

}  // namespace

std::vector<double> stretch_contour(std::span<const double> contour, std::size_t n) {
    if (contour.size() == n) return {contour.begin(), contour.end()};
    if (contour.size() == 1) return std::vector<double>(n, contour[0]);
    std::vector<double> out(n);
    const double last = static_cast<double>(contour.size() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = n == 1 ? 0.0 : (i + 1 == n ? last : static_cast<double>(i) * (last / (n - 1.0)));
        const auto j = static_cast<std::size_t>(std::min(std::floor(x), last));
        if (j + 1 >= contour.size()) {
            out[i] = contour.back();
        } else {
            const double slope = contour[j + 1] - contour[j];
            out[i] = slope * (x - static_cast<double>(j)) + contour[j];
        }
    }
    return out;
}

SpectralFilterSettings SpectralFilter::settings() const {
    SpectralFilterSettings s{};
    s.nperseg = static_cast<std::size_t>(POST_FILTER_WINDOW_S * fs);
    s.noverlap = static_cast<std::size_t>(POST_FILTER_OVERLAP_S * fs);
    s.hop = s.nperseg - s.noverlap;
    s.nfft = 1;
    while (s.nfft < s.nperseg) s.nfft *= 2;
    return s;
}

std::vector<double> SpectralFilter::process(std::span<const double> audio, std::span<const double> f0c,
                                            std::span<const double> h1h2c, std::span<const double> slopec,
                                            std::span<const double> hnrc) const {
    if (audio.empty()) return {};
    const SpectralFilterSettings s = settings();
    const std::size_t len = audio.size();
    if (len < s.nperseg || s.nperseg < 2 || s.hop == 0) return {audio.begin(), audio.end()};
    const std::size_t pad = s.nfft / 2;
    // Reflection about the end samples, without repeating them.
    std::vector<double> ext(len + 2 * pad);
    for (std::size_t i = 0; i < pad; ++i) ext[i] = audio[pad - i];
    std::copy(audio.begin(), audio.end(), ext.begin() + static_cast<std::ptrdiff_t>(pad));
    for (std::size_t i = 0; i < pad; ++i) ext[pad + len + i] = audio[len - 2 - i];

    std::vector<double> window(s.nperseg);
    for (std::size_t j = 0; j < s.nperseg; ++j)
        window[j] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(j) / (s.nperseg - 1.0));

    const std::size_t frames = 1 + (ext.size() - s.nperseg) / s.hop;
    const std::size_t bins = s.nfft / 2 + 1;
    const double bin_hz = fs / static_cast<double>(s.nfft);
    const std::size_t out_len = (frames - 1) * s.hop + s.nperseg;
    std::vector<double> out(out_len, 0.0), wsum(out_len, 0.0);
    dsp::RealFft fft(s.nfft);
    std::vector<dsp::cplx> spec(bins);
    std::vector<double> frame(s.nfft), level(bins), gain(bins);
    std::vector<double> px, py;

    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t start = i * s.hop;
        std::fill(frame.begin(), frame.end(), 0.0);
        for (std::size_t j = 0; j < s.nperseg; ++j) frame[j] = ext[start + j] * window[j];
        fft.forward(frame, spec);
        const double f0 = read_contour(f0c, start);
        if (f0 > 0.0) {
            for (std::size_t k = 0; k < bins; ++k) level[k] = 20.0 * std::log10(std::abs(spec[k]) + POST_FILTER_LEVEL_FLOOR);
            std::fill(gain.begin(), gain.end(), 0.0);
            // H1-H2.
            const long h1 = find_peak(level, bin_hz, f0, H1H2_SEARCH_RATIO);
            const long h2 = find_peak(level, bin_hz, 2.0 * f0, H1H2_SEARCH_RATIO);
            if (h1 >= 0 && h2 >= 0) {
                const double g = (level[h2] + read_contour(h1h2c, start)) - level[h1];
                for (std::size_t k = 0; k < bins; ++k) {
                    const double f = static_cast<double>(k) * bin_hz;
                    if (f <= 1.3 * f0)
                        gain[k] += g;
                    else if (f <= 1.6 * f0)
                        gain[k] += g * (1.0 - (f - 1.3 * f0) / (0.3 * f0));
                }
            }
            // Slope of the harmonic levels against frequency.
            px.clear();
            py.clear();
            for (int n = 1; n * f0 <= fs / 2.0 && n * f0 <= SLOPE_MAX_HZ; ++n) {
                const long p = find_peak(level, bin_hz, n * f0, SLOPE_SEARCH_RATIO);
                if (p >= 0) {
                    px.push_back(static_cast<double>(p) * bin_hz / 1000.0);
                    py.push_back(level[p]);
                }
            }
            if (px.size() >= 2) {
                const double d = read_contour(slopec, start) - fit_slope(px, py);
                for (std::size_t k = 0; k < bins; ++k) {
                    const double f = static_cast<double>(k) * bin_hz;
                    gain[k] += f <= SLOPE_MAX_HZ ? d * f / 1000.0 : 5.0 * d + (d / 2.0) * (f - SLOPE_MAX_HZ) / 1000.0;
                }
            }
            // Noise between the harmonics.
            const double gn = std::max(0.0, NOISE_GAIN_MAX_DB * (1.0 - read_contour(hnrc, start) / NOISE_GAIN_HNR_DB));
            if (gn > 0.1) {
                const auto harmonics = static_cast<long>(std::trunc((fs / 2.0) / f0));
                for (std::size_t k = 0; k < bins; ++k) {
                    const double f = static_cast<double>(k) * bin_hz;
                    const double rel = f / f0 - 0.5;  // (n + 0.5) f0 nearest below/above
                    const long n = static_cast<long>(std::nearbyint(rel));
                    bool inside = false;
                    for (long m = std::max(1L, n - 1); m <= std::min(harmonics, n + 1); ++m)
                        if (std::abs(f - (m + 0.5) * f0) <= 0.1 * f0) inside = true;
                    if (inside) gain[k] += gn;
                }
            }
            for (std::size_t k = 0; k < bins; ++k) {
                const double mag = std::pow(10.0, (level[k] + gain[k]) / 20.0);
                spec[k] = std::polar(mag, std::arg(spec[k]));
            }
        }
        fft.inverse(spec, frame);
        for (std::size_t j = 0; j < s.nperseg; ++j) {
            out[start + j] += frame[j] * window[j];
            wsum[start + j] += window[j] * window[j];
        }
    }
    const std::size_t lo = s.nperseg;
    const std::size_t hi = std::min(out_len, std::max(s.nperseg + 1, out_len > s.nperseg ? out_len - s.nperseg : 0));
    if (hi > lo) {
        const double med = median_of(std::vector<double>(wsum.begin() + static_cast<std::ptrdiff_t>(lo),
                                                         wsum.begin() + static_cast<std::ptrdiff_t>(hi)));
        if (med > POST_FILTER_LEVEL_FLOOR)
            for (double& v : out) v /= med;
    }
    std::vector<double> result(len, 0.0);
    for (std::size_t i = 0; i < len && pad + i < out_len; ++i) result[i] = out[pad + i];
    return result;
}

std::vector<double> SpectralFilter::apply_shimmer(std::span<const double> audio, std::span<const double> shimmer,
                                                  KlattRandom& rng) const {
    if (audio.empty() || shimmer.empty()) return {audio.begin(), audio.end()};
    const std::vector<double> sh = stretch_contour(shimmer, audio.size());
    std::vector<double> out(audio.size());
    for (std::size_t n = 0; n < audio.size(); ++n) {
        const double u = 2.0 * rng.uniform() - 1.0;
        out[n] = audio[n] * (1.0 + u * sh[n] / 100.0);
    }
    return out;
}

std::vector<double> SpectralFilter::apply_jitter(std::span<const double> audio, double jitter_percent,
                                                 std::span<const double> f0, KlattRandom& rng) const {
    if (audio.empty() || f0.empty()) return {audio.begin(), audio.end()};
    const std::vector<double> f = stretch_contour(f0, audio.size());
    const double end_t = static_cast<double>(audio.size() - 1) / fs;
    std::vector<double> out(audio.size());
    for (std::size_t n = 0; n < audio.size(); ++n) {
        const double u = 2.0 * rng.uniform() - 1.0;
        double t = static_cast<double>(n) / fs + u * (jitter_percent / 100.0) / (f[n] + 0.00001);
        t = std::clamp(t, 0.0, end_t);
        const double x = t * fs;
        const auto j = static_cast<std::size_t>(std::floor(x));
        out[n] = j + 1 < audio.size() ? audio[j] + (audio[j + 1] - audio[j]) * (x - static_cast<double>(j)) : audio.back();
    }
    return out;
}

namespace {
std::vector<double> moving_mean(const std::vector<double>& x, std::size_t size) {
    if (size <= 1) return x;
    const std::size_t h = size / 2;
    std::vector<double> prefix(x.size() + 1, 0.0);
    for (std::size_t i = 0; i < x.size(); ++i) prefix[i + 1] = prefix[i] + x[i];
    std::vector<double> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const std::size_t lo = i >= h ? i - h : 0;
        const std::size_t hi = std::min(x.size(), i + h + 1);
        out[i] = (prefix[hi] - prefix[lo]) / static_cast<double>(hi - lo);
    }
    return out;
}
}  // namespace

std::vector<double> SpectralFilter::apply_agc(std::span<const double> audio, double target_rms, double window_ms) const {
    if (audio.empty()) return {};
    std::vector<double> sq(audio.size());
    for (std::size_t n = 0; n < audio.size(); ++n) sq[n] = audio[n] * audio[n];
    const auto win = static_cast<std::size_t>(fs * window_ms / 1000.0);
    std::vector<double> env = moving_mean(sq, win);
    std::vector<double> gain(audio.size());
    for (std::size_t n = 0; n < audio.size(); ++n) {
        const double e = std::sqrt(env[n] + 1e-10);
        gain[n] = e > 0.0001 ? target_rms / e : 1.0;
    }
    gain = moving_mean(gain, static_cast<std::size_t>(fs * 0.1));
    std::vector<double> out(audio.size());
    for (std::size_t n = 0; n < audio.size(); ++n) out[n] = audio[n] * std::clamp(gain[n], 0.0, 100.0);
    return out;
}

std::vector<double> SpectralFilter::normalize(std::span<const double> audio) {
    double peak = 0.0;
    for (double v : audio) peak = std::max(peak, std::abs(v));
    std::vector<double> out(audio.begin(), audio.end());
    if (peak > 1e-8)
        for (double& v : out) v = v / peak * 0.95;
    return out;
}

}  // namespace phonetic_core::synthesis::klatt

#include "phonetic_core/acoustic/spectrum/spectral_batch.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "phonetic_core/acoustic/frames/frame_cache.h"
#include "phonetic_core/acoustic/frames/frame_grid.h"
#include "phonetic_core/dsp/fft.h"

namespace phonetic_core::acoustic {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Vertex {
    double value;
    double offset;  // in units of the spacing of x
};

Vertex parabola_vertex(double alpha, double beta, double gamma) {
    const double d = 2.0 * (alpha - 2.0 * beta + gamma);
    if (d == 0.0) return {beta, 0.0};
    const double p = (alpha - gamma) / d;
    return {beta - 0.25 * (alpha - gamma) * p, p};
}

// The index of the first of the largest values of p (not empty), skipping
// NaNs after p[0], or 0 when p[0] is NaN: as a scan that moves on to every
// larger value gives it. The largest value is found first in two running
// maxima, without a branch on the data, then its first index.
std::size_t first_maximum(std::span<const double> p) {
    if (std::isnan(p[0])) return 0;
    double top[2] = {p[0], p[0]};
    std::size_t i = 1;
    for (; i + 2 <= p.size(); i += 2) {
        top[0] = std::max(top[0], p[i]);
        top[1] = std::max(top[1], p[i + 1]);
    }
    if (i < p.size()) top[0] = std::max(top[0], p[i]);
    const double largest = std::max(top[0], top[1]);
    std::size_t first = 0;
    while (p[first] != largest) ++first;
    return first;
}

// A search band of the spectrum: bins j_min .. j_max, or no value.
struct Band {
    bool defined = false;
    std::size_t j_min = 0, j_max = 0;
};

// Levels 20 log10(|X| + 1e-12) of one frame's N-point spectrum, read band
// by band from the powers of bins taken either from the full spectrum or,
// when that costs less, from one zoom transform of the frame's bands (the
// same values to rounding).
class SpectrumReader {
public:
    SpectrumReader(double fs, std::size_t n) : df_(fs / static_cast<double>(n)), last_(n / 2) {}

    Band band(double target, double range) const {
        if (!std::isfinite(target) || !(target > 0.0)) return {};
        const double f_min = target - range;
        const double f_max = target + range;
        if (f_min > static_cast<double>(last_) * df_ || f_max < 0.0) return {};
        const auto j_min = static_cast<std::size_t>(std::max(0.0, std::floor(f_min / df_)));
        const auto j_max = static_cast<std::size_t>(std::min(static_cast<double>(last_), std::ceil(f_max / df_)));
        return {true, j_min, std::max(j_min, j_max)};
    }

    // The bins a band's reading touches: the band and one neighbour each
    // side; none for a band without a value.
    dsp::BinBand span_of(const Band& b) const {
        if (!b.defined) return {};
        const std::size_t lo = b.j_min > 0 ? b.j_min - 1 : 0;
        return {lo, std::min(b.j_max + 1, last_) - lo + 1};
    }

    // The first maximum of the band, parabolically interpolated unless it
    // lies in the first or last bin; a one-bin band is read as it is. power
    // holds |X|^2 over the band's span_of. The level rises with the power,
    // so the maximum is found on the powers and only the three levels
    // around it are taken.
    double peak(const Band& b, std::span<const double> power) const {
        if (!b.defined) return kNaN;
        const std::size_t lo = span_of(b).k0;
        const auto level = [&](std::size_t j) {
            return 20.0 * log10_of(std::sqrt(power[j - lo]) + MAGNITUDE_FLOOR);
        };
        if (b.j_min >= b.j_max) return level(b.j_min);
        const std::size_t best = b.j_min + first_maximum(power.subspan(b.j_min - lo, b.j_max - b.j_min + 1));
        if (best == 0 || best == last_) return level(best);
        return parabola_vertex(level(best - 1), level(best), level(best + 1)).value;
    }

private:
    double df_;
    std::size_t last_;
};

// The time (as dsp::ZoomDft::cost counts it) of one real transform of n points,
// which costs about as much as a complex one of n/2.
double full_transform_cost(std::size_t n) { return dsp::complex_fft_cost(n / 2); }

std::size_t harmonic_fft_length(double fs, std::size_t segment, double fft_pad_factor, double target_resolution) {
    if (target_resolution != 0.0) {
        const double reach = std::trunc(fs / target_resolution);
        const auto least = reach > static_cast<double>(segment) ? static_cast<std::size_t>(reach) : segment;
        return std::bit_ceil(least);
    }
    const double padded = std::ceil(static_cast<double>(segment) * fft_pad_factor);
    return std::bit_ceil(padded > static_cast<double>(segment) ? static_cast<std::size_t>(padded) : segment);
}

}  // namespace

double nearest_harmonic_number(double freq, double f0) { return std::max(1.0, round_half_even(freq / f0)); }

OrderedMap<std::vector<double>> compute_spectral_features_batch(
    std::span<const double> y, const FrameGrid& grid, std::span<const double> F0, std::span<const double> F1,
    std::span<const double> F2, std::span<const double> F3, double N_periods, const FrameMask* voiced_mask,
    double fft_pad_factor, double target_resolution, const MeasureProgress& progress) {
    const double fs = grid.fs();
    if (F1.size() < F0.size() || F2.size() < F0.size() || F3.size() < F0.size()) {
        throw std::out_of_range("F1, F2 and F3 need a value for every F0 frame");
    }
    const std::size_t n_frames = F0.size();
    std::array<std::vector<double>, HARMONIC_AMPLITUDE_KEYS.size()> out;
    for (auto& column : out) column.assign(n_frames, kNaN);

    FrameCache cache;
    std::unordered_map<std::size_t, std::unique_ptr<dsp::ZoomDft>> zooms;
    std::vector<dsp::cplx> spectrum;
    std::vector<std::vector<double>> powers(HARMONIC_AMPLITUDE_KEYS.size());
    const FrameProgress tick(progress, n_frames);
    for (std::size_t k = 0; k < n_frames; ++k) {
        tick(k);
        if (masked_out(voiced_mask, k)) continue;
        const double f0 = F0[k];
        const auto range =
            segment_bounds_for_frame(y.size(), grid, static_cast<std::int64_t>(k), N_periods, f0);
        if (!range) continue;
        const auto segment = y.subspan(range->start, range->size());
        const std::size_t n = harmonic_fft_length(fs, segment.size(), fft_pad_factor, target_resolution);
        SpectrumReader reader(fs, n);

        const double near_band = NEAREST_HARMONIC_BAND_F0 * f0;
        const auto nearest = [&](double freq) {
            if (std::isnan(freq) || !(freq > 0.0)) return Band{};
            return reader.band(nearest_harmonic_number(freq, f0) * f0, near_band);
        };
        const std::array<Band, HARMONIC_AMPLITUDE_KEYS.size()> bands{
            reader.band(f0, H1_BAND_F0 * f0),     reader.band(2.0 * f0, H2_BAND_F0 * f0),
            reader.band(4.0 * f0, H4_BAND_F0 * f0), nearest(F1[k]),
            nearest(F2[k]),                        nearest(F3[k]),
            nearest(H2K_TARGET_HZ),                nearest(H5K_TARGET_HZ)};

        std::array<dsp::BinBand, HARMONIC_AMPLITUDE_KEYS.size()> spans;
        for (std::size_t b = 0; b < bands.size(); ++b) spans[b] = reader.span_of(bands[b]);
        auto& zoom = zooms[n];
        if (!zoom) zoom = std::make_unique<dsp::ZoomDft>(n);
        if (zoom->cost(segment.size(), spans) < full_transform_cost(n)) {
            zoom->band_powers(segment, spans, powers);
        } else {
            auto& fft = cache.fft(n);
            spectrum.resize(fft.bins());
            fft.forward(segment, spectrum);
            for (std::size_t b = 0; b < bands.size(); ++b) {
                powers[b].resize(spans[b].count);
                for (std::size_t j = 0; j < spans[b].count; ++j) powers[b][j] = std::norm(spectrum[spans[b].k0 + j]);
            }
        }
        for (std::size_t b = 0; b < bands.size(); ++b) out[b][k] = reader.peak(bands[b], powers[b]);
    }

    OrderedMap<std::vector<double>> result;
    for (std::size_t i = 0; i < out.size(); ++i) result.set(HARMONIC_AMPLITUDE_KEYS[i], std::move(out[i]));
    return result;
}

std::pair<double, double> parabolic_interpolation(std::span<const double> y, std::span<const double> x,
                                                  std::size_t i) {
    if (i >= y.size() || i >= x.size()) throw std::out_of_range("parabolic_interpolation: index outside the curve");
    if (i == 0 || i + 1 == y.size()) return {y[i], x[i]};
    const Vertex v = parabola_vertex(y[i - 1], y[i], y[i + 1]);
    return {v.value, x[i] + v.offset * (x[1] - x[0])};
}

}  // namespace phonetic_core::acoustic

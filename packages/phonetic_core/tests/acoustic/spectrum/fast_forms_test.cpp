// The measures read their spectra through chirp transforms (ZoomDft) rather
// than through full FFTs: several bands of one segment at once, and DFTs of
// any segment length packed into half as many complex samples. These tests
// hold the fast forms to the plain ones (the full real FFT of the same
// points) on speech-like segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "phonetic_core/acoustic/frames/frame_cache.h"
#include "phonetic_core/acoustic/frames/frame_grid.h"
#include "phonetic_core/acoustic/spectrum/spectral_batch.h"
#include "phonetic_core/acoustic/spectrum/spectral_slope.h"
#include "phonetic_core/acoustic/voice/cpp.h"
#include "phonetic_core/acoustic/voice/hnr.h"
#include "phonetic_core/acoustic/voice/periodicity.h"
#include "phonetic_core/dsp/fft.h"
#include "phonetic_core/dsp/stats.h"
#include "phonetic_core/dsp/windows.h"
#include "support/measure_signals.h"

using namespace phonetic_core::acoustic;
using namespace measures_test;
using phonetic_core::dsp::BinBand;
using phonetic_core::dsp::ZoomDft;
namespace dsp = phonetic_core::dsp;

namespace {

constexpr double kFs = 44100.0;
constexpr double kShiftMs = 5.0;
constexpr double kPeriods = 3.0;

double abs_sum(std::span<const double> x) {
    double s = 0.0;
    for (double v : x) s += std::abs(v);
    return s;
}

// The largest |a[m] - b[offset + m]|.
double max_error(std::span<const dsp::cplx> a, std::span<const dsp::cplx> b, std::size_t offset) {
    double err = 0.0;
    for (std::size_t m = 0; m < a.size(); ++m) err = std::max(err, std::abs(a[m] - b[offset + m]));
    return err;
}

// The frame's segment under a Hamming window.
std::vector<double> windowed(std::span<const double> y, SampleRange range) {
    const auto window = dsp::hamming(range.size());
    std::vector<double> seg(range.size());
    for (std::size_t i = 0; i < seg.size(); ++i) seg[i] = y[range.start + i] * window[i];
    return seg;
}

// log10(|X| + 1e-12) of the real FFT of seg, bins 0 .. L/2, as the complex
// input of irfft.
std::vector<dsp::cplx> log_spectrum(std::span<const double> seg) {
    const auto spectrum = dsp::rfft(seg, seg.size());
    std::vector<dsp::cplx> log_mag(spectrum.size());
    for (std::size_t j = 0; j < spectrum.size(); ++j) log_mag[j] = std::log10(std::abs(spectrum[j]) + 1e-12);
    return log_mag;
}

const Vowel& speech() {
    static const Vowel v = vowel(kFs, 1.5);
    return v;
}

}  // namespace

// The powers of the eight harmonic bands of segments of 3 periods, read
// together, against the magnitudes of the same bins of the full
// 131072-point transform: shifted, merged, overlapping, split and edge bands
// alike.
TEST(FastForms, HarmonicBandPowersEqualTheFullTransform) {
    const std::size_t n = 131072;
    const double df = kFs / static_cast<double>(n);
    ZoomDft zoom(n);
    std::vector<std::vector<double>> got;
    for (const std::size_t k : {20u, 61u, 130u, 199u, 250u}) {
        const double f0 = speech().f0[k];
        const auto range = segment_bounds_for_frame(speech().y.size(), FrameGrid(kFs, kShiftMs), k, kPeriods, f0);
        ASSERT_TRUE(range);
        const auto x = std::span(speech().y).subspan(range->start, range->size());
        const auto band = [&](double centre, double half) {
            const auto lo = static_cast<std::size_t>(std::max(0.0, std::floor((centre - half) / df)));
            const auto hi = std::min(n / 2, static_cast<std::size_t>(std::ceil((centre + half) / df)));
            return BinBand{lo, hi - lo + 1};
        };
        const BinBand bands[] = {band(f0, 0.2 * f0),  band(2 * f0, 0.3 * f0), band(4 * f0, 0.4 * f0),
                                 band(4 * f0, 0.5 * f0), band(1500, 0.5 * f0), band(2600, 0.5 * f0),
                                 band(5000, 0.5 * f0),  {0, 40},               {n / 2 - 30, 31},
                                 {1234, 0},              {9000, 4000}};
        zoom.band_powers(x, bands, got);
        const auto full = dsp::rfft(x, n);
        ASSERT_EQ(got.size(), std::size(bands));
        for (std::size_t b = 0; b < std::size(bands); ++b) {
            SCOPED_TRACE(testing::Message() << "frame " << k << " band " << b);
            ASSERT_EQ(got[b].size(), bands[b].count);
            double err = 0.0;
            for (std::size_t m = 0; m < bands[b].count; ++m) {
                err = std::max(err, std::abs(std::sqrt(got[b][m]) - std::abs(full[bands[b].k0 + m])));
            }
            EXPECT_LT(err, 1e-12 * abs_sum(x));
        }
    }
}

// The DFT of every segment length, even (packed) and odd, through one
// object resized from length to length, against the real FFT.
TEST(FastForms, SpectraOfEveryLengthEqualTheRealFft) {
    ZoomDft dft(1);
    std::vector<dsp::cplx> got;
    std::vector<std::size_t> lengths;
    for (std::size_t len = 1; len <= 70; ++len) lengths.push_back(len);
    for (std::size_t len = 600; len <= 2300; len += 37) lengths.push_back(len);
    for (std::size_t len : {1009u, 1024u, 2048u, 2203u, 4410u}) lengths.push_back(len);
    for (const std::size_t len : lengths) {
        SCOPED_TRACE(len);
        const auto x = std::span(speech().y).subspan(5000, len);
        dft.resize(len);
        const auto full = dsp::rfft(x, len);
        dft.half_spectrum(x, got);
        ASSERT_EQ(got.size(), len / 2 + 1);
        EXPECT_LT(max_error(got, full, 0), 1e-12 * abs_sum(x));
        // Fewer bins, and a segment shorter than the transform.
        dft.bins(x.first((len + 1) / 2), 0, len / 4 + 1, got);
        const auto padded = dsp::rfft(x.first((len + 1) / 2), len);
        EXPECT_LT(max_error(got, padded, 0), 1e-12 * abs_sum(x));
    }
}

// The harmonic amplitudes against their reading from the full transform
// (the transform of each segment zero-padded to 131072 points), to 1e-9
// relative.
TEST(FastForms, HarmonicAmplitudesEqualTheFullTransformReading) {
    const Vowel& v = speech();
    const std::size_t frames = v.f0.size();
    const std::vector<double> f1(frames, 600.0), f2(frames, 1500.0), f3(frames, 2600.0);
    const auto got = compute_spectral_features_batch(v.y, FrameGrid(kFs, kShiftMs), v.f0, f1, f2, f3, kPeriods);

    const std::size_t n = 131072;
    const double df = kFs / static_cast<double>(n);
    std::size_t compared = 0;
    for (std::size_t k = 0; k < frames; ++k) {
        const auto range = segment_bounds_for_frame(v.y.size(), FrameGrid(kFs, kShiftMs), k, kPeriods, v.f0[k]);
        if (!range) continue;
        const auto full = dsp::rfft(std::span(v.y).subspan(range->start, range->size()), n);
        const auto level = [&](std::size_t j) { return 20.0 * std::log10(std::abs(full[j]) + MAGNITUDE_FLOOR); };
        // The first maximum of the band, then the parabola's vertex.
        const auto reading = [&](double centre, double half) {
            const auto lo = static_cast<std::size_t>(std::max(0.0, std::floor((centre - half) / df)));
            const auto hi = static_cast<std::size_t>(std::ceil((centre + half) / df));
            std::size_t best = lo;
            for (std::size_t j = lo + 1; j <= hi; ++j) {
                if (std::norm(full[j]) > std::norm(full[best])) best = j;
            }
            const double a = level(best - 1), b = level(best), c = level(best + 1);
            return b - 0.25 * (a - c) * (a - c) / (2.0 * (a - 2.0 * b + c));
        };
        const double f0 = v.f0[k];
        const double expected[] = {reading(f0, 0.2 * f0),
                                   reading(2 * f0, 0.3 * f0),
                                   reading(4 * f0, 0.4 * f0),
                                   reading(nearest_harmonic_number(600, f0) * f0, 0.5 * f0),
                                   reading(nearest_harmonic_number(1500, f0) * f0, 0.5 * f0),
                                   reading(nearest_harmonic_number(2600, f0) * f0, 0.5 * f0),
                                   reading(nearest_harmonic_number(2000, f0) * f0, 0.5 * f0),
                                   reading(nearest_harmonic_number(5000, f0) * f0, 0.5 * f0)};
        for (std::size_t b = 0; b < HARMONIC_AMPLITUDE_KEYS.size(); ++b) {
            const double value = got.at(HARMONIC_AMPLITUDE_KEYS[b])[k];
            EXPECT_NEAR(value, expected[b], 1e-9 * std::abs(expected[b])) << HARMONIC_AMPLITUDE_KEYS[b] << " " << k;
        }
        ++compared;
    }
    EXPECT_GT(compared, 250u);
}

// CPP against the cepstrum made by the real FFT and its inverse, to 1e-9
// relative.
TEST(FastForms, CppEqualsTheRealFftCepstrum) {
    const Vowel& v = speech();
    const auto got = compute_cpp_and_hnr(v.y, FrameGrid(kFs, kShiftMs), v.f0, kPeriods, nullptr, true, {});
    std::size_t compared = 0;
    for (std::size_t k = 0; k < v.f0.size(); ++k) {
        const auto range = segment_bounds_for_frame(v.y.size(), FrameGrid(kFs, kShiftMs), k, kPeriods, v.f0[k]);
        if (!range) continue;
        const std::size_t len = range->size();
        const auto cepstrum = dsp::irfft(log_spectrum(windowed(v.y, *range)), len);
        std::vector<double> c_db(len / 2);
        for (std::size_t j = 0; j < c_db.size(); ++j) {
            const double c = cepstrum[j] * std::numbers::ln10;
            c_db[j] = 10.0 * std::log10(c * c + CPP_POWER_FLOOR);
        }
        const double expected = cpp_from_cepstrum(c_db, kFs, v.f0[k]);
        EXPECT_NEAR(got.cpp[k], expected, 1e-9 * std::abs(expected)) << k;
        ++compared;
    }
    EXPECT_GT(compared, 250u);
}

// The spectral slope reads only the bins below max_freq when Parseval's
// bound shows that no bin above can hold the maximum, and all bins
// otherwise. Both against the plain reading of the full real FFT, to 1e-9
// relative: on the vowel (whose maximum lies low) and on the vowel under a
// loud 9 kHz tone (whose maximum lies above max_freq and lowers the floor).
TEST(FastForms, SpectralSlopeEqualsTheFullSpectrumReading) {
    const Vowel& v = speech();
    std::vector<double> toned = v.y;
    const auto tone = sine(9000.0, 1.0, kFs, toned.size());
    for (std::size_t i = 0; i < toned.size(); ++i) toned[i] += tone[i];
    const double periods = DEFAULT_SLOPE_N_PERIODS;
    for (const bool loud_high : {false, true}) {
        SCOPED_TRACE(loud_high ? "tone above max_freq" : "vowel");
        const std::vector<double>& y = loud_high ? toned : v.y;
        const auto got =
            compute_spectral_slope(y, FrameGrid(kFs, kShiftMs), v.f0, 60.0, DEFAULT_SLOPE_MAX_FREQ_HZ, periods);
        std::size_t compared = 0, peaks_above = 0;
        for (std::size_t k = 0; k < v.f0.size(); ++k) {
            const auto range = segment_bounds_for_frame(y.size(), FrameGrid(kFs, kShiftMs), k, periods, v.f0[k]);
            if (!range) continue;
            const std::size_t len = range->size();
            const auto spectrum = dsp::rfft(windowed(y, *range), len);
            const std::size_t points = len / 2;
            std::vector<double> level(points);
            std::size_t loudest = 0;
            for (std::size_t j = 0; j < points; ++j) {
                level[j] = 20.0 * std::log10(std::abs(spectrum[j]) + 1e-12);
                if (level[j] > level[loudest]) loudest = j;
            }
            std::vector<double> log_f, kept;
            for (std::size_t j = 1; j < points; ++j) {
                const double f = static_cast<double>(j) * (kFs / 2.0) / static_cast<double>(points - 1);
                if (f > 60.0 && f < DEFAULT_SLOPE_MAX_FREQ_HZ && level[j] > level[loudest] - SLOPE_DYNAMIC_RANGE_DB) {
                    log_f.push_back(std::log10(f));
                    kept.push_back(level[j]);
                }
            }
            if (kept.size() <= SLOPE_MIN_POINTS) {
                EXPECT_TRUE(std::isnan(got[k])) << k;
                continue;
            }
            const double expected = phonetic_core::dsp::polyfit_line(log_f, kept).slope;
            EXPECT_NEAR(got[k], expected, 1e-9 * std::abs(expected)) << k;
            ++compared;
            const double loudest_hz = static_cast<double>(loudest) * (kFs / 2.0) / static_cast<double>(points - 1);
            peaks_above += loudest_hz >= DEFAULT_SLOPE_MAX_FREQ_HZ;
        }
        EXPECT_GT(compared, 250u);
        EXPECT_EQ(peaks_above, loud_high ? compared : 0u);
    }
}

// HNR reads the noise spectrum only up to its highest band edge (and one
// harmonic interval beyond). Against the plain reading of the whole
// spectrum and cepstrum from the real FFT, to 1e-9 relative: at 44.1 kHz,
// and at 6 kHz, where the 3500 Hz band reaches past L/2 into the mirrored
// bins.
TEST(FastForms, HnrEqualsTheFullSpectrumReading) {
    for (const double fs : {kFs, 6000.0}) {
        SCOPED_TRACE(fs);
        const Vowel v = vowel(fs, 1.0);
        const auto got = compute_hnr(v.y, fs, kShiftMs, v.f0, kPeriods);
        std::size_t compared = 0;
        for (std::size_t k = 0; k < v.f0.size(); ++k) {
            const double f0 = v.f0[k];
            const auto range = segment_bounds_for_frame(v.y.size(), FrameGrid(fs, kShiftMs), k, kPeriods, f0);
            if (!range) continue;
            const std::size_t L = range->size();
            const auto Li = static_cast<std::int64_t>(L);
            const auto log_mag = log_spectrum(windowed(v.y, *range));
            auto cepstrum = dsp::irfft(log_mag, L);
            // Rahmonics zeroed, the first half copied onto the second.
            const auto P = static_cast<std::int64_t>(std::nearbyint(fs / f0));
            const auto D = static_cast<std::int64_t>(std::nearbyint(HNR_LIFTER_FRACTION * static_cast<double>(P)));
            for (std::int64_t m = 1; m <= Li / (2 * P); ++m) {
                for (std::int64_t j = std::max<std::int64_t>(m * P - D, 0); j <= std::min(m * P + D, Li - 1); ++j) {
                    cepstrum[static_cast<std::size_t>(j)] = 0.0;
                }
            }
            const auto sym = static_cast<std::int64_t>(std::nearbyint(static_cast<double>(L) / 2.0)) + 1;
            for (std::int64_t i = 0; i + sym < Li; ++i) {
                cepstrum[static_cast<std::size_t>(sym + i)] = cepstrum[static_cast<std::size_t>(sym - 1 - i)];
            }
            const auto noise_spectrum = dsp::rfft(cepstrum, L);
            std::vector<double> a(L), noise(L), ha(L);
            for (std::size_t j = 0; j < L; ++j) {
                const std::size_t from = j <= L / 2 ? j : L - j;
                a[j] = log_mag[from].real();
                noise[j] = noise_spectrum[from].real();
                ha[j] = a[j] - noise[j];
            }
            const double hd = f0 / fs * static_cast<double>(L);
            for (double f = hd; f < static_cast<double>(L) / 2.0; f += hd) {
                const auto lo = static_cast<std::int64_t>(std::ceil(f - hd));
                const std::int64_t hi = std::min(static_cast<std::int64_t>(std::nearbyint(f)), Li - 1);
                if (lo > hi) continue;
                const auto first = static_cast<std::size_t>(std::max<std::int64_t>(lo, 0));
                const double depth = std::abs(*std::min_element(ha.begin() + first, ha.begin() + hi + 1));
                for (std::size_t j = first; j <= static_cast<std::size_t>(hi); ++j) noise[j] -= depth;
            }
            for (std::size_t b = 0; b < std::size(HNR_DEFAULT_BANDS_HZ); ++b) {
                const double edge = std::nearbyint(HNR_DEFAULT_BANDS_HZ[b] / fs * static_cast<double>(L));
                const std::size_t end = std::min(L, static_cast<std::size_t>(edge));
                double sum = 0.0;
                for (std::size_t j = 1; j < end; ++j) sum += a[j] - noise[j];
                const double expected = 20.0 * sum / static_cast<double>(end - 1);
                const double value = got.at(hnr_band_key(HNR_DEFAULT_BANDS_HZ[b]))[k];
                EXPECT_NEAR(value, expected, 1e-9 * std::abs(expected)) << k << " band " << b;
            }
            ++compared;
        }
        EXPECT_GT(compared, 150u);
    }
}

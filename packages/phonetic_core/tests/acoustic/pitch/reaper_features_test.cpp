// The tracker's front end: admission, conditioning, level, LPC residual,
// polarity, pulses, correlations and voicing features, each checked against
// an independent computation or a closed form.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "phonetic_core/acoustic/pitch/reaper_port.h"
#include "support/glottal_voice.h"

using phonetic_core::acoustic::EpochTrackerPort;
using reaper_test::to_pcm16;

namespace {

constexpr double kFs = 16000.0;
using std::numbers::pi;

// The fixed seed makes a run repeatable with one standard library. The sequence behind
// std::normal_distribution may differ between libraries, so tests should not rest on particular
// sample values.
std::vector<std::int16_t> random_pcm(std::size_t n, double sd, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, sd);
    std::vector<double> x(n);
    for (double& v : x) v = gauss(rng);
    return to_pcm16(x);
}

// Sampling at i + 0.5 keeps the window symmetric with no zero weight at its ends: for n = 320 the
// first and last weights are both about 2.4e-5. For odd n the middle weight is exactly 1.
double offset_hann(std::size_t i, std::size_t n) {
    return 0.5 - 0.5 * std::cos(2.0 * pi * (static_cast<double>(i) + 0.5) / static_cast<double>(n));
}

// The inverse filter and DC gain of the LPC frame starting at `s`, solved
// as a Toeplitz system instead of by the Levinson recursion.
std::pair<std::vector<double>, double> reference_lpc(const std::vector<float>& x, std::size_t s) {
    // A frame covers 320 samples (20 ms at 16 kHz), but the first difference below also reads x[s
    // + 320], so `x` must hold at least s + 321 samples.
    constexpr std::size_t size = 320, p = 18;
    std::vector<double> d(size);
    for (std::size_t i = 0; i < size; ++i) d[i] = offset_hann(i, size) * (x[s + i + 1] - 0.98 * x[s + i]);
    std::vector<double> r(p + 1, 0.0);
    for (std::size_t k = 0; k <= p; ++k) {
        for (std::size_t i = 0; i + k < size; ++i) r[k] += d[i] * d[i + k];
    }
    const double energy = r[0];
    // Scaling by the energy makes r[0] equal to 1, which needs a frame that is not silent. The
    // next line shrinks the other lags by 1 + 10^-3.5, about 1.000316. Up to scale this is the
    // same as adding a noise floor 70 dB down (taken over 20) to the diagonal, and it keeps the
    // system well conditioned.
    for (double& v : r) v /= energy;
    for (std::size_t k = 1; k <= p; ++k) r[k] /= 1.0 + std::pow(10.0, -70.0 / 20.0);
    Eigen::MatrixXd toeplitz(p, p);
    Eigen::VectorXd rhs(p);
    // These are the normal equations R a = -r, with R[i][j] = r[|i - j|]. The minus sign makes the
    // solution the inverse filter's own taps, so the residual is a sum and not a difference.
    for (std::size_t i = 0; i < p; ++i) {
        rhs(static_cast<Eigen::Index>(i)) = -r[i + 1];
        for (std::size_t j = 0; j < p; ++j) {
            toeplitz(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = r[i > j ? i - j : j - i];
        }
    }
    const Eigen::VectorXd a = toeplitz.ldlt().solve(rhs);
    // The leading 1 is the tap of the current sample; coeffs[j] then multiplies the sample j steps
    // back.
    std::vector<double> coeffs{1.0};
    for (std::size_t j = 0; j < p; ++j) coeffs.push_back(a(static_cast<Eigen::Index>(j)));
    // The sum of the taps is the filter's response at zero frequency. A sum that is not positive
    // is replaced by 1, so callers can divide by the gain.
    double gain = 0.0;
    for (double c : coeffs) gain += c;
    return {coeffs, gain > 0.0 ? gain : 1.0};
}

// A helper that returns a value cannot use the ASSERT macros, so a failed stage is recorded here
// and the test carries on with the tracker as it stands.
EpochTrackerPort features_of(const std::vector<std::int16_t>& x, bool highpass, bool hilbert, double min_f0 = 60.0,
                             double max_f0 = 400.0) {
    EpochTrackerPort et;
    EXPECT_TRUE(et.init(x, kFs, min_f0, max_f0, highpass, hilbert));
    EXPECT_TRUE(et.compute_features());
    return et;
}

}  // namespace

TEST(EpochTrackerAdmission, RefusesShortInputsBadRangesAndLowRates) {
    struct Case {
        std::size_t n;
        double fs;
        double min_f0;
        double max_f0;
        bool admitted;
    };
    // NaN makes every ordering comparison false, so a range check written only as "refuse if min
    // >= max" would let it through. The cases put NaN in each bound separately.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The neighbouring lengths pin the limit just above 50 ms: 801 passes where 0.05 * 16000 =
    // 800, and 301 passes where 0.05 * 6001 = 300.05. The 6000 Hz case has 2000 samples, plenty of
    // length, so it is the rate that gets it refused.
    const std::vector<Case> cases{
        {800, 16000, 60, 400, false},  {801, 16000, 60, 400, true},  {801, 16000, 400, 400, false},
        {801, 16000, 500, 400, false}, {801, 16000, 0, 400, false},  {801, 16000, -5, 400, false},
        {801, 16000, nan, 400, false}, {801, 16000, 60, nan, false}, {801, 16000, 60, inf, false},
        {801, inf, 60, 400, false},    {2000, 6000, 60, 400, false}, {301, 6001, 60, 400, true},
        {300, 6001, 60, 400, false},
    };
    for (const Case& c : cases) {
        EpochTrackerPort et;
        EXPECT_EQ(et.init(random_pcm(c.n, 1000.0, 1), c.fs, c.min_f0, c.max_f0, true, true), c.admitted)
            << c.n << " samples at " << c.fs << " Hz, " << c.min_f0 << " .. " << c.max_f0;
    }
}

TEST(EpochTrackerAdmission, StagesRefuseToRunOutOfOrder) {
    EpochTrackerPort et;
    EXPECT_FALSE(et.compute_features());
    EXPECT_FALSE(et.track_epochs());
    EXPECT_FALSE(et.resample_and_return_results(0.005).has_value());
    // After init alone the tracker must still refuse to track, because the features have not been
    // computed.
    ASSERT_TRUE(et.init(random_pcm(4000, 1000.0, 2), kFs, 60, 400, true, true));
    EXPECT_FALSE(et.track_epochs());
}

TEST(EpochTrackerFeatures, ShortestInputHasThirteenLevelFramesAndThreeLpcFrames) {
    const auto et = features_of(random_pcm(801, 2000.0, 3), false, false);
    EXPECT_EQ(et.level().size(), 13u);
    EXPECT_EQ(et.voiced_prob().size(), 13u);
    EXPECT_EQ(et.voice_onset_prob().size(), 13u);
    // Three LPC frames produce samples 18 .. 479; the rest stays zero.
    const auto& r = et.residual();
    // Sample 18 is the first with the full history an order-18 filter needs, and 480 is three
    // frame steps of 160 samples.
    for (std::size_t i = 0; i < r.size(); ++i) {
        if (i < 18 || i >= 480) {
            EXPECT_EQ(r[i], 0.0) << i;
        } else {
            EXPECT_NE(r[i], 0.0) << i;
        }
    }
}

// The zero-phase high-pass against the plain centred convolution with the
// kernel built tap by tap.
TEST(EpochTrackerFeatures, HighPassIsTheCentredConvolutionWithAZeroSumKernel) {
    // The kernel is symmetric with 2 * 401 - 1 = 801 taps, so `h` only has to hold the centre and
    // one side.
    constexpr std::size_t length = 801, m = 401;
    const double fc = 80.0 / kFs;
    std::vector<double> h(m);
    h[0] = 2.0 * fc;
    for (std::size_t i = 1; i < m; ++i) h[i] = std::sin(2.0 * pi * fc * i) / (pi * i);
    // The window is laid on back to front: i = 400 is the middle of the 801-point window and gives
    // h[0] weight 1, while h[400] gets the smallest weight.
    for (std::size_t i = 0; i < m; ++i) h[m - 1 - i] *= offset_hann(i, length);
    std::vector<double> kernel(length);
    double centre = 0.0;
    // The tails are the negated low-pass taps, mirrored: kernel[399] and kernel[401] are both
    // -h[1], kernel[0] and kernel[800] both -h[400].
    for (std::size_t t = 0; t + 1 < m; ++t) kernel[t] = kernel[length - 1 - t] = -h[m - 1 - t];
    for (std::size_t i = 1; i < m; ++i) centre += h[i];
    // Each tail sums to -centre, so a middle tap of 2 * centre brings the whole kernel to zero and
    // a constant input cancels.
    kernel[m - 1] = 2.0 * centre;
    double sum = 0.0;
    for (double k : kernel) sum += k;
    EXPECT_NEAR(sum, 0.0, 1e-12);

    // Speech-band noise plus a strong 30 Hz hum and a DC offset.
    std::vector<double> x(6000);
    std::mt19937 rng(4);
    std::normal_distribution<double> gauss(0.0, 2000.0);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = 3000.0 + 8000.0 * std::sin(2.0 * pi * 30.0 * i / kFs) + gauss(rng);
    const auto pcm = to_pcm16(x);
    EpochTrackerPort et;
    ASSERT_TRUE(et.init(pcm, kFs, 60, 400, true, false));
    const auto n = static_cast<std::ptrdiff_t>(pcm.size());
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        double y = 0.0;
        for (std::ptrdiff_t t = 0; t < static_cast<std::ptrdiff_t>(length); ++t) {
            // Tap 400 falls on sample i itself, which is what makes the filter free of delay. For
            // i = 0, tap 0 reads sample 400, tap 400 reads sample 0, and the later taps fall
            // before the start and are skipped; the signed index type is needed for that test.
            const std::ptrdiff_t j = i + static_cast<std::ptrdiff_t>(m) - 1 - t;
            if (j >= 0 && j < n) y += kernel[static_cast<std::size_t>(t)] * pcm[static_cast<std::size_t>(j)];
        }
        // The filtered signal is held as whole 16-bit values. A float represents these exactly, so
        // the comparison can demand equality.
        const double expected = std::clamp(std::nearbyint(y), -32768.0, 32767.0);
        ASSERT_EQ(et.signal()[static_cast<std::size_t>(i)], expected) << i;
    }

    // A constant has no response once the kernel no longer reaches past an
    // end (beyond the ends the input counts as zero, so the ends see a step).
    ASSERT_TRUE(et.init(std::vector<std::int16_t>(3000, 1234), kFs, 60, 400, true, false));
    // Only samples 400 to 2599 have all 801 taps inside the input.
    for (std::size_t i = m - 1; i + m - 1 < 3000; ++i) ASSERT_EQ(et.signal()[i], 0.0f) << i;
    EXPECT_NE(et.signal()[0], 0.0f);
}

TEST(EpochTrackerFeatures, HilbertTurnsACosineIntoASineOfTheSameAmplitude) {
    std::vector<double> x(16000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 10000.0 * std::cos(2.0 * pi * 200.0 * i / kFs);
    EpochTrackerPort et;
    ASSERT_TRUE(et.init(to_pcm16(x), kFs, 60, 400, false, true));
    double worst = 0.0;
    // The first and last 2000 samples are left out because the cosine stops abruptly there and the
    // transform of a finite stretch departs from a pure sine. The bound of 10 is 0.1 % of the
    // amplitude.
    for (std::size_t i = 2000; i < 14000; ++i) {
        worst = std::max(worst, std::abs(et.signal()[i] - 10000.0 * std::sin(2.0 * pi * 200.0 * i / kFs)));
    }
    EXPECT_LT(worst, 10.0);
}

// Frame 0 of the residual uses the first frame's inverse filter unchanged;
// midway through frame 1 the coefficients and gain are halfway between
// frames 0 and 1.
TEST(EpochTrackerFeatures, ResidualUsesPerSampleInterpolatedLpcInverseFilters) {
    // An AR(2) process: a resonance at 500 Hz driven by noise.
    std::mt19937 rng(5);
    std::normal_distribution<double> gauss(0.0, 300.0);
    std::vector<double> x(4000, 0.0);
    for (std::size_t i = 2; i < x.size(); ++i) {
        // The two poles have radius 0.9 (0.9 squared is 0.81, twice 0.9 is 1.8), inside the unit
        // circle, so the recursion stays bounded.
        x[i] = 1.8 * std::cos(2.0 * pi * 500.0 / kFs) * x[i - 1] - 0.81 * x[i - 2] + gauss(rng);
    }
    const auto et = features_of(to_pcm16(x), false, false);
    const std::vector<float>& s = et.signal();
    // Autocorrelation multiplies samples in pairs, so negating the whole signal leaves these
    // coefficients and gains unchanged.
    const auto [a0, g0] = reference_lpc(s, 0);
    const auto [a1, g1] = reference_lpc(s, 160);
    // The polarity step may have negated the residual together with the
    // signal; the relation between them is unchanged.
    auto filtered = [&](std::size_t m, const std::vector<double>& a, double g) {
        // `m` must be at least the filter order, 18, or m - j would wrap below zero.
        double sum = s[m];
        for (std::size_t j = 1; j < a.size(); ++j) sum += a[j] * s[m - j];
        return sum / g;
    };
    // The tracker solves and filters in single precision: it stays within a
    // few tens of float steps of this double-precision reference, measured
    // against the size of the terms the filter adds up (the residual itself
    // may be a small difference of large terms).
    constexpr double kRelative = 4e-6;
    auto tolerance = [&](std::size_t m, const std::vector<double>& a, double g) {
        double terms = std::abs(s[m]);
        for (std::size_t j = 1; j < a.size(); ++j) terms += std::abs(a[j] * s[m - j]);
        return kRelative * terms / std::abs(g);
    };
    for (std::size_t m = 18; m < 160; ++m) {
        EXPECT_NEAR(et.residual()[m], filtered(m, a0, g0), tolerance(m, a0, g0)) << m;
    }
    std::vector<double> mid(a0.size());
    for (std::size_t j = 0; j < mid.size(); ++j) mid[j] = 0.5 * (a0[j] + a1[j]);
    // Frame 1 covers samples 160 to 319, so sample 240 is 80 / 160 = 0.5 of the way through.
    const double expected = filtered(240, mid, 0.5 * (g0 + g1));
    EXPECT_NEAR(et.residual()[240], expected, tolerance(240, mid, 0.5 * (g0 + g1)));
}

TEST(EpochTrackerFeatures, PolarityMakesTheStrongExcursionsPointDown) {
    for (double sign : {1.0, -1.0}) {
        std::vector<double> x(8000, 0.0);
        std::mt19937 rng(6);
        std::normal_distribution<double> gauss(0.0, 20.0);
        // There are 80 impulses, at 50, 150, ... 7950, each far above noise with a deviation of
        // 20.
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = gauss(rng) + (i % 100 == 50 ? sign * 8000.0 : 0.0);
        const auto pcm = to_pcm16(x);
        const auto et = features_of(pcm, false, false);
        // Positive impulses are flipped (signal and residual together).
        const float expected_sign = sign > 0 ? -1.0f : 1.0f;
        for (std::size_t i = 0; i < pcm.size(); ++i) ASSERT_EQ(et.signal()[i], expected_sign * pcm[i]) << i;
        EXPECT_LT(et.residual()[1050], 0.0);
        // Every impulse away from the ends gives a pulse on its sample.
        std::size_t found = 0;
        for (const auto& p : et.pulses()) found += p.resid_index % 100 == 50;
        EXPECT_GE(found, 75u) << sign;
    }
}

TEST(EpochTrackerFeatures, SilenceHasNoResidualNoPulsesAndNoVoicing) {
    const auto et = features_of(std::vector<std::int16_t>(16000, 0), true, true);
    // These equalities also catch a division by zero energy, since a NaN compares equal to
    // nothing.
    for (double v : et.residual()) ASSERT_EQ(v, 0.0);
    for (double v : et.norm_residual()) ASSERT_EQ(v, 0.0);
    EXPECT_TRUE(et.pulses().empty());
    for (double v : et.voiced_prob()) ASSERT_EQ(v, 0.0);
    for (double v : et.voice_onset_prob()) ASSERT_EQ(v, 0.0);
}

// Residual pulses and their correlations against a direct computation of
// the NCCF with energies summed afresh for every lag.
TEST(EpochTrackerFeatures, PulseCorrelationsMatchADirectNccf) {
    reaper_test::VoiceSettings settings;
    settings.f0_start = 140.0;
    settings.f0_end = 180.0;
    const auto voice = reaper_test::make_voice(settings);
    const auto et = features_of(to_pcm16(voice.x), true, true);
    const std::int64_t l0 = et.first_nccf_lag(), nl = et.n_nccf_lags();
    EXPECT_EQ(l0, 40);   // 16000 / 400
    EXPECT_EQ(nl, 227);  // 16000 / 60 -> 267
    const auto n = static_cast<std::int64_t>(et.signal().size());
    std::vector<double> src(et.signal().size());
    // The correlations are taken on a mix of residual and signal, so the reference has to rebuild
    // the same 0.7 / 0.3 blend.
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = 0.7 * et.residual()[i] + 0.3 * et.signal()[i];

    const auto& pulses = et.pulses();
    ASSERT_GT(pulses.size(), 100u);
    std::size_t windows = 0, windows_without_peak = 0;
    // Starting 32 below zero means the spacing test cannot make the first pulse share, because its
    // window starts at 0 or later.
    std::int64_t last_start = -32;
    for (std::size_t k = 0; k < pulses.size(); ++k) {
        const auto& p = pulses[k];
        ASSERT_GE(p.resid_index, 6);
        ASSERT_LE(p.resid_index, n - 7);
        ASSERT_LE(et.norm_residual()[static_cast<std::size_t>(p.resid_index)], -1.0);
        ASSERT_GE(p.peak_quality, 0.01);
        if (k > 0) {
            ASSERT_GT(p.resid_index, pulses[k - 1].resid_index);
        }
        // The 120-sample window is centred on the pulse, except near the beginning, where it is
        // held at sample 0.
        const std::int64_t start = std::max<std::int64_t>(p.resid_index - 60, 0);
        // A pulse gets its own window only if the window and its longest shift fit, and if it
        // starts at least 16 samples after the last computed one. Starts of 940, 950 and 960 give
        // a new window, a shared one and a new one, because the distance runs from 940 and not
        // from the previous pulse.
        const bool shares = start + 120 + 267 >= n || start - last_start < 16;
        if (shares) {
            if (k == 0) {
                ++windows;  // zeros of its own
            } else {
                EXPECT_EQ(p.nccf_window, pulses[k - 1].nccf_window) << k;
            }
            continue;
        }
        last_start = start;
        ++windows;
        std::vector<double> c(static_cast<std::size_t>(nl));
        double e0 = 0.0;
        for (std::int64_t j = 0; j < 120; ++j) e0 += src[start + j] * src[start + j];
        for (std::int64_t l = 0; l < nl; ++l) {
            double dot = 0.0, el = 0.0;
            for (std::int64_t j = 0; j < 120; ++j) {
                dot += src[start + j] * src[start + l0 + l + j];
                el += src[start + l0 + l + j] * src[start + l0 + l + j];
            }
            c[static_cast<std::size_t>(l)] = dot / std::sqrt(e0 * el);
        }
        const auto got = et.nccf(p);
        for (std::size_t l = 0; l < c.size(); ++l) ASSERT_NEAR(got[l], c[l], 1e-9) << k << " lag " << l;
        // Candidate periods: every local maximum above 0.2, the highest first.
        std::vector<std::int64_t> peaks;
        for (std::size_t i = 1; i + 1 < c.size(); ++i) {
            // The strict test on the left and the loose one on the right give a plateau a single
            // peak at its first lag: 0.3, 0.5, 0.5, 0.4 counts once. The first and last lags lack
            // a neighbour and cannot be peaks.
            if (c[i] > 0.2 && c[i] > c[i - 1] && c[i] >= c[i + 1]) peaks.push_back(static_cast<std::int64_t>(i) + l0);
        }
        const auto periods = et.nccf_periods(p);
        if (peaks.empty()) {
            ++windows_without_peak;
            // Without a peak the pulse still gets one candidate, lag 41, so its period list is
            // never empty.
            EXPECT_EQ(std::vector<std::int64_t>(periods.begin(), periods.end()), std::vector<std::int64_t>{l0 + 1});
            continue;
        }
        // The tracker puts its highest peak first while `peaks` runs by lag, so a sorted copy is
        // compared as a set, and the lead entry's rank is checked separately.
        std::vector<std::int64_t> sorted_got(periods.begin(), periods.end());
        std::sort(sorted_got.begin(), sorted_got.end());
        EXPECT_EQ(sorted_got, peaks);
        for (std::int64_t q : peaks)
            EXPECT_GE(c[static_cast<std::size_t>(periods[0] - l0)], c[static_cast<std::size_t>(q - l0)]);
    }
    EXPECT_EQ(windows, et.nccf_window_count());
    EXPECT_GT(windows_without_peak, 0u);  // the silences have no correlation peak
}

TEST(EpochTrackerFeatures, VoicingFeaturesFollowTheLevel) {
    reaper_test::VoiceSettings settings;  // 0.3 s silence, 1 s voice, 0.3 s silence
    const auto voice = reaper_test::make_voice(settings);
    const auto et = features_of(to_pcm16(voice.x), true, true);
    const auto& onset = et.voice_onset_prob();
    const auto& offset = et.voice_offset_prob();
    const auto& voiced = et.voiced_prob();
    const std::size_t frames = onset.size();
    // The first five frames can show no onset and the last five no offset.
    for (std::size_t f = 0; f < 5; ++f) {
        EXPECT_EQ(onset[f], 0.0);
        EXPECT_EQ(offset[frames - 1 - f], 0.0);
    }
    // Level frames are 2 ms apart, so 0.3 s falls at about frame 150 and the tolerance of 15
    // frames below is 30 ms.
    auto frame_at = [](double t) { return static_cast<std::size_t>(t / 0.002); };
    const auto on_peak = std::max_element(onset.begin(), onset.end()) - onset.begin();
    const auto off_peak = std::max_element(offset.begin(), offset.end()) - offset.begin();
    EXPECT_NEAR(static_cast<double>(on_peak), static_cast<double>(frame_at(voice.voiced_start)), 15.0);
    EXPECT_NEAR(static_cast<double>(off_peak), static_cast<double>(frame_at(voice.voiced_end)), 15.0);
    EXPECT_GT(onset[static_cast<std::size_t>(on_peak)], 0.5);
    EXPECT_GT(offset[static_cast<std::size_t>(off_peak)], 0.5);
    // The ranges keep 50 to 100 ms clear of the voice boundaries at 0.3 and 1.3 s, where the level
    // is still changing.
    for (std::size_t f = frame_at(0.05); f < frame_at(0.25); ++f) EXPECT_LT(voiced[f], 0.1) << f;
    for (std::size_t f = frame_at(0.4); f < frame_at(1.2); ++f) EXPECT_GT(voiced[f], 0.7) << f;
    for (double v : voiced) EXPECT_LE(v, 1.0);
}

#include "phonetic_core/acoustic/pitch/f0_irapt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <numeric>
#include <random>

#include "phonetic_core/dsp/fft.h"
#include "phonetic_core/dsp/filter.h"
#include "support/pitch_voice.h"

using namespace phonetic_core::acoustic;

namespace {

constexpr double kFs = 44100.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double max_abs_error(const std::vector<double>& f0, std::size_t from, std::size_t to, double want) {
    double e = 0.0;
    for (std::size_t i = from; i < to; ++i) e = std::max(e, std::abs(f0[i] - want));
    return e;
}

}  // namespace

// ---- settings -------------------------------------------------------------

TEST(IraptSettings, SearchLimitsCandidatesAndWeights) {
    struct Case {
        const char* sig_type;
        double min_f0, max_f0;
        double lo, hi;
        std::size_t left, right, candidates;
    };
    const Case cases[] = {
        {"sustain phonation", 60, 880, 65, 450, 15, 98, 167},
        {"anything else", 60, 880, 65, 450, 15, 98, 167},
        {"speech", 60, 880, 60, 450, 15, 106, 183},
        {"speech", 40, 300, 50, 300, 22, 127, 211},
        {"sustain phonation", 75, 600, 75, 450, 15, 85, 141},
        {"sustain phonation", kNaN, kNaN, 65, 450, 15, 98, 167},  // NaN limits keep the fixed bounds
        {"sustain phonation", 200, 200, 200, 200, 32, 33, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sig_type) + " " + std::to_string(c.min_f0) + ".." + std::to_string(c.max_f0));
        const IraptSettings s = make_irapt_settings(c.sig_type, c.min_f0, c.max_f0);
        EXPECT_EQ(s.lo, c.lo);
        EXPECT_EQ(s.hi, c.hi);
        EXPECT_EQ(s.left, c.left);
        EXPECT_EQ(s.right, c.right);
        ASSERT_EQ(s.candidate_count(), c.candidates);
        EXPECT_EQ(s.max_step, std::string(c.sig_type) == "speech" ? 23u : 2u);
        EXPECT_EQ(s.lags.front(), static_cast<double>(c.left) - 1.0);
        EXPECT_EQ(s.lags.back(), static_cast<double>(c.right) - 1.0);
        EXPECT_DOUBLE_EQ(s.frequencies.back(), 6300.0 / (static_cast<double>(c.right) - 1.0));
        EXPECT_EQ(s.prototype.size(), 1080u);
        // Weights rise from 0.75 at lo to 1 at hi and hold outside.
        for (std::size_t j = 0; j < s.candidate_count(); ++j) {
            const double f = s.frequencies[j];
            const double want = c.hi == c.lo ? 0.75 : 0.75 + 0.25 * std::clamp((f - c.lo) / (c.hi - c.lo), 0.0, 1.0);
            EXPECT_NEAR(s.weights[j], want, 1e-12) << j;
        }
    }
    // The pipeline's defaults: 450 Hz (lag 14) down to 64.948 Hz (lag 97).
    const IraptSettings s = make_irapt_settings("sustain phonation", 60, 880);
    EXPECT_EQ(s.frequencies.front(), 450.0);
    EXPECT_NEAR(s.frequencies.back(), 64.948, 1e-3);
    EXPECT_EQ(s.weights.front(), 1.0);
    EXPECT_EQ(s.weights.back(), 0.75);
}

TEST(IraptSettings, PrototypeDiffersByModeButSharesItsCentre) {
    const auto sustained = make_irapt_settings("sustain phonation", 60, 450).prototype;
    const auto speech = make_irapt_settings("speech", 60, 450).prototype;
    // Both peak at tap 360 with the sinc's height 1/360 (the window is 1 there).
    EXPECT_EQ(std::max_element(sustained.begin(), sustained.end()) - sustained.begin(), 360);
    EXPECT_EQ(std::max_element(speech.begin(), speech.end()) - speech.begin(), 360);
    EXPECT_NEAR(sustained[360], 1.0 / 360.0, 1e-15);
    EXPECT_NEAR(speech[360], 1.0 / 360.0, 1e-15);
    // Sustained: 721 taps then zeros. Speech: 202 zeros, 317 taps, zeros.
    EXPECT_NE(sustained[0], 0.0);
    EXPECT_NE(sustained[720], 0.0);
    EXPECT_TRUE(std::all_of(sustained.begin() + 721, sustained.end(), [](double v) { return v == 0.0; }));
    EXPECT_TRUE(std::all_of(speech.begin(), speech.begin() + 202, [](double v) { return v == 0.0; }));
    EXPECT_NE(speech[202], 0.0);
    EXPECT_NE(speech[518], 0.0);
    EXPECT_TRUE(std::all_of(speech.begin() + 519, speech.end(), [](double v) { return v == 0.0; }));
}

TEST(IraptSettings, InconsistentLimitsFail) {
    struct Case {
        const char* sig_type;
        double min_f0, max_f0;
        bool ok;
    };
    const Case cases[] = {
        {"sustain phonation", 500, 880, false},   // lo 500 above the 450 Hz cap
        {"sustain phonation", 75.5, 600, false},  // 374.5 Hz is not whole
        {"sustain phonation", 75.7, 600, false},
        {"sustain phonation", 75, 600, true},
        {"speech", 60, 40, false},
        {"sustain phonation", 60, 64, false},     // lo 65 above hi 64
        {"sustain phonation", 80.5, 300.5, true}, // a whole range between fractional limits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.min_f0) + ".." + std::to_string(c.max_f0));
        if (c.ok) {
            EXPECT_NO_THROW(make_irapt_settings(c.sig_type, c.min_f0, c.max_f0));
        } else {
            EXPECT_THROW(make_irapt_settings(c.sig_type, c.min_f0, c.max_f0), std::invalid_argument);
            EXPECT_THROW(irapt(std::vector<double>(4410, 0.1), kFs, IRAPT1, c.sig_type, c.min_f0, c.max_f0),
                         std::invalid_argument);
        }
    }
}

// ---- filter bank ------------------------------------------------------------

// The bank read by its definition: channel k at newest sample t is
// sum_i x[t - i] h[i] exp(+2 pi j k i / 360), bands sum 4 channels.
TEST(IraptFilterBank, FoldedFormEqualsTheDefinition) {
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> x(700);
    for (double& v : x) v = noise(rng);
    for (const char* mode : {"sustain phonation", "speech"}) {
        SCOPED_TRACE(mode);
        const IraptSettings s = make_irapt_settings(mode, 60, 450);
        const HarmonicParams p = harmonic_params(x, s);
        ASSERT_EQ(p.frames(), 22u);  // ceil(700 / 32)
        std::vector<double> xp(x);
        xp.resize(x.size() + 360, 0.0);
        auto band = [&](std::ptrdiff_t t, std::size_t b) {
            std::complex<double> sum;
            for (std::size_t k = b; k < b + 4; ++k) {
                for (std::ptrdiff_t i = 0; i < 1080; ++i) {
                    if (t - i < 0) break;
                    const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) * static_cast<double>(i) / 360.0;
                    sum += xp[static_cast<std::size_t>(t - i)] * s.prototype[static_cast<std::size_t>(i)] *
                           std::polar(1.0, angle);
                }
            }
            return sum;
        };
        for (std::size_t f : {0u, 1u, 10u, 21u}) {
            const auto t2 = static_cast<std::ptrdiff_t>(360 + 32 * f);
            for (std::size_t b : {0u, 5u, 57u, 176u}) {
                const auto s1 = band(t2 - 1, b);
                const auto s2 = band(t2, b);
                double d = std::arg(s2) - std::arg(s1);
                d -= 2.0 * std::numbers::pi * std::nearbyint(d / (2.0 * std::numbers::pi));
                EXPECT_NEAR(p.amplitudes(f, b), 2.0 * std::abs(s2), 1e-10) << f << " " << b;
                EXPECT_NEAR(p.frequencies(f, b), d * 6300.0 / (2.0 * std::numbers::pi), 1e-7) << f << " " << b;
            }
        }
    }
}

TEST(IraptFilterBank, SinusoidGivesItsFrequencyAndAmplitude) {
    const IraptSettings s = make_irapt_settings("sustain phonation", 60, 450);
    std::vector<double> x(6300);
    for (std::size_t n = 0; n < x.size(); ++n) x[n] = 0.3 * std::cos(2.0 * std::numbers::pi * 1000.0 * n / 6300.0);
    const HarmonicParams p = harmonic_params(x, s);
    // Band b spans channels b .. b + 3 (b * 17.5 .. (b + 3) * 17.5 Hz):
    // 1000 Hz lies at channel 57.1, in the middle of band 56.
    for (std::size_t f = 30; f < 160; ++f) {
        EXPECT_NEAR(p.frequencies(f, 56), 1000.0, 0.01) << f;
        EXPECT_NEAR(p.amplitudes(f, 56), 0.3, 0.3 * 0.02) << f;
        EXPECT_LT(p.amplitudes(f, 20), 1e-4) << f;  // far from the tone
    }
}

// The costs by their definition: band powers on a dense 8193-line spectrum,
// the 16384-point inverse DFT of its even extension times 8192, 12 extra
// lags each side, zero-interleaved and doubled, the 49-tap low-pass run
// over it with 24 zeros appended and its first 24 outputs dropped.
TEST(IraptCosts, DirectEvaluationEqualsTheDefinition) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> amp(0.0, 1.0), freq(-50.0, 3300.0);
    HarmonicParams p{RowMatrix(6, 177), RowMatrix(6, 177)};
    for (double& v : p.amplitudes.data) v = amp(rng);
    for (double& v : p.frequencies.data) v = freq(rng);
    // Frame 1: bands on a 120 Hz comb; frame 2: only two active bands.
    for (std::size_t b = 0; b < 177; ++b) p.frequencies(1, b) = 120.0 * static_cast<double>(b / 6 + 1);
    for (std::size_t b = 2; b < 177; ++b) p.amplitudes(2, b) = 0.0;
    // Frame 3: bands exactly on line 0 and on the last line (3150 Hz).
    p.frequencies(3, 0) = 0.0;
    p.frequencies(3, 1) = 3150.0;
    const std::vector<double> g = phonetic_core::dsp::firwin(49, 0.5);
    const std::vector<double> one{1.0};
    // An even and an odd number of correlation lags (108 and 137).
    for (const IraptSettings& s :
         {make_irapt_settings("sustain phonation", 60, 450), make_irapt_settings("speech", 50, 450)}) {
        const std::size_t n_cand = s.candidate_count();
        const RowMatrix got = candidate_costs(p, s);
        ASSERT_EQ(got.rows, 6u);
        ASSERT_EQ(got.cols, s.speech ? 225u : 167u);
        for (std::size_t f = 0; f < 6; ++f) {
            SCOPED_TRACE(std::to_string(n_cand) + " candidates, frame " + std::to_string(f));
            std::vector<std::complex<double>> P(8193);
            std::size_t active = 0;
            for (std::size_t b = 0; b < 177; ++b) {
                double a = p.amplitudes(f, b), fb = p.frequencies(f, b);
                if (fb < 0.0 || fb > 3150.0) a = fb = 0.0;
                if (a > 0.0) ++active;
                const double line = std::nearbyint(fb / (6300.0 / 16384.0) + 1.0) - 1.0;
                P[static_cast<std::size_t>(line)] = a * a;
            }
            if (active <= 2) {
                for (double v : got.row(f)) EXPECT_EQ(v, 0.0);
                continue;
            }
            const std::vector<double> r = phonetic_core::dsp::irfft(P, 16384);
            std::vector<double> up;
            for (std::size_t lag = s.left - 13; lag <= s.right + 11; ++lag) {
                up.push_back(2.0 * 8192.0 * r[lag]);
                up.push_back(0.0);
            }
            up.resize(up.size() + 24, 0.0);
            const std::vector<double> y = phonetic_core::dsp::lfilter(g, one, up);
            double scale = 0.0;
            for (std::size_t j = 0; j < n_cand; ++j) scale = std::max(scale, std::abs(y[24 + 24 + j]));
            for (std::size_t j = 0; j < n_cand; ++j) {
                EXPECT_NEAR(got(f, j), -s.weights[j] * y[24 + 24 + j], 1e-12 * scale) << j;
            }
        }
    }
}

// ---- path search, final F0, voicing decision -------------------------------

TEST(IraptPathSearch, MatchesExhaustiveSearchAndItsTieRules) {
    // Random costs without ties: the path equals the cheapest of all paths
    // whose steps stay within max_step.
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 0.0);
    constexpr std::size_t kFrames = 5, kCand = 6;
    for (std::size_t max_step : {1u, 2u}) {
        for (int trial = 0; trial < 20; ++trial) {
            RowMatrix c(kFrames, kCand);
            for (double& v : c.data) v = u(rng);
            double best = std::numeric_limits<double>::infinity();
            std::vector<std::size_t> best_path, path(kFrames);
            for (std::size_t code = 0; code < 7776; ++code) {  // 6^5 paths
                std::size_t rest = code;
                double total = 0.0;
                bool ok = true;
                for (std::size_t i = 0; i < kFrames; ++i) {
                    path[i] = rest % kCand;
                    rest /= kCand;
                    if (i > 0 && (path[i] > path[i - 1] + max_step || path[i - 1] > path[i] + max_step)) ok = false;
                    total += c(i, path[i]);
                }
                if (ok && total < best) {
                    best = total;
                    best_path = path;
                }
            }
            const PathSearch got = dp_pitch_full(c, 0, kFrames, max_step);
            EXPECT_EQ(got.path(), best_path);
            EXPECT_NEAR(*std::min_element(got.totals().begin(), got.totals().end()), best, 1e-12);
        }
    }
    // All costs equal: every tie goes to the lowest index.
    RowMatrix flat(4, 5, 0.0);
    EXPECT_EQ(dp_pitch_full(flat, 0, 4, 2).path(), (std::vector<std::size_t>{0, 0, 0, 0}));
    // Two equally cheap predecessors (candidates 1 and 3 for candidate 2):
    // the lower one is remembered; the path's end ties between 2 and 4.
    RowMatrix tie(2, 5, 0.0);
    tie(0, 1) = tie(0, 3) = -1.0;
    tie(1, 2) = tie(1, 4) = -1.0;
    const PathSearch p = dp_pitch_full(tie, 0, 2, 1);
    EXPECT_EQ(p.offset(1, 2), -1);
    EXPECT_EQ(p.path(), (std::vector<std::size_t>{1, 2}));
    // A block further into the matrix.
    EXPECT_EQ(dp_pitch_full(tie, 1, 1, 1).path(), (std::vector<std::size_t>{2}));
}

TEST(IraptFinalF0, WeightedMeanOfHarmonicBands) {
    struct Case {
        double fc;
        std::vector<double> amps, freqs;
        double want;
    };
    const Case cases[] = {
        {0.0, {1.0}, {100.0}, 0.0},
        {-5.0, {1.0}, {100.0}, 0.0},
        // Harmonics 1 and 2 of ~101 Hz: (1 * 101 + 3 * 203 / 2) / 4.
        {100.0, {1.0, 3.0}, {101.0, 203.0}, (101.0 + 3.0 * 101.5) / 4.0},
        // Within 0.1 of a harmonic counts, beyond does not; m = 0 never counts.
        {100.0, {1.0, 1.0, 5.0}, {109.9, 311.0, 5.0}, 109.9},
        {100.0, {2.0, 1.0}, {290.5, 300.0}, (2.0 * 290.5 / 3.0 + 100.0) / 3.0},
        {100.0, {1.0}, {111.0}, 100.0},
        // No band counts, or their amplitudes sum to 0: the crude value.
        {100.0, {0.0, 0.0}, {100.0, 200.0}, 100.0},
        {150.0, {}, {}, 150.0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(get_final_f0(c.fc, c.amps, c.freqs), c.want, 1e-12) << c.fc;
    }
}

TEST(IraptVoicing, RunLengthsAndTieRules) {
    auto values = [](std::size_t n, std::vector<std::pair<std::size_t, std::size_t>> above) {
        std::vector<double> v(n, 0.001);
        for (auto [from, to] : above) std::fill(v.begin() + from, v.begin() + to, 0.01);
        return v;
    };
    auto run = [](const std::vector<bool>& d) {
        std::vector<std::size_t> on;
        for (std::size_t i = 0; i < d.size(); ++i) {
            if (d[i]) on.push_back(i);
        }
        return on;
    };
    // A 4-frame burst stays unvoiced.
    EXPECT_TRUE(run(get_vu_dp(values(40, {{20, 24}}))).empty());
    // A 6-frame burst becomes a voiced run of at least 10 covering it.
    {
        const auto on = run(get_vu_dp(values(40, {{20, 26}})));
        ASSERT_GE(on.size(), 10u);
        EXPECT_LE(on.front(), 20u);
        EXPECT_GE(on.back(), 25u);
        EXPECT_EQ(on.back() - on.front() + 1, on.size());
    }
    // A 5-frame burst ties the two readings. Traced back from the end, the
    // first tie is met at frame 34, where U5's self-loop loses to the chain
    // U4 -> U5 that leaves a voiced run 20 .. 29 (V1 after U5 at frame 19).
    {
        std::vector<std::size_t> want(10);
        std::iota(want.begin(), want.end(), 20u);
        EXPECT_EQ(run(get_vu_dp(values(40, {{20, 25}}))), want);
    }
    // A run cut by the end may be a single frame.
    EXPECT_EQ(run(get_vu_dp(values(40, {{39, 40}}))), (std::vector<std::size_t>{39}));
    // A 2-frame gap inside a voiced stretch stays voiced.
    EXPECT_EQ(run(get_vu_dp(values(60, {{0, 60}}))).size(), 60u);
    EXPECT_EQ(run(get_vu_dp(values(60, {{0, 30}, {32, 60}}))).size(), 60u);
    // A 5-frame gap is long enough to be unvoiced.
    EXPECT_EQ(run(get_vu_dp(values(60, {{0, 30}, {35, 60}}))).size(), 55u);
    // Runs cut by the start or the end of the signal may be short.
    EXPECT_EQ(run(get_vu_dp(values(40, {{0, 3}}))), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(run(get_vu_dp(values(40, {{36, 40}}))), (std::vector<std::size_t>{36, 37, 38, 39}));
    // The threshold is strict.
    EXPECT_TRUE(run(get_vu_dp(std::vector<double>(30, IRAPT_VOICING_THRESHOLD))).empty());
    EXPECT_TRUE(get_vu_dp({}).empty());
}

// ---- the tracker ----------------------------------------------------------

TEST(Irapt, FrameCountsAndTimes) {
    const auto x = irapt_test::steady_vowel(kFs, 1.0, 150.0);
    const IraptResult r = irapt(x, kFs);
    ASSERT_EQ(r.f0.size(), 197u);  // 6300 samples at 6300 Hz, ceil(6300 / 32)
    ASSERT_EQ(r.voicing.size(), 197u);
    ASSERT_EQ(r.times.size(), 197u);
    for (std::size_t i = 0; i < r.times.size(); ++i) {
        EXPECT_EQ(r.times[i], static_cast<double>(i) * 224.0 / 44100.0);
    }
    // The cost table: one row per frame, one column per candidate.
    const IraptSettings s = make_irapt_settings("sustain phonation", 60, 880);
    const auto x6300 = irapt_analysis_signal(x, true);
    EXPECT_EQ(x6300.size(), 6300u);
    const RowMatrix costs = candidate_costs(harmonic_params(x6300, s), s);
    EXPECT_EQ(costs.rows, 197u);
    EXPECT_EQ(costs.cols, 167u);
    // Frame counts round up: 1, 32, 33 samples at 6300 Hz give 1, 1, 2 frames.
    for (auto [n, frames] : {std::pair<std::size_t, std::size_t>{1, 1}, {32, 1}, {33, 2}}) {
        EXPECT_EQ(harmonic_params(std::vector<double>(n, 0.0), s).frames(), frames);
    }
}

// The tracker streams frames through its stages; run on whole tables the
// stages give the same result.
TEST(Irapt, SustainedModeComposesItsStages) {
    const auto x = irapt_test::vowel(kFs, 1.2, [](double t) { return t < 0.6 ? 0.0 : 120.0 + 40.0 * t; });
    const IraptSettings s = make_irapt_settings("sustain phonation", 60, 450);
    const HarmonicParams p = harmonic_params(irapt_analysis_signal(x, true), s);
    const RowMatrix c = candidate_costs(p, s);
    const std::vector<std::size_t> path = dp_pitch_full(c, 0, c.rows, 2).path();
    std::vector<double> v(c.rows);
    for (std::size_t i = 0; i < c.rows; ++i) v[i] = -*std::min_element(c.row(i).begin(), c.row(i).end());
    const std::vector<bool> voiced = get_vu_dp(v);
    const IraptResult r = irapt(x, kFs, IRAPT1, IRAPT_SUSTAIN_PHONATION, 60, 450);
    ASSERT_EQ(r.f0.size(), c.rows);
    std::size_t n_voiced = 0;
    for (std::size_t i = 0; i < c.rows; ++i) {
        const double want = voiced[i] ? get_final_f0(s.frequencies[path[i]], p.amplitudes.row(i), p.frequencies.row(i))
                                      : 0.0;
        EXPECT_EQ(r.f0[i], want) << i;
        EXPECT_EQ(r.voicing[i], v[i]) << i;
        n_voiced += voiced[i];
    }
    EXPECT_GT(n_voiced, 100u);
    EXPECT_LT(n_voiced, 150u);
}

TEST(Irapt, SteadyVowelsWithinOneHertz) {
    for (double f0 : {80.0, 100.0, 130.0, 170.0, 220.0, 300.0, 400.0}) {
        SCOPED_TRACE(f0);
        const auto x = irapt_test::steady_vowel(kFs, 1.0, f0);
        // Sustained mode: every frame voiced and on target away from the edges.
        const IraptResult r = irapt(x, kFs, IRAPT1, IRAPT_SUSTAIN_PHONATION, 60, 450);
        ASSERT_EQ(r.f0.size(), 197u);
        EXPECT_LT(max_abs_error(r.f0, 5, 192, f0), 1.0);
        EXPECT_TRUE(std::all_of(r.f0.begin(), r.f0.end(), [](double f) { return f > 0.0; }));
        // Speech mode: frame 0 is the crude candidate, the rest refined
        // (frame 1 still feels the onset through the bank's window).
        const IraptResult s = irapt(x, kFs, IRAPT1, IRAPT_SPEECH, 60, 450);
        ASSERT_EQ(s.f0.size(), 197u - 59u);
        EXPECT_LT(max_abs_error(s.f0, 2, s.f0.size(), f0), 1.0);
        EXPECT_NEAR(s.f0[0], f0, 0.03 * f0);
        // The refinement by phase warping stays on target too.
        const IraptResult w = irapt(x, kFs, IRAPT2, IRAPT_SUSTAIN_PHONATION, 60, 450);
        EXPECT_EQ(w.voicing, r.voicing);
        EXPECT_LT(max_abs_error(w.f0, 5, 192, f0), 1.0);
    }
}

TEST(Irapt, OtherRatesAreResampledFirst) {
    const auto x16 = irapt_test::steady_vowel(16000.0, 1.0, 140.0);
    const auto x44 = irapt_test::steady_vowel(kFs, 1.0, 140.0);
    const IraptResult a = irapt(x16, 16000.0);
    const IraptResult b = irapt(x44, kFs);
    EXPECT_EQ(a.times, b.times);
    EXPECT_LT(max_abs_error(a.f0, 5, a.f0.size() - 5, 140.0), 1.0);
    // 22050 Hz: 0.5 s becomes 22050 samples at 44.1 kHz, 3150 at 6300 Hz.
    const IraptResult c = irapt(irapt_test::steady_vowel(22050.0, 0.5, 140.0), 22050.0);
    EXPECT_EQ(c.times.size(), 99u);  // ceil(3150 / 32)
}

TEST(Irapt, EmptyAndInvalidInput) {
    EXPECT_TRUE(irapt(std::vector<double>{}, kFs).f0.empty());
    const std::vector<double> x(1000, 0.1);
    for (double fs : {0.0, -16000.0, kNaN}) {
        const IraptResult r = irapt(x, fs);
        EXPECT_TRUE(r.f0.empty() && r.voicing.empty() && r.times.empty());
    }
    EXPECT_THROW(irapt(x, 16000.5), std::invalid_argument);
    std::vector<double> bad(x);
    bad[10] = kNaN;
    EXPECT_THROW(irapt(bad, kFs), std::invalid_argument);
    bad[10] = std::numeric_limits<double>::infinity();
    EXPECT_THROW(irapt(bad, kFs), std::invalid_argument);
}

TEST(Irapt, SilenceIsUnvoiced) {
    const std::vector<double> x(22050, 0.0);
    const IraptSettings s = make_irapt_settings("sustain phonation", 50, 450);
    const RowMatrix costs = candidate_costs(harmonic_params(irapt_analysis_signal(x, true), s), s);
    EXPECT_TRUE(std::all_of(costs.data.begin(), costs.data.end(), [](double v) { return v == 0.0; }));
    const IraptResult r = irapt(x, kFs);
    ASSERT_EQ(r.f0.size(), 99u);
    EXPECT_TRUE(std::all_of(r.f0.begin(), r.f0.end(), [](double v) { return v == 0.0; }));
    EXPECT_TRUE(std::all_of(r.voicing.begin(), r.voicing.end(), [](double v) { return v == 0.0; }));
}

// A burst whose voicing value exceeds the threshold on fewer than 6 frames
// stays unvoiced; on 6 or more it becomes a voiced run of at least 10. The
// voicing value grows with the square of the level, so the burst's level is
// chosen for an exact number of frames above the threshold.
TEST(Irapt, ShortBurstsFollowTheMinimumRuns) {
    std::vector<double> burst(kFs * 1.0, 0.0);
    const auto tone = irapt_test::steady_vowel(kFs, 0.03, 160.0);
    std::copy(tone.begin(), tone.end(), burst.begin() + 22050);
    const IraptResult unit = irapt(burst, kFs);
    std::vector<double> sorted(unit.voicing);
    std::sort(sorted.rbegin(), sorted.rend());
    for (std::size_t above : {4u, 6u}) {
        SCOPED_TRACE(above);
        // Place the threshold halfway (geometrically) between the values
        // ranked `above` and `above + 1`.
        const double between = std::sqrt(sorted[above - 1] * sorted[above]);
        const double gain = std::sqrt(IRAPT_VOICING_THRESHOLD / between);
        std::vector<double> scaled(burst);
        for (double& v : scaled) v *= gain;
        const IraptResult r = irapt(scaled, kFs);
        const auto over = std::count_if(r.voicing.begin(), r.voicing.end(),
                                        [](double v) { return v > IRAPT_VOICING_THRESHOLD; });
        ASSERT_EQ(static_cast<std::size_t>(over), above);
        const auto voiced = std::count_if(r.f0.begin(), r.f0.end(), [](double f) { return f > 0.0; });
        if (above < 6) {
            EXPECT_EQ(voiced, 0);
        } else {
            EXPECT_GE(voiced, 10);
        }
    }
}

// The speech mode's first 59 running steps trace back through the path
// search over the first chunk: on a glide every early frame gets its own
// F0, not the F0 of the frame 59 frames later.
TEST(Irapt, SpeechModeTracksAGlideFromTheStart) {
    auto glide = [](double t) { return 110.0 + 120.0 * t; };  // 110 to 230 Hz over 1 s
    const auto x = irapt_test::vowel(kFs, 1.0, glide);
    const IraptResult r = irapt(x, kFs, IRAPT1, IRAPT_SPEECH, 60, 450);
    ASSERT_EQ(r.f0.size(), 197u - 59u);
    for (std::size_t n = 1; n < r.f0.size(); ++n) {
        EXPECT_NEAR(r.f0[n], glide(r.times[n]), 1.5) << n;
    }
    // Voicing is the band-normalised correlation of the newest frame.
    EXPECT_TRUE(std::all_of(r.voicing.begin() + 1, r.voicing.end(), [](double v) { return v > 0.0; }));
    EXPECT_GT(r.voicing[0], 0.0);  // L >= 60 here
}

TEST(Irapt, SpeechModeWithAtMostOneChunkGivesOneValue) {
    for (double seconds : {0.1, 0.3}) {  // 20 and 60 frames
        const IraptResult r = irapt(irapt_test::steady_vowel(kFs, seconds, 200.0), kFs, IRAPT1, IRAPT_SPEECH, 60, 450);
        ASSERT_EQ(r.f0.size(), 1u);
        EXPECT_NEAR(r.f0[0], 200.0, 6.0);  // the crude candidate
        EXPECT_EQ(r.voicing[0], 0.0);      // fewer than 60 outputs
        EXPECT_EQ(r.times, std::vector<double>{0.0});
    }
    // 61 frames: two outputs.
    const IraptResult two = irapt(irapt_test::steady_vowel(kFs, 60.5 * 224 / kFs, 200.0), kFs, IRAPT1, IRAPT_SPEECH);
    EXPECT_EQ(two.f0.size(), 2u);
}

TEST(Irapt, ProviderContract) {
    const auto x = irapt_test::steady_vowel(16000.0, 0.5, 180.0);
    const phonetic_core::ports::WmF0Result r = irapt_provider(x, 16000.0, {IRAPT1, IRAPT_SUSTAIN_PHONATION, 60, 880});
    const IraptResult direct = irapt(x, 16000.0, IRAPT1, IRAPT_SUSTAIN_PHONATION, 60, 880);
    EXPECT_EQ(r.f0, direct.f0);
    EXPECT_EQ(r.second, direct.voicing);
    EXPECT_EQ(r.time_marks, direct.times);
}

// ---- refinement by phase warping ------------------------------------------

TEST(IraptSincTable, RowsAndFractions) {
    const SincTable& t = sinc_hash_table();
    ASSERT_EQ(t.rows, 1001u);
    ASSERT_EQ(t.cols, 200u);
    for (std::size_t k = 0; k < 200; ++k) {
        EXPECT_NEAR(t(0, k), k == 99 ? 1.0 : 0.0, 1e-12) << k;
        EXPECT_NEAR(t(1000, k), k == 100 ? 1.0 : 0.0, 1e-12) << k;
    }
    for (std::size_t r : {1u, 250u, 500u, 999u}) {
        double sum = 0.0;
        for (double v : t.row(r)) sum += v;
        EXPECT_NEAR(sum, 1.0, 1e-12);
    }
    // Fractions 0 and 1 give the current and the next sample.
    std::vector<double> x(300);
    for (std::size_t n = 0; n < x.size(); ++n) x[n] = std::sin(0.05 * static_cast<double>(n)) + 0.01 * n;
    EXPECT_NEAR(sample_with_sinc_hash(x, 150, 0.0, t), x[150], 1e-12);
    EXPECT_NEAR(sample_with_sinc_hash(x, 150, 1.0, t), x[151], 1e-12);
    // Rows are chosen by rounding halves to even: 0.0005 -> row 0, 0.0015 -> row 2.
    SincTable marked(1001, 200, 0.0);
    for (std::size_t r = 0; r < 1001; ++r) marked(r, 99) = static_cast<double>(r);
    const std::vector<double> one(1, 1.0);
    EXPECT_EQ(sample_with_sinc_hash(one, 0, 0.0005, marked), 0.0);
    EXPECT_EQ(sample_with_sinc_hash(one, 0, 0.0015, marked), 2.0);
    EXPECT_EQ(sample_with_sinc_hash(one, 0, 0.0025, marked), 2.0);
    EXPECT_EQ(sample_with_sinc_hash(one, 0, 0.7, marked), 700.0);
    // A smooth signal between its samples; zeros beyond the ends.
    const double q = 0.37;
    const double want = std::sin(0.05 * (150.0 + q)) + 0.01 * (150.0 + q);
    EXPECT_NEAR(sample_with_sinc_hash(x, 150, q, t), want, 1e-3);
    EXPECT_NEAR(sample_with_sinc_hash(x, 400, 0.0, t), 0.0, 1e-12);
}

TEST(IraptSincTable, SuppliedTableIsUsedOnlyWithTheRightShape) {
    SincTable hold(1001, 200, 0.0);
    for (std::size_t r = 0; r < 1001; ++r) hold(r, 99) = 1.0;  // always the current sample
    EXPECT_EQ(&resolve_sinc_table(&hold), &hold);
    EXPECT_EQ(&resolve_sinc_table(nullptr), &sinc_hash_table());
    SincTable narrow(1001, 199, 0.0);
    SincTable short_rows(500, 200, 0.0);
    SincTable torn(1001, 200, 0.0);
    torn.data.pop_back();
    for (const SincTable* bad : {&narrow, &short_rows, &torn}) EXPECT_EQ(&resolve_sinc_table(bad), &sinc_hash_table());

    // Warping with the holding table repeats samples instead of interpolating.
    std::vector<double> x(640);
    for (std::size_t n = 0; n < x.size(); ++n) x[n] = static_cast<double>(n);
    const std::vector<double> f0(20, 315.0);  // 20 samples per period at 6300 Hz: two outputs per input sample
    const auto warped = phase_warp_signal(x, f0, 32, 6300.0, 40, hold);
    ASSERT_GT(warped.size(), 100u);
    for (double v : warped) EXPECT_EQ(v, std::floor(v));
}

TEST(IraptWarp, FortySamplesPerPeriod) {
    constexpr double fs = 6300.0;
    std::vector<double> x(6300);
    for (std::size_t n = 0; n < x.size(); ++n) x[n] = std::cos(2.0 * std::numbers::pi * 105.0 * n / fs);
    const std::vector<double> f0(197, 105.0);
    const auto w = phase_warp_signal(x, f0);
    // One second of 105 Hz: 105 periods of 40 samples.
    EXPECT_NEAR(static_cast<double>(w.size()), 105.0 * 40.0, 1.0);
    for (std::size_t k = 200; k + 40 < w.size() - 200; ++k) EXPECT_NEAR(w[k + 40], w[k], 1e-3) << k;
    // Nothing to warp: an empty result.
    EXPECT_TRUE(phase_warp_signal(x, std::vector<double>(197, 0.0)).empty());
    EXPECT_TRUE(phase_warp_signal({}, f0).empty());
    EXPECT_TRUE(phase_warp_signal(x, {}).empty());
}

TEST(IraptRefine, CorrectsAnOffsetBasicF0) {
    for (double f0 : {100.0, 200.0, 320.0}) {
        SCOPED_TRACE(f0);
        const auto x = irapt_test::steady_vowel(kFs, 1.0, f0);
        // A basic F0 1 % low: the warped periods come out longer than 40
        // samples, and the harmonic peaks move accordingly.
        const std::vector<double> basic(197, 0.99 * f0);
        const auto refined = irapt2_refine(x, basic);
        ASSERT_EQ(refined.size(), basic.size());
        EXPECT_LT(max_abs_error(refined, 10, 187, f0), std::max(0.6, 0.004 * f0));
        // Each row reports peaks near its harmonic (2nd .. 9th).
        const auto warped = phase_warp_signal(irapt_analysis_signal(x, false), basic);
        const WarpedPeaks peaks = harmonic_params_from_warped(warped, basic);
        ASSERT_EQ(peaks.amplitudes.rows, 8u);
        ASSERT_EQ(peaks.amplitudes.cols, 197u);
        for (std::size_t h = 0; h < 8; ++h) {
            const double harmonic = static_cast<double>(h + 2) * f0;
            if (harmonic + 35.0 > 3150.0) continue;
            EXPECT_NEAR(peaks.frequencies(h, 100), harmonic, 0.01 * harmonic) << h;
            EXPECT_GT(peaks.amplitudes(h, 100), 0.0) << h;
        }
    }
}

TEST(IraptRefine, DegenerateInputs) {
    const auto x = irapt_test::steady_vowel(kFs, 0.5, 150.0);
    // All-zero F0 warps to nothing and comes back unchanged.
    const std::vector<double> zeros(99, 0.0);
    EXPECT_EQ(irapt2_refine(x, zeros), zeros);
    EXPECT_TRUE(irapt2_refine(x, {}).empty());
    // Fewer than 64 warped samples: only the basic F0's own estimates count,
    // so the result is the basic F0 smoothed with the (1, 2, 1) / 4 kernel.
    std::vector<double> basic(99, 0.0);
    basic[40] = 150.0;  // about one period
    const auto warped = phase_warp_signal(irapt_analysis_signal(x, false), basic);
    ASSERT_GT(warped.size(), 0u);
    ASSERT_LT(warped.size(), 64u);
    const WarpedPeaks none = harmonic_params_from_warped(warped, basic);
    EXPECT_TRUE(std::all_of(none.amplitudes.data.begin(), none.amplitudes.data.end(), [](double v) { return v == 0.0; }));
    const auto refined = irapt2_refine(x, basic);
    for (std::size_t i = 0; i < basic.size(); ++i) {
        const double want = i == 39 || i == 41 ? 37.5 : i == 40 ? 75.0 : 0.0;
        EXPECT_DOUBLE_EQ(refined[i], want) << i;
    }
    // The ends repeat their values under the kernel.
    const std::vector<double> ramp{100.0, 120.0, 140.0};
    const auto short_x = irapt_test::steady_vowel(kFs, 0.002, 120.0);
    const auto edge = irapt2_refine(short_x, ramp);
    ASSERT_EQ(edge.size(), 3u);
    EXPECT_DOUBLE_EQ(edge[0], 105.0);
    EXPECT_DOUBLE_EQ(edge[1], 120.0);
    EXPECT_DOUBLE_EQ(edge[2], 135.0);
}

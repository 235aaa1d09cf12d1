// The tube synthesizer on its own: closed-form resonances of a uniform
// tube, the sound of closures, fricatives and aspiration, the nasal branch,
// reproducibility, independence of instances and long-run stability.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <vector>

#include "phonetic_core/dsp/fft.h"
#include "phonetic_core/vocal_tract/tube.h"

namespace {

using namespace phonetic_core::vocal_tract;

constexpr double PI = 3.14159265358979323846;

double rms(std::span<const double> x) {
    double e = 0.0;
    for (double v : x) e += v * v;
    return std::sqrt(e / static_cast<double>(x.size()));
}

double db(double ratio) { return 20.0 * std::log10(ratio); }

AreaFunction uniform(double length_cm, double area_cm2) {
    AreaFunction a;
    a.length_cm.assign(TUBE_SECTIONS, length_cm / TUBE_SECTIONS);
    a.area_cm2.assign(TUBE_SECTIONS, area_cm2);
    return a;
}

GlottisParams voiceless(double opening_cm = 0.06) {
    GlottisParams g;
    g.rel_amp = 0.0;
    g.x_bottom_cm = g.x_top_cm = opening_cm;
    return g;
}

std::vector<double> render(const AreaFunction& a, const GlottisParams& g, double seconds,
                           const SourcePerturbation& p = {}) {
    TubeSynthesizer s;
    s.set_perturbation(p);
    s.reset(a, g);
    return s.render(a, g, static_cast<std::size_t>(seconds * OUTPUT_RATE));
}

// The steady part after the onset.
std::span<const double> steady(const std::vector<double>& x) { return std::span(x).subspan(x.size() / 4); }

TEST(VocalTractTransfer, UniformTubeResonatesAtOddQuarterWavelengths) {
    // Closed at the glottis, open at the lips: (2k − 1) c / 4 L', where L'
    // adds the baffled piston's end correction 8a / 3π (a the lip radius).
    // The tube is a whole number of lattice cells long.
    const double cell = SOUND_SPEED_CM_S / (OUTPUT_RATE * OVERSAMPLING);
    for (double area : {1.0, 4.0}) {
        const double length = 47 * cell;
        const double effective = length + 8.0 * std::sqrt(area / PI) / (3.0 * PI);
        const std::vector<double> peaks = resonances(transfer_function(uniform(length, area)));
        ASSERT_GE(peaks.size(), 3u);
        for (int k = 1; k <= 3; ++k)
            EXPECT_NEAR(peaks[k - 1], (2 * k - 1) * SOUND_SPEED_CM_S / (4.0 * effective), 0.02 * peaks[k - 1])
                << "area " << area << " resonance " << k;
    }
}

TEST(VocalTractTransfer, AShorterTractRaisesEveryResonanceInProportion) {
    // The end correction at the lips does not shrink with the tract, and
    // the length is kept to half a lattice cell: hence the 3 % margin.
    for (const char* vowel : {"a", "i", "u"}) {
        const AreaFunction a = tract_shape(vowel, TractSize::adult_male);
        const std::vector<double> full = resonances(transfer_function(a));
        const std::vector<double> short_ = resonances(transfer_function(scaled_length(a, 0.8)));
        ASSERT_GE(full.size(), 3u);
        ASSERT_GE(short_.size(), 3u);
        for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(short_[k] * 0.8 / full[k], 1.0, 0.03) << vowel << " R" << k + 1;
    }
}

TEST(VocalTractTransfer, OpeningTheVelumReshapesTheSpectrum) {
    AreaFunction a = tract_shape("a", TractSize::adult_male);
    const TransferFunction oral = transfer_function(a, 512, 6000.0);
    a.velum_area_cm2 = 0.4;
    const TransferFunction nasal = transfer_function(a, 512, 6000.0);
    double largest = 0.0;
    for (std::size_t k = 1; k < oral.magnitude.size(); ++k)
        largest = std::max(largest, std::fabs(db(nasal.magnitude[k] / oral.magnitude[k])));
    EXPECT_GT(largest, 6.0);
}

TEST(VocalTractSound, ClosureIsFarBelowTheVowelAndTheNoseLetsItThrough) {
    const GlottisParams g;
    const double vowel = rms(steady(render(tract_shape("a", TractSize::adult_male), g, 0.4)));
    AreaFunction closure = tract_shape("alveolar-closure", TractSize::adult_male);
    const double sealed = rms(steady(render(closure, g, 0.4)));
    EXPECT_LE(db(sealed / vowel), -45.0);
    closure.velum_area_cm2 = 0.4;  // a nasal stop: the murmur leaves by the nostrils
    const double murmur = rms(steady(render(closure, g, 0.4)));
    EXPECT_GT(db(murmur / vowel), -30.0);
}

TEST(VocalTractSound, FricativePutsMostEnergyAboveThreeKilohertz) {
    GlottisParams g = voiceless();
    g.pressure_dpa = 8000.0;
    const std::vector<double> x = render(tract_shape("alveolar-fricative", TractSize::adult_male), g, 0.5);
    const std::span<const double> s = steady(x);
    const auto bins = phonetic_core::dsp::rfft(s);
    double high = 0.0, all = 0.0;
    for (std::size_t k = 1; k < bins.size(); ++k) {
        const double e = std::norm(bins[k]);
        all += e;
        if (k * static_cast<double>(OUTPUT_RATE) / s.size() > 3000.0) high += e;
    }
    ASSERT_GT(all, 0.0);
    EXPECT_GT(high / all, 0.70);
    // And it is loud enough to hear beside a vowel.
    const double vowel = rms(steady(render(tract_shape("a", TractSize::adult_male), GlottisParams{}, 0.4)));
    EXPECT_GT(db(rms(s) / vowel), -25.0);
}

// Share of the energy above `hz` in x.
double share_above(std::span<const double> x, double hz) {
    const auto bins = phonetic_core::dsp::rfft(x);
    double high = 0.0, all = 0.0;
    for (std::size_t k = 1; k < bins.size(); ++k) {
        const double e = std::norm(bins[k]);
        all += e;
        if (k * static_cast<double>(OUTPUT_RATE) / x.size() > hz) high += e;
    }
    return all > 0.0 ? high / all : 0.0;
}

// A closure released at once (its pose jumps to the vowel's within a block
// of 1 ms) still opens at the speed of the tongue tip, and the jet leaving
// the narrow passage meets its own kinetic resistance: the first
// milliseconds of the burst carry the passage's noise, filtered by the
// short cavity in front of it, high above 3 kHz, instead of being swamped
// by the low transient of the air rushing out of a suddenly open tract.
TEST(VocalTractSound, ReleasedClosureBurstsHighAtOnce) {
    GlottisParams g = voiceless(0.1);
    g.pressure_dpa = 8000.0;
    const AreaFunction closure = tract_shape("alveolar-closure", TractSize::adult_male);
    const AreaFunction vowel = tract_shape("a", TractSize::adult_male);
    TubeSynthesizer s;
    s.reset(closure, g);
    s.render(closure, g, OUTPUT_RATE / 20);  // the pressure builds behind the closure
    std::vector<double> x = s.render(vowel, g, OUTPUT_RATE / 1000);
    const std::vector<double> rest = s.render(vowel, g, OUTPUT_RATE / 50);
    x.insert(x.end(), rest.begin(), rest.end());
    for (double v : x) ASSERT_TRUE(std::isfinite(v));
    const std::size_t ms = OUTPUT_RATE / 1000;
    const std::span<const double> burst = std::span<const double>(x).subspan(0, 4 * ms);
    EXPECT_GT(share_above(burst, 3000.0), 0.3);
    // And the burst stands above the breath noise that follows it.
    EXPECT_GT(db(rms(burst) / rms(std::span<const double>(x).subspan(16 * ms, 4 * ms))), 6.0);
}

// Centre of gravity of x's power spectrum between lo_hz and hi_hz.
double centroid(std::span<const double> x, double lo_hz, double hi_hz) {
    const auto bins = phonetic_core::dsp::rfft(x);
    double moment = 0.0, all = 0.0;
    for (std::size_t k = 1; k < bins.size(); ++k) {
        const double f = k * static_cast<double>(OUTPUT_RATE) / x.size();
        if (f < lo_hz || f > hi_hz) continue;
        moment += f * std::norm(bins[k]);
        all += std::norm(bins[k]);
    }
    return all > 0.0 ? moment / all : 0.0;
}

// The first 10 ms after releasing a closure whose front edge lies
// `front_cm` behind the lips of a 17 cm tube of 3 cm² (the closure 1.5 cm
// long, the incisors 1 cm behind the lips), averaged over noise seeds.
struct Burst {
    double centroid = 0.0, above_5k = 0.0;
};
Burst release_burst(double front_cm, double incisor_cm) {
    AreaFunction open = uniform(17.0, 3.0);
    open.incisor_cm = incisor_cm;
    AreaFunction closed = open;
    const double cell = 17.0 / TUBE_SECTIONS;
    for (int i = 0; i < TUBE_SECTIONS; ++i) {
        const double from_lips = 17.0 - (i + 0.5) * cell;
        if (from_lips > front_cm && from_lips < front_cm + 1.5) closed.area_cm2[i] = 0.0;
    }
    GlottisParams g = voiceless(0.1);
    g.pressure_dpa = 8000.0;
    Burst mean;
    const int seeds = 6;
    for (int seed = 1; seed <= seeds; ++seed) {
        TubeSynthesizer s;
        s.set_perturbation({0.0, 0.0, static_cast<std::uint32_t>(seed)});
        s.reset(closed, g);
        s.render(closed, g, OUTPUT_RATE / 20);
        std::vector<double> x = s.render(open, g, OUTPUT_RATE / 1000);
        const std::vector<double> rest = s.render(open, g, OUTPUT_RATE / 100);
        x.insert(x.end(), rest.begin(), rest.end());
        const std::span<const double> burst = std::span<const double>(x).subspan(0, OUTPUT_RATE / 100);
        mean.centroid += centroid(burst, 500.0, 11025.0) / seeds;
        mean.above_5k += share_above(burst, 5000.0) / seeds;
    }
    return mean;
}

// A jet from a closure far behind the teeth (a velar release) makes its
// noise where it strikes the incisors, slowed and widened on its way: the
// cavity between the closure and the teeth rings at its own low resonance
// and little energy is left high up, so the burst's centre of gravity lies
// far below that of a closure just behind the teeth (an alveolar one),
// whose short front cavity rings high. A tube without teeth lets the same
// velar jet make its noise at the constriction's exit, spread over the
// whole band.
TEST(VocalTractSound, BurstsFromFurtherBackAreLowerAndCompact) {
    const Burst velar = release_burst(5.0, 1.0), alveolar = release_burst(1.6, 1.0), bare = release_burst(5.0, 0.0);
    EXPECT_LT(velar.centroid + 2000.0, alveolar.centroid) << velar.centroid << " " << alveolar.centroid;
    EXPECT_LT(velar.above_5k, 0.15);
    EXPECT_GT(bare.centroid, velar.centroid + 1000.0) << bare.centroid << " " << velar.centroid;
}

// Largest normalised autocorrelation over lags of 2.5 to 15 ms (F0 67–400 Hz).
double periodicity(std::span<const double> x) {
    double best = 0.0;
    const std::size_t n = std::min<std::size_t>(x.size(), 9600);
    for (std::size_t lag = 120; lag <= 720; ++lag) {
        double xy = 0.0, xx = 0.0, yy = 0.0;
        for (std::size_t i = 0; i + lag < n; ++i) {
            xy += x[i] * x[i + lag];
            xx += x[i] * x[i];
            yy += x[i + lag] * x[i + lag];
        }
        best = std::max(best, xy / std::sqrt(xx * yy));
    }
    return best;
}

TEST(VocalTractSound, OpenGlottisWithoutVibrationIsAspirationNoise) {
    // A tube too wide for turbulence anywhere but at the glottis.
    const AreaFunction a = uniform(17.0, 6.0);
    const std::vector<double> voiced = render(a, GlottisParams{}, 0.4);
    const std::vector<double> breath = render(a, voiceless(), 0.4);
    EXPECT_GT(periodicity(steady(voiced)), 0.9);
    EXPECT_LT(periodicity(steady(breath)), 0.3);
    EXPECT_GT(db(rms(steady(breath)) / rms(steady(voiced))), -40.0);
    // Without subglottal pressure there is no flow and no sound at all.
    GlottisParams still = voiceless();
    still.pressure_dpa = 0.0;
    EXPECT_EQ(rms(render(a, still, 0.1)), 0.0);
}

TEST(VocalTractSound, LevelFollowsPressureAndVibrationAmplitude) {
    const AreaFunction a = tract_shape("a", TractSize::adult_male);
    const auto level = [&](double pressure_dpa, double rel_amp) {
        GlottisParams g;
        g.pressure_dpa = pressure_dpa;
        g.rel_amp = rel_amp;
        return rms(steady(render(a, g, 0.2)));
    };
    // Flow grows with the square root of the pressure: about 3 dB per doubling.
    EXPECT_NEAR(db(level(8000.0, 1.0) / level(4000.0, 1.0)), 3.0, 1.0);
    EXPECT_NEAR(db(level(16000.0, 1.0) / level(8000.0, 1.0)), 3.0, 1.0);
    EXPECT_LT(level(8000.0, 0.5), 0.7 * level(8000.0, 1.0));
    EXPECT_EQ(level(8000.0, 0.0), 0.0);  // folds closed and still: no flow
}

TEST(VocalTractState, RendersAreByteIdenticalAfterAResetAndSeedsMatter) {
    const AreaFunction a = tract_shape("i", TractSize::adult_female);
    GlottisParams g;
    g.flutter = 25.0;
    const SourcePerturbation p{2.0, 5.0, 1234};
    const std::vector<double> first = render(a, g, 0.3, p);
    TubeSynthesizer s;
    s.set_perturbation(p);
    s.reset(tract_shape("u", TractSize::adult_male), g);  // another pose and tract first
    (void)s.render(tract_shape("u", TractSize::adult_male), g, 4800);
    s.reset(a, g);
    const std::vector<double> again = s.render(a, g, first.size());
    ASSERT_EQ(first.size(), again.size());
    EXPECT_EQ(0, std::memcmp(first.data(), again.data(), first.size() * sizeof(double)));
    const std::vector<double> other = render(a, g, 0.3, SourcePerturbation{2.0, 5.0, 1235});
    EXPECT_NE(0, std::memcmp(first.data(), other.data(), first.size() * sizeof(double)));
}

TEST(VocalTractState, InstancesDoNotShareState) {
    // Block-wise interleaving of two synthesizers gives each the same
    // samples as running alone.
    const AreaFunction a = tract_shape("a", TractSize::adult_male);
    const AreaFunction f = tract_shape("alveolar-fricative", TractSize::adult_female);
    const GlottisParams g;
    const GlottisParams h = voiceless();
    const std::vector<double> alone = render(a, g, 0.2, {1.0, 3.0, 9});
    TubeSynthesizer one, two;
    one.set_perturbation({1.0, 3.0, 9});
    two.set_perturbation({4.0, 1.0, 77});
    one.reset(a, g);
    two.reset(f, h);
    std::vector<double> mixed;
    while (mixed.size() < alone.size()) {
        const std::vector<double> block = one.render(a, g, 480);
        mixed.insert(mixed.end(), block.begin(), block.end());
        (void)two.render(f, h, 480);
    }
    ASSERT_EQ(mixed.size(), alone.size());
    EXPECT_EQ(0, std::memcmp(mixed.data(), alone.data(), alone.size() * sizeof(double)));
}

TEST(VocalTractState, TenSecondsOfGlidingStayFiniteAndBounded) {
    // Alternating poses every 50 ms (with the velum swinging and the tract
    // changing length) for 10 s: the level neither grows nor dies away.
    const std::vector<AreaFunction> poses = {tract_shape("a", TractSize::adult_male),
                                             tract_shape("u", TractSize::adult_male),
                                             tract_shape("i", TractSize::adult_male),
                                             tract_shape("alveolar-fricative", TractSize::adult_male)};
    TubeSynthesizer s;
    GlottisParams g;
    s.reset(poses[0], g);
    std::vector<double> level;
    double block_energy = 0.0;
    for (int b = 0; b < 200; ++b) {
        AreaFunction target = poses[b % poses.size()];
        target.velum_area_cm2 = (b % 3 == 0) ? 0.3 : 0.0;
        g.f0_hz = 100.0 + 40.0 * (b % 5);
        const std::vector<double> x = s.render(target, g, 2400);
        for (double v : x) {
            ASSERT_TRUE(std::isfinite(v));
            block_energy += v * v;
        }
        if (b % 20 == 19) {
            level.push_back(std::sqrt(block_energy / (20 * 2400)));
            block_energy = 0.0;
        }
    }
    ASSERT_EQ(level.size(), 10u);
    for (double l : level) {
        EXPECT_GT(l, 0.25 * level[0]);
        EXPECT_LT(l, 4.0 * level[0]);
    }
}

TEST(VocalTractState, RefusesInvalidShapesAndSources) {
    const AreaFunction good = tract_shape("a", TractSize::adult_male);
    const GlottisParams g;
    std::vector<AreaFunction> bad(8, good);
    bad[0].area_cm2.pop_back();
    bad[1].area_cm2[3] = std::numeric_limits<double>::quiet_NaN();
    bad[2].area_cm2[5] = -0.1;
    bad[3].length_cm[0] = 0.0;
    bad[4].nasal_port_section = TUBE_SECTIONS;
    bad[5].incisor_cm = -0.5;
    bad[6].incisor_cm = std::numeric_limits<double>::quiet_NaN();
    bad[7].incisor_cm = good.total_length_cm();
    TubeSynthesizer s;
    for (const AreaFunction& a : bad) {
        EXPECT_THROW(s.reset(a, g), std::invalid_argument);
        EXPECT_THROW((void)transfer_function(a), std::invalid_argument);
    }
    GlottisParams wrong = g;
    wrong.pressure_dpa = std::numeric_limits<double>::infinity();
    EXPECT_THROW(s.reset(good, wrong), std::invalid_argument);
    wrong = g;
    wrong.rel_amp = 1.5;
    EXPECT_THROW(s.reset(good, wrong), std::invalid_argument);
    EXPECT_THROW((void)tract_shape("schwa", TractSize::adult_male), std::invalid_argument);
}

}  // namespace

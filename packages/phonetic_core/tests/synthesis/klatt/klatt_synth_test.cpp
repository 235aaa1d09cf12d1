// The Klatt 1980 network: calibration, components and synthesizer edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "phonetic_core/synthesis/klatt/source_levels.h"
#include "phonetic_core/synthesis/klatt/tdklatt.h"

namespace {

using namespace phonetic_core::synthesis::klatt;

TEST(KlattCalibration, ReferenceLevelsAndScales) {
    EXPECT_NEAR(voice_reference_rms(20000), 0.006133, 1e-6);
    EXPECT_NEAR(voice_reference_rms(20000, true), 0.006011, 1e-6);
    EXPECT_NEAR(REFERENCE_RMS / voice_reference_rms(20000), 1.6306, 1e-4);
    EXPECT_NEAR(REFERENCE_RMS / voice_reference_rms(20000, true), 1.6638, 1e-4);
    EXPECT_EQ(std::nearbyint(20000.0 / 120.0), 167.0);
    // Memoised: the same value, bit for bit.
    EXPECT_EQ(voice_reference_rms(20000), voice_reference_rms(20000));
    // A 60 dB source of the reference kind has RMS 0.01 before the tract.
    EXPECT_EQ(source_gain(60.0), 1.0);
    EXPECT_NEAR(source_gain(80.0), 10.0, 1e-12);
    EXPECT_NEAR(source_gain(40.0), 0.1, 1e-12);
    EXPECT_EQ(source_gain(0.0), 0.0);
    EXPECT_EQ(source_gain(-5.0), 0.0);
    EXPECT_NEAR(source_gain(0.001), std::pow(10.0, -59.999 / 20.0), 1e-15);
    EXPECT_NEAR(1.0 - std::cos(2.0 * std::numbers::pi * 3000.0 / 20000.0), 0.412215, 1e-6);
}

// A synthesizer whose components are used one at a time.
struct Bench {
    explicit Bench(double n, double fs = 20000.0) {
        KlattSettings s;
        s.FS = fs;
        s.DUR = n / fs;
        synth = klatt_make(KlattParam1980(s));
    }
    std::unique_ptr<KlattSynth> synth;
};

TEST(KlattComponents, ResonatorUnitGainAndExactInverse) {
    const std::size_t n = 4000;
    Bench bench(static_cast<double>(n));
    KlattSynth& s = *bench.synth;
    // DC gain of 1 at 0 Hz once settled.
    Resonator r(s);
    r.input.assign(n, 1.0);
    r.resonate(std::vector<double>(n, 0.0), std::vector<double>(n, 100.0));
    EXPECT_NEAR(r.output.back(), 1.0, 1e-12);
    // Resonator then anti-resonator with time-varying coefficients: identity.
    std::vector<double> f(n), bw(n), x(n);
    for (std::size_t i = 0; i < n; ++i) {
        f[i] = 300.0 + 2000.0 * i / n;
        bw[i] = 60.0 + 0.05 * i;
        x[i] = std::sin(0.01 * i * i) + 0.3 * std::cos(0.7 * i);
    }
    Resonator res(s), anti(s, true);
    res.connect({&anti});
    res.input = x;
    res.resonate(f, bw);
    anti.resonate(f, bw);
    for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(anti.output[i], x[i], 1e-9) << i;
    // Frequency response against the analytic formula of the two-pole filter.
    const double fs = 20000.0, F = 1000.0, B = 80.0;
    const double c = -std::exp(-2 * std::numbers::pi * B / fs);
    const double b = 2 * std::exp(-std::numbers::pi * B / fs) * std::cos(2 * std::numbers::pi * F / fs);
    const double a = 1 - b - c;
    for (double probe : {200.0, 1000.0, 2500.0}) {
        Resonator t(s);
        t.input.resize(n);
        for (std::size_t i = 0; i < n; ++i) t.input[i] = std::sin(2 * std::numbers::pi * probe * i / fs);
        t.resonate(std::vector<double>(n, F), std::vector<double>(n, B));
        double peak = 0;
        for (std::size_t i = n / 2; i < n; ++i) peak = std::max(peak, std::abs(t.output[i]));
        const std::complex<double> z = std::polar(1.0, -2 * std::numbers::pi * probe / fs);
        const double expected = a / std::abs(1.0 - b * z - c * z * z);
        EXPECT_NEAR(peak, expected, expected * 2e-3) << probe;
    }
}

TEST(KlattComponents, OneSampleAndSimpleFilters) {
    Bench bench(1.0);
    KlattSynth& s = *bench.synth;
    Resonator r(s), anti(s, true);
    r.input = {2.0};
    anti.input = {2.0};
    r.resonate({500.0}, {50.0});
    anti.resonate({500.0}, {50.0});
    EXPECT_DOUBLE_EQ(r.output[0], r.A[0] * 2.0);
    EXPECT_DOUBLE_EQ(anti.output[0], anti.A[0] * 2.0);
    Firstdiff d(s);
    d.input = {3.0};
    d.differentiate();
    EXPECT_EQ(d.output[0], 0.0);
    Lowpass lp(s);
    lp.input = {3.0};
    lp.filter();
    EXPECT_EQ(lp.output[0], 3.0);
    Mixer m(s);
    m.receive({1.5});
    m.receive({1.5});
    m.mix();
    EXPECT_EQ(m.output[0], 3.0);
    Amplifier amp(s);
    amp.input = {0.25};
    amp.amplify(0.0);
    EXPECT_EQ(amp.output[0], 0.25);
    SourceAmplifier sa(s, 1.7);
    sa.input = {0.5};
    sa.amplify(std::vector<double>{0.0});
    EXPECT_EQ(sa.output[0], 0.0);
    sa.amplify(std::vector<double>{60.0});
    EXPECT_DOUBLE_EQ(sa.output[0], 0.5 * 1.7);
}

TEST(KlattComponents, ImpulseTrainPeriodsAndTilt) {
    struct Case {
        double f0, shr;
        std::vector<std::size_t> pulses;
        std::vector<double> amps;
    };
    // 20 samples at 10 kHz: F0 4000 Hz gives a period of 2.5 samples -> step 2.
    const std::vector<Case> cases{
        {4000.0, 0.0, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {1000.0, 1.0, {0, 10}, {1, 0}},
        {1000.0, 0.25, {0, 10}, {1, 0.75}},
        {0.5, 0.0, {0}, {1}},
        {50000.0, 0.0, {}, {}},  // a period of 0.2 samples still steps by 1
    };
    for (const auto& c : cases) {
        Bench bench(20.0, 10000.0);
        Impulse imp(*bench.synth);
        KlattRandom rng(1);
        imp.impulse_gen(std::vector<double>(20, c.f0), std::vector<double>(20, 0.0), std::vector<double>(20, c.shr), rng);
        if (c.f0 == 50000.0) {
            for (double v : imp.output) EXPECT_EQ(v, 1.0);
            continue;
        }
        std::vector<std::size_t> pulses;
        std::vector<double> amps;
        for (std::size_t i = 0; i < 20; ++i)
            if (i == 0 || imp.output[i] != 0.0 || (c.shr >= 1.0 && i == 10)) {
                pulses.push_back(i);
                amps.push_back(imp.output[i]);
            }
        EXPECT_EQ(pulses, c.pulses) << c.f0;
        EXPECT_EQ(amps, c.amps) << c.f0;
    }
    // Without jitter no random value is drawn.
    Bench bench(100.0);
    Impulse imp(*bench.synth);
    KlattRandom a(5), b(5);
    imp.impulse_gen(std::vector<double>(100, 300.0), std::vector<double>(100, 0.0), std::vector<double>(100, 0.0), a);
    EXPECT_EQ(a.uniform(), b.uniform());
    // Tilt: exactly s dB at 3 kHz until the pole limit; 0 or below bypasses.
    EXPECT_EQ(SpectralTilt::coefficient(0.0, 20000), 0.0);
    EXPECT_EQ(SpectralTilt::coefficient(-3.0, 20000), 0.0);
    EXPECT_EQ(SpectralTilt::coefficient(200.0, 20000), TILT_MAX_POLE);
    for (double sdb : {3.0, 10.0, 20.0}) {
        const double a1 = SpectralTilt::coefficient(sdb, 20000);
        const std::complex<double> z = std::polar(1.0, -2 * std::numbers::pi * 3000.0 / 20000.0);
        EXPECT_NEAR(20 * std::log10(std::abs((1 - a1) / (1.0 - a1 * z))), -sdb, 1e-9) << sdb;
    }
}

double rms(const std::vector<double>& x) {
    double s = 0;
    for (double v : x) s += v * v;
    return std::sqrt(s / x.size());
}

TEST(KlattSynthesizer, Edges) {
    // The default record: 10,000 samples of a 100 Hz vowel, first sample 0.
    {
        auto synth = klatt_make();
        synth->block_size = 0;  // one block: the components hold whole signals
        KlattRandom rng(3);
        synth->run(rng);
        ASSERT_EQ(synth->output.size(), 10000u);
        EXPECT_EQ(synth->output[0], 0.0);
        EXPECT_GT(rms(synth->output), 1e-4);
        // Periodic at 100 samples once settled (no jitter; noise closed).
        for (std::size_t i = 5000; i < 9900; ++i) ASSERT_NEAR(synth->output[i], synth->output[i + 100], 1e-9);
        // The parallel branch contributes nothing: SW 0 and AF closed.
        for (double v : synth->parallel->output_mixer->output) ASSERT_EQ(v, 0.0);
    }
    // Half-even rounding of the sample count.
    {
        KlattSettings s;
        s.FS = 20000;
        s.DUR = 0.000125;
        KlattParam1980 p(s);
        EXPECT_EQ(p.N_SAMP, 2u);
        auto synth = klatt_make(p);
        KlattRandom rng(1);
        synth->run(rng);
        EXPECT_EQ(synth->output.size(), 2u);
    }
    // F0 at or below 1 Hz: one pulse every FS samples.
    {
        KlattSettings s;
        s.F0 = 0.0;
        s.DUR = 2.5;
        auto synth = klatt_make(KlattParam1980(s));
        KlattRandom rng(1);
        synth->run(rng);
        std::vector<std::size_t> pulses;
        for (std::size_t i = 0; i < 25000; ++i)
            if (synth->voice->impulse->output[i] != 0.0) pulses.push_back(i);
        EXPECT_EQ(pulses, (std::vector<std::size_t>{0, 10000, 20000}));
    }
    // SW 0.5 drops the voicing from both paths; AV = AH = AF = 0 gives exact zeros.
    for (const auto& [sw, av] : std::vector<std::pair<double, double>>{{0.5, 60.0}, {0.0, 0.0}}) {
        KlattSettings s;
        s.SW = sw;
        s.AV = av;
        auto synth = klatt_make(KlattParam1980(s));
        KlattRandom rng(1);
        synth->run(rng);
        for (double v : synth->output) ASSERT_EQ(v, 0.0) << sw << " " << av;
    }
    // Another version is refused at set-up and cannot run.
    {
        KlattParam1980 p;
        p.VER = "KLSYN88";
        auto synth = klatt_make(p);
        EXPECT_FALSE(synth->ready());
        KlattRandom rng(1);
        EXPECT_THROW(synth->run(rng), std::logic_error);
    }
}

TEST(KlattSynthesizer, SeededDeterminismAndCalibratedLevels) {
    KlattSettings s;
    s.FS = 20000;
    s.DUR = 0.5;
    s.AH = 50.0;
    s.Jitter = 2.0;
    s.Shimmer = 1.0;
    auto run = [&](std::uint32_t seed) {
        auto synth = klatt_make(KlattParam1980(s));
        KlattRandom rng(seed);
        synth->run(rng);
        auto first = synth->output;
        // A second run of the same synthesizer, reseeded, is identical.
        KlattRandom again(seed);
        synth->run(again);
        EXPECT_EQ(first, synth->output);
        return first;
    };
    const auto a = run(7), b = run(7), c = run(8);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // The reference source at 60 dB has RMS 0.01 before the tract; aspiration too.
    KlattSettings v;
    v.FS = 20000;
    v.DUR = 256.0 * 167 / 20000;
    v.F0 = 20000.0 / 167;
    auto synth = klatt_make(KlattParam1980(v));
    synth->block_size = 0;
    KlattRandom rng(1);
    synth->run(rng);
    const auto& voiced = synth->voice->av->output;
    EXPECT_NEAR(rms(std::vector<double>(voiced.end() - 64 * 167, voiced.end())), 0.01, 1e-9);
    KlattSettings h;
    h.FS = 20000;
    h.DUR = 5.0;
    h.AV = 0.0;
    h.AH = 60.0;
    auto noisy = klatt_make(KlattParam1980(h));
    noisy->block_size = 0;
    noisy->run(rng);
    EXPECT_NEAR(rms(noisy->cascade->ah->output), 0.01, 0.0003);
}

// Serves a filled record's tracks a stretch at a time, with their
// smallest and largest values as bounds on request.
class RecordSource : public KlattTrackSource {
public:
    RecordSource(const KlattParam1980& record, bool with_bounds) : record_(record), with_bounds_(with_bounds) {}
    void fill(std::size_t id, std::size_t begin, std::size_t n, double* out) const override {
        const auto& track = record_.track(id);
        ASSERT_LE(begin + n, track.size());
        std::copy(track.begin() + static_cast<std::ptrdiff_t>(begin),
                  track.begin() + static_cast<std::ptrdiff_t>(begin + n), out);
        ++calls;
    }
    bool bounds(std::size_t id, double& lo, double& hi) const override {
        if (!with_bounds_) return false;
        const auto& track = record_.track(id);
        const auto [a, b] = std::minmax_element(track.begin(), track.end());
        lo = *a;
        hi = *b;
        return true;
    }
    mutable std::size_t calls = 0;

private:
    KlattParam1980 record_;
    bool with_bounds_;
};

// Passing the record through the network in blocks changes nothing: every
// block size gives the same samples, bit for bit, whatever the controls do
// at the block edges.
TEST(KlattSynthesizer, BlocksGiveTheWholeRecordBitForBit) {
    struct Case {
        const char* name;
        double fs, dur;
        int variant;
    };
    const std::vector<Case> cases{
        {"default at 10 kHz", 10000, 0.3, 0},
        {"noise, jitter and shimmer", 20000, 0.2337, 1},
        {"parallel branch open", 20000, 0.2, 2},
        {"tilt, subharmonics, moving formants", 20000, 0.31, 3},
        {"voicing switched and AV moving every 997 samples", 20000, 0.25, 4},
        {"three samples", 20000, 0.00015, 4},
    };
    for (const Case& c : cases) {
        KlattSettings s;
        s.FS = c.fs;
        s.DUR = c.dur;
        if (c.variant >= 1) {
            s.AH = 45;
            s.Jitter = 1.5;
            s.Shimmer = 2.0;
        }
        if (c.variant >= 2) {
            s.AF = 50;
            s.A1 = 40;
            s.A2 = 55;
            s.A3 = 50;
            s.A4 = 45;
            s.A5 = 40;
            s.AN = 30;
            s.AVS = 40;
        }
        KlattParam1980 p(s);
        const std::size_t n = p.N_SAMP;
        for (std::size_t i = 0; c.variant >= 3 && i < n; ++i) {
            const double t = static_cast<double>(i) / static_cast<double>(n);
            p.F0[i] = 90 + 80 * t;
            p.FF[0][i] = 300 + 500 * t;
            p.BW[1][i] = 80 + 40 * t;
            p.Slope[i] = i < n / 2 ? 0.0 : 20.0 * t;
            p.SHR[i] = 0.3;
            if (c.variant >= 4) {
                p.SW[i] = (i / 997) % 2 == 0 ? 0.0 : 1.0;
                p.AV[i] = 60 + 10 * std::sin(20 * t);
                p.Jitter[i] = i % 3 == 0 ? 0.0 : 3.0;
            }
        }
        std::vector<double> whole;
        for (std::size_t block : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{997},
                                  KLATT_BLOCK_SAMPLES}) {
            auto synth = klatt_make(p);
            synth->block_size = block;
            KlattRandom rng(21);
            synth->run(rng);
            ASSERT_EQ(synth->output.size(), n) << c.name;
            if (block == 0) {
                whole = synth->output;
                double energy = 0;
                for (double v : whole) energy += v * v;
                EXPECT_GT(energy, 0.0) << c.name;
                continue;
            }
            // Bitwise: the sign of a zero counts too.
            ASSERT_EQ(std::memcmp(synth->output.data(), whole.data(), n * sizeof(double)), 0)
                << c.name << " block " << block;
            // The random values after the run are where the whole run leaves them.
            KlattRandom again(21);
            auto one = klatt_make(p);
            one->block_size = 0;
            one->run(again);
            EXPECT_EQ(rng.uniform(), again.uniform()) << c.name;
        }
        // The same controls computed block by block by a source, with and
        // without bounds (with them, a branch that cannot sound is passed
        // over), give the same samples and leave the generator in the same place.
        for (bool with_bounds : {false, true}) {
            KlattSettings unfilled = s;
            KlattParam1980 q(unfilled, KlattParam1980::Unfilled{});
            auto source = std::make_shared<RecordSource>(p, with_bounds);
            q.source = source;
            auto synth = klatt_make(std::move(q));
            KlattRandom rng(21);
            synth->run(rng);
            // From the third case on, frication feeds the parallel branch.
            const bool idle = with_bounds && c.variant < 2;
            EXPECT_EQ(synth->parallel->idle, idle) << c.name;
            ASSERT_EQ(synth->output.size(), n) << c.name;
            ASSERT_EQ(std::memcmp(synth->output.data(), whole.data(), n * sizeof(double)), 0)
                << c.name << (with_bounds ? " with bounds" : " without bounds");
            EXPECT_GT(source->calls, 0u);
            KlattRandom again(21);
            auto one = klatt_make(p);
            one->run(again);
            EXPECT_EQ(rng.uniform(), again.uniform()) << c.name;
        }
    }
}

TEST(KlattSynthesizer, MissingTracksWithoutASourceAreRefused) {
    KlattSettings s;
    s.FS = 20000;
    s.DUR = 0.01;
    KlattParam1980 p(s);
    p.AH.resize(p.N_SAMP - 1);
    auto synth = klatt_make(p);
    KlattRandom rng(1);
    EXPECT_THROW(synth->run(rng), std::invalid_argument);
}

}  // namespace

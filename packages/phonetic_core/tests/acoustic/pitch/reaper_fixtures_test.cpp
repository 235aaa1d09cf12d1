// The tracker against the REAPER program's own epochs and F0 tracks on real
// and synthetic speech at 16 and 44.1 kHz, with and without the Hilbert
// transform (frame interval 5 ms, F0 range 60-880 Hz). The program moves
// under one LSB of noise; the bars are how well it agrees with itself then,
// and exactness where it is stable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "phonetic_core/acoustic/pitch/reaper_codec.h"
#include "phonetic_core/acoustic/pitch/reaper_port.h"
#include "support/fixtures.h"
#include "support/signals.h"

using phonetic_core::acoustic::EpochTrackerPort;
using phonetic_core::acoustic::EstF0Track;
using phonetic_core::acoustic::parse_est_f0;

namespace {

constexpr double kFrameInterval = 0.005;
constexpr double kMinF0 = 60.0;
constexpr double kMaxF0 = 880.0;
constexpr double kF0Tolerance = 0.01;  // relative

struct Bars {
    double epochs, voicing, f0;  // %
};

struct Fixture {
    std::string name;
    // The program against itself under +-1 LSB of noise (fixtures README):
    // epochs within +-1 sample, voicing, F0 within 1 %.
    Bars self;
    // Where the tracker does not yet reach that, the floor it holds now
    // (Hilbert run, plain run); the shortfalls are reported by the test's
    // output. A bar of -1 means "the program's own".
    Bars floor_hilbert{-1, -1, -1};
    Bars floor_plain{-1, -1, -1};
};

const std::vector<Fixture> FIXTURES{
    {"de_words_16000", {89.66, 99.68, 93.53}},
    {"de_words_44100", {80.67, 98.87, 86.36}},
    {"en_letters_16000", {98.76, 100.00, 99.73}},
    {"en_letters_44100", {97.11, 100.00, 99.46}},
    {"esp_de_low_16000", {96.45, 99.45, 98.73}},
    {"esp_de_low_44100", {87.37, 96.40, 98.71}},
    {"esp_fr_high_16000", {96.65, 99.14, 95.88}},
    {"esp_fr_high_44100", {90.54, 99.57, 99.45}},
    {"vowel_glide_16000", {100.00, 100.00, 100.00}},
    {"vowel_glide_44100", {100.00, 100.00, 100.00}, {-1, -1, -1}, {99.0, -1, -1}},
};

// Runs on which the tracker gives exactly the program's epochs, voicing and
// F0 (the glide at 16 kHz has its own test below).
const std::vector<std::string> EXACT_RUNS{
    "de_words_16000 hilbert",   "de_words_16000 plain",     "en_letters_16000 hilbert", "en_letters_16000 plain",
    "en_letters_44100 hilbert", "en_letters_44100 plain",   "esp_de_low_16000 hilbert", "esp_de_low_16000 plain",
    "esp_fr_high_16000 hilbert", "esp_fr_high_16000 plain",
};

struct Agreement {
    double epochs = 0.0;   // % of the program's voiced marks with a voiced port epoch within +-1 sample
    double voicing = 0.0;  // % of frames with the same voicing
    double f0 = 0.0;       // % of frames voiced in both with F0 within 1 %
    std::size_t program_epochs = 0, frames = 0, voiced_both = 0;
    bool frame_count_equal = false;
    bool exact = false;    // every frame's voicing and F0 (to the printed digits), every epoch to the sample
};

double percent(std::size_t part, std::size_t whole) {
    return whole == 0 ? 100.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

Agreement compare(const std::string& base, bool hilbert) {
    Agreement out;
    std::vector<std::vector<double>> channels;
    int fs = 0;
    EXPECT_TRUE(test_support::read_wav16(base + ".wav", channels, fs));
    if (channels.size() != 1) return out;
    std::vector<std::int16_t> x(channels[0].size());
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<std::int16_t>(std::lround(channels[0][i] * 32768.0));
    const std::string run = hilbert ? ".hilbert" : ".plain";
    const EstF0Track f0_ref = parse_est_f0(test_support::read_text_file(base + run + ".f0"));
    const EstF0Track pm_ref = parse_est_f0(test_support::read_text_file(base + run + ".pm"));
    EXPECT_FALSE(f0_ref.times.empty());

    EpochTrackerPort et;
    EXPECT_TRUE(et.init(x, fs, kMinF0, kMaxF0, true, hilbert));
    EXPECT_TRUE(et.compute_features());
    EXPECT_TRUE(et.track_epochs());
    const auto frames = et.resample_and_return_results(kFrameInterval);
    EXPECT_TRUE(frames.has_value());
    if (!frames) return out;

    std::vector<std::int64_t> ours;
    for (const auto& e : et.epochs()) {
        if (e.voiced) ours.push_back(e.resid_index);
    }
    std::sort(ours.begin(), ours.end());
    std::size_t matched = 0, exact_epochs = 0;
    for (std::size_t k = 0; k < pm_ref.times.size(); ++k) {
        if (pm_ref.voiced[k] != 1) continue;
        ++out.program_epochs;
        const auto s = static_cast<std::int64_t>(std::lround(pm_ref.times[k] * fs));
        const auto it = std::lower_bound(ours.begin(), ours.end(), s - 1);
        matched += it != ours.end() && *it <= s + 1;
        exact_epochs += std::binary_search(ours.begin(), ours.end(), s);
    }
    out.epochs = percent(matched, out.program_epochs);

    const std::size_t n = std::min(frames->f0.size(), f0_ref.times.size());
    out.frames = std::max(frames->f0.size(), f0_ref.times.size());
    out.frame_count_equal = frames->f0.size() == f0_ref.times.size();
    std::size_t same = 0, close = 0, same_value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const bool theirs = f0_ref.voiced[i] == 1;
        const bool mine = frames->f0[i] > 0.0;
        same += theirs == mine;
        if (theirs && mine) {
            ++out.voiced_both;
            close += std::abs(frames->f0[i] - f0_ref.values[i]) <= kF0Tolerance * f0_ref.values[i];
            same_value += std::abs(frames->f0[i] - f0_ref.values[i]) <= 1e-6 * f0_ref.values[i] + 5e-7;
        }
    }
    out.voicing = percent(same, out.frames);
    out.f0 = percent(close, out.voiced_both);
    out.exact = out.frame_count_equal && same == n && same_value == out.voiced_both &&
                exact_epochs == out.program_epochs && ours.size() == out.program_epochs;
    return out;
}

TEST(ReaperFixtures, PortAgreesWithTheProgramAtLeastAsWellAsTheProgramWithItself) {
    const std::string dir = test_support::fixtures_dir();
    ASSERT_FALSE(dir.empty());
    std::size_t short_of_self = 0;
    for (const Fixture& f : FIXTURES) {
        for (const bool hilbert : {true, false}) {
            SCOPED_TRACE(f.name + (hilbert ? " hilbert" : " plain"));
            const Agreement a = compare(dir + "/reaper/" + f.name, hilbert);
            const Bars& floor = hilbert ? f.floor_hilbert : f.floor_plain;
            auto bar = [](double own, double held) { return held < 0.0 ? own : held; };
            const bool below = a.epochs < f.self.epochs || a.voicing < f.self.voicing || a.f0 < f.self.f0;
            short_of_self += below;
            std::printf("reaper %-18s %-7s epochs %6.2f %% of %4zu, voicing %6.2f %% of %4zu, F0 %6.2f %% of %4zu%s%s%s\n",
                        f.name.c_str(), hilbert ? "hilbert" : "plain", a.epochs, a.program_epochs, a.voicing, a.frames,
                        a.f0, a.voiced_both, a.frame_count_equal ? "" : ", frame counts differ",
                        a.exact ? ", exact" : "", below ? ", below the program's self-agreement" : "");
            const std::string run = f.name + (hilbert ? " hilbert" : " plain");
            if (std::find(EXACT_RUNS.begin(), EXACT_RUNS.end(), run) != EXACT_RUNS.end()) {
                EXPECT_TRUE(a.exact);
            }
            EXPECT_GE(a.epochs, bar(f.self.epochs, floor.epochs));
            EXPECT_GE(a.voicing, bar(f.self.voicing, floor.voicing));
            EXPECT_GE(a.f0, bar(f.self.f0, floor.f0));
        }
    }
    std::printf("reaper runs below the program's self-agreement: %zu of %zu\n", short_of_self, 2 * FIXTURES.size());
}

// On the glide the program is stable under noise; there the tracker gives
// exactly its epochs, voicing and F0 (frame 0, the frames before the first
// pulse and after the last included), except for one frame whose
// correlation peak lies one lag further at 44.1 kHz and two epochs of the
// plain 44.1 kHz run, where neighbouring residual minima a few samples apart
// trade places (the order-46 inverse filter follows the precision of its
// arithmetic; in double precision eleven epochs moved).
TEST(ReaperFixtures, GlideIsExact) {
    const std::string dir = test_support::fixtures_dir();
    ASSERT_FALSE(dir.empty());
    for (const bool hilbert : {true, false}) {
        SCOPED_TRACE(hilbert ? "hilbert" : "plain");
        EXPECT_TRUE(compare(dir + "/reaper/vowel_glide_16000", hilbert).exact);
    }
    const Agreement a = compare(dir + "/reaper/vowel_glide_44100", true);
    EXPECT_TRUE(a.frame_count_equal);
    EXPECT_EQ(a.epochs, 100.0);
    EXPECT_EQ(a.voicing, 100.0);
}

}  // namespace

#include "phonetic_core/acoustic/voice/jitter_shimmer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <random>

#include "phonetic_core/acoustic/pitch/f0_irapt.h"
#include "phonetic_core/ports/errors.h"
#include "support/pitch_voice.h"

using namespace phonetic_core::acoustic;
using phonetic_core::models::BackendEvent;
using phonetic_core::ports::WmF0Provider;
using phonetic_core::ports::WmF0Result;
using phonetic_core::ports::WmF0Settings;

namespace {

constexpr double kFs = 44100.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const char* const kKeys[] = {"Jitter_Local", "Jitter_RAP",   "Jitter_PPQ5",  "Shimmer_Local",
                             "Shimmer_APQ3", "Shimmer_APQ5", "Shimmer_APQ11"};

// Impulses every `period` samples (perturbed by `jitter` and `shimmer`, as
// fractions, uniformly) through the vowel's resonators.
struct PulseTrain {
    std::vector<double> y;
    std::vector<double> periods;  // true periods, samples
    std::vector<double> gains;
};
PulseTrain pulse_train(double seconds, double period, double jitter = 0.0, double shimmer = 0.0,
                       unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    PulseTrain t;
    const auto length = static_cast<std::size_t>(kFs * seconds);
    std::vector<std::size_t> positions;
    double p = 0.0;
    while (p < static_cast<double>(length)) {
        positions.push_back(static_cast<std::size_t>(std::llround(p)));
        t.gains.push_back(1.0 + shimmer * u(rng));
        p += period * (1.0 + jitter * u(rng));
    }
    for (std::size_t k = 0; k + 1 < positions.size(); ++k) {
        t.periods.push_back(static_cast<double>(positions[k + 1] - positions[k]));
    }
    t.y = irapt_test::impulse_vowel(kFs, length, positions, t.gains);
    return t;
}

// A provider that reports a constant F0 on frames every 5 ms, voiced on
// `voiced` frames (all when negative).
WmF0Provider constant_provider(double f0, int voiced = -1, std::vector<WmF0Settings>* seen = nullptr) {
    return [=](const std::vector<double>& y, double fs, const WmF0Settings& s) {
        if (seen) seen->push_back(s);
        WmF0Result r;
        const auto frames = static_cast<std::size_t>(static_cast<double>(y.size()) / fs / 0.005);
        for (std::size_t i = 0; i < frames; ++i) {
            r.time_marks.push_back(0.005 * static_cast<double>(i));
            r.f0.push_back(voiced < 0 || static_cast<int>(i) < voiced ? f0 : 0.0);
            r.second.push_back(0.0);
        }
        return r;
    };
}

// A fake of Praat's two pitch commands that records its calls.
struct FakePraat {
    struct Call {
        std::string command;
        double fs, time_step, floor, ceiling;
        std::size_t samples;
    };
    std::vector<Call> calls;
    bool plain_fails = false;
    bool ac_fails = false;
    double f0 = 120.0;
    std::size_t voiced = 1000;

    PraatPitchBinding binding() {
        auto make = [this](std::string name, bool FakePraat::*fails) -> PraatPitchCommand {
            return [this, name, fails](const phonetic_core::praat::Sound& s, double dt, double lo, double hi) {
                calls.push_back({name, s.sampling_frequency(), dt, lo, hi, s.nx()});
                if (this->*fails) throw std::runtime_error("command failed");
                PraatPitchFrames frames;
                for (std::size_t i = 0; i * 0.01 + 0.02 < s.duration(); ++i) {
                    frames.times.push_back(0.02 + 0.01 * static_cast<double>(i));
                    frames.f0.push_back(i < voiced ? f0 : 0.0);
                }
                return frames;
            };
        };
        return {make("to_pitch", &FakePraat::plain_fails), make("to_pitch_ac", &FakePraat::ac_fails)};
    }
};

std::size_t defined(const std::vector<double>& v) {
    return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](double x) { return !std::isnan(x); }));
}

}  // namespace

// ---- perturbation measures ------------------------------------------------

TEST(Perturbation, WorkedExample) {
    const std::vector<double> periods{0.010, 0.012, 0.010, 0.012};
    EXPECT_NEAR(compute_local_perturbation(periods), 2.0 / 11.0 * 100.0, 1e-12);  // 18.18...
    EXPECT_NEAR(compute_pq(periods, 3), (4.0 / 3.0) / 11.0 * 100.0, 1e-12);      // 12.12...
    EXPECT_TRUE(std::isnan(compute_pq(periods, 5)));
    EXPECT_TRUE(std::isnan(compute_pq(periods, 11)));
}

TEST(Perturbation, QuotientsAndTheirLimits) {
    struct Case {
        std::vector<double> x;
        std::size_t k;
        double want;  // NaN: no value
    };
    const Case cases[] = {
        // Five points: one run, mean 3 vs centre value 5 (the 3rd).
        {{1, 2, 5, 4, 3}, 5, std::abs(3.0 - 5.0) / 3.0 * 100.0},
        // A linear ramp: every run's mean is its centre value.
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 11, 0.0},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 11, kNaN},
        // Even k: the centre is the floor((k - 1) / 2)-th value of a run.
        {{2, 4, 6, 8}, 4, std::abs(5.0 - 4.0) / 5.0 * 100.0},
        {{0, 0, 0}, 3, kNaN},        // mean 0
        {{1, -1, 1, -1}, 3, kNaN},   // mean 0
        {{7}, 1, 0.0},
    };
    for (const auto& c : cases) {
        const double got = compute_pq(c.x, c.k);
        if (std::isnan(c.want)) {
            EXPECT_TRUE(std::isnan(got)) << c.k;
        } else {
            EXPECT_NEAR(got, c.want, 1e-12) << c.k;
        }
    }
    EXPECT_TRUE(std::isnan(compute_local_perturbation(std::vector<double>{5.0})));
    EXPECT_TRUE(std::isnan(compute_local_perturbation(std::vector<double>{})));
    EXPECT_TRUE(std::isnan(compute_local_perturbation(std::vector<double>{1.0, -1.0})));
    EXPECT_NEAR(compute_local_perturbation(std::vector<double>{1.0, 3.0, 2.0}), 1.5 / 2.0 * 100.0, 1e-12);
}

// ---- period marking ---------------------------------------------------------

TEST(PeriodMarking, FindsTheTruePeriodsOfAPerturbedTrain) {
    // 2 % jitter around 200 Hz: the contour says 200 Hz throughout, waveform
    // matching moves every boundary to the true pulse.
    const PulseTrain t = pulse_train(1.0, 220.5, 0.02, 0.0, 4);
    F0Contour contour{{0.0, 1.0}, {200.0, 200.0}};
    const auto periods = mark_periods(t.y, kFs, contour);
    ASSERT_GT(periods.size(), 150u);
    // After the first (phase-only) period, the marks lock onto the pulses:
    // the marked lengths are the true ones, in order, from some pulse on.
    std::vector<double> marked(periods.begin() + 3, periods.begin() + 150);
    const auto it = std::search(t.periods.begin(), t.periods.end(), marked.begin(), marked.end());
    EXPECT_NE(it, t.periods.end());
}

// The boundary search tries the shifts from the predicted boundary outwards,
// except in a signal with a non-finite sample, where it keeps their rising
// order; both must give the smallest mismatch, the smallest shift on ties.
// A last sample of NaN is never compared (the walk stops a period before
// the end), so it only selects the order. The signals hold stretches where
// shifts tie: silence (every mismatch 0) and an exactly periodic train.
TEST(PeriodMarking, TheOrderOfTheSearchDoesNotMatter) {
    const PulseTrain jittered = pulse_train(0.5, 220.5, 0.03, 0.1, 3);
    const PulseTrain steady = pulse_train(0.3, 300.0);
    std::vector<double> y = jittered.y;
    y.resize(y.size() + static_cast<std::size_t>(0.2 * kFs), 0.0);
    y.insert(y.end(), steady.y.begin(), steady.y.end());
    y.resize(y.size() + static_cast<std::size_t>(0.1 * kFs), 0.0);
    for (const F0Contour& contour : {F0Contour{{0.0, 1.1}, {200.0, 200.0}}, F0Contour{{0.0, 0.6, 1.1}, {180.0, 140.0, 160.0}}}) {
        const std::vector<std::size_t> outwards = mark_periods(y, kFs, contour);
        ASSERT_GT(outwards.size(), 150u);
        std::vector<double> with_nan = y;
        with_nan.back() = kNaN;
        EXPECT_EQ(mark_periods(with_nan, kFs, contour), outwards);
    }
}

TEST(PeriodMarking, DegenerateContoursAndSignals) {
    const PulseTrain t = pulse_train(0.2, 300.0);
    EXPECT_TRUE(mark_periods(t.y, kFs, F0Contour{{0.1}, {100.0}}).empty());
    EXPECT_TRUE(mark_periods(std::vector<double>{1.0, 2.0}, kFs, F0Contour{{0.0, 1.0}, {100.0, 100.0}}).empty());
    // A contour whose phase never completes a turn: the first period takes
    // every sample but one, and no period follows.
    EXPECT_EQ(mark_periods(t.y, kFs, F0Contour{{0.0, 1.0}, {1e-3, 1e-3}}),
              std::vector<std::size_t>{t.y.size() - 1});
    // Every marked period is above 0 and they never run past the signal.
    const auto p = mark_periods(t.y, kFs, F0Contour{{0.0, 0.2}, {147.0, 147.0}});
    ASSERT_FALSE(p.empty());
    std::size_t total = 0;
    for (std::size_t v : p) {
        EXPECT_GT(v, 0u);
        total += v;
    }
    EXPECT_LE(total, t.y.size());
}

TEST(PeriodMarking, AmplitudesArePeakToPeakOverPeriodsFromSampleZero) {
    const std::vector<double> y{0, 1, -1, 2, 5, -3, 4, 0, 1, 2};
    const std::vector<std::size_t> periods{3, 3, 3, 3};
    // [0, 1, -1] -> 2, [2, 5, -3] -> 8, [4, 0, 1] -> 4, [2] -> 0 (cut at the end).
    EXPECT_EQ(period_amplitudes(y, periods), (std::vector<double>{2, 8, 4, 0}));
    EXPECT_EQ(period_amplitudes(y, std::vector<std::size_t>{5, 0, 3}), (std::vector<double>{6}));
    EXPECT_EQ(period_amplitudes(y, std::vector<std::size_t>{10, 3}), (std::vector<double>{8}));
}

// ---- per-frame series -------------------------------------------------------

// Known perturbations: the measured values follow the true ones.
TEST(JitterShimmer, MeasuresKnownPerturbations) {
    struct Case {
        double period, jitter, shimmer;
    };
    const Case cases[] = {{441.0, 0.0, 0.0}, {441.0, 0.02, 0.0}, {294.0, 0.0, 0.15}, {220.5, 0.01, 0.1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.period) + " " + std::to_string(c.jitter) + " " + std::to_string(c.shimmer));
        const PulseTrain t = pulse_train(2.0, c.period, c.jitter, c.shimmer, 7);
        std::vector<BackendEvent> events;
        const auto js = compute_jitter_shimmer(t.y, kFs, 5.0, 160.0, std::nullopt, 60.0, 880.0, std::nullopt, &events);
        ASSERT_EQ(events, (std::vector<BackendEvent>{{"wm_f0", "irapt1", std::nullopt}}));
        ASSERT_EQ(js.keys(), std::vector<std::string>(std::begin(kKeys), std::end(kKeys)));
        const auto& jl = js.at("Jitter_Local");
        ASSERT_EQ(jl.size(), 400u);
        const double true_jitter = compute_local_perturbation(t.periods);
        std::vector<double> frames_jitter, frames_shimmer;
        for (std::size_t i = 40; i < 360; ++i) {
            ASSERT_FALSE(std::isnan(jl[i])) << i;
            frames_jitter.push_back(jl[i]);
            frames_shimmer.push_back(js.at("Shimmer_Local")[i]);
        }
        std::sort(frames_jitter.begin(), frames_jitter.end());
        std::sort(frames_shimmer.begin(), frames_shimmer.end());
        const double median_jitter = frames_jitter[frames_jitter.size() / 2];
        const double median_shimmer = frames_shimmer[frames_shimmer.size() / 2];
        EXPECT_NEAR(median_jitter, true_jitter, 0.1 + 0.15 * true_jitter);
        if (c.jitter == 0.0 && c.shimmer == 0.0) {
            EXPECT_LT(median_shimmer, 0.05);
        } else if (c.shimmer > 0.0) {
            const double true_shimmer = compute_local_perturbation(t.gains);
            EXPECT_NEAR(median_shimmer, true_shimmer, 0.3 * true_shimmer);
        }
    }
}

// Frame i covers the periods starting in [centre - W/2, centre + W/2) with
// centre (i + 0.5) * shift; the selection is checked by a plain scan.
TEST(JitterShimmer, WindowsSelectPeriodsByTheirStart) {
    const PulseTrain t = pulse_train(1.0, 300.0, 0.03, 0.2, 9);
    const auto track = get_period_and_amplitude_vectors(t.y, kFs, 60.0, 880.0);
    ASSERT_GT(track.periods.size(), 100u);
    ASSERT_EQ(track.pulse_times.size(), track.periods.size() + 1);
    EXPECT_EQ(track.pulse_times[0], 0.0);
    for (double shift : {5.0, 10.0}) {
        const auto js = compute_jitter_shimmer(t.y, kFs, shift, 40.0);
        ASSERT_EQ(js.at("Jitter_Local").size(), static_cast<std::size_t>(std::nearbyint(1000.0 / shift)));
        for (std::size_t i = 0; i < js.at("Jitter_Local").size(); ++i) {
            const double centre = (static_cast<double>(i) + 0.5) * shift / 1000.0;
            std::vector<double> periods, amps;
            for (std::size_t j = 0; j < track.periods.size(); ++j) {
                if (track.pulse_times[j] >= centre - 0.02 && track.pulse_times[j] < centre + 0.02) {
                    periods.push_back(track.periods[j]);
                    amps.push_back(track.amplitudes[j]);
                }
            }
            const double want[] = {
                periods.size() >= 2 ? compute_local_perturbation(periods) : kNaN,
                compute_pq(periods, 3), compute_pq(periods, 5),
                amps.size() >= 2 ? compute_local_perturbation(amps) : kNaN,
                compute_pq(amps, 3), compute_pq(amps, 5), compute_pq(amps, 11)};
            for (std::size_t k = 0; k < 7; ++k) {
                const double got = js.at(kKeys[k])[i];
                if (std::isnan(want[k])) {
                    EXPECT_TRUE(std::isnan(got)) << kKeys[k] << " " << i;
                } else {
                    EXPECT_DOUBLE_EQ(got, want[k]) << kKeys[k] << " " << i;
                }
            }
        }
    }
}

TEST(JitterShimmer, SixtyHertzIn160MsLeavesApq11Undefined) {
    const PulseTrain t = pulse_train(1.0, 735.0, 0.01, 0.05, 3);  // 60 Hz
    const auto js = compute_jitter_shimmer(t.y, kFs, 5.0, 160.0, std::nullopt, 50.0, 880.0, constant_provider(60.0));
    for (std::size_t i = 30; i < 170; ++i) {
        for (std::size_t k = 0; k < 6; ++k) EXPECT_FALSE(std::isnan(js.at(kKeys[k])[i])) << kKeys[k] << " " << i;
        EXPECT_TRUE(std::isnan(js.at("Shimmer_APQ11")[i])) << i;
    }
}

TEST(JitterShimmer, MaskSelectsFramesAndItsLastEntryHolds) {
    const PulseTrain t = pulse_train(0.6, 300.0, 0.02, 0.1, 2);  // 120 frames of 5 ms
    std::vector<bool> mask(100, false);
    for (std::size_t i = 20; i < 40; ++i) mask[i] = true;
    const auto all = compute_jitter_shimmer(t.y, kFs, 5.0, 160.0);
    const auto masked = compute_jitter_shimmer(t.y, kFs, 5.0, 160.0, mask);
    ASSERT_EQ(masked.at("Jitter_Local").size(), 120u);
    for (std::size_t i = 0; i < 120; ++i) {
        for (const char* key : kKeys) {
            const double got = masked.at(key)[i];
            if (i >= 20 && i < 40) {
                if (std::isnan(all.at(key)[i])) {
                    EXPECT_TRUE(std::isnan(got));
                } else {
                    EXPECT_EQ(got, all.at(key)[i]) << key << " " << i;
                }
            } else {
                EXPECT_TRUE(std::isnan(got)) << key << " " << i;
            }
        }
    }
    // Frames 100 .. 119 follow the mask's last entry.
    mask[99] = true;
    const auto tail = compute_jitter_shimmer(t.y, kFs, 5.0, 160.0, mask);
    for (std::size_t i = 100; i < 120; ++i) {
        EXPECT_EQ(tail.at("Jitter_Local")[i], all.at("Jitter_Local")[i]) << i;
        EXPECT_FALSE(std::isnan(tail.at("Jitter_Local")[i])) << i;
    }
    // An empty mask computes every frame.
    const auto unmasked = compute_jitter_shimmer(t.y, kFs, 5.0, 160.0, std::vector<bool>{});
    EXPECT_EQ(defined(unmasked.at("Jitter_Local")), defined(all.at("Jitter_Local")));
    // Frame 0 is centred at 2.5 ms; its window reaches back before 0 s and
    // still holds the periods of its first 82.5 ms.
    EXPECT_FALSE(std::isnan(all.at("Jitter_Local")[0]));
}

// ---- the F0 contour and its events -------------------------------------------

TEST(JitterShimmerF0, ProviderIsCalledAsTheTracker) {
    const PulseTrain t = pulse_train(0.5, 300.0);
    std::vector<WmF0Settings> seen;
    std::vector<BackendEvent> events;
    compute_jitter_shimmer(t.y, kFs, 5.0, 160.0, std::nullopt, 70.0, 500.0, constant_provider(147.0, -1, &seen),
                           &events);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].est_type, "irapt1");
    EXPECT_EQ(seen[0].sig_type, "sustain phonation");
    EXPECT_EQ(seen[0].min_f0, 70.0);
    EXPECT_EQ(seen[0].max_f0, 500.0);
    EXPECT_EQ(events, (std::vector<BackendEvent>{{"wm_f0", "irapt1", std::nullopt}}));
}

TEST(JitterShimmerF0, FallbackEvents) {
    const PulseTrain t = pulse_train(0.5, 300.0, 0.01, 0.05);
    struct Case {
        const char* name;
        WmF0Provider provider;
        bool praat_present, plain_fails, ac_fails;
        std::size_t praat_voiced;
        BackendEvent want;
        std::vector<std::string> commands;
    };
    const WmF0Provider one_voiced = constant_provider(147.0, 1);
    const WmF0Provider throws = [](const std::vector<double>&, double, const WmF0Settings&) -> WmF0Result {
        throw std::runtime_error("tracker failed");
    };
    const WmF0Provider torn = [](const std::vector<double>&, double, const WmF0Settings&) {
        return WmF0Result{{150.0, 150.0, 150.0}, {}, {0.0, 0.01}};
    };
    const WmF0Provider nan_times = [](const std::vector<double>&, double, const WmF0Settings&) {
        return WmF0Result{{150.0, 150.0, kNaN, -1.0}, {}, {kNaN, 0.01, 0.02, 0.03}};
    };
    const BackendEvent fallback{"wm_f0", "praat_fallback", "irapt_unavailable_or_insufficient"};
    const Case cases[] = {
        {"one voiced frame", one_voiced, true, false, false, 1000, fallback, {"to_pitch"}},
        {"tracker failure", throws, true, false, false, 1000, fallback, {"to_pitch"}},
        {"lengths differ", torn, true, false, false, 1000, fallback, {"to_pitch"}},
        {"one valid frame", nan_times, true, false, false, 1000, fallback, {"to_pitch"}},
        {"plain command fails", one_voiced, true, true, false, 1000, fallback, {"to_pitch", "to_pitch_ac"}},
        {"both fail", one_voiced, true, true, true, 1000, {"wm_f0", "unavailable", "praat_failed"},
         {"to_pitch", "to_pitch_ac"}},
        {"praat insufficient", one_voiced, true, false, false, 1, {"wm_f0", "unavailable", "praat_insufficient"},
         {"to_pitch"}},
        {"praat missing", one_voiced, false, false, false, 1000, {"wm_f0", "unavailable", "praat_missing"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePraat praat;
        praat.plain_fails = c.plain_fails;
        praat.ac_fails = c.ac_fails;
        praat.voiced = c.praat_voiced;
        std::vector<BackendEvent> events;
        const auto js = compute_jitter_shimmer(t.y, kFs, 5.0, 160.0, std::nullopt, 75.0, 600.0, c.provider, &events,
                                               c.praat_present ? std::optional(praat.binding()) : std::nullopt);
        EXPECT_EQ(events, std::vector<BackendEvent>{c.want});
        std::vector<std::string> commands;
        for (const auto& call : praat.calls) {
            commands.push_back(call.command);
            EXPECT_EQ(call.fs, kFs);
            EXPECT_EQ(call.samples, t.y.size());
            EXPECT_EQ(call.time_step, 0.0);  // Praat's automatic choice
            EXPECT_EQ(call.floor, 75.0);
            EXPECT_EQ(call.ceiling, 600.0);
        }
        EXPECT_EQ(commands, c.commands);
        // With Praat's contour the periods are marked; without, all NaN.
        const std::size_t values = defined(js.at("Jitter_Local"));
        if (c.want.actual == "praat_fallback") {
            EXPECT_GT(values, 50u);
        } else {
            for (const char* key : kKeys) EXPECT_EQ(defined(js.at(key)), 0u) << key;
        }
    }
}

// The library's own Praat commands stand in by default.
TEST(JitterShimmerF0, LibraryPraatIsTheDefaultFallback) {
    const WmF0Provider unvoiced = constant_provider(147.0, 0);
    const PulseTrain t = pulse_train(1.0, 300.0, 0.01, 0.05, 6);
    std::vector<BackendEvent> events;
    const auto js = compute_jitter_shimmer(t.y, kFs, 5.0, 160.0, std::nullopt, 75.0, 600.0, unvoiced, &events);
    EXPECT_EQ(events, (std::vector<BackendEvent>{{"wm_f0", "praat_fallback", "irapt_unavailable_or_insufficient"}}));
    const auto irapt_js = compute_jitter_shimmer(t.y, kFs, 5.0, 160.0, std::nullopt, 75.0, 600.0);
    const auto jl = js.at("Jitter_Local");
    EXPECT_GT(defined(jl), 150u);
    // Either contour leads the waveform matching to the same pulses.
    std::size_t same = 0;
    for (std::size_t i = 0; i < jl.size(); ++i) same += jl[i] == irapt_js.at("Jitter_Local")[i];
    EXPECT_GT(same, jl.size() / 2);

    // 20 ms is too short for Praat's window at a 75 Hz floor: both commands fail.
    const PulseTrain brief = pulse_train(0.02, 300.0);
    events.clear();
    compute_jitter_shimmer(brief.y, kFs, 5.0, 160.0, std::nullopt, 75.0, 600.0, unvoiced, &events);
    EXPECT_EQ(events, (std::vector<BackendEvent>{{"wm_f0", "unavailable", "praat_failed"}}));
    // Silence: Praat finds no voiced frame.
    events.clear();
    compute_jitter_shimmer(std::vector<double>(22050, 0.0), kFs, 5.0, 160.0, std::nullopt, 75.0, 600.0, std::nullopt,
                           &events);
    EXPECT_EQ(events, (std::vector<BackendEvent>{{"wm_f0", "unavailable", "praat_insufficient"}}));
}

TEST(JitterShimmerF0, AbortsPassThroughWithoutAnEvent) {
    const PulseTrain t = pulse_train(0.3, 300.0);
    FakePraat praat;
    const WmF0Provider aborted = [](const std::vector<double>&, double, const WmF0Settings&) -> WmF0Result {
        throw phonetic_core::ports::BackendAborted("cancelled");
    };
    const WmF0Provider exhausted = [](const std::vector<double>&, double, const WmF0Settings&) -> WmF0Result {
        throw std::bad_alloc();
    };
    std::vector<BackendEvent> events;
    EXPECT_THROW(compute_jitter_shimmer(t.y, kFs, 5.0, 160.0, std::nullopt, 75.0, 600.0, aborted, &events,
                                        praat.binding()),
                 phonetic_core::ports::BackendAborted);
    EXPECT_THROW(compute_jitter_shimmer(t.y, kFs, 5.0, 160.0, std::nullopt, 75.0, 600.0, exhausted, &events,
                                        praat.binding()),
                 std::bad_alloc);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(praat.calls.empty());
    // The same failures from Praat abort the call too.
    FakePraat failing;
    PraatPitchBinding binding = failing.binding();
    binding.to_pitch = [](const phonetic_core::praat::Sound&, double, double, double) -> PraatPitchFrames {
        throw phonetic_core::ports::BackendAborted("cancelled");
    };
    EXPECT_THROW(compute_jitter_shimmer(t.y, kFs, 5.0, 160.0, std::nullopt, 75.0, 600.0, constant_provider(1.0, 1),
                                        &events, binding),
                 phonetic_core::ports::BackendAborted);
    EXPECT_TRUE(events.empty());
}

TEST(JitterShimmerF0, BuiltInTrackerFailuresFallBack) {
    const PulseTrain t = pulse_train(0.5, 300.0, 0.01, 0.05);
    FakePraat praat;
    std::vector<BackendEvent> events;
    // Limits IRAPT refuses: a 374.5 Hz range; a ceiling below its 65 Hz
    // floor (Praat's floor of 0.5 Hz becomes 1 Hz).
    compute_jitter_shimmer(t.y, kFs, 5.0, 160.0, std::nullopt, 75.5, 450.0, std::nullopt, &events, praat.binding());
    compute_jitter_shimmer(t.y, kFs, 5.0, 160.0, std::nullopt, 0.5, 60.0, std::nullopt, &events, praat.binding());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].actual, "praat_fallback");
    EXPECT_EQ(events[1].actual, "praat_fallback");
    ASSERT_EQ(praat.calls.size(), 2u);
    EXPECT_EQ(praat.calls[0].floor, 75.5);
    EXPECT_EQ(praat.calls[1].floor, 1.0);
    // A silent recording: IRAPT finds no voiced frame.
    events.clear();
    compute_jitter_shimmer(std::vector<double>(22050, 0.0), kFs, 5.0, 160.0, std::nullopt, 75.0, 600.0, std::nullopt,
                           &events, std::nullopt);
    EXPECT_EQ(events, (std::vector<BackendEvent>{{"wm_f0", "unavailable", "praat_missing"}}));
}

TEST(JitterShimmer, BadInputGivesNaNNotExceptions) {
    std::vector<BackendEvent> events;
    // Empty audio: no frames, one event.
    const auto empty = compute_jitter_shimmer(std::vector<double>{}, kFs, 5.0, 160.0, std::nullopt, 75.0, 600.0,
                                              std::nullopt, &events);
    for (const char* key : kKeys) EXPECT_TRUE(empty.at(key).empty());
    EXPECT_EQ(events, (std::vector<BackendEvent>{{"wm_f0", "unavailable", "empty_audio"}}));
    // Non-finite samples: the tracker refuses them, Praat is missing here.
    PulseTrain t = pulse_train(0.5, 300.0);
    t.y[1000] = kNaN;
    events.clear();
    const auto nan_signal =
        compute_jitter_shimmer(t.y, kFs, 5.0, 160.0, std::nullopt, 75.0, 600.0, std::nullopt, &events, std::nullopt);
    EXPECT_EQ(events, (std::vector<BackendEvent>{{"wm_f0", "unavailable", "praat_missing"}}));
    for (const char* key : kKeys) {
        EXPECT_EQ(nan_signal.at(key).size(), 100u);
        EXPECT_EQ(defined(nan_signal.at(key)), 0u);
    }
    // The same with the library's Praat standing in: one event, no exception.
    events.clear();
    EXPECT_NO_THROW(compute_jitter_shimmer(t.y, kFs, 5.0, 160.0, std::nullopt, 75.0, 600.0, std::nullopt, &events));
    EXPECT_EQ(events.size(), 1u);
    // A provider contour over a signal holding NaN: periods are still marked,
    // and no exception leaves the call.
    EXPECT_NO_THROW(compute_jitter_shimmer(t.y, kFs, 5.0, 160.0, std::nullopt, 75.0, 600.0, constant_provider(147.0)));
    // Too short for any period, and no event list given.
    const auto tiny = compute_jitter_shimmer(std::vector<double>{0.1, 0.2}, kFs, 5.0, 160.0, std::nullopt, 75.0,
                                             600.0, constant_provider(100.0));
    for (const char* key : kKeys) EXPECT_EQ(defined(tiny.at(key)), 0u);
    // Arguments outside their domain are the caller's fault.
    EXPECT_THROW(compute_jitter_shimmer(t.y, 0.0, 5.0, 160.0), std::invalid_argument);
    EXPECT_THROW(compute_jitter_shimmer(t.y, kFs, 0.0, 160.0), std::invalid_argument);
    EXPECT_THROW(compute_jitter_shimmer(t.y, kFs, 5.0, kNaN), std::invalid_argument);
}

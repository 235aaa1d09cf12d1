// The tracker end to end on signals with known glottal closures: the epochs,
// the F0 and the voicing it finds, the shape of its lattice, and the frame
// grid it hands back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "phonetic_core/acoustic/pitch/reaper_port.h"
#include "support/glottal_voice.h"

using phonetic_core::acoustic::EpochTrackerPort;
using phonetic_core::acoustic::run_port_samples;
using reaper_test::to_pcm16;

namespace {

constexpr double kFs = 16000.0;
constexpr double kTolerance = 0.0005;  // s, epoch accuracy
constexpr double kEdge = 0.03;         // s left out at each voicing boundary

struct Tracked {
    EpochTrackerPort et;
    EpochTrackerPort::FrameTrack frames;
};

Tracked track(const std::vector<std::int16_t>& x, bool hilbert, double min_f0 = 50.0, double max_f0 = 500.0,
              double interval = 0.005) {
    Tracked t;
    EXPECT_TRUE(t.et.init(x, kFs, min_f0, max_f0, true, hilbert));
    EXPECT_TRUE(t.et.compute_features());
    EXPECT_TRUE(t.et.track_epochs());
    auto frames = t.et.resample_and_return_results(interval);
    EXPECT_TRUE(frames.has_value());
    if (frames) t.frames = *frames;
    return t;
}

// Two seconds of /a/ excited by unit impulses every `step` samples from
// `first` up to `last`.
std::vector<std::int16_t> impulse_train(std::size_t first, std::size_t last, std::size_t step) {
    std::vector<std::size_t> impulses;
    for (std::size_t i = first; i < last; i += step) impulses.push_back(i);
    return to_pcm16(reaper_test::impulse_voice(32000, impulses, kFs, 12000.0, 3.0));
}

double nearest(const std::vector<double>& times, double t) {
    double best = 1e9;
    for (double u : times) best = std::min(best, std::abs(u - t));
    return best;
}

std::vector<double> voiced_epoch_times(const EpochTrackerPort& et) {
    std::vector<double> out;
    for (const auto& e : et.epochs()) {
        if (e.voiced) out.push_back(static_cast<double>(e.resid_index) / kFs);
    }
    return out;
}

// Epochs, F0 and voicing of a tracked voice against its closures: every
// closure inside the voiced stretch has a voiced epoch within 0.5 ms and
// vice versa; every voiced frame there is within 2 % of the F0 of the
// period it lies in; at least 95 % of the frames inside and outside the
// voiced stretch are classified right.
void expect_matches_voice(const Tracked& t, const reaper_test::Voice& v, double interval, bool check_epochs,
                          const std::string& label) {
    const double lo = v.voiced_start + kEdge, hi = v.voiced_end - kEdge;
    if (check_epochs) {
        const std::vector<double> epochs = voiced_epoch_times(t.et);
        for (double c : v.closures) {
            if (c > lo && c < hi) {
                EXPECT_LT(nearest(epochs, c), kTolerance) << label << " closure at " << c;
            }
        }
        for (double e : epochs) {
            if (e > lo && e < hi) {
                EXPECT_LT(nearest(v.closures, e), kTolerance) << label << " epoch at " << e;
            }
        }
    }
    std::size_t inside = 0, inside_voiced = 0, outside = 0, outside_unvoiced = 0;
    for (std::size_t i = 0; i < t.frames.f0.size(); ++i) {
        const double time = static_cast<double>(i) * interval;
        const double f0 = t.frames.f0[i];
        if (time > lo && time < hi) {
            ++inside;
            if (f0 <= 0.0) continue;
            ++inside_voiced;
            const auto next = std::upper_bound(v.closures.begin(), v.closures.end(), time);
            if (next == v.closures.begin() || next == v.closures.end()) continue;
            const double truth = 1.0 / (*next - *(next - 1));
            EXPECT_NEAR(f0, truth, 0.02 * truth) << label << " frame at " << time;
        } else if (time < v.voiced_start - kEdge || time > v.voiced_end + kEdge) {
            ++outside;
            outside_unvoiced += f0 <= 0.0;
        }
    }
    ASSERT_GT(inside, 100u) << label;
    EXPECT_GE(inside_voiced, 0.95 * inside) << label;
    EXPECT_GE(outside_unvoiced, 0.95 * outside) << label;
}

}  // namespace

TEST(EpochTracking, FindsTheClosuresF0AndVoicingOfGlottalPulseTrains) {
    // Rosenberg pulses with 1 % jitter and a 10 % glide through /a/.
    for (double f0 : {60.0, 100.0, 150.0, 220.0, 300.0, 400.0}) {
        reaper_test::VoiceSettings settings;
        settings.f0_start = f0;
        settings.f0_end = 1.1 * f0;
        settings.seed = static_cast<unsigned>(f0);
        const auto voice = reaper_test::make_voice(settings);
        // The Hilbert transform moves the residual's sharpest point away
        // from the closure of a smooth glottal pulse, so epochs are checked
        // on the untransformed signal; F0 and voicing with both.
        expect_matches_voice(track(to_pcm16(voice.x), false), voice, 0.005, true, "plain " + std::to_string(f0));
        expect_matches_voice(track(to_pcm16(voice.x), true), voice, 0.005, false, "hilbert " + std::to_string(f0));
    }
}

TEST(EpochTracking, FindsImpulsesWithTheHilbertTransformOn) {
    for (double f0 : {70.0, 130.0, 250.0, 380.0}) {
        std::vector<std::size_t> impulses;
        for (double t = 0.4; t < 1.6; t += 1.0 / f0) impulses.push_back(static_cast<std::size_t>(std::lround(t * kFs)));
        const auto x = reaper_test::impulse_voice(32000, impulses, kFs, 12000.0, 3.0);
        const auto t = track(to_pcm16(x), true);
        std::vector<double> truth;
        for (std::size_t i : impulses) truth.push_back(static_cast<double>(i) / kFs);
        const std::vector<double> epochs = voiced_epoch_times(t.et);
        // Inside the voiced stretch, away from its boundaries.
        auto inside = [](double time) { return time > 0.4 + kEdge && time < 1.6 - kEdge; };
        for (double c : truth) {
            if (inside(c)) {
                EXPECT_LT(nearest(epochs, c), kTolerance) << f0 << " Hz impulse at " << c;
            }
        }
        for (double e : epochs) {
            if (inside(e)) {
                EXPECT_LT(nearest(truth, e), kTolerance) << f0 << " Hz epoch at " << e;
            }
        }
    }
}

TEST(EpochTracking, SilenceAndNoiseAreUnvoiced) {
    struct Case {
        double sd;
        bool hilbert;
    };
    for (const Case& c :
         {Case{3.0, true}, Case{3.0, false}, Case{300.0, true}, Case{5000.0, true}, Case{5000.0, false}}) {
        std::mt19937 rng(static_cast<unsigned>(c.sd));
        std::normal_distribution<double> gauss(0.0, c.sd);
        std::vector<double> x(32000);
        for (double& v : x) v = gauss(rng);
        const auto t = track(to_pcm16(x), c.hilbert, 60.0, 400.0);
        const auto voiced = std::count_if(t.frames.f0.begin(), t.frames.f0.end(), [](double f) { return f > 0.0; });
        EXPECT_LE(static_cast<double>(voiced), 0.05 * static_cast<double>(t.frames.f0.size()))
            << "noise sd " << c.sd << " hilbert " << c.hilbert;
    }
}

TEST(EpochTracking, LatticeLinksPulsesAtLeastAShortestPeriodApart) {
    reaper_test::VoiceSettings settings;
    settings.f0_start = 120.0;
    settings.f0_end = 200.0;
    const auto voice = reaper_test::make_voice(settings);
    const auto t = track(to_pcm16(voice.x), true, 60.0, 400.0);
    const auto& pulses = t.et.pulses();
    const auto& hyps = t.et.hypotheses();
    const std::int64_t shortest = 40, longest = 267;  // 16000 / 400, 16000 / 60
    std::vector<int> in_future(hyps.size(), 0), in_past(hyps.size(), 0);
    for (std::size_t a = 0; a < pulses.size(); ++a) {
        for (std::uint32_t id : pulses[a].future) {
            ++in_future[id];
            EXPECT_EQ(hyps[id].start_peak, a);
        }
        for (std::uint32_t id : pulses[a].past) {
            ++in_past[id];
            EXPECT_EQ(hyps[id].end_peak, a);
        }
        // A pulse whose later neighbours all lie closer than the shortest
        // period starts nothing.
        const bool reachable =
            std::any_of(pulses.begin() + static_cast<std::ptrdiff_t>(a), pulses.end(),
                        [&](const auto& b) { return b.resid_index - pulses[a].resid_index >= shortest; });
        if (!reachable) {
            EXPECT_TRUE(pulses[a].future.empty()) << a;
        }
    }
    std::size_t voiced = 0, unvoiced = 0;
    for (std::size_t id = 0; id < hyps.size(); ++id) {
        const auto& h = hyps[id];
        EXPECT_EQ(in_future[id], 1);
        EXPECT_EQ(in_past[id], 1);
        EXPECT_LT(h.start_peak, h.end_peak);
        EXPECT_GE(h.period, shortest);
        if (h.voiced) {
            ++voiced;
            EXPECT_EQ(h.period, pulses[h.end_peak].resid_index - pulses[h.start_peak].resid_index);
            // Only the first pulse at or beyond the longest period is linked.
            for (std::size_t b = h.start_peak + 1; b < h.end_peak; ++b) {
                EXPECT_LT(pulses[b].resid_index - pulses[h.start_peak].resid_index, longest);
            }
        } else {
            ++unvoiced;
        }
        const auto periods = t.et.nccf_periods(pulses[h.start_peak]);
        EXPECT_NE(std::find(periods.begin(), periods.end(), t.et.closest_nccf_period(h)), periods.end());
    }
    EXPECT_GT(voiced, 0u);
    EXPECT_GT(unvoiced, 0u);
}

// The unvoiced way out of a pulse, made in the same walk as its voiced ones
// and so the first unvoiced entry of its `future`, spans the cheapest of
// them (the first of equally cheap ones) and is priced by that stretch's
// correlation: in a periodic stretch it is about one period long, not the
// longest period.
TEST(EpochTracking, EachPulsesUnvoicedWaySpansItsCheapestVoicedStretch) {
    reaper_test::VoiceSettings settings;
    settings.f0_start = 100.0;
    settings.f0_end = 180.0;
    const auto voice = reaper_test::make_voice(settings);
    for (const bool hilbert : {false, true}) {
        const auto t = track(to_pcm16(voice.x), hilbert, 60.0, 400.0);
        const auto& et = t.et;
        const auto& pulses = et.pulses();
        const auto& hyps = et.hypotheses();
        const std::int64_t longest = 267;  // 16000 / 60
        std::size_t checked = 0, shorter_than_longest = 0;
        for (const auto& p : pulses) {
            const auto first_unvoiced =
                std::find_if(p.future.begin(), p.future.end(), [&](std::uint32_t id) { return !hyps[id].voiced; });
            if (first_unvoiced == p.future.begin() || first_unvoiced == p.future.end()) continue;
            const EpochTrackerPort::Hypothesis* cheapest = nullptr;
            for (auto it = p.future.begin(); it != first_unvoiced; ++it) {
                if (cheapest == nullptr || hyps[*it].local_cost < cheapest->local_cost) cheapest = &hyps[*it];
            }
            const auto& u = hyps[*first_unvoiced];
            ASSERT_EQ(u.end_peak, cheapest->end_peak);
            EXPECT_EQ(u.period, cheapest->period);
            const std::int64_t lag = u.period - et.first_nccf_lag() < et.n_nccf_lags() ? u.period
                                                                                       : et.closest_nccf_period(u);
            const double c = et.nccf(p).at(static_cast<std::size_t>(lag - et.first_nccf_lag()));
            const double vp = et.voiced_prob()[static_cast<std::size_t>(p.frame_index)];
            EXPECT_NEAR(u.local_cost,
                        EpochTrackerPort::NCCF_UNVOICED_PEAK_WEIGHT * c + EpochTrackerPort::LEVEL_WEIGHT * vp +
                            EpochTrackerPort::UNVOICED_COST + EpochTrackerPort::REWARD,
                        1e-9);
            ++checked;
            shorter_than_longest += u.period < longest;
        }
        EXPECT_GT(checked, 100u) << hilbert;
        EXPECT_GT(shorter_than_longest, checked / 2) << hilbert;
    }
}

TEST(EpochTracking, PathRunsBackwardsWithF0OnTheGridOfWholePeriods) {
    reaper_test::VoiceSettings settings;
    settings.f0_start = 90.0;
    settings.f0_end = 260.0;
    const auto voice = reaper_test::make_voice(settings);
    const auto t = track(to_pcm16(voice.x), true);
    const auto& epochs = t.et.epochs();
    ASSERT_GT(epochs.size(), 100u);
    for (std::size_t k = 1; k < epochs.size(); ++k) EXPECT_LT(epochs[k].resid_index, epochs[k - 1].resid_index);
    for (const auto& e : epochs) {
        if (!e.voiced) {
            EXPECT_EQ(e.f0, 0.0);
            continue;
        }
        // Given in single precision, as the REAPER program writes it.
        const float period = std::round(static_cast<float>(kFs) / static_cast<float>(e.f0));
        EXPECT_EQ(e.f0, static_cast<double>(static_cast<float>(kFs) / period)) << e.f0;
    }
}

// Pulses 300 samples apart with the longest period at 267: every voiced
// stretch lies beyond the last correlation lag, so its correlation is read
// at the closest candidate period instead.
TEST(EpochTracking, StretchesBeyondTheLastLagUseTheClosestCandidatePeriod) {
    const auto t = track(impulse_train(3200, 28000, 300), false, 60.0, 400.0);
    std::size_t checked = 0;
    for (const auto& e : t.et.epochs()) {
        if (!e.voiced) continue;
        const auto pulse = std::find_if(t.et.pulses().begin(), t.et.pulses().end(),
                                        [&](const auto& p) { return p.resid_index == e.resid_index; });
        ASSERT_NE(pulse, t.et.pulses().end());
        const auto closest = static_cast<std::int64_t>(std::lround(kFs / e.f0));
        EXPECT_LT(closest, 267);
        EXPECT_EQ(e.nccf_value, t.et.nccf(*pulse).at(static_cast<std::size_t>(closest - t.et.first_nccf_lag())));
        ++checked;
    }
    EXPECT_GT(checked, 50u);
}

// 80 Hz impulses (12.5 ms apart) on 5 ms frames: pulses land in every
// second or third frame; the frames between them carry the stretch's F0.
TEST(EpochResampling, FillsFramesBetweenPulsesOfAVoicedStretch) {
    const auto t = track(impulse_train(4000, 28000, 200), true, 60.0, 400.0);

    std::int64_t latest = 0;
    for (const auto& e : t.et.epochs()) latest = std::max(latest, e.resid_index);
    const auto frames = static_cast<std::size_t>(std::floor((latest / kFs + 0.01) / 0.005 + 0.5));
    ASSERT_EQ(t.frames.f0.size(), frames);
    ASSERT_EQ(t.frames.correlation.size(), frames);

    std::size_t pulse_frames = 0;
    for (const auto& e : t.et.epochs()) pulse_frames += e.voiced;
    std::size_t voiced_frames = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double time = 0.005 * static_cast<double>(i);
        if (time > 0.28 && time < 1.72) {
            EXPECT_EQ(t.frames.f0[i], 80.0) << time;
            EXPECT_GT(t.frames.correlation[i], 0.5) << time;
            ++voiced_frames;
        }
        if (time < 0.2) {
            EXPECT_EQ(t.frames.f0[i], 0.0) << time;
        }
    }
    // 2.5 frames per period: the filling more than doubles the voiced frames.
    EXPECT_GT(voiced_frames, 2 * 115u);
    EXPECT_LT(pulse_frames, 125u);

    // As the REAPER program maps them: every frame takes the value of the
    // latest pulse at or before it, however far back (a pulse at t landing
    // on frame whole part of t / 0.005 + 0.5); the frames before the first
    // pulse take the first pulse's value, except frame 0.
    const auto& path = t.et.epochs();  // latest first
    auto frame_of = [](std::int64_t index) { return static_cast<std::size_t>(static_cast<float>(index) / 16000.0f / 0.005f + 0.5f); };
    for (std::size_t i = 1; i < frames; ++i) {
        const auto* owner = &path.back();
        for (const auto& e : path) {
            if (frame_of(e.resid_index) <= i) {
                owner = &e;
                break;
            }
        }
        ASSERT_EQ(t.frames.f0[i], owner->f0) << i;
        ASSERT_EQ(t.frames.correlation[i], owner->nccf_value) << i;
    }
    if (frame_of(path.back().resid_index) > 0) {
        EXPECT_EQ(t.frames.f0[0], 0.0);
    }
}

TEST(EpochResampling, GivesNothingForFrameIntervalsItCannotUse) {
    reaper_test::VoiceSettings settings;
    const auto voice = reaper_test::make_voice(settings);
    const auto t = track(to_pcm16(voice.x), true);
    std::int64_t latest = 0;
    for (const auto& e : t.et.epochs()) latest = std::max(latest, e.resid_index);
    const double span = latest / kFs + 0.01;
    EXPECT_FALSE(t.et.resample_and_return_results(0.0).has_value());
    EXPECT_FALSE(t.et.resample_and_return_results(-0.005).has_value());
    EXPECT_FALSE(t.et.resample_and_return_results(2.01 * span).has_value());
    const auto one = t.et.resample_and_return_results(1.99 * span);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->f0.size(), 1u);
}

TEST(RunPortSamples, ReturnsFrameTimesVoicingAndF0) {
    reaper_test::VoiceSettings settings;
    settings.f0_start = 110.0;
    settings.f0_end = 140.0;
    const auto voice = reaper_test::make_voice(settings);
    const auto pcm = to_pcm16(voice.x);
    const auto out = run_port_samples(pcm, 0.01, 60.0, 400.0, true, false);
    ASSERT_EQ(out.times.size(), out.f0.size());
    ASSERT_EQ(out.voiced.size(), out.f0.size());
    for (std::size_t i = 0; i < out.times.size(); ++i) {
        EXPECT_EQ(out.times[i], 0.01 * static_cast<double>(i));
        EXPECT_EQ(out.voiced[i], out.f0[i] > 0.0 ? 1 : 0);
    }
    // The same as running the stages by hand with the high-pass on.
    const auto t = track(pcm, true, 60.0, 400.0, 0.01);
    EXPECT_EQ(out.f0, t.frames.f0);
}

TEST(RunPortSamples, NamesTheStageThatCouldNotGoOn) {
    reaper_test::VoiceSettings settings;
    const auto voice = to_pcm16(reaper_test::make_voice(settings).x);
    struct Case {
        std::vector<std::int16_t> samples;
        double interval;
        double min_f0;
        const char* text;
    };
    const std::vector<Case> cases{
        {std::vector<std::int16_t>(800, 100), 0.005, 60.0, "init failed"},
        {voice, 0.005, 500.0, "init failed"},  // min_f0 above max_f0
        {voice, 100.0, 60.0, "resample failed"},
    };
    for (const Case& c : cases) {
        try {
            run_port_samples(c.samples, c.interval, c.min_f0, 400.0, true, false);
            ADD_FAILURE() << c.text << ": no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

// A range narrower than one sample of period leaves no correlation lag at
// all (400 and 399 Hz are both 40 samples): every pulse then has a single
// candidate period (L0 + 1, or L0 for a first pulse without a window of its
// own) and reads a correlation of 0.
TEST(EpochTracking, ARangeWithoutCorrelationLagsStillTracks) {
    const auto t = track(impulse_train(3200, 28000, 41), true, 399.0, 400.0);
    EXPECT_EQ(t.et.n_nccf_lags(), 0);
    for (const auto& p : t.et.pulses()) {
        const auto periods = t.et.nccf_periods(p);
        ASSERT_EQ(periods.size(), 1u);
        EXPECT_TRUE(periods[0] == 41 || periods[0] == 40) << periods[0];
        EXPECT_TRUE(t.et.nccf(p).empty());
    }
    std::size_t voiced = 0;
    for (const auto& e : t.et.epochs()) {
        if (!e.voiced) continue;
        ++voiced;
        EXPECT_TRUE(e.f0 == static_cast<double>(16000.0f / 41.0f) || e.f0 == static_cast<double>(16000.0f / 40.0f)) << e.f0;
        EXPECT_EQ(e.nccf_value, 0.0);
    }
    EXPECT_GT(voiced, 0u);
}

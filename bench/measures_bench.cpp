// The frame measures of one F0 branch over 45 s of voiced 44.1 kHz audio
// (frames every 5 ms, 9000 frames). The counter sec_per_audio_min is the
// time one measure takes per minute of audio; the whole-recording pipeline
// runs each branch measure once per F0 source.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "phonetic_core/acoustic/pitch/shr.h"
#include "phonetic_core/acoustic/pitch/voicing.h"
#include "phonetic_core/acoustic/spectrum/energy.h"
#include "phonetic_core/acoustic/spectrum/spectral_batch.h"
#include "phonetic_core/acoustic/spectrum/spectral_slope.h"
#include "phonetic_core/acoustic/voice/corrections.h"
#include "phonetic_core/acoustic/voice/hnr.h"
#include "phonetic_core/acoustic/voice/periodicity.h"
#include "phonetic_core/acoustic/voice/soe.h"

namespace ac = phonetic_core::acoustic;

namespace {

constexpr double kRate = 44100.0;
constexpr double kSeconds = 45.0;
constexpr double kShiftMs = 5.0;
// The cast drops any fraction, so a shift that does not divide the 45,000 ms evenly would round
// the frame count down.
constexpr std::size_t kFrames = static_cast<std::size_t>(kSeconds * 1000.0 / kShiftMs);

// y holds samples, 1,984,500 of them at these settings, while the other vectors and the mask hold
// one entry per frame. Entry k of each track belongs to the same 5 ms step, so they must all keep
// kFrames entries.
struct Branch {
    std::vector<double> y, f0, f1, f2, f3, f4, b1, b2, b3, b4;
    ac::FrameMask voiced;
};

// A glottal-like source (harmonics falling 12 dB per octave) whose F0 glides
// between 90 and 220 Hz, with a little noise; F0 and formants on the grid.
const Branch& branch() {
    // The lambda runs on the first call only; later calls return the same constant object, so the
    // benchmarks of one run share one signal.
    static const Branch b = [] {
        Branch s;
        const auto n = static_cast<std::size_t>(kRate * kSeconds);
        s.y.resize(n);
        // The fixed seed repeats the same generator sequence in each run, which keeps timings
        // comparable.
        std::mt19937 rng(11);
        std::normal_distribution<double> noise(0.0, 0.003);
        double phase = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / kRate;
            const double f0 = 155.0 + 65.0 * std::sin(2.0 * M_PI * 0.3 * t);
            // The phase is summed sample by sample because F0 moves: multiplying the current F0 by
            // t instead would give a pitch that departs from the F0 track below.
            phase += 2.0 * M_PI * f0 / kRate;
            double v = 0.0;
            // The 1/k² amplitude gives the 12 dB fall per octave. The number of harmonics follows
            // F0: 55 at 90 Hz (up to 4,950 Hz) but 22 at 220 Hz (up to 4,840 Hz).
            for (int k = 1; k * f0 < 5000.0; ++k) v += std::sin(k * phase) / (k * k);
            s.y[i] = 0.3 * v + noise(rng);
        }
        for (std::size_t k = 0; k < kFrames; ++k) {
            const double t = static_cast<double>(k) * kShiftMs / 1000.0;
            // This must stay the same formula as in the sample loop, or the measures would be
            // handed an F0 that the signal does not have.
            s.f0.push_back(155.0 + 65.0 * std::sin(2.0 * M_PI * 0.3 * t));
            s.f1.push_back(600.0 + 100.0 * std::sin(t));
            s.f2.push_back(1500.0 + 200.0 * std::cos(t));
            s.f3.push_back(2600.0);
            s.f4.push_back(3500.0);
            s.b1.push_back(80.0);
            s.b2.push_back(120.0);
            s.b3.push_back(200.0);
            s.b4.push_back(250.0);
        }
        // With every frame marked voiced, the mask excludes nothing and the times stand for fully
        // voiced audio.
        s.voiced = ac::FrameMask(kFrames, true);
        return s;
    }();
    return b;
}

// Runs f per iteration and reports seconds per minute of audio.
template <class F>
void per_audio_minute(benchmark::State& state, F f) {
    (void)branch();  // the signal is made once, outside the timing
    for (auto _ : state) benchmark::DoNotOptimize(f(branch()));
    // The rate flag divides by the measured time and the invert flag turns the result over, giving
    // time per audio minute. One iteration covers 0.75 min, so 4 iterations in 1.5 s are 3 min of
    // audio and report 0.5 s.
    state.counters["sec_per_audio_min"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kSeconds / 60.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

static void BM_Energy(benchmark::State& state) {
    per_audio_minute(state, [](const Branch& b) {
        // The frame count is passed to the grid here so that the energy frames line up with the
        // entries of f0 in the mask step.
        const auto e = ac::compute_energy(b.y, ac::FrameGrid(kRate, kShiftMs, kFrames), 40.0);
        // The cast makes the silence mask an lvalue whose address can be taken. A temporary mask
        // lives until the end of this full expression, which covers the call that reads it.
        return ac::compute_voiced_mask(b.f0, &static_cast<const ac::FrameMask&>(ac::compute_silence_mask(e)));
    });
}
BENCHMARK(BM_Energy)->Unit(benchmark::kMillisecond);

static void BM_HarmonicAmplitudes(benchmark::State& state) {
    per_audio_minute(state, [](const Branch& b) {
        return ac::compute_spectral_features_batch(b.y, ac::FrameGrid(kRate, kShiftMs), b.f0, b.f1, b.f2, b.f3, 3,
                                                   &b.voiced);
    });
}
BENCHMARK(BM_HarmonicAmplitudes)->Unit(benchmark::kMillisecond);

static void BM_Corrections(benchmark::State& state) {
    const auto& b = branch();  // made before the timing starts
    // The amplitudes are inputs of the corrections, so they are computed ahead of the timed loop
    // and the lambda captures them by reference; only the three correction calls are measured.
    const auto h =
        ac::compute_spectral_features_batch(b.y, ac::FrameGrid(kRate, kShiftMs), b.f0, b.f1, b.f2, b.f3, 3, &b.voiced);
    per_audio_minute(state, [&](const Branch& s) {
        auto x = ac::compute_H1H2_H2H4_corrected(h.at("H1"), h.at("H2"), h.at("H4"), kRate, s.f0, s.f1, s.f2, &s.b1, &s.b2);
        auto y = ac::compute_H1A1A2A3_corrected(h.at("H1"), h.at("A1"), h.at("A2"), h.at("A3"), kRate, s.f0, s.f1, s.f2,
                                                s.f3, &s.b1, &s.b2, &s.b3);
        auto z = ac::compute_corrections_H2KH5K(h.at("H4"), h.at("H2K"), h.at("H5K"), kRate, s.f0, s.f1, s.f2, s.f3, s.f4,
                                                &s.b1, &s.b2, &s.b3, &s.b4);
        // Adding the sizes makes one value that depends on all three results for the timing loop
        // to keep.
        return x.size() + y.size() + z.size();
    });
}
BENCHMARK(BM_Corrections)->Unit(benchmark::kMillisecond);

static void BM_CppAndHnr(benchmark::State& state) {
    per_audio_minute(state, [](const Branch& b) {
        return ac::compute_cpp_and_hnr(b.y, ac::FrameGrid(kRate, kShiftMs), b.f0, 3, &b.voiced, true,
                                       ac::HNR_DEFAULT_BANDS_HZ);
    });
}
BENCHMARK(BM_CppAndHnr)->Unit(benchmark::kMillisecond);

static void BM_Shr(benchmark::State& state) {
    per_audio_minute(state, [](const Branch& b) {
        return ac::compute_shr(b.y, ac::FrameGrid(kRate, kShiftMs), b.f0, 60.0, 880.0, {}, &b.voiced);
    });
}
BENCHMARK(BM_Shr)->Unit(benchmark::kMillisecond);

static void BM_SpectralSlope(benchmark::State& state) {
    per_audio_minute(state, [](const Branch& b) {
        return ac::compute_spectral_slope(b.y, ac::FrameGrid(kRate, kShiftMs), b.f0, 60.0,
                                          ac::DEFAULT_SLOPE_MAX_FREQ_HZ, ac::DEFAULT_SLOPE_N_PERIODS, &b.voiced);
    });
}
BENCHMARK(BM_SpectralSlope)->Unit(benchmark::kMillisecond);

static void BM_Soe(benchmark::State& state) {
    per_audio_minute(state, [](const Branch& b) { return ac::compute_soe(b.y, kRate, kShiftMs, b.f0, kFrames); });
}
BENCHMARK(BM_Soe)->Unit(benchmark::kMillisecond);

// Every measure of one branch, as the pipeline runs them.
static void BM_WholeBranch(benchmark::State& state) {
    per_audio_minute(state, [](const Branch& b) {
        // The amplitudes must come first, since the correction reads H1, H2 and H4 from them. Of
        // the three corrections timed above only this one runs here, and the energy step is not
        // included, so the time is not the sum of the other benchmarks.
        const auto h = ac::compute_spectral_features_batch(b.y, ac::FrameGrid(kRate, kShiftMs), b.f0, b.f1, b.f2, b.f3,
                                                           3, &b.voiced);
        const auto c = ac::compute_H1H2_H2H4_corrected(h.at("H1"), h.at("H2"), h.at("H4"), kRate, b.f0, b.f1, b.f2,
                                                       &b.b1, &b.b2);
        const auto p = ac::compute_cpp_and_hnr(b.y, ac::FrameGrid(kRate, kShiftMs), b.f0, 3, &b.voiced, true,
                                               ac::HNR_DEFAULT_BANDS_HZ);
        const auto s = ac::compute_shr(b.y, ac::FrameGrid(kRate, kShiftMs), b.f0, 60.0, 880.0, {}, &b.voiced);
        const auto sl =
            ac::compute_spectral_slope(b.y, ac::FrameGrid(kRate, kShiftMs), b.f0, 60.0, ac::DEFAULT_SLOPE_MAX_FREQ_HZ,
                                       ac::DEFAULT_SLOPE_N_PERIODS, &b.voiced);
        const auto e = ac::compute_soe(b.y, kRate, kShiftMs, b.f0, kFrames);
        return h.size() + c.size() + p.cpp.size() + s.size() + sl.size() + e.soe.size();
    });
}
// A fixed single iteration stops the library from repeating this long pass to settle its timing;
// the counter then rests on 0.75 min of audio.
BENCHMARK(BM_WholeBranch)->Unit(benchmark::kMillisecond)->Iterations(1);

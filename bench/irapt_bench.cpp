// The IRAPT pitch tracker over a minute of 44.1 kHz speech-like audio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>

#include "phonetic_core/acoustic/pitch/f0_irapt.h"
#include "phonetic_core/dsp/filter.h"

namespace acoustic = phonetic_core::acoustic;
namespace dsp = phonetic_core::dsp;

namespace {

constexpr double kRate = 44100.0;
constexpr std::size_t kSeconds = 60;

// Syllables of 250 ms voiced (F0 gliding between 90 and 220 Hz) and 100 ms
// of weak noise, through two formant resonators.
const std::vector<double>& minute_of_speech() {
    static const std::vector<double> x = [] {
        const std::size_t n = static_cast<std::size_t>(kRate) * kSeconds;
        std::vector<double> src(n, 0.0);
        std::mt19937 rng(9);
        std::normal_distribution<double> noise(0.0, 0.01);
        double phase = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / kRate;
            const bool voiced = std::fmod(t, 0.35) < 0.25;
            const double f0 = 155.0 + 65.0 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
            phase += 2.0 * std::numbers::pi * f0 / kRate;
            if (phase > 2.0 * std::numbers::pi) phase -= 2.0 * std::numbers::pi;
            // A pulse per period: a narrow raised cosine at the phase's wrap.
            const double pulse = phase < 0.3 ? 0.5 * (1.0 - std::cos(phase / 0.3 * 2.0 * std::numbers::pi)) : 0.0;
            src[i] = (voiced ? pulse : 0.0) + noise(rng);
        }
        auto resonate = [](const std::vector<double>& v, double freq, double bw) {
            const double r = std::exp(-std::numbers::pi * bw / kRate);
            const double c = 2.0 * r * std::cos(2.0 * std::numbers::pi * freq / kRate);
            const std::vector<double> a{1.0, -c, r * r};
            const std::vector<double> b{1.0 - c + r * r};
            return dsp::lfilter(b, a, v);
        };
        return resonate(resonate(src, 600.0, 100.0), 1500.0, 150.0);
    }();
    return x;
}

template <class F>
void run_over_minute(benchmark::State& state, F f) {
    const auto& x = minute_of_speech();
    for (auto _ : state) benchmark::DoNotOptimize(f(x));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * x.size()));
}

}  // namespace

// The configuration of the jitter and shimmer stage.
static void BM_IraptSustained(benchmark::State& state) {
    run_over_minute(state, [](const std::vector<double>& x) {
        return acoustic::irapt(x, kRate, acoustic::IRAPT1, acoustic::IRAPT_SUSTAIN_PHONATION, 60.0, 450.0);
    });
}
BENCHMARK(BM_IraptSustained)->Unit(benchmark::kMillisecond);

static void BM_IraptSpeech(benchmark::State& state) {
    run_over_minute(state, [](const std::vector<double>& x) {
        return acoustic::irapt(x, kRate, acoustic::IRAPT1, acoustic::IRAPT_SPEECH, 60.0, 450.0);
    });
}
BENCHMARK(BM_IraptSpeech)->Unit(benchmark::kMillisecond);

// With the refinement by phase warping.
static void BM_Irapt2Sustained(benchmark::State& state) {
    run_over_minute(state, [](const std::vector<double>& x) {
        return acoustic::irapt(x, kRate, acoustic::IRAPT2, acoustic::IRAPT_SUSTAIN_PHONATION, 60.0, 450.0);
    });
}
BENCHMARK(BM_Irapt2Sustained)->Unit(benchmark::kMillisecond);

// A 16 kHz recording, resampled to 44.1 kHz first.
static void BM_IraptSustained16k(benchmark::State& state) {
    static const std::vector<double> x16 = [] {
        const auto& x = minute_of_speech();
        std::vector<double> y;
        y.reserve(x.size() * 160 / 441 + 1);
        for (std::size_t i = 0; i * 441 / 160 < x.size(); ++i) y.push_back(x[i * 441 / 160]);
        return y;
    }();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            acoustic::irapt(x16, 16000.0, acoustic::IRAPT1, acoustic::IRAPT_SUSTAIN_PHONATION, 60.0, 450.0));
    }
}
BENCHMARK(BM_IraptSustained16k)->Unit(benchmark::kMillisecond);

// The vocal-tract tube synthesizer: speed of the time-domain tube at
// 48 kHz (one core; the counter "x_realtime" is seconds of audio per second
// of computing) and of the 4096-bin transfer function of one pose.
#include <benchmark/benchmark.h>

#include <vector>

#include "phonetic_core/vocal_tract/tube.h"

namespace vt = phonetic_core::vocal_tract;

namespace {

constexpr std::size_t BLOCK = 960;  // 20 ms, the live output's block
constexpr std::size_t BLOCKS = 50;  // one second per iteration

void report(benchmark::State& state) {
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(BLOCKS * BLOCK) / vt::OUTPUT_RATE,
                                                      benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

// A steady vowel, velum shut: the common case of live phonation.
static void BM_TubeSteadyVowel(benchmark::State& state) {
    const vt::AreaFunction a = vt::tract_shape("a", vt::TractSize::adult_male);
    const vt::GlottisParams g;
    vt::TubeSynthesizer s;
    s.set_perturbation({0.5, 2.0, 3});
    s.reset(a, g);
    std::vector<double> out(BLOCK);
    for (auto _ : state) {
        for (std::size_t b = 0; b < BLOCKS; ++b) s.render(a, g, BLOCK, out);
        benchmark::DoNotOptimize(out.data());
    }
    report(state);
}
BENCHMARK(BM_TubeSteadyVowel)->Unit(benchmark::kMillisecond);

// The worst case: a new pose every block (coefficients recomputed every
// 32 lattice steps), the nasal branch open, frication noise.
static void BM_TubeGlidingNasal(benchmark::State& state) {
    std::vector<vt::AreaFunction> poses;
    for (const char* name : {"a", "i", "alveolar-fricative", "u"}) {
        poses.push_back(vt::tract_shape(name, vt::TractSize::adult_male));
        poses.back().velum_area_cm2 = 0.3;
    }
    const vt::GlottisParams g;
    vt::TubeSynthesizer s;
    s.reset(poses[0], g);
    std::vector<double> out(BLOCK);
    std::size_t k = 0;
    for (auto _ : state) {
        for (std::size_t b = 0; b < BLOCKS; ++b) s.render(poses[++k % poses.size()], g, BLOCK, out);
        benchmark::DoNotOptimize(out.data());
    }
    report(state);
}
BENCHMARK(BM_TubeGlidingNasal)->Unit(benchmark::kMillisecond);

static void BM_TransferFunction4096(benchmark::State& state) {
    vt::AreaFunction a = vt::tract_shape("i", vt::TractSize::adult_male);
    a.velum_area_cm2 = state.range(0) ? 0.3 : 0.0;
    for (auto _ : state) benchmark::DoNotOptimize(vt::transfer_function(a, 4096, vt::OUTPUT_RATE / 2.0));
}
BENCHMARK(BM_TransferFunction4096)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

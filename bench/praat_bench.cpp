// Praat analyses on one minute of a 44.1 kHz vowel.
//
// BM_ToFormantBurgCold is one analysis, the first in the process: it pays
// the resampling's FFT plans and the first touch of its buffers, as the
// formant stage of an analysis child does. It runs first, so it is only
// cold when the process runs it (a filter that selects it, or no filter).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "phonetic_core/praat/formant.h"
#include "phonetic_core/praat/pitch.h"
#include "phonetic_core/praat/resample.h"
#include "phonetic_core/praat/spectrogram.h"

namespace {

phonetic_core::praat::Sound minute() {
    constexpr double fs = 44100.0;
    std::vector<double> x(static_cast<std::size_t>(60 * fs));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / fs;
        const double f0 = 120.0 + 30.0 * std::sin(2.0 * std::numbers::pi * 0.5 * t);
        x[i] = 0.3 * std::sin(2.0 * std::numbers::pi * f0 * t) + 0.1 * std::sin(2.0 * std::numbers::pi * 3.0 * f0 * t);
    }
    return phonetic_core::praat::Sound({x}, fs);
}

void to_formant_burg(benchmark::State& state) {
    const auto sound = minute();
    phonetic_core::praat::FormantSettings s;
    s.time_step = 0.005;
    s.maximum_formant = 6000.0;
    for (auto _ : state) benchmark::DoNotOptimize(phonetic_core::praat::to_formant_burg(sound, s));
}

void BM_ToFormantBurgCold(benchmark::State& state) { to_formant_burg(state); }
BENCHMARK(BM_ToFormantBurgCold)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ToPitchCc(benchmark::State& state) {
    const auto sound = minute();
    phonetic_core::praat::PitchSettings s;
    s.time_step = 0.005;
    s.min_f0 = 60.0;
    s.max_f0 = 880.0;
    for (auto _ : state) benchmark::DoNotOptimize(phonetic_core::praat::to_pitch_cc(sound, s));
}
BENCHMARK(BM_ToPitchCc)->Unit(benchmark::kMillisecond);

// The plain command with its automatic time step, as the jitter stage falls
// back on it.
void BM_ToPitchAutomatic(benchmark::State& state) {
    const auto sound = minute();
    for (auto _ : state) benchmark::DoNotOptimize(phonetic_core::praat::to_pitch(sound, 0.0, 60.0, 880.0));
}
BENCHMARK(BM_ToPitchAutomatic)->Unit(benchmark::kMillisecond);

void BM_ToFormantBurg(benchmark::State& state) { to_formant_burg(state); }
BENCHMARK(BM_ToFormantBurg)->Unit(benchmark::kMillisecond);

// The resampling that To Formant (burg) starts with: an FFT low-pass over
// the whole sound, then sinc interpolation.
void BM_Resample44kTo12k(benchmark::State& state) {
    const auto sound = minute();
    for (auto _ : state) benchmark::DoNotOptimize(phonetic_core::praat::resample(sound, 12000.0));
}
BENCHMARK(BM_Resample44kTo12k)->Unit(benchmark::kMillisecond);

// The spectrogram display's call, over the whole minute.
void BM_ToSpectrogram(benchmark::State& state) {
    const auto sound = minute();
    for (auto _ : state) benchmark::DoNotOptimize(phonetic_core::praat::to_spectrogram(sound, 0.005, 5000.0, 0.002, 20.0));
}
BENCHMARK(BM_ToSpectrogram)->Unit(benchmark::kMillisecond);

}  // namespace

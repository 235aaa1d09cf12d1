// Real FFT throughput at the frame sizes the measures use.
#include <benchmark/benchmark.h>

#include <cmath>

#include "phonetic_core/dsp/chirp.h"
#include "phonetic_core/dsp/fft.h"

static void BM_RealFftReused(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(0.1 * static_cast<double>(i));
    phonetic_core::dsp::RealFft plan(n);
    std::vector<phonetic_core::dsp::cplx> out(plan.bins());
    for (auto _ : state) {
        plan.forward(x, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_RealFftReused)->Arg(512)->Arg(1024)->Arg(1764)->Arg(4096)->Arg(65536);

static void BM_RealFftOneShot(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<double> x(n, 0.5);
    for (auto _ : state) benchmark::DoNotOptimize(phonetic_core::dsp::rfft(x));
}
BENCHMARK(BM_RealFftOneShot)->Arg(1024)->Arg(1764);

// The DFTs of a measure's segments: lengths 661 .. 1323 (3 periods of 100
// to 200 Hz at 44.1 kHz), eight segments of each length in a row, as the
// frame loops visit them. The chirp transform needs no planning; the real
// FFT plans every length on its first iteration (counted apart by
// the first iteration's time) and reuses the plans later.
namespace {
constexpr std::size_t kFirstLength = 661, kLastLength = 1323, kPerLength = 8;
std::vector<double> segment_signal() {
    std::vector<double> x(kLastLength);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.1 * static_cast<double>(i)) + 0.01 * std::cos(0.37 * static_cast<double>(i * i));
    return x;
}
}  // namespace

static void BM_SegmentChirpDft(benchmark::State& state) {
    const auto x = segment_signal();
    std::vector<phonetic_core::dsp::cplx> out;
    phonetic_core::dsp::ZoomDft dft(kFirstLength);
    for (auto _ : state) {
        for (std::size_t len = kFirstLength; len <= kLastLength; ++len) {
            dft.resize(len);
            for (std::size_t r = 0; r < kPerLength; ++r) {
                dft.half_spectrum(std::span(x).first(len), out);
                benchmark::DoNotOptimize(out.data());
            }
        }
    }
}
BENCHMARK(BM_SegmentChirpDft)->Unit(benchmark::kMillisecond);

static void BM_SegmentRealFft(benchmark::State& state) {
    const auto x = segment_signal();
    std::vector<phonetic_core::dsp::cplx> out;
    for (auto _ : state) {
        for (std::size_t len = kFirstLength; len <= kLastLength; ++len) {
            phonetic_core::dsp::RealFft fft(len);
            out.resize(fft.bins());
            for (std::size_t r = 0; r < kPerLength; ++r) {
                fft.forward(std::span(x).first(len), out);
                benchmark::DoNotOptimize(out.data());
            }
        }
    }
}
BENCHMARK(BM_SegmentRealFft)->Unit(benchmark::kMillisecond);

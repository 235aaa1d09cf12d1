// The LPC spectrum of the longest selection a job takes (48,000 samples) at
// the default order 50, its FFT reference, and the spectrum figure alone.
// bench/lpc_compare.sh sets these beside numpy/scipy and praat.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "phonetic_core/lpc.h"
#include "zav_worker/lpc_exports.h"

namespace lpc = phonetic_core::lpc;

namespace {

constexpr std::int64_t kRate = 48000;

// One second of a vowel-like 48 kHz signal: a 120 Hz pulse train through two
// resonances, with a little noise.
const std::vector<double>& selection() {
    static const std::vector<double> x = [] {
        std::vector<double> v(lpc::MAX_ROI_SAMPLES);
        std::mt19937 rng(11);
        std::normal_distribution<double> noise(0.0, 1e-3);
        const double fs = static_cast<double>(kRate);
        const double r1 = std::exp(-M_PI * 90 / fs), r2 = std::exp(-M_PI * 120 / fs);
        double y1 = 0, y2 = 0, z1 = 0, z2 = 0;
        for (std::size_t i = 0; i < v.size(); ++i) {
            const double e = (i % 400 == 0 ? 1.0 : 0.0) + noise(rng);
            const double y = e + 2 * r1 * std::cos(2 * M_PI * 700 / fs) * y1 - r1 * r1 * y2;
            const double z = y + 2 * r2 * std::cos(2 * M_PI * 1220 / fs) * z1 - r2 * r2 * z2;
            y2 = y1, y1 = y, z2 = z1, z1 = z;
            v[i] = 0.05 * z;
        }
        return v;
    }();
    return x;
}

void BM_ComputeSpectrum48000Order50(benchmark::State& state) {
    const auto& x = selection();
    const auto config = lpc::LPCConfig::make(50);
    for (auto _ : state) benchmark::DoNotOptimize(lpc::compute_spectrum(x, kRate, config));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * x.size()));
}
BENCHMARK(BM_ComputeSpectrum48000Order50)->Unit(benchmark::kMillisecond);

// The autocorrelation alone: N (p + 1) multiply-adds with compensation.
void BM_AutocorrelationLags48000Order50(benchmark::State& state) {
    const auto s = lpc::emphasised_window(selection(), lpc::PRE_EMPHASIS);
    for (auto _ : state) benchmark::DoNotOptimize(lpc::autocorrelation_lags(s, 50));
}
BENCHMARK(BM_AutocorrelationLags48000Order50)->Unit(benchmark::kMillisecond);

void BM_ReferenceSpectrum48000(benchmark::State& state) {
    const auto& x = selection();
    for (auto _ : state) benchmark::DoNotOptimize(lpc::fft_reference_spectrum(x, kRate));
}
BENCHMARK(BM_ReferenceSpectrum48000)->Unit(benchmark::kMillisecond);

void BM_Figure(benchmark::State& state) {
    const auto result = lpc::compute_spectrum(selection(), kRate, lpc::LPCConfig::make(50));
    const auto role = [](const char* family) {
        return nlohmann::ordered_json{{"requested", family}, {"family", family}, {"sha256", std::string(64, '0')}};
    };
    const nlohmann::ordered_json fonts = {{"schema_version", "font/1"},
                                          {"size_px", 12},
                                          {"zh", role("Noto Sans CJK SC")},
                                          {"latin", role("DejaVu Sans")},
                                          {"ipa", role("Doulos SIL")}};
    const nlohmann::ordered_json settings = {{"freq_max_hz", 8000.0}};
    for (auto _ : state) benchmark::DoNotOptimize(zav_worker::lpc_exports::plot_bytes(result, settings, "ɑ", fonts));
}
BENCHMARK(BM_Figure)->Unit(benchmark::kMillisecond);

}  // namespace

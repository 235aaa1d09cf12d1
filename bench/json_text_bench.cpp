// Canonical JSON and wire-model validation: the per-job costs of admission
// (hash the validated request) and of reading job views back.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "zav_contracts/models.h"
#include "zav_contracts/json_text.h"

namespace {

// A snapshot-sized object: nested config, texts with non-ASCII characters and
// a per-frame array of floats.
nlohmann::ordered_json snapshot(std::size_t frames) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> f0(70.0, 400.0);
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < frames; ++i) values.push_back(f0(rng));
    return {{"operation", "acoustic_analysis"},
            {"project_id", "00000000-0000-4000-8000-000000000001"},
            {"config", {{"analysis", {{"f0_min", 75.0}, {"f0_max", 500.0}, {"frame_shift", 0.001}}},
                        {"inputs", {"6f1c2a8e-93b4-4c1d-a5e7-0b2f4d6c8a90"}}}},
            {"input_assets", {{{"name", "录音 01.wav"}, {"size_bytes", 1'234'567}, {"expires_at", nullptr}}}},
            {"values", values}};
}

void BM_CanonicalJson(benchmark::State& state) {
    const auto value = snapshot(static_cast<std::size_t>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = zav_worker::canonical_json(value);
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_CanonicalJson)->Arg(0)->Arg(1000)->Arg(100000);

void BM_PythonFloatRepr(benchmark::State& state) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> any(-1e6, 1e6);
    std::vector<double> values(4096);
    for (double& v : values) v = any(rng);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(zav_worker::python_float_repr(values[i++ & 4095]));
    }
}
BENCHMARK(BM_PythonFloatRepr);

void BM_ValidateJobView(benchmark::State& state) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const char* name : {"lpc.zav.json", "lpc_SPECTRUM.png", "lpc_AUDIO.wav"}) {
        files.push_back({{"id", std::string("00000000-0000-4000-8000-00000000000") + std::to_string(files.size())},
                         {"name", name},
                         {"size_bytes", 1000},
                         {"sha256", std::string(64, 'a')},
                         {"expires_at", nullptr}});
    }
    const zav_api::Json view = {{"id", "6f1c2a8e-93b4-4c1d-a5e7-0b2f4d6c8a90"},
                                {"project_id", "00000000-0000-4000-8000-000000000001"},
                                {"operation", "lpc_analysis"},
                                {"state", "succeeded"},
                                {"progress", 1.0},
                                {"generation", 1},
                                {"created_at", 1.0},
                                {"updated_at", 2.0},
                                {"result_manifest",
                                 {{"policy_version", 2}, {"kind", "managed_lpc_files"}, {"core_version", "x"}, {"files", files}}},
                                {"error_code", nullptr}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(zav_api::JobView().validate(view));
    }
}
BENCHMARK(BM_ValidateJobView);

}  // namespace

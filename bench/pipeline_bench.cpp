// The whole-recording analysis with default settings (REAPER by the
// library's own tracker) on the input of speech_like.h. The stage times of
// the same run are in pipeline_stages_bench.
//
// BM_AnalyzeAudioCold is one analysis, the first in the process, as in an
// analysis child: it pays the FFT plans and the first touch of every page.
// It runs first, so it is only cold when the process runs it (a filter that
// selects it, or no filter). BM_AnalyzeAudioWarm repeats the analysis in a
// process that has made them already.
//
// `pipeline_bench --write-wav PATH` writes the input as a WAV file and exits,
// so that bench/pipeline_compare.sh can hand the same sound to praat.
// `pipeline_bench --dump PATH` writes the analysis table (every column, 17
// significant digits) as CSV, so that a change meant to leave the numbers
// alone can be checked with bench/compare_tables.py.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <variant>
#include <fstream>
#include <iostream>

#include "phonetic_core/services/acoustic.h"
#include "speech_like.h"

namespace {

using bench_input_signal::AudioInput;
using bench_input_signal::bench_input;

void analyze(benchmark::State& state) {
    const AudioInput audio = bench_input();
    phonetic_core::ports::AcousticBackends backends;
    backends.reaper = phonetic_core::ports::port_reaper;
    const phonetic_core::models::AcousticConfig config;
    for (auto _ : state) {
        auto result = phonetic_core::services::analyze_audio(audio, config, {}, backends);
        benchmark::DoNotOptimize(result.parameters.size());
    }
    state.counters["audio_s"] = audio.duration_seconds();
}

void BM_AnalyzeAudioCold(benchmark::State& state) { analyze(state); }
BENCHMARK(BM_AnalyzeAudioCold)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_AnalyzeAudioWarm(benchmark::State& state) { analyze(state); }
BENCHMARK(BM_AnalyzeAudioWarm)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--write-wav") == 0) {
        const auto bytes = zav_worker::io::encode_wav(bench_input());
        std::ofstream out(argv[2], std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::cerr << "cannot write " << argv[2] << '\n';
            return 1;
        }
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--dump") == 0) {
        phonetic_core::ports::AcousticBackends backends;
        backends.reaper = phonetic_core::ports::port_reaper;
        const auto table =
            phonetic_core::services::analyze_audio(bench_input(), phonetic_core::models::AcousticConfig(), {}, backends)
                .to_dataframe();
        std::FILE* out = std::fopen(argv[2], "w");
        if (!out) {
            std::cerr << "cannot write " << argv[2] << '\n';
            return 1;
        }
        const auto names = table.names();
        for (std::size_t c = 0; c < names.size(); ++c) std::fprintf(out, "%s%s", c ? "," : "", names[c].c_str());
        std::fputc('\n', out);
        for (std::size_t r = 0; r < table.row_count(); ++r) {
            for (std::size_t c = 0; c < names.size(); ++c) {
                if (c) std::fputc(',', out);
                const auto& column = table.column(names[c]);
                if (const auto* v = std::get_if<phonetic_core::models::NumericColumn>(&column)) {
                    std::fprintf(out, "%.17g", (*v)[r]);
                } else {
                    std::fputs(std::get<phonetic_core::models::TextColumn>(column)[r].c_str(), out);
                }
            }
            std::fputc('\n', out);
        }
        return std::fclose(out) == 0 ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

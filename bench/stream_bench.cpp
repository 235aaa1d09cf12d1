// The bounded block pipeline (iter_parameters) next to the one-file
// analysis, on the 45 s speech-like input of speech_like.h (44.1 kHz,
// default settings, REAPER by the library's own tracker).
//
//   BM_OneFile          analyze_audio on the whole 45 s
//   BM_Stream           iter_parameters on the same 45 s, mono
//   BM_StreamWithEgg    the same as channel 1 of a stereo recording whose
//                       channel 0 is an EGG contact wave
//   BM_ScanAndEggCycles the two passes before the analysis, on that input
//   BM_ReaderStereo     one read of that input (the source's own cost)
// Each reports the audio length of one iteration ("audio_s"): the time per
// audio minute is the CPU time x 60 / audio_s.
//
// `stream_bench --agreement` prints, per column, how far the blocks of the
// 45 s input stand from its one-file analysis.
//
// `stream_bench --long MINUTES` streams MINUTES of 44.1 kHz stereo (EGG on
// channel 0, the 45 s input repeated on channel 1) through iter_parameters
// and prints the wall time, the time per audio minute, the peak resident
// memory of the process and the longest interval between progress reports.
// The reader makes samples on demand, so the source holds no more than the
// 45 s tile (4 MB of 16-bit samples).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <variant>

#include "phonetic_core/services/acoustic.h"
#include "phonetic_core/services/acoustic_stream.h"
#include "speech_like.h"

namespace {

using namespace phonetic_core;
using bench_input_signal::bench_input;

constexpr double FS = 44100.0;

// The tile of audio every reader repeats, as 16-bit samples.
const std::vector<std::int16_t>& tile() {
    static const std::vector<std::int16_t> t = [] {
        const models::AudioInput a = bench_input();
        return std::get<std::vector<std::int16_t>>(a.samples().storage());
    }();
    return t;
}

// An EGG contact wave whose F0 glides as the tile's voice does:
// f0(t) = 150 + 50 sin(2 pi 0.3 t).
double egg_at(double t) {
    const double w = 2.0 * std::numbers::pi * 0.3;
    const double cycles = 150.0 * t - 50.0 / w * std::cos(w * t);
    const double phase = cycles - std::floor(cycles);
    auto raised = [](double u) { return u <= 0 ? 0.0 : u >= 1 ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * u); };
    return raised(phase / 0.1) * (1.0 - raised((phase - 0.4) / 0.2));
}

services::SampleReader reader(std::size_t channels) {
    return [channels](std::int64_t first, std::int64_t last) {
        const auto& audio = tile();
        models::ChannelMatrix m;
        m.frames = static_cast<std::size_t>(last - first);
        m.channels = channels;
        m.two_dimensional = true;
        m.data.resize(m.frames * channels);
        for (std::int64_t i = first; i < last; ++i) {
            const double v = audio[static_cast<std::size_t>(i) % audio.size()] / 32768.0;
            const auto row = static_cast<std::size_t>(i - first) * channels;
            if (channels == 1) {
                m.data[row] = v;
            } else {
                m.data[row] = 0.5 * egg_at(static_cast<double>(i) / FS);
                m.data[row + 1] = v;
            }
        }
        return m;
    };
}

ports::AcousticBackends port_backends() {
    ports::AcousticBackends b;
    b.reaper = ports::port_reaper;
    return b;
}

std::size_t drain(services::ParameterStream& stream) {
    std::size_t rows = 0;
    while (auto r = stream.next()) rows += r->columns.row_count();
    return rows;
}

// The audio length of one iteration; time per audio minute = CPU time x 60 / audio_s.
void per_minute(benchmark::State& state, double audio_s) { state.counters["audio_s"] = audio_s; }

void BM_OneFile(benchmark::State& state) {
    const models::AudioInput audio = bench_input();
    const models::AcousticConfig config;
    for (auto _ : state) {
        auto result = services::analyze_audio(audio, config, {}, port_backends());
        benchmark::DoNotOptimize(result.parameters.size());
    }
    per_minute(state, audio.duration_seconds());
}
BENCHMARK(BM_OneFile)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Stream(benchmark::State& state) {
    const auto n = static_cast<std::int64_t>(tile().size());
    for (auto _ : state) {
        services::ParameterStream stream(reader(1), n, static_cast<std::int64_t>(FS), 1, models::AcousticConfig(), {},
                                         port_backends());
        benchmark::DoNotOptimize(drain(stream));
    }
    per_minute(state, static_cast<double>(n) / FS);
}
BENCHMARK(BM_Stream)->Unit(benchmark::kMillisecond)->Iterations(2);

services::StreamOptions egg_options() {
    services::StreamOptions o;
    o.audio_channel = 1;
    o.egg = services::JointEggSettings{};
    return o;
}

void BM_StreamWithEgg(benchmark::State& state) {
    const auto n = static_cast<std::int64_t>(tile().size());
    for (auto _ : state) {
        services::ParameterStream stream(reader(2), n, static_cast<std::int64_t>(FS), 2, models::AcousticConfig(),
                                         egg_options(), port_backends());
        benchmark::DoNotOptimize(drain(stream));
    }
    per_minute(state, static_cast<double>(n) / FS);
}
BENCHMARK(BM_StreamWithEgg)->Unit(benchmark::kMillisecond)->Iterations(2);

// The passes before the analysis on the stereo input, the reader's own cost
// included: the scan, then the EGG cycles.
void BM_ScanAndEggCycles(benchmark::State& state) {
    const auto n = static_cast<std::int64_t>(tile().size());
    const models::AcousticConfig config;
    const auto plan = services::layout(n, static_cast<std::int64_t>(FS), config);
    const auto read = reader(2);
    for (auto _ : state) {
        const auto refs = services::scan(read, n, static_cast<std::int64_t>(FS), 2, config, plan, 1);
        const auto cycles = services::egg_cycles(read, n, static_cast<std::int64_t>(FS), 2, refs,
                                                 *egg_options().egg, 1);
        benchmark::DoNotOptimize(cycles.row_count());
    }
    per_minute(state, static_cast<double>(n) / FS);
}
BENCHMARK(BM_ScanAndEggCycles)->Unit(benchmark::kMillisecond)->Iterations(3);

// The reader alone, for the share of the figures above that is the source's.
void BM_ReaderStereo(benchmark::State& state) {
    const auto n = static_cast<std::int64_t>(tile().size());
    const auto read = reader(2);
    for (auto _ : state) benchmark::DoNotOptimize(read(0, n).data.size());
    per_minute(state, static_cast<double>(n) / FS);
}
BENCHMARK(BM_ReaderStereo)->Unit(benchmark::kMillisecond)->Iterations(3);

int run_long(double minutes) {
    using clock = std::chrono::steady_clock;
    const auto n = static_cast<std::int64_t>(minutes * 60.0 * FS);
    const auto t0 = clock::now();
    auto last_report = t0;
    double longest_gap = 0.0;
    services::ParameterStream stream(reader(2), n, static_cast<std::int64_t>(FS), 2, models::AcousticConfig(),
                                     egg_options(), port_backends(), {}, [&](std::string_view, double) {
                                         const auto now = clock::now();
                                         longest_gap = std::max(longest_gap,
                                                                std::chrono::duration<double>(now - last_report).count());
                                         last_report = now;
                                     });
    std::size_t rows = 0;
    std::size_t cycles = 0;
    while (auto r = stream.next()) {
        if (r->kind == services::RECORD_EGG_CYCLES) {
            cycles = r->columns.row_count();
        } else {
            rows += r->columns.row_count();
        }
    }
    const double wall = std::chrono::duration<double>(clock::now() - t0).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("audio %.1f min, %zu frames, %zu cycles\n", minutes, rows, cycles);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("wall %.1f s, %.2f s per audio minute\n", wall, wall / minutes);
    std::printf("processor %.1f s, %.2f s per audio minute\n", cpu, cpu / minutes);
    std::printf("peak resident memory %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    std::printf("longest interval between progress reports %.2f s\n", longest_gap);
    return 0;
}

// The blocks of iter_parameters next to the one-file analysis of the same
// 45 s (with the stream's silence reference, so that both mask alike): per
// numeric column, the frames that hold a value in one and not the other and
// the largest difference relative to max(1, |value|).
int run_agreement() {
    const auto n = static_cast<std::int64_t>(tile().size());
    services::ParameterStream stream(reader(1), n, static_cast<std::int64_t>(FS), 1, models::AcousticConfig(), {},
                                     port_backends());
    std::vector<services::StreamRecord> records;
    while (auto r = stream.next()) records.push_back(std::move(*r));
    services::AnalyzeOptions options;
    options.selective = true;
    options.silence_reference_db = records.front().metadata.reference_intensity_db;
    const auto whole =
        services::analyze_audio(bench_input(), models::AcousticConfig(), {}, port_backends(), {}, options)
            .to_dataframe();
    // Frames within a block's context of an owned-range boundary.
    const auto plan = stream.plan();
    auto near_edge = [&](std::size_t g) {
        for (std::size_t b = 1; b < plan.blocks.size(); ++b) {
            const auto d = static_cast<std::int64_t>(g) - plan.blocks[b].first;
            if (d >= -plan.context_frames && d < plan.context_frames) return true;
        }
        return false;
    };
    std::printf("%-22s %8s %8s %8s %12s %12s\n", "column", "frames", "presence", "at edges", "worst", "worst inner");
    for (const auto& name : whole.names()) {
        if (!std::holds_alternative<models::NumericColumn>(whole.column(name))) continue;
        std::vector<double> blocks;
        for (const auto& r : records) {
            const auto& c = r.columns.numeric(name);
            blocks.insert(blocks.end(), c.begin(), c.end());
        }
        const auto& w = whole.numeric(name);
        std::size_t presence = 0;
        std::size_t at_edges = 0;
        double worst = 0.0;
        double worst_inner = 0.0;
        for (std::size_t i = 0; i < w.size() && i < blocks.size(); ++i) {
            if (std::isfinite(w[i]) != std::isfinite(blocks[i])) {
                ++presence;
                if (near_edge(i)) ++at_edges;
            } else if (std::isfinite(w[i])) {
                const double d = std::fabs(w[i] - blocks[i]) / std::max(1.0, std::fabs(w[i]));
                worst = std::max(worst, d);
                if (!near_edge(i)) worst_inner = std::max(worst_inner, d);
            }
        }
        std::printf("%-22s %8zu %8zu %8zu %12.3g %12.3g\n", name.c_str(), blocks.size(), presence, at_edges, worst,
                    worst_inner);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--long") == 0) return run_long(std::atof(argv[2]));
    if (argc == 2 && std::strcmp(argv[1], "--agreement") == 0) return run_agreement();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

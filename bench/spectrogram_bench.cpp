// One display spectrogram of a 1 s, 10 s and 60 s window of 44.1 kHz
// speech-like sound at width 1000: in process, and through a one-shot child
// of the built zav executable (child start, WAV decode and reply included).
// bench/spectrogram_compare.sh sets these beside the praat program's
// To Spectrogram of the same windows.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "phonetic_core/spectrogram.h"
#include "speech_like.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/native/bounded_child.h"
#include "zav_worker/spectrogram_preview.h"

namespace {

constexpr double RATE = 44100.0;
constexpr double RECORDING_SECONDS = 62.0;
constexpr double WINDOW_START = 1.0;

const phonetic_core::models::AudioInput& recording() {
    static const auto audio = bench_input_signal::speech_like(RATE, RECORDING_SECONDS);
    return audio;
}

void InProcess(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0));
    const phonetic_core::SpectrogramRequest r{0, WINDOW_START, WINDOW_START + seconds, 1000};
    recording();  // made once, outside the timed loop
    for (auto _ : state) {
        auto p = phonetic_core::spectrogram_preview(recording(), r);
        benchmark::DoNotOptimize(p.pixels.data());
    }
}
BENCHMARK(InProcess)->Arg(1)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

// The WAV holds the window and its margins only, as a viewer sends it.
void OneShotChild(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0));
    const zav_worker::io::Limits limits(zav_worker::io::LimitOverrides{.samples = zav_worker::PREVIEW_MAX_SAMPLES});
    const auto wav =
        zav_worker::io::slice_wav(recording(), WINDOW_START - 0.01, WINDOW_START + seconds + 0.01, limits);
    const std::string header = zav_worker::preview_header(wav.size(), 0, 0.01, seconds + 0.01, 1000);
    std::string input = header;
    input.append(reinterpret_cast<const char*>(wav.data()), wav.size());
    const std::string zav = (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "zav").string();
    const std::vector<std::string> argv{zav, "--zav-worker", std::string(zav_worker::SPECTROGRAM_PREVIEW_MODULE)};
    for (auto _ : state) {
        const std::string out = zav_worker::native::run_bounded_child(
            argv, input, {.output_bytes = zav_worker::PREVIEW_OUTPUT_MAX_BYTES, .timeout_seconds = 60});
        const auto reply = zav_worker::parse_preview_output(out);
        benchmark::DoNotOptimize(reply.size());
    }
}
BENCHMARK(OneShotChild)->Arg(1)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

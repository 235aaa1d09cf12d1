// Listening copies of long recordings (annotation_audio.h) against the
// bounds of the work: the same file's SHA-256 alone (the second pass every
// preview makes) and, for the resampling cases, the samples read as floats
// without converting them.
//
//   build/bench/research_audio_bench --benchmark_min_time=1
//
// Cases: 20 minutes of 44.1 kHz stereo 16-bit (to 8 kHz, first channel, as
// a one-hour file would go), 10 minutes of 48 kHz mono 24-bit (same rate,
// only the sample format changes) and 2 minutes of 96 kHz 6-channel floats
// with every channel kept (to 44.1 kHz), and 2 minutes of 48 kHz 6-channel
// 16-bit (69 MB, just above the budget) with every channel kept (to 44.1 kHz).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zav_desktop/annotation_audio.h"

namespace fs = std::filesystem;

namespace {

struct Case {
    const char* name;
    int rate;
    int channels;
    int format;
    double seconds;
    bool keep_channels;
};

constexpr Case CASES[] = {
    {"stereo_44k1_20min", 44'100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1200.0, false},
    {"mono_48k_24bit_10min", 48'000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 600.0, false},
    {"six_96k_float_2min", 96'000, 6, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 120.0, true},
    {"six_48k_16bit_2min", 48'000, 6, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 120.0, true},
};

struct Files {
    fs::path root;
    std::vector<fs::path> paths;
    Files() {
        std::string pattern = (fs::temp_directory_path() / "zav-research-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        for (const Case& c : CASES) {
            const fs::path path = root / (std::string(c.name) + ".wav");
            SF_INFO info{};
            info.samplerate = c.rate;
            info.channels = c.channels;
            info.format = c.format;
            SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
            std::vector<float> block(static_cast<std::size_t>(c.rate) * c.channels);
            const auto total = static_cast<long>(c.seconds);
            for (long second = 0; second < total; ++second) {
                for (int i = 0; i < c.rate; ++i) {
                    const double t = second + static_cast<double>(i) / c.rate;
                    for (int ch = 0; ch < c.channels; ++ch) {
                        block[static_cast<std::size_t>(i) * c.channels + ch] =
                            static_cast<float>(0.3 * std::sin(2 * M_PI * (120.0 + 40 * ch) * t));
                    }
                }
                sf_writef_float(file, block.data(), c.rate);
            }
            sf_close(file);
            paths.push_back(path);
        }
    }
    ~Files() { fs::remove_all(root); }
};

Files& files() {
    static Files made;
    return made;
}

void BM_preview(benchmark::State& state) {
    const Case& c = CASES[state.range(0)];
    const int fd = ::open(files().paths[state.range(0)].c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const zav_desktop::AudioPreview preview = zav_desktop::preview_audio(fd, zav_desktop::MAX_PREVIEW_BYTES, c.keep_channels);
        bytes = preview.payload.size();
        benchmark::DoNotOptimize(preview.payload.data());
    }
    state.SetLabel(std::string(c.name) + " -> " + std::to_string(bytes) + " bytes");
    state.counters["source_s_per_s"] =
        benchmark::Counter(c.seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    ::close(fd);
}
BENCHMARK(BM_preview)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The digest alone: the floor of any preview (it reads the whole file once).
void BM_source_hash(benchmark::State& state) {
    const int fd = ::open(files().paths[state.range(0)].c_str(), O_RDONLY | O_CLOEXEC);
    for (auto _ : state) benchmark::DoNotOptimize(zav_desktop::source_hash(fd));
    state.SetLabel(CASES[state.range(0)].name);
    ::close(fd);
}
BENCHMARK(BM_source_hash)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The samples read as floats through libsndfile, nothing else: the floor of
// a conversion.
void BM_read_floats(benchmark::State& state) {
    const fs::path& path = files().paths[state.range(0)];
    for (auto _ : state) {
        SF_INFO info{};
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
        std::vector<float> block(static_cast<std::size_t>(info.samplerate) * 10 * info.channels);
        while (sf_readf_float(file, block.data(), info.samplerate * 10) > 0) {
        }
        sf_close(file);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetLabel(CASES[state.range(0)].name);
}
BENCHMARK(BM_read_floats)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

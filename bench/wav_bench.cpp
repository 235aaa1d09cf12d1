// Bounded WAV decoding and encoding at the default sample bound
// (2,000,000 samples) and TextGrid text decoding at the default text bound;
// ProbeChunks/N: the chunk walk of probe_wav_file over a file on disk of N
// empty "JUNK" chunks before its format and data chunks (10,000,000 of them
// make the 80 MB file of a hostile upload).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "zav_worker/io/annotations.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/io/wav_file.h"

using namespace zav_worker::io;
using phonetic_core::models::AudioInput;
using phonetic_core::models::SampleArray;

namespace {

template <class T>
AudioInput tone(std::size_t frames, std::size_t channels) {
    std::vector<T> v(frames * channels);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double x = 0.5 * std::sin(0.01 * static_cast<double>(i));
        if constexpr (std::is_floating_point_v<T>) {
            v[i] = static_cast<T>(x);
        } else {
            v[i] = static_cast<T>(x * 30000.0);
        }
    }
    return AudioInput(SampleArray::interleaved(std::move(v), channels), 44100);
}

void ProbeChunks(benchmark::State& state) {
    const auto junk = static_cast<std::size_t>(state.range(0));
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("zav-chunks-" + std::to_string(::getpid()) + ".wav");
    {
        std::vector<char> bytes;
        const auto put = [&](const void* p, std::size_t n) {
            bytes.insert(bytes.end(), static_cast<const char*>(p), static_cast<const char*>(p) + n);
        };
        const auto put32 = [&](std::uint32_t v) { put(&v, 4); };
        const auto put16 = [&](std::uint16_t v) { put(&v, 2); };
        bytes.reserve(12 + 8 * junk + 24 + 8 + 2);
        put("RIFF", 4);
        put32(0);
        put("WAVE", 4);
        for (std::size_t i = 0; i < junk; ++i) {
            put("JUNK", 4);
            put32(0);
        }
        put("fmt ", 4);
        put32(16);
        put16(1);
        put16(1);
        put32(16000);
        put32(32000);
        put16(2);
        put16(16);
        put("data", 4);
        put32(2);
        put16(0);
        const std::uint32_t riff = static_cast<std::uint32_t>(bytes.size() - 8);
        std::memcpy(bytes.data() + 4, &riff, 4);
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    bool refused = false;
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(probe_wav_file(path));
        } catch (const FormatError&) {
            refused = true;
        }
    }
    state.SetLabel(refused ? "refused" : "walked");
    std::filesystem::remove(path);
}
BENCHMARK(ProbeChunks)->Arg(1000)->Arg(10'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

template <class T>
void BM_DecodeWav(benchmark::State& state) {
    const auto bytes = encode_wav(tone<T>(1'000'000, 2));
    for (auto _ : state) benchmark::DoNotOptimize(decode_wav(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeWav<std::int16_t>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeWav<float>)->Unit(benchmark::kMillisecond);

template <class T>
void BM_EncodeWav(benchmark::State& state) {
    // 1,800,000 samples: a 64-bit file of them stays under the output bound.
    const AudioInput audio = tone<T>(900'000, 2);
    std::size_t size = 0;
    for (auto _ : state) {
        const auto bytes = encode_wav(audio);
        size = bytes.size();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeWav<std::int16_t>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeWav<double>)->Unit(benchmark::kMillisecond);

// A TextGrid-sized text (just under the default text bound) as UTF-8 or as
// UTF-16 little-endian with its mark.
void BM_DecodeTextGridText(benchmark::State& state) {
    const bool utf16 = state.range(0) == 1;
    const std::string line8 = "            text = \"\u0283\u0251 \u97f3\u8282\"\n";
    const std::u16string line16 = u"            text = \"\u0283\u0251 \u97f3\u8282\"\n";
    std::vector<std::uint8_t> bytes;
    if (utf16) bytes = {0xFF, 0xFE};
    const std::size_t line_bytes = utf16 ? 2 * line16.size() : line8.size();
    while (bytes.size() + line_bytes < DEFAULT_TEXT_BYTES) {
        if (utf16) {
            for (char16_t u : line16) {
                bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
                bytes.push_back(static_cast<std::uint8_t>(u >> 8));
            }
        } else {
            bytes.insert(bytes.end(), line8.begin(), line8.end());
        }
    }
    for (auto _ : state) benchmark::DoNotOptimize(decode_textgrid_text(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeTextGridText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

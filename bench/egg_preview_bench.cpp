// Update latency of the interactive EGG preview on both Linux roads, as the
// page drives it, with the built `zav` as the child:
//   persistent/open          a 20-minute stereo 48 kHz WAV (about 230 MB)
//                            opened from its file (the header walk, the
//                            whole file hashed, the 1 kHz overview)
//   persistent/cp            copying the same file on the same disk: the
//                            physical floor of any open
//   persistent/open_2gb, persistent/cp_2gb
//                            the same for the largest file the desktop
//                            opens (2,000,000,000 bytes: the 20 minutes of
//                            samples and a "JUNK" chunk after them)
//   persistent/first_update  the first view of a session just opened on
//                            the 20-minute file (its open not timed)
//   persistent/region        a new 10 s region each call (prepared blocks,
//                            events, F0 and the display of the region)
//   persistent/micro         the same region, the micro window moved
//   persistent/db_range      the same region, the dB range changed
//   one_shot/region, micro, db_range
//                            the same on the server road: a fresh bounded
//                            child per call, the recording (60 s, the
//                            largest the road takes whole) in the sealed
//                            memory file and the session in the checkpoint
// Targets: an update within 150 ms on the persistent road and 400 ms on the
// one-shot road. Figures are milliseconds per call (real time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "bench_runtime.h"
#include "egg_signal.h"
#include "zav_worker/egg_interactive.h"
#include "zav_worker/egg_interactive_child.h"
#include "zav_worker/entries.h"

namespace {

namespace fs = std::filesystem;
using zav_worker::egg_interactive::InteractivePreview;
using zav_worker::egg_interactive::Json;
using zav_worker::egg_interactive::Road;

constexpr std::int64_t RATE = 48000;

// The benchmarks' synthetic EGG recording as a 16-bit stereo WAV file,
// written in blocks.
void write_recording(const fs::path& path, double seconds) {
    const auto frames = static_cast<std::uint64_t>(seconds * RATE);
    const std::uint64_t data = frames * 4;
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(static_cast<std::uint32_t>(36 + data));
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(RATE);
    u32(RATE * 4);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(static_cast<std::uint32_t>(data));
    bench_egg_signal::EggFrames source(RATE, 32000.0);
    std::vector<std::int16_t> block;
    for (std::uint64_t i = 0; i < frames; ++i) {
        std::int16_t contact = 0, speech = 0;
        source.next(contact, speech);
        block.push_back(contact);
        block.push_back(speech);
        if (block.size() >= 1 << 20) {
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
            block.clear();
        }
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
}

// The benchmark's folder; it and its recordings (over 4 GB with the
// largest file and its copy) are removed when the program ends.
const fs::path& folder() {
    static const fs::path* path = [] {
        std::string pattern = (fs::temp_directory_path() / "zav-egg-preview-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        const fs::path* made = new fs::path(pattern);  // outlives every static, for the exit handler
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(folder(), ignored);
        });
        return made;
    }();
    return *path;
}

const fs::path& long_file() {
    static const fs::path path = [] {
        const fs::path file = folder() / "session-20min.wav";
        write_recording(file, 1200.0);
        return file;
    }();
    return path;
}

// The 20-minute recording followed by a "JUNK" chunk, 2,000,000,000 bytes in all.
const fs::path& largest_file() {
    static const fs::path path = [] {
        constexpr std::uint64_t SIZE = zav_worker::egg_interactive::FILE_MAX_BYTES;
        const fs::path file = folder() / "session-2gb.wav";
        fs::copy_file(long_file(), file, fs::copy_options::overwrite_existing);
        const std::uint64_t head = fs::file_size(file);
        std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
        const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
        out.seekp(4);
        u32(static_cast<std::uint32_t>(SIZE - 8));
        out.seekp(static_cast<std::streamoff>(head));
        out.write("JUNK", 4);
        u32(static_cast<std::uint32_t>(SIZE - head - 8));
        const std::vector<char> zeros(1 << 20, 0);
        for (std::uint64_t at = head + 8; at < SIZE; at += zeros.size()) {
            out.write(zeros.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(zeros.size(), SIZE - at)));
        }
        return file;
    }();
    return path;
}

std::vector<std::uint8_t> short_bytes() {
    static const std::vector<std::uint8_t> bytes = [] {
        const fs::path file = folder() / "take-60s.wav";
        write_recording(file, 60.0);
        std::ifstream in(file, std::ios::binary);
        return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    return bytes;
}

zav_worker::egg_interactive::Options options(Road road) {
    bench_runtime::runtime_profile();
    zav_worker::egg_interactive::Options o;
    o.road = road;
    o.memory_bytes = road == Road::persistent ? zav_worker::egg_interactive::LOCAL_MEMORY_BYTES
                                              : zav_worker::egg_interactive::SERVER_MEMORY_BYTES;
    return o;
}

Json region(double start, double micro_center, double vmin) {
    return Json{{"mode", "preview"},
                {"roi_start", start},
                {"roi_end", start + 10.0},
                {"micro_center", micro_center},
                {"micro_width_ms", 50.0},
                {"spec_vmin", vmin}};
}

void open_file(benchmark::State& state, const fs::path& file) {
    InteractivePreview host(options(Road::persistent));
    for (auto _ : state) {
        const Json session = host.open("local", {}, file);
        benchmark::DoNotOptimize(session);
    }
    state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(fs::file_size(file)) / 1e6,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

void copy_floor(benchmark::State& state, const fs::path& file) {
    for (auto _ : state) {
        const fs::path copy = folder() / "copy.wav";
        fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
        fs::remove(copy);
    }
    state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(fs::file_size(file)) / 1e6,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PersistentOpen(benchmark::State& s) { open_file(s, long_file()); }
void BM_PersistentCopyFloor(benchmark::State& s) { copy_floor(s, long_file()); }
void BM_PersistentOpenLargest(benchmark::State& s) { open_file(s, largest_file()); }
void BM_PersistentCopyLargest(benchmark::State& s) { copy_floor(s, largest_file()); }

void BM_PersistentFirstUpdate(benchmark::State& state) {
    InteractivePreview host(options(Road::persistent));
    for (auto _ : state) {
        state.PauseTiming();
        const Json session = host.open("local", {}, long_file());
        const std::string token = session["session_id"];
        state.ResumeTiming();
        const Json view = host.update("local", token, region(600.0, 605.0, -70.0));
        benchmark::DoNotOptimize(view);
        state.PauseTiming();
        host.release("local", token);
        state.ResumeTiming();
    }
}

// kind 0: a new region per call; 1: the micro window moves; 2: the dB range.
void updates(benchmark::State& state, Road road, int kind) {
    InteractivePreview host(options(road));
    const Json session = road == Road::persistent ? host.open("local", {}, long_file()) : host.open("local", short_bytes());
    const std::string token = session["session_id"];
    const double base = road == Road::persistent ? 600.0 : 20.0;
    host.update("local", token, region(base, base + 5.0, -70.0));  // the session's first view
    int i = 0;
    for (auto _ : state) {
        ++i;
        Json config = region(base, base + 5.0, -70.0);
        if (kind == 0) config = region(base + 10.0 * (i % 3 + 1), base + 10.0 * (i % 3 + 1) + 5.0, -70.0);
        if (kind == 1) config["micro_center"] = base + 5.0 + 0.01 * (i % 50);
        if (kind == 2) config["spec_vmin"] = -70.0 - (i % 20);
        const Json view = host.update("local", token, config);
        benchmark::DoNotOptimize(view);
    }
}

void BM_PersistentRegion(benchmark::State& s) { updates(s, Road::persistent, 0); }
void BM_PersistentMicro(benchmark::State& s) { updates(s, Road::persistent, 1); }
void BM_PersistentDbRange(benchmark::State& s) { updates(s, Road::persistent, 2); }
void BM_OneShotRegion(benchmark::State& s) { updates(s, Road::one_shot, 0); }
void BM_OneShotMicro(benchmark::State& s) { updates(s, Road::one_shot, 1); }
void BM_OneShotDbRange(benchmark::State& s) { updates(s, Road::one_shot, 2); }

}  // namespace

BENCHMARK(BM_PersistentOpen)->Name("persistent/open")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PersistentCopyFloor)->Name("persistent/cp")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PersistentOpenLargest)->Name("persistent/open_2gb")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PersistentCopyLargest)->Name("persistent/cp_2gb")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PersistentFirstUpdate)->Name("persistent/first_update")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_PersistentRegion)->Name("persistent/region")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);
BENCHMARK(BM_PersistentMicro)->Name("persistent/micro")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_PersistentDbRange)->Name("persistent/db_range")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_OneShotRegion)->Name("one_shot/region")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);
BENCHMARK(BM_OneShotMicro)->Name("one_shot/micro")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_OneShotDbRange)->Name("one_shot/db_range")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The vocal-tract tube synthesizer: speed of the time-domain tube at
// 48 kHz (one core; the counter "x_realtime" is seconds of audio per second
// of computing) and of the 4096-bin transfer function of one pose.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "phonetic_core/vocal_tract/tube.h"

namespace vt = phonetic_core::vocal_tract;

namespace {

constexpr std::size_t BLOCK = 960;  // 20 ms, the live output's block
constexpr std::size_t BLOCKS = 50;  // one second per iteration

void report(benchmark::State& state) {
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(BLOCKS * BLOCK) / vt::OUTPUT_RATE,
                                                      benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

// A steady vowel, velum shut: the common case of live phonation.
static void BM_TubeSteadyVowel(benchmark::State& state) {
    const vt::AreaFunction a = vt::tract_shape("a", vt::TractSize::adult_male);
    const vt::GlottisParams g;
    vt::TubeSynthesizer s;
    s.set_perturbation({0.5, 2.0, 3});
    s.reset(a, g);
    std::vector<double> out(BLOCK);
    for (auto _ : state) {
        for (std::size_t b = 0; b < BLOCKS; ++b) s.render(a, g, BLOCK, out);
        benchmark::DoNotOptimize(out.data());
    }
    report(state);
}
BENCHMARK(BM_TubeSteadyVowel)->Unit(benchmark::kMillisecond);

// The worst case: a new pose every block (coefficients recomputed every
// 4 lattice steps), the nasal branch open, frication noise.
static void BM_TubeGlidingNasal(benchmark::State& state) {
    std::vector<vt::AreaFunction> poses;
    for (const char* name : {"a", "i", "alveolar-fricative", "u"}) {
        poses.push_back(vt::tract_shape(name, vt::TractSize::adult_male));
        poses.back().velum_area_cm2 = 0.3;
    }
    const vt::GlottisParams g;
    vt::TubeSynthesizer s;
    s.reset(poses[0], g);
    std::vector<double> out(BLOCK);
    std::size_t k = 0;
    for (auto _ : state) {
        for (std::size_t b = 0; b < BLOCKS; ++b) s.render(poses[++k % poses.size()], g, BLOCK, out);
        benchmark::DoNotOptimize(out.data());
    }
    report(state);
}
BENCHMARK(BM_TubeGlidingNasal)->Unit(benchmark::kMillisecond);

static void BM_TransferFunction4096(benchmark::State& state) {
    vt::AreaFunction a = vt::tract_shape("i", vt::TractSize::adult_male);
    a.velum_area_cm2 = state.range(0) ? 0.3 : 0.0;
    for (auto _ : state) benchmark::DoNotOptimize(vt::transfer_function(a, 4096, vt::OUTPUT_RATE / 2.0));
}
BENCHMARK(BM_TransferFunction4096)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// ---- The engine over its native libraries (the build's resource folder) ----

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "phonetic_core/vocal_tract/engine.h"

namespace {

vt::Engine& bench_engine() {
    static vt::Engine e("JD2", ZAV_VT_RESOURCES);
    return e;
}

}  // namespace

// Live phonation through the engine: a prepared tube (65 geometry
// sections), 960-sample blocks on the synthesis image.
static void BM_EngineBlockTube(benchmark::State& state) {
    vt::Engine& e = bench_engine();
    const vt::TubeRecord t = e.prepare_tube(e.preset("a"));
    const auto g = e.glottis(120.0);
    std::lock_guard l(e.lock);
    e.reset_tube(t, g);
    for (auto _ : state)
        for (std::size_t b = 0; b < BLOCKS; ++b) benchmark::DoNotOptimize(e.block_tube(t, g, static_cast<int>(BLOCK)));
    report(state);
}
BENCHMARK(BM_EngineBlockTube)->Unit(benchmark::kMillisecond);

// A keyframe-like glide: a new tube prepared every 2 ms (geometry, then
// synthesis), as a render of an IPA sequence does.
static void BM_EngineGlideWithGeometry(benchmark::State& state) {
    vt::Engine& e = bench_engine();
    const std::vector<double> a = e.preset("a"), i = e.preset("i");
    const auto g = e.glottis(120.0);
    std::lock_guard l(e.lock);
    e.reset_tube(e.prepare_tube(a), g);
    std::size_t k = 0;
    for (auto _ : state)
        for (std::size_t b = 0; b < BLOCKS * 10; ++b) {
            const double t = 0.5 + 0.5 * std::sin(0.01 * static_cast<double>(++k));
            std::vector<double> v(a.size());
            for (std::size_t j = 0; j < v.size(); ++j) v[j] = a[j] + t * (i[j] - a[j]);
            benchmark::DoNotOptimize(e.block_tube(e.prepare_tube(v), g, 96));
        }
    report(state);
}
BENCHMARK(BM_EngineGlideWithGeometry)->Unit(benchmark::kMillisecond);

// The full snapshot of one pose (meshes, sections, profiles, transfer
// function, resonances) at 65 sections.
static void BM_EngineSnapshot(benchmark::State& state) {
    vt::Engine& e = bench_engine();
    const std::vector<double> a = e.preset("a");
    for (auto _ : state) benchmark::DoNotOptimize(e.snapshot(a));
}
BENCHMARK(BM_EngineSnapshot)->Unit(benchmark::kMillisecond);

// The acoustic part of a snapshot alone: tube and 4096-bin transfer function.
static void BM_EngineTubeAndTransfer(benchmark::State& state) {
    vt::Engine& e = bench_engine();
    const std::vector<double> a = e.preset("a");
    for (auto _ : state) {
        const vt::TubeRecord t = e.prepare_tube(a);
        vt::AreaFunction af;
        af.length_cm = t.lengths;
        af.area_cm2 = t.areas;
        benchmark::DoNotOptimize(vt::transfer_function(af, 4096, vt::OUTPUT_RATE));
    }
}
BENCHMARK(BM_EngineTubeAndTransfer)->Unit(benchmark::kMicrosecond);

// Praat's own articulatory synthesis of one second (a male Speaker and an
// Artword of 1 s, To Sound at 22050 Hz with its default oversampling),
// timed inside praat with its stopwatch; reported as the same
// "x_realtime" counter. Needs Debian's praat on PATH.
static void BM_PraatArticulatorySynthesis(benchmark::State& state) {
    const std::string script = "/tmp/zav_vt_bench_praat.praat";
    std::ofstream(script) << "sp = Create Speaker: \"s\", \"Male\", \"2\"\n"
                             "aw = Create Artword: \"aw\", 1.0\n"
                             "Set target: 0, 0.5, \"Interarytenoid\"\n"
                             "Set target: 1, 0.5, \"Interarytenoid\"\n"
                             "Set target: 0, 0.1, \"Lungs\"\n"
                             "Set target: 0.1, 0, \"Lungs\"\n"
                             "Set target: 0, 0.4, \"Hyoglossus\"\n"
                             "Set target: 1, 0.4, \"Hyoglossus\"\n"
                             "selectObject: sp, aw\n"
                             "stopwatch\n"
                             "To Sound: 22050, 25, 0, 0, 0, 0, 0, 0, 0, 0, 0\n"
                             "t = stopwatch\n"
                             "appendInfoLine: t\n";
    double total = 0.0;
    for (auto _ : state) {
        FILE* p = popen(("praat --run " + script + " 2>/dev/null").c_str(), "r");
        if (!p) {
            state.SkipWithError("praat not found");
            return;
        }
        char line[128] = {0};
        const bool got = std::fgets(line, sizeof line, p) != nullptr;
        pclose(p);
        if (!got) {
            state.SkipWithError("praat failed");
            return;
        }
        const double seconds = std::atof(line);
        total += seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) / total);
}
BENCHMARK(BM_PraatArticulatorySynthesis)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- Animation precompute against the bare synthesis of the same sequence ----

#include "phonetic_core/vocal_tract/animation.h"
#include "phonetic_core/vocal_tract/source.h"
#include "phonetic_core/vocal_tract/trajectory.h"

namespace {

// Five seconds of speech: a-i-u-e-o glides with a falling pitch curve.
nlohmann::json five_seconds(vt::Engine& e) {
    nlohmann::json frames = nlohmann::json::array();
    for (const char* p : {"a", "i", "u", "e", "o"})
        frames.push_back({{"params", e.validated(nlohmann::json(e.preset(p)))}, {"duration", 1.0}, {"f0", 120.0}});
    return frames;
}

}  // namespace

// Everything playback needs: audio, audition gains, 151 pictures, timeline.
static void BM_PrepareAnimation5s(benchmark::State& state) {
    vt::Engine& e = bench_engine();
    const nlohmann::json frames = five_seconds(e);
    vt::AnimationInputs in;
    in.pitch_curve = {{0.0, 140.0}, {1.0, 100.0}};
    std::size_t pictures = 0;
    for (auto _ : state) pictures = vt::prepare_animation(e, frames, std::nullopt, in).pictures.size();
    state.counters["pictures"] = static_cast<double>(pictures);
}
BENCHMARK(BM_PrepareAnimation5s)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The same sequence synthesised bare: a sampled pose, its tube and 960
// samples per block, nothing else.
static void BM_BareSynthesis5s(benchmark::State& state) {
    vt::Engine& e = bench_engine();
    const auto frames = vt::validate_frames(e, five_seconds(e));
    const vt::Curve pitch = vt::validate_pitch_curve(nlohmann::json{{0.0, 140.0}, {1.0, 100.0}});
    const std::size_t n = 5 * 48000;
    for (auto _ : state) {
        std::lock_guard l(e.lock);
        bool started = false;
        for (std::size_t k = 0; k < n; k += BLOCK) {
            const vt::SampledPose p = vt::sample_trajectory(frames, static_cast<double>(k + BLOCK) / e.sr, pitch, {});
            const vt::TubeRecord t = e.prepare_tube(p.params, p.lip_width);
            const auto g = e.glottis(p.f0);
            if (!started) {
                e.reset_tube(t, g);
                started = true;
            }
            benchmark::DoNotOptimize(e.block_tube(t, g, static_cast<int>(BLOCK)));
        }
    }
}
BENCHMARK(BM_BareSynthesis5s)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Consonants at 48 kHz: pʰa, ba, ma and sa, each a stop gesture (closure,
// release, voice onset) or a constriction before its vowel, rendered the
// way the studio renders keyframes (fine blocks at the gesture's events)
// without pictures. "x_realtime" is seconds of audio per second of
// computing; the engine is to stay at or below 0.2 of real time (x_realtime
// at least 5).
static void BM_ConsonantSequences(benchmark::State& state) {
    vt::Engine& e = bench_engine();
    const auto at = [&](const char* n) {
        return static_cast<std::size_t>(std::find(e.names.begin(), e.names.end(), n) - e.names.begin());
    };
    const std::vector<double> a = e.validated(nlohmann::json(e.preset("a")));
    std::vector<double> lips = a;
    lips[at("LD")] = -0.4;
    std::vector<double> nasal = lips;
    nasal[at("VO")] = 0.5;
    const auto source = [](const char* mode) { return nlohmann::json::parse(vt::to_json(vt::source_preset(mode)).dump()); };
    nlohmann::json frames = nlohmann::json::array();
    const auto stop = [&](double vot, const char* mode) {
        const double aspiration = std::max(0.0, vot - 0.008);
        nlohmann::json f = {{"params", lips}, {"duration", 0.108 + aspiration}, {"f0", 120.0}, {"source", source(mode)}};
        f["stop_timing"] = {{"closure", 0.1}, {"release", 0.008}, {"aspiration", aspiration}, {"vot", vot}};
        frames.push_back(f);
        frames.push_back({{"params", a}, {"duration", 0.3}, {"f0", 120.0}});
    };
    stop(0.058, "voiceless");
    stop(-0.03, "voiced");
    frames.push_back({{"params", nasal}, {"duration", 0.15}, {"f0", 120.0}, {"source", source("voiced")}});
    frames.push_back({{"params", a}, {"duration", 0.3}, {"f0", 120.0}});
    frames.push_back({{"params", e.consonants.at("s").params}, {"duration", 0.2}, {"f0", 120.0}, {"source", source("voiceless")}});
    frames.push_back({{"params", a}, {"duration", 0.3}, {"f0", 120.0}});
    vt::AnimationInputs in;
    in.pictures_enabled = false;
    double seconds = 0.0;
    for (auto _ : state) {
        const vt::PreparedAnimation p = vt::prepare_animation(e, frames, std::nullopt, in);
        seconds = static_cast<double>(p.audio.size()) / e.sr;
        benchmark::DoNotOptimize(p.audio.data());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ConsonantSequences)->Unit(benchmark::kMillisecond)->MinTime(2.0);

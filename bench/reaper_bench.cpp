// The in-process REAPER back end on 60 s of speech-like signal at 16 kHz
// (and the tracker's stages at 16 and 44.1 kHz):
// voiced stretches with gliding F0 and changing vowels, fricative noise and
// pauses, as the whole-recording pipeline meets them on every file.
#include <benchmark/benchmark.h>

#include <ctime>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "phonetic_core/acoustic/pitch/reaper_codec.h"
#include "phonetic_core/acoustic/pitch/reaper_port.h"
#include "phonetic_core/models/audio.h"
#include "phonetic_core/ports/acoustic.h"

namespace {

constexpr double kFs = 16000.0;

// Two-pole resonators in cascade, one per (frequency, bandwidth) pair.
void resonate(std::vector<double>& y, std::initializer_list<std::pair<double, double>> formants, double fs) {
    // Each resonator filters the previous one's output in place and starts from zero state, so a
    // segment carries no ringing over from the one before.
    for (auto [f, b] : formants) {
        // The bandwidth sets the pole radius, the frequency its angle. For 700 Hz and 80 Hz at 16
        // kHz, r is about 0.984, a1 1.895 and a2 -0.969; the input factor 1 - a1 - a2, about
        // 0.074, gives unit gain at 0 Hz.
        const double r = std::exp(-std::numbers::pi * b / fs);
        const double a1 = 2.0 * r * std::cos(2.0 * std::numbers::pi * f / fs);
        const double a2 = -r * r;
        double y1 = 0.0, y2 = 0.0;
        for (double& v : y) {
            const double out = (1.0 - a1 - a2) * v + a1 * y1 + a2 * y2;
            y2 = y1;
            y1 = out;
            v = out;
        }
    }
}

// The fixed seed makes the signal repeatable for a given rate. Segments are appended in the order
// voiced, fricative, voiced, pause until there are enough samples, then the surplus is cut.
std::vector<std::int16_t> speech_like(double seconds, double fs = kFs) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const auto n = static_cast<std::size_t>(seconds * fs);
    std::vector<double> x;
    x.reserve(n);
    int segment = 0;
    while (x.size() < n) {
        // Between 0.15 and 0.5 s, so 2,400 to 8,000 samples at 16 kHz.
        const double dur = 0.15 + 0.35 * uni(rng);
        std::vector<double> seg(static_cast<std::size_t>(dur * fs), 0.0);
        switch (segment++ % 4) {
            case 0:
            case 2: {  // voiced: Rosenberg flow derivative through a vowel
                const double f_start = 80.0 + 170.0 * uni(rng);
                // The glide ends at 0.8 to 1.2 times its start, which keeps F0 between 64 and 300
                // Hz, inside the 60 to 880 Hz range both benchmarks search.
                const double f_end = f_start * (0.8 + 0.4 * uni(rng));
                double t = 0.0, prev = 0.0;
                double phase = 0.0;
                for (double& v : seg) {
                    const double f0 = f_start + (f_end - f_start) * t / dur;
                    // Phase is summed sample by sample, so the pulses stay continuous while F0
                    // moves.
                    phase += f0 / fs;
                    const double u = phase - std::floor(phase);
                    // One cycle of flow rises from 0 to 1 over the first 0.4, falls back to 0 by
                    // 0.56 and stays closed for the rest: u = 0.2 gives 0.5, u = 0.48 about 0.71.
                    const double flow = u < 0.4    ? 0.5 * (1.0 - std::cos(std::numbers::pi * u / 0.4))
                                        : u < 0.56 ? std::cos(std::numbers::pi * (u - 0.4) / 0.32)
                                                   : 0.0;
                    v = flow - prev;
                    prev = flow;
                    t += 1.0 / fs;
                }
                // `segment` was already incremented in the switch, so the third segment made
                // (number 2) sees 3 here and gets the first vowel; in all, every third voiced
                // segment does.
                if (segment % 3 == 0) {
                    resonate(seg, {{700, 80}, {1220, 90}, {2600, 120}}, fs);
                } else {
                    resonate(seg, {{300, 60}, {2300, 100}, {3000, 150}}, fs);
                }
                for (double& v : seg) v *= 4000.0;
                break;
            }
            case 1:  // fricative noise
                for (double& v : seg) v = 300.0 * gauss(rng);
                break;
            default:  // pause
                for (double& v : seg) v = 3.0 * gauss(rng);
                break;
        }
        x.insert(x.end(), seg.begin(), seg.end());
    }
    x.resize(n);
    double peak = 0.0;
    for (double v : x) peak = std::max(peak, std::abs(v));
    std::vector<std::int16_t> pcm(n);
    // Scaling by the peak puts the loudest sample at 16,000 in magnitude, so the conversion to 16
    // bits cannot overflow.
    for (std::size_t i = 0; i < n; ++i) pcm[i] = static_cast<std::int16_t>(std::nearbyint(x[i] / peak * 16000.0));
    return pcm;
}

void BM_PortReaper60s(benchmark::State& state) {
    // The rate given here must match the default rate that speech_like generates at.
    const phonetic_core::models::AudioInput audio(phonetic_core::models::SampleArray::mono(speech_like(60.0)), 16000);
    phonetic_core::ports::ReaperOptions options;
    std::size_t frames = 0;
    for (auto _ : state) {
        const auto track = phonetic_core::ports::port_reaper(audio, 0.005, 60.0, 880.0, options);
        frames = track.times.size();
        benchmark::DoNotOptimize(track.values.data());
    }
    state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_PortReaper60s)->Unit(benchmark::kMillisecond)->Iterations(3);

// The calling thread's CPU time in milliseconds: stage timings that hold on
// a busy machine, where wall-clock time does not.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

// Each stage on its own, to see where the time goes: mean milliseconds of
// CPU time per stage as counters, at the rate given as the argument (Hz).
void BM_TrackerStages60s(benchmark::State& state) {
    const auto fs = static_cast<double>(state.range(0));
    const std::vector<std::int16_t> pcm = speech_like(60.0, fs);
    double t_init = 0.0, t_features = 0.0, t_track = 0.0, t_resample = 0.0;
    auto ms_since = [](double t0) { return thread_cpu_ms() - t0; };
    auto now = [] { return thread_cpu_ms(); };
    for (auto _ : state) {
        // A new tracker per iteration keeps earlier results out of the timings. The stages build
        // on one another, so they run in this order, with t0 taken afresh before each.
        phonetic_core::acoustic::EpochTrackerPort et;
        auto t0 = now();
        et.init(pcm, fs, 60.0, 880.0, true, true);
        t_init += ms_since(t0);
        t0 = now();
        et.compute_features();
        t_features += ms_since(t0);
        t0 = now();
        et.track_epochs();
        t_track += ms_since(t0);
        t0 = now();
        benchmark::DoNotOptimize(et.resample_and_return_results(0.005));
        t_resample += ms_since(t0);
        // These counts are overwritten on each pass and read after the last stage timing, so they
        // add nothing to the stage means.
        state.counters["pulses"] = static_cast<double>(et.pulses().size());
        state.counters["nccf_windows"] = static_cast<double>(et.nccf_window_count());
        state.counters["hypotheses"] = static_cast<double>(et.hypotheses().size());
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["init_ms"] = t_init / runs;
    state.counters["features_ms"] = t_features / runs;
    state.counters["track_ms"] = t_track / runs;
    state.counters["resample_ms"] = t_resample / runs;
}
BENCHMARK(BM_TrackerStages60s)->Arg(16000)->Arg(44100)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

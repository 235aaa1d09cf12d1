// Where the whole-recording analysis spends its time: the stages of the
// default analysis (both F0 branches, REAPER by the library's own tracker)
// run in the pipeline's order on the input of speech_like.h, each timed on
// its own. Counters are seconds per run, averaged over the iterations; the
// branch stages add up the pF0 and rF0 branches. The first iteration pays
// the FFT planning, as the first analysis in a process does.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>

#include "phonetic_core/acoustic/frames/alignment.h"
#include "phonetic_core/acoustic/pitch/f0_praat.h"
#include "phonetic_core/acoustic/pitch/shr.h"
#include "phonetic_core/acoustic/pitch/voicing.h"
#include "phonetic_core/acoustic/spectrum/energy.h"
#include "phonetic_core/acoustic/spectrum/formants_praat.h"
#include "phonetic_core/acoustic/spectrum/spectral_batch.h"
#include "phonetic_core/acoustic/spectrum/spectral_slope.h"
#include "phonetic_core/acoustic/voice/corrections.h"
#include "phonetic_core/acoustic/voice/hnr.h"
#include "phonetic_core/acoustic/voice/jitter_shimmer.h"
#include "phonetic_core/acoustic/voice/periodicity.h"
#include "phonetic_core/ports/acoustic.h"
#include "phonetic_core/praat/sound.h"
#include "speech_like.h"

namespace {

namespace ac = phonetic_core::acoustic;
using Series = std::vector<double>;

// Adds the wall time of each call to the stage's total.
class StageClock {
public:
    // Passes on exactly what `body` returns. The time is added by a destructor, so no temporary is
    // needed for the result, and a body that throws is still counted.
    template <class F>
    decltype(auto) operator()(const std::string& stage, F&& body) {
        const auto start = std::chrono::steady_clock::now();
        // Holds references only: the caller's stage string, even a temporary made from a literal,
        // lives until the full call expression ends, which is after this object is destroyed.
        struct Stop {
            StageClock& clock;
            const std::string& stage;
            std::chrono::steady_clock::time_point start;
            // A stage's first use creates its entry at zero; later calls with the same name add to
            // it.
            ~Stop() { clock.seconds_[stage] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); }
        } stop{*this, stage, start};
        // The result is built before `stop` is destroyed, so the whole body falls inside the
        // measured time.
        return body();
    }
    const std::map<std::string, double>& seconds() const { return seconds_; }

private:
    std::map<std::string, double> seconds_;
};

void BM_PipelineStages(benchmark::State& state) {
    const auto audio = bench_input_signal::bench_input();
    // As in the pipeline: one Praat sound for the formants and the pitch,
    // made before the stages (the input has one channel, its own mono signal).
    const phonetic_core::praat::Sound sound = audio.praat_sound();
    const std::vector<double>& y = sound.channel(0);
    const auto fs = static_cast<double>(audio.sample_rate_hz());
    const phonetic_core::models::AcousticConfig config;
    const double shift = config.frameshift_ms();
    const auto n_periods = static_cast<double>(config.n_periods());
    StageClock clock;
    for (auto _ : state) {
        // Whole frames that fit in the signal, with the fraction dropped: at 16,000 Hz and a 5 ms
        // shift a frame step is 80 samples, so 16,100 samples give 201 frames.
        const auto preliminary = static_cast<std::size_t>(static_cast<double>(y.size()) / (fs * shift / 1000.0));
        const Series intensity = clock("energy", [&] {
            return ac::compute_energy(y, ac::FrameGrid(fs, shift, preliminary), config.energy_window_ms());
        });
        // Runs outside the clock, as do the voiced masks below, so the stage counters do not add
        // up to the benchmark's total time.
        const auto silence = ac::compute_silence_mask(intensity, config.silence_threshold());
        const auto formants = clock("formants", [&] {
            return ac::compute_praat_formants(sound, shift, config.max_formant(), config.num_formants());
        });
        // The formant track's length sets the common frame count n. The F0 tracks are aligned to
        // `times`, and the other formant tracks and the silence mask are resized to n, so index k
        // means the same moment in each.
        const std::size_t n = formants.at("pF1").size();
        Series times(n);
        for (std::size_t k = 0; k < n; ++k) times[k] = static_cast<double>(k) * shift / 1000.0;
        // Copies one formant track and cuts it, or pads it with NaN, to n frames, so a short track
        // yields missing values and not invented frequencies.
        auto track = [&](const char* key) {
            Series v = formants.at(key);
            v.resize(n, std::numeric_limits<double>::quiet_NaN());
            return v;
        };
        const Series f1 = track("pF1"), f2 = track("pF2"), f3 = track("pF3");
        // Alignment to the common grid is counted in the pitch stage, here and for REAPER below,
        // so the two timings cover the same kind of work.
        const Series pf0 = clock("praat_pitch", [&] {
            const auto p = ac::compute_praat_f0_track(sound, shift, config.min_f0(), config.max_f0());
            return ac::align_track_to_grid(p.times(), p.values(), times);
        });
        const Series rf0 = clock("reaper", [&] {
            const auto r = phonetic_core::ports::port_reaper(audio, shift / 1000.0, config.min_f0(), config.max_f0(),
                                                             {config.reaper_hilbert(), config.reaper_no_highpass()});
            return ac::align_track_to_grid(r.times, r.values, times);
        });

        // The mask was computed on the energy stage's frame count, which may differ from n; frames
        // added at the end are marked true, as silent ones are.
        auto silence_n = silence;
        silence_n.resize(n, true);
        // Each stage in this loop runs twice per iteration, once per F0 track and with that
        // track's own voiced mask, and both runs go into one total.
        for (const Series* f0 : {&pf0, &rf0}) {
            const auto voiced = ac::compute_voiced_mask(*f0, &silence_n);
            const auto amps = clock("spectrum", [&] {
                return ac::compute_spectral_features_batch(y, ac::FrameGrid(fs, shift), *f0, f1, f2, f3, n_periods,
                                                           &voiced);
            });
            const auto periodicity = clock("cpp_hnr", [&] {
                return ac::compute_cpp_and_hnr(y, ac::FrameGrid(fs, shift), *f0, n_periods, &voiced, true,
                                               ac::HNR_DEFAULT_BANDS_HZ);
            });
            const auto shr = clock("shr", [&] {
                return ac::compute_shr(y, ac::FrameGrid(fs, shift), *f0, config.min_f0(), config.max_f0(), {}, &voiced);
            });
            const auto slope = clock("slope", [&] {
                return ac::compute_spectral_slope(y, ac::FrameGrid(fs, shift), *f0, config.min_f0(),
                                                  ac::DEFAULT_SLOPE_MAX_FREQ_HZ, ac::DEFAULT_SLOPE_N_PERIODS, &voiced);
            });
            benchmark::DoNotOptimize(amps.size() + periodicity.cpp.size() + periodicity.hnr.size() + shr.size() + slope.size());
        }
        // Runs once per iteration, on the Praat pitch only. Its voicing is derived here from the
        // track, without the silence mask: NaN, infinite, zero and negative values count as
        // unvoiced. The window is at least 160 ms, so a configured 25 ms becomes 160 and 200 stays
        // 200.
        const auto js = clock("jitter_shimmer", [&] {
            std::vector<bool> voiced(n);
            for (std::size_t k = 0; k < n; ++k) voiced[k] = std::isfinite(pf0[k]) && pf0[k] > 0.0;
            return ac::compute_jitter_shimmer(y, fs, shift, std::max(160.0, config.windowsize_ms()), voiced,
                                              config.min_f0(), config.max_f0());
        });
        benchmark::DoNotOptimize(js.size());
    }
    // The map is ordered by stage name, not by pipeline order. kAvgIterations divides each total
    // by the iteration count: 6 s gathered over two iterations is reported as 3.
    for (const auto& [stage, seconds] : clock.seconds()) {
        state.counters[stage + "_s"] = benchmark::Counter(seconds, benchmark::Counter::kAvgIterations);
    }
}
BENCHMARK(BM_PipelineStages)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

// Phonation continua timings on two 10 s recordings at 44.1 kHz: the
// analysis stages (resampling, F0 by the Praat port, LPC and residual,
// pulses), generation of 9 and 50 steps, 16-bit WAV writing, and the science
// adapter end to end (WAV decoding, both analyses or the generation, JSON
// and WAV files) as the child runs it; beside them Debian's praat doing the
// same LPC inverse filtering and resynthesis by script.
//
//   build/bench/m07_bench          (praat on PATH for the comparison row)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "phonetic_core/manipulation/m07_api.h"
#include "phonetic_core/manipulation/m07_grid.h"
#include "phonetic_core/models/audio.h"
#include "zav_contracts/m07_models.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/m07_executor.h"
#include "zav_worker/m07_science.h"

namespace m07 = phonetic_core::manipulation;
namespace science = zav_worker::m07_science;
namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

// Calls f once per run and returns the shortest wall time in milliseconds, so a run slowed by
// other load does not set the figure. Since f really runs several times, it must be repeatable,
// and whatever it assigns through captures is left from the last run, not the fastest. With runs
// at 0 the result stays 1e300.
template <class F>
double best_ms(F&& f, int runs = 3) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// A 10 s vowel: an impulse train gliding between two F0s through three
// two-pole formant resonators, as 16-bit PCM at 44.1 kHz.
std::string vowel_wav(double f0_start, double f0_end, double f1, double f2) {
    const int rate = 44100;
    const std::size_t n = 441000;
    std::vector<double> x(n, 0.0);
    // The train starts at sample 8820 and stops before 432180, leaving 0.2 s without impulses at
    // either end and keeping every index inside x.
    double next = 0.2 * rate;
    while (next < n - 0.2 * rate) {
        x[static_cast<std::size_t>(next)] = 1.0;
        // F0 is read at the current impulse and sets the distance to the next one. For 110 to 130
        // Hz, the first impulse at 8820 gives 110.4 Hz and a step of about 399.5 samples. The
        // position stays fractional, so truncating the index does not add up to a pitch error.
        const double f0 = f0_start + (f0_end - f0_start) * next / n;
        next += rate / f0;
    }
    for (double f : {f1, f2, 2600.0}) {
        // The pole radius sets the bandwidth: 90 Hz at this rate gives r of about 0.9936. It must
        // stay below 1 or the recursion would grow without limit.
        const double r = std::exp(-std::numbers::pi * 90.0 / rate);
        const double a1 = 2 * r * std::cos(2 * std::numbers::pi * f / rate), a2 = -r * r;
        double y1 = 0, y2 = 0;
        for (double& v : x) {
            // The factor 1 - a1 - a2 gives the resonator a gain of 1 at 0 Hz. At 700 Hz a1 is
            // about 1.9773 and a2 about -0.9873, so the factor is about 0.0099.
            const double y = (1 - a1 - a2) * v + a1 * y1 + a2 * y2;
            y2 = y1;
            y1 = y;
            // Written back in place, so the next formant filters this one's output and the three
            // run in cascade.
            v = y;
        }
    }
    // The small floor keeps the division below defined even if the signal were all zeros.
    double peak = 1e-9;
    for (double v : x) peak = std::max(peak, std::abs(v));
    std::vector<std::int16_t> pcm(n);
    // Scales the largest sample to 16000 in magnitude, well inside the 16-bit range.
    for (std::size_t i = 0; i < n; ++i) pcm[i] = static_cast<std::int16_t>(std::lrint(x[i] / peak * 16000));
    const auto bytes = zav_worker::io::encode_wav(
        phonetic_core::models::AudioInput(phonetic_core::models::SampleArray::mono(std::move(pcm)), rate));
    return std::string(bytes.begin(), bytes.end());
}

// Builds the request header for one adapter run. The recordings enter it only as fixed ids and
// SHA-256 digests; their bytes are passed to the adapter separately, so both must come from the
// same strings.
OJson header(const std::string& source, const std::string& target, const OJson& fields, const std::string* analysis) {
    auto ref = [](const std::string& bytes, const char* id) {
        return OJson{{"asset_id", id}, {"sha256", zav_worker::sha256_hex(bytes)}};
    };
    OJson request{{"project_id", "00000000-0000-4000-8000-000000000001"}, {"idempotency_key", "m07-bench"}};
    request["source"] = ref(source, "00000000-0000-4000-8000-00000000000a");
    request["target"] = ref(target, "00000000-0000-4000-8000-00000000000b");
    // Action-specific fields go in last, and a key already present would be overwritten. They are
    // added before validation so that the whole request is checked together.
    for (const auto& [key, value] : fields.items()) request[key] = value;
    OJson snapshot;
    snapshot["request"] = zav_api::M07Request().validate(request);
    snapshot["input_assets"] = OJson::array();
    (void)analysis;
    return zav_worker::m07_executor::request_header(snapshot, "00000000-0000-4000-8000-0000000000cc", "bench");
}

int main() {
    const std::string source_wav = vowel_wav(110, 130, 700, 1200);
    const std::string target_wav = vowel_wav(170, 150, 300, 2200);
    const auto decoded = science::decode_audio(source_wav);
    const long rate = decoded.first;
    // A reference into decoded, which must therefore outlive all uses of the samples.
    const std::vector<double>& source_audio = decoded.second;
    const m07::PhonationAnalysisConfig config;
    const m07::F0Estimator port = science::estimator(nullptr);

    std::vector<double> signal;
    const double t_resample = best_ms([&] { signal = m07::resample_audio(source_audio, rate, 11025); });
    // Trimming is left out of the timings. The bounds found below count samples of this trimmed
    // 11025 Hz signal, so later stages must be given the same one.
    signal = m07::trim_edge_silence(signal, 11025);
    std::vector<double> f0;
    const double t_f0 = best_ms([&] { f0 = port(signal, 11025, config); });
    const auto bounds = m07::voiced_bounds(f0, 11025, static_cast<std::int64_t>(signal.size()), 30.0);
    const std::int64_t start = bounds.first, end = bounds.second;
    m07::LpcResidual lpc;
    const double t_lpc = best_ms([&] {
        lpc = m07::build_lpc_residual(signal, start, end, 128, 32, 20, 0.98, "hamming");
    });
    // F0 is estimated a second time, now on the residual, and prepared outside the timer so that
    // the next row measures pulse detection alone.
    const std::vector<double> filled =
        m07::fill_unvoiced_inside(port(lpc.residual, 11025, config), 11025, start, end);
    const double t_pulses = best_ms([&] {
        m07::detect_pulses(lpc.residual, filled, 11025, start, end, -0.005, 0.5, 1.5);
    });
    m07::PhonationAnalysisResult a, b;
    const double t_analyze_one = best_ms([&] { a = m07::analyze(source_audio, rate, config, port); });
    // Only the first analysis is timed; this one supplies the other end of the continuum. Reusing
    // rate is valid because both recordings come from vowel_wav at 44100 Hz.
    b = m07::analyze(science::decode_audio(target_wav).second, rate, config, port);
    std::map<int, double> t_generate;
    m07::PhonationContinuumResult continuum;
    // The order matters: continuum keeps the result of the last pass, so the WAV row below works
    // on 50 steps.
    for (int steps : {9, 50}) {
        m07::PhonationGenerationConfig g;
        g.step_count = steps;
        t_generate[steps] = best_ms([&] { continuum = m07::generate(a, b, 3, g); });
    }
    const double t_wav = best_ms([&] {
        for (const auto& step : continuum.audio_steps) science::wav_bytes(m07::pcm16(step));
    });

    // The adapter as the child runs it: analyze, then generate on its snapshot.
    const std::map<std::string, std::string> blobs{{"source", source_wav}, {"target", target_wav}};
    zav_worker::BundleFiles analysed;
    const double t_child_analyze = best_ms([&] {
        // The header is built inside the timer, so hashing both recordings and validating the
        // request count towards this figure.
        analysed = science::compute(header(source_wav, target_wav, {{"action", "analyze"}}, nullptr), blobs, nullptr);
    });
    std::map<std::string, std::string> with_snapshot = blobs;
    // The first file of the analysis bundle is handed back as the "analysis" blob, so generation
    // starts from the stored snapshot.
    with_snapshot["analysis"] = analysed.front().second;
    std::map<int, double> t_child_generate;
    for (int steps : {9, 50}) {
        const OJson fields{{"action", "generate"},
                           {"analysis_job_id", "00000000-0000-4000-8000-0000000000dd"},
                           {"continuum_type", 3},
                           {"generation", {{"step_count", steps}}}};
        t_child_generate[steps] =
            best_ms([&] { science::compute(header(source_wav, target_wav, fields, nullptr), with_snapshot, nullptr); });
    }

    std::printf("| Measure (10 s at 44.1 kHz, best of 3) | ms |\n|---|---|\n");
    std::printf("| resampling to 11025 Hz | %.1f |\n", t_resample);
    std::printf("| F0, Praat port, one pass | %.1f |\n", t_f0);
    std::printf("| LPC and residual | %.1f |\n", t_lpc);
    std::printf("| pulses | %.1f |\n", t_pulses);
    std::printf("| analyze, one recording | %.1f |\n", t_analyze_one);
    std::printf("| generate, 9 steps (type 3) | %.1f |\n", t_generate[9]);
    std::printf("| generate, 50 steps (type 3) | %.1f |\n", t_generate[50]);
    std::printf("| 16-bit WAV of 50 steps | %.1f |\n", t_wav);
    std::printf("| adapter: analyze both (decode, analyses, snapshot %.1f MB) | %.1f |\n",
                static_cast<double>(analysed.front().second.size()) / 1e6, t_child_analyze);
    std::printf("| adapter: generate 9 steps from the snapshot | %.1f |\n", t_child_generate[9]);
    std::printf("| adapter: generate 50 steps from the snapshot | %.1f |\n", t_child_generate[50]);

    // praat: LPC (autocorrelation) inverse filtering and resynthesis of both recordings.
    const fs::path dir = fs::temp_directory_path() / "m07_bench";
    fs::create_directories(dir);
    // Each temporary stream closes at the end of its statement, so the files are complete on disk
    // before praat reads them.
    std::ofstream(dir / "a.wav", std::ios::binary) << source_wav;
    std::ofstream(dir / "b.wav", std::ios::binary) << target_wav;
    // Praat selects each newly created object, and the script relies on it: the LPC is computed
    // from the pre-emphasised sound, then r is added to the selection so that the inverse filter
    // runs on the plain resampled sound. The residual and the same LPC then give the resynthesis.
    std::ofstream(dir / "lpc.praat")
        << "for i to 2\n"
           "  if i = 1\n    s = Read from file: \"" << (dir / "a.wav").string() << "\"\n"
           "  else\n    s = Read from file: \"" << (dir / "b.wav").string() << "\"\n  endif\n"
           "  r = Resample: 11025, 50\n"
           "  p = To Pitch (ac): 0.001, 50, 15, \"no\", 0.03, 0.45, 0.01, 0.35, 0.14, 300\n"
           "  selectObject: r\n  emph = Filter (pre-emphasis): 50\n"
           "  lpc = To LPC (autocorrelation): 20, 0.0116, 0.0029, 50\n"
           "  plusObject: r\n  res = Filter (inverse)\n"
           "  plusObject: lpc\n  out = Filter: \"no\"\nendfor\n";
    const std::string command = "praat --run " + (dir / "lpc.praat").string() + " >/dev/null 2>&1";
    // The time covers starting the program and reading both WAV files as well as the analysis. If
    // praat is not found the shell returns a nonzero status, and the message is printed once per
    // run.
    const double t_praat = best_ms([&] {
        if (std::system(command.c_str()) != 0) std::printf("(praat failed)\n");
    });
    std::printf("| praat: pitch, LPC, inverse filter and resynthesis of both | %.1f |\n", t_praat);
    fs::remove_all(dir);
    return 0;
}

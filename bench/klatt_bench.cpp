// Klatt synthesis and extraction timings, with Debian's praat program beside
// them on the same tracks: the synthesizer at 20 kHz, resampling and the
// post-filter separately, the whole synthesis at 16 and 48 kHz for 2 s and
// 10 s; extraction of a 10 s recording; praat's KlattGrid "To Sound" and a
// "To Pitch (cc)" + "To Formant (burg)" script on the same durations.
//
// The whole synthesis is timed twice: best of 3 calls in this process (its
// memory warm), and best of 3 fresh processes that each make one synthesis
// with the job child's allocator setting, the case a job meets and the one
// to hold against praat, which is also timed as fresh processes.
//
// The side-by-side rows time praat's own synthesis inside its script (its
// stopwatch, without the program's start), best of 3, against our whole
// synthesis in this process for the same length and output rate, and print
// the ratio praat / ours (above 1: ours is faster).
//
//   build/bench/klatt_bench          (praat on PATH for the comparison rows)
//   build/bench/klatt_bench --side-by-side   (only the paired rows)
//   build/bench/klatt_bench --digest  (a checksum of the output of several
//                                      configurations, to hold a speed-up's
//                                      output against the build before it)
#include <chrono>
#include <algorithm>
#include <cmath>
#include <numeric>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "phonetic_core/dsp/huge_pages.h"
#include "phonetic_core/dsp/resample.h"
#include "phonetic_core/models/audio.h"
#include "phonetic_core/synthesis/klatt/api.h"
#include "phonetic_core/synthesis/klatt/source_levels.h"
#include "phonetic_core/synthesis/klatt/spectral_filter.h"
#include "phonetic_core/synthesis/klatt/tdklatt.h"

namespace klatt = phonetic_core::synthesis::klatt;
namespace fs = std::filesystem;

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

klatt::Json vowel_config(double seconds, int rate) {
    klatt::Json c = klatt::defaults();
    c["duration"] = seconds;
    c["sample_rate"] = rate;
    c["sequence"] = "a i u e o";
    for (auto& [name, curve] : c["curves"].items()) curve["points"][1][0] = seconds;
    return klatt::generate(c);
}

void write_wav16(const fs::path& path, const std::vector<double>& x, int rate) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + 2 * x.size());
    out.write("WAVEfmt ", 8);
    u32(16); u16(1); u16(1); u32(rate); u32(rate * 2); u16(2); u16(16);
    out.write("data", 4);
    u32(2 * x.size());
    for (double v : x) u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lrint(std::clamp(v, -1.0, 1.0) * 32767))));
}

double praat_ms(const fs::path& folder, const std::string& script) {
    const fs::path path = folder / "bench.praat";
    std::ofstream(path) << script;
    const std::string cmd = "HOME='" + folder.string() + "' praat --run '" + path.string() + "' > /dev/null 2>&1";
    return best_ms([&] {
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "praat failed\n");
    });
}

// praat's KlattGrid for the benchmark's tracks, its "To Sound" (44.1 kHz)
// and the resampling to `rate`, timed by praat's stopwatch: returns the
// best synthesis-only and synthesis + resampling times, ms (negative when
// praat fails).
std::pair<double, double> praat_inside_ms(const fs::path& folder, double seconds, int rate) {
    char script[1400];
    std::snprintf(script, sizeof script,
                  "stopwatch\n"
                  "kg = Create KlattGrid: \"kg\", 0, %g, 6, 1, 1, 6, 1, 1, 1\n"
                  "Add pitch point: 0, 120\nAdd voicing amplitude point: 0, 90\n"
                  "Add oral formant frequency point: 1, 0, 730\nAdd oral formant bandwidth point: 1, 0, 50\n"
                  "Add oral formant frequency point: 2, 0, 1090\nAdd oral formant bandwidth point: 2, 0, 100\n"
                  "Add oral formant frequency point: 3, 0, 2440\nAdd oral formant bandwidth point: 3, 0, 100\n"
                  "To Sound\nt1 = stopwatch\nResample: %d, 50\nt2 = stopwatch\n"
                  "writeInfoLine: \"times \", fixed$(t1 * 1000, 3), \" \", fixed$((t1 + t2) * 1000, 3)\n",
                  seconds, rate);
    const fs::path path = folder / "inside.praat";
    std::ofstream(path) << script;
    const std::string cmd = "HOME='" + folder.string() + "' praat --run '" + path.string() + "' 2>/dev/null";
    double best_synth = 1e300, best_whole = 1e300;
    for (int i = 0; i < 3; ++i) {
        std::FILE* pipe = ::popen(cmd.c_str(), "r");
        // praat prints its warnings (missing formant tiers) before the times.
        double a = -1.0, b = -1.0;
        char line[512];
        while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr)
            if (std::sscanf(line, "times %lf %lf", &a, &b) == 2) break;
        if (pipe != nullptr) ::pclose(pipe);
        if (a < 0.0) return {-1.0, -1.0};
        best_synth = std::min(best_synth, a);
        best_whole = std::min(best_whole, b);
    }
    return {best_synth, best_whole};
}

// The paired rows: ours and praat's KlattGrid for the same length and rate.
int side_by_side() {
    const fs::path folder = fs::temp_directory_path() / "zav-klatt-bench";
    fs::create_directories(folder);
    std::printf("%-34s %10s %12s %14s %12s %12s\n", "length, rate", "ours ms", "praat synth", "praat +resamp",
                "ratio synth", "ratio whole");
    int status = 0;
    for (double seconds : {2.0, 10.0}) {
        for (int rate : {16000, 44100, 48000}) {
            const klatt::Json config = vowel_config(seconds, rate);
            const double ours = best_ms([&] {
                klatt::KlattRandom r(1);
                (void)klatt::synthesize(config, r);
            }, 5);
            const auto [synth, whole] = praat_inside_ms(folder, seconds, rate);
            if (synth < 0.0) {
                std::fprintf(stderr, "praat failed\n");
                status = 1;
                continue;
            }
            char label[64];
            std::snprintf(label, sizeof label, "%g s at %d Hz", seconds, rate);
            std::printf("%-34s %10.1f %12.1f %14.1f %11.2fx %11.2fx\n", label, ours, synth, whole, synth / ours,
                        whole / ours);
        }
    }
    fs::remove_all(folder);
    return status;
}

// FNV-1a of the output's bytes for configurations that reach every path of
// the synthesis (resampling or not, silences, doubled F0, jitter, noise,
// an override), with two seeds.
int digest() {
    struct Case {
        const char* name;
        double seconds;
        int rate;
        bool extras;
    };
    const Case cases[] = {{"vowels 2 s 16 kHz", 2.0, 16000, false},  {"vowels 2 s 48 kHz", 2.0, 48000, false},
                          {"vowels 1.3 s 20 kHz", 1.3, 20000, false}, {"extras 2 s 16 kHz", 2.0, 16000, true},
                          {"extras 1.7 s 44.1 kHz", 1.7, 44100, true}, {"extras 0.9 s 22.05 kHz", 0.9, 22050, true},
                          {"extras 1.1 s 8 kHz", 1.1, 8000, true}};
    for (const Case& c : cases) {
        klatt::Json config = vowel_config(c.seconds, c.rate);
        if (c.extras) {
            const double d = c.seconds;
            config["silence"] = klatt::Json::array({klatt::Json::array({0.2 * d, 0.3 * d}),
                                                    klatt::Json::array({0.55 * d, 0.55 * d + 1.0 / c.rate}),
                                                    klatt::Json::array({0.8 * d, 0.85 * d})});
            config["curves"]["SHR"]["points"] = klatt::Json::array({{0.0, 0.0}, {d, 0.4}});
            config["curves"]["Jitter"]["points"] = klatt::Json::array({{0.0, 0.0}, {0.5 * d, 2.0}, {d, 1.0}});
            config["curves"]["AH"]["points"] = klatt::Json::array({{0.0, 0.0}, {d, 40.0}});
            config["curves"]["AV"]["points"] = klatt::Json::array({{0.0, 60.0}, {0.4 * d, 0.0}, {0.6 * d, 0.0}, {d, 65.0}});
            config["curves"]["F0"]["points"] = klatt::Json::array({{0.0, 100.0}, {0.3 * d, 180.0}, {d, 90.0}});
            config["curves"]["Shimmer"]["points"] = klatt::Json::array({{0.0, 0.0}, {d, 0.05}});
            config["curves"]["F4"]["override"] = 3300.0;
            config["curves"]["B2"]["points"] = klatt::Json::array({{0.1 * d, 60.0}, {0.7 * d, 200.0}});
        }
        for (std::uint32_t seed : {1u, 4000000000u}) {
            klatt::KlattRandom r(seed);
            const auto audio = klatt::synthesize(config, r);
            std::uint64_t h = 1469598103934665603ull;
            const auto* bytes = reinterpret_cast<const unsigned char*>(audio.data());
            for (std::size_t i = 0; i < audio.size() * sizeof(double); ++i) h = (h ^ bytes[i]) * 1099511628211ull;
            std::printf("%-26s seed %10u  %zu samples  %016llx\n", c.name, seed, audio.size(),
                        static_cast<unsigned long long>(h));
        }
    }
    return 0;
}

// One synthesis in this fresh process, as the job child makes it; prints its ms.
int once(double seconds, int rate) {
    phonetic_core::dsp::retain_freed_memory();
    const klatt::Json config = vowel_config(seconds, rate);
    klatt::KlattRandom r(1);
    const auto t0 = std::chrono::steady_clock::now();
    const auto audio = klatt::synthesize(config, r);
    std::printf("%.3f\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    return audio.empty() ? 1 : 0;
}

double fresh_process_ms(const char* self, double seconds, int rate) {
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
        const std::string cmd = std::string("'") + self + "' --once " + std::to_string(seconds) + " " + std::to_string(rate);
        std::FILE* pipe = ::popen(cmd.c_str(), "r");
        double ms = 1e300;
        if (pipe == nullptr || std::fscanf(pipe, "%lf", &ms) != 1) std::fprintf(stderr, "fresh run failed\n");
        if (pipe != nullptr) ::pclose(pipe);
        best = std::min(best, ms);
    }
    return best;
}

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--once") return once(std::atof(argv[2]), std::atoi(argv[3]));
    if (argc == 2 && std::string(argv[1]) == "--side-by-side") return side_by_side();
    if (argc == 2 && std::string(argv[1]) == "--digest") return digest();
    const fs::path folder = fs::temp_directory_path() / "zav-klatt-bench";
    fs::create_directories(folder);
    const bool praat = std::system("command -v praat > /dev/null 2>&1") == 0;
    std::printf("%-44s %10s\n", "step", "ms (best of 3)");
    for (double seconds : {2.0, 10.0}) {
        // The synthesizer alone at 20 kHz with the vowels' tracks.
        klatt::KlattSettings s;
        s.FS = klatt::INTERNAL_RATE;
        s.DUR = seconds;
        klatt::KlattParam1980 record(s);
        klatt::KlattRandom rng(1);
        std::vector<double> internal;
        const double synth = best_ms([&] {
            auto k = klatt::klatt_make(record);
            k->run(rng);
            internal = k->output;
        });
        std::printf("synthesizer %4.0f s at 20 kHz %27.1f\n", seconds, synth);
        for (int rate : {16000, 48000}) {
            const int g = std::gcd(rate, klatt::INTERNAL_RATE);
            std::vector<double> out;
            const double resample = best_ms([&] {
                out = phonetic_core::dsp::resample_poly(internal, rate / g, klatt::INTERNAL_RATE / g);
            });
            const std::vector<double> f0(out.size(), 120.0), zero(out.size(), 0.0), slope(out.size(), -10.0),
                hnr(out.size(), 60.0);
            const klatt::SpectralFilter filter(rate);
            const double post = best_ms([&] { filter.process(out, f0, zero, slope, hnr); });
            const klatt::Json config = vowel_config(seconds, rate);
            std::vector<double> audio;
            const double whole = best_ms([&] {
                klatt::KlattRandom r(1);
                audio = klatt::synthesize(config, r);
            });
            std::printf("resample %4.0f s to %5d Hz %28.1f\n", seconds, rate, resample);
            std::printf("post-filter %4.0f s at %5d Hz %25.1f\n", seconds, rate, post);
            std::printf("whole synthesis %4.0f s at %5d Hz %21.1f\n", seconds, rate, whole);
            std::printf("whole synthesis %4.0f s at %5d Hz, fresh process %6.1f\n", seconds, rate,
                        fresh_process_ms(argv[0], seconds, rate));
            if (praat) {
                char script[1024];
                std::snprintf(script, sizeof script,
                              "kg = Create KlattGrid: \"kg\", 0, %g, 6, 1, 1, 6, 1, 1, 1\n"
                              "Add pitch point: 0, 120\nAdd voicing amplitude point: 0, 90\n"
                              "Add oral formant frequency point: 1, 0, 730\nAdd oral formant bandwidth point: 1, 0, 50\n"
                              "Add oral formant frequency point: 2, 0, 1090\nAdd oral formant bandwidth point: 2, 0, 100\n"
                              "Add oral formant frequency point: 3, 0, 2440\nAdd oral formant bandwidth point: 3, 0, 100\n"
                              // (Its "To Sound (special)" with these tiers gives silence;
                              // the plain command synthesizes at 44.1 kHz.)
                              "To Sound\n%s",
                              seconds, rate == 44100 ? "" : ("Resample: " + std::to_string(rate) + ", 50\n").c_str());
                std::printf("praat KlattGrid To Sound %4.0f s at %5d Hz %12.1f\n", seconds, rate,
                            praat_ms(folder, script));
            }
            if (seconds == 10.0 && rate == 16000) {
                const fs::path wav = folder / "ten.wav";
                write_wav16(wav, audio, rate);
                const phonetic_core::models::AudioInput input(phonetic_core::models::SampleArray::mono(audio), rate);
                const double extract = best_ms([&] { klatt::extract(klatt::defaults(), input); });
                std::printf("extraction of 10 s at 16 kHz %27.1f\n", extract);
                if (praat) {
                    const std::string script = "s = Read from file: \"" + wav.string() +
                                               "\"\np = To Pitch (cc): 0.01, 50, 15, \"no\", 0.03, 0.45, 0.01, 0.35, 0.14, 500\n"
                                               "selectObject: s\nf = To Formant (burg): 0.01, 5, 6000, 0.025, 50\n";
                    std::printf("praat To Pitch (cc) + To Formant (burg) 10 s %11.1f\n", praat_ms(folder, script));
                }
            }
        }
    }
    fs::remove_all(folder);
    return 0;
}

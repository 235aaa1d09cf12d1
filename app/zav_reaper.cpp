// zav-reaper: the science library's own REAPER epoch and F0 tracker as a
// program with REAPER's command line and ASCII EST track output, so that it
// can be registered wherever a module takes a native REAPER program.
//
//   zav-reaper -i input.wav -f track.f0 [-a] [-e 0.005] [-m 40] [-x 500] [-t] [-s]
//   zav-reaper --version
//
// -i the recording (RIFF WAV: integer PCM or IEEE float, any rate, averaged
// over its channels and brought to 16 kHz 16-bit as the tracker takes it);
// -f where the F0 track goes (a path, /proc/self/fd/N included); -a ASCII
// output, which is the only form written; -e the frame interval in seconds;
// -m, -x the lowest and highest F0 in Hz; -t the Hilbert transform; -s no
// high-pass filter. Rows are "time voiced F0" with F0 -1 where unvoiced.
// The header names this program ("Program zav-reaper <version>").
//
// Exit status: 0 done, 1 bad command line, 2 input unreadable or output not
// writable, 3 the tracker failed.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "phonetic_core/acoustic/pitch/reaper_codec.h"
#include "phonetic_core/acoustic/pitch/reaper_port.h"
#include "zav_contracts/protocol_version.h"
#include "zav_worker/io/audio.h"

namespace {

constexpr const char* PROGRAM = "zav-reaper";
// The largest recording read: ten minutes of 48 kHz stereo 16-bit.
constexpr std::int64_t MAX_INPUT_BYTES = 120'000'000;
constexpr std::int64_t MAX_SAMPLES = 60'000'000;

int usage(const char* problem) {
    std::fprintf(stderr,
                 "%s: %s\nusage: %s -i input.wav -f track.f0 [-a] [-e interval_s] [-m min_f0] [-x max_f0] [-t] [-s]\n",
                 PROGRAM, problem, PROGRAM);
    return 1;
}

std::optional<double> number(const char* text) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s %s\n", PROGRAM, std::string(zav_api::core_version()).c_str());
        return 0;
    }
    std::string input, output;
    double interval = 0.005, min_f0 = 40.0, max_f0 = 500.0;
    bool hilbert = false, no_highpass = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "-a") continue;
        if (flag == "-t") {
            hilbert = true;
            continue;
        }
        if (flag == "-s") {
            no_highpass = true;
            continue;
        }
        if (flag != "-i" && flag != "-f" && flag != "-e" && flag != "-m" && flag != "-x")
            return usage(("unknown option " + flag).c_str());
        if (i + 1 >= argc) return usage(("no value after " + flag).c_str());
        const char* value = argv[++i];
        if (flag == "-i") {
            input = value;
        } else if (flag == "-f") {
            output = value;
        } else {
            const auto v = number(value);
            if (!v) return usage(("not a number after " + flag).c_str());
            (flag == "-e" ? interval : flag == "-m" ? min_f0 : max_f0) = *v;
        }
    }
    if (input.empty() || output.empty()) return usage("-i and -f are required");
    if (!(interval > 0.0) || !(min_f0 > 0.0) || !(max_f0 > min_f0)) return usage("bad interval or F0 range");

    std::vector<std::int16_t> samples;
    try {
        std::ifstream in(input, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open the input");
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        const zav_worker::io::Limits limits({.input_bytes = MAX_INPUT_BYTES, .samples = MAX_SAMPLES});
        const auto audio = zav_worker::io::decode_wav(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), limits);
        samples = phonetic_core::acoustic::reaper_pcm16(audio);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, input.c_str(), e.what());
        return 2;
    }

    phonetic_core::acoustic::PortSamplesTrack track;
    try {
        track = phonetic_core::acoustic::run_port_samples(samples, interval, min_f0, max_f0, hilbert, no_highpass);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: tracking failed: %s\n", PROGRAM, e.what());
        return 3;
    }

    std::string text = "EST_File Track\nDataType ascii\nNumFrames " + std::to_string(track.times.size()) +
                       "\nNumChannels 1\nNumAuxChannels 0\nEqualSpace 1\nBreaksPresent true\nCommentChar ;\n"
                       "Program " + std::string(PROGRAM) + " " + std::string(zav_api::core_version()) +
                       "\n\nEST_Header_End\n";
    char row[96];
    for (std::size_t i = 0; i < track.times.size(); ++i) {
        const bool voiced = track.voiced[i] != 0;
        std::snprintf(row, sizeof row, "%.6f %d %.6f\n", track.times[i], voiced ? 1 : 0, voiced ? track.f0[i] : -1.0);
        text += row;
    }
    std::FILE* out = std::fopen(output.c_str(), "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "%s: cannot write %s\n", PROGRAM, output.c_str());
        return 2;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    if (std::fclose(out) != 0 || !written) {
        std::fprintf(stderr, "%s: cannot write %s\n", PROGRAM, output.c_str());
        return 2;
    }
    return 0;
}

// The native side of the in-browser host's Node tests: the same operation
// on the same bytes through the service's own code (FFTW, the library's own
// Praat commands, the EGG preview child's session), printed as compact JSON.
//   browser_reference spectrogram <wav> '{"channel":0,"start":0.1,"end":0.9,"width":400}'
//   browser_reference egg_update <wav> '{"config":{...},"autoDb":false}'
//   browser_reference <operation> <wav> <arguments JSON> <repeats>   (timing: the median milliseconds of the
//                                                                    whole operation, decoding included)
//   browser_reference fixture <seconds> <rate> <channels> <out.wav>   (the EGG tests' stereo recording, or its
//                                                                     EGG channel alone)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "support/egg_stereo.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/egg_interactive_child.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/spectrogram_preview.h"

namespace {

using Json = nlohmann::ordered_json;

std::vector<std::uint8_t> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "fixture") {
        try {
            const auto wav =
                egg_stereo::wav(egg_stereo::recording(std::stod(argv[2]), std::stoll(argv[3])), std::stoi(argv[4]));
            std::ofstream out(argv[5], std::ios::binary);
            out.write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
            return out ? 0 : 1;
        } catch (const std::exception& e) {
            std::cerr << "fixture failed: " << e.what() << "\n";
            return 1;
        }
    }
    if (argc != 4 && argc != 5) {
        std::cerr << "usage: browser_reference spectrogram|egg_update <wav> <arguments JSON> [repeats]\n";
        return 2;
    }
    try {
        const std::string op = argv[1];
        const auto bytes = read_file(argv[2]);
        const Json args = zav_worker::read_ordered_json(argv[3]);
        if (argc == 5) {
            const int repeats = std::max(1, std::stoi(argv[4]));
            std::vector<double> ms;
            for (int i = 0; i < repeats; ++i) {
                const auto began = std::chrono::steady_clock::now();
                if (op == "spectrogram") {
                    const zav_worker::io::Limits limits(zav_worker::io::LimitOverrides{
                        .input_bytes = 64'000'000, .samples = 32'000'000, .channels = 32});
                    const auto audio =
                        zav_worker::io::decode_wav(zav_worker::io::Bytes(bytes.data(), bytes.size()), limits);
                    (void)zav_worker::write_json(zav_worker::spectrogram_reply(audio, args), zav_worker::COMPACT_JSON);
                } else {
                    // The session is opened once, as the page opens it; each
                    // repeat is one update.
                    static zav_worker::egg_interactive_child::Session session(bytes);
                    session.audio_key.reset();
                    (void)zav_worker::write_json(session.reply(args.at("config"), args.value("autoDb", false)),
                                                 zav_worker::COMPACT_JSON);
                }
                ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
            }
            std::sort(ms.begin(), ms.end());
            std::cout << ms[ms.size() / 2];
            return 0;
        }
        Json out;
        if (op == "spectrogram") {
            const zav_worker::io::Limits limits(zav_worker::io::LimitOverrides{
                .input_bytes = 64'000'000, .samples = 32'000'000, .channels = 32});
            const auto audio = zav_worker::io::decode_wav(zav_worker::io::Bytes(bytes.data(), bytes.size()), limits);
            out = zav_worker::spectrogram_reply(audio, args);
        } else if (op == "egg_update") {
            zav_worker::egg_interactive_child::Session session(bytes);
            out = session.reply(args.at("config"), args.value("autoDb", false));
        } else {
            std::cerr << "unknown operation " << op << "\n";
            return 2;
        }
        std::cout << zav_worker::write_json(out, zav_worker::COMPACT_JSON);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "failed: " << e.what() << "\n";
        return 1;
    }
}

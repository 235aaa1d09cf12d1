// Forced-alignment timings, run by hand:
//   build/bench/m11_bench <scratch folder> [files=60000] [bytes=2000000000] [zav-dtw-align program]
// 1. The content fingerprint of a runtime tree of `files` files and `bytes`
//    bytes (first pass, then the re-check of the unchanged tree from the
//    digest cache), next to `find | xargs -P4 sha256sum` on the same tree.
// 2. With the alignment program: 100 utterances of about 18 s each (about 30
//    minutes of espeak-ng speech) aligned in one run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_worker/mfa/runtime.h"

namespace fs = std::filesystem;

namespace {

double seconds(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void make_tree(const fs::path& env, long files, long long bytes) {
    fs::create_directories(env / "bin");
    fs::create_directories(env / "conda-meta");
    std::ofstream(env / "bin" / "python") << "#!/bin/sh\n";
    std::ofstream(env / "conda-meta" / "zav-dtw-aligner-1.0.0-0.json") << R"({"name":"zav-dtw-aligner","version":"1.0.0"})";
    // A few large files hold most bytes, as in a real runtime (libraries),
    // the rest are small modules.
    std::mt19937_64 random(7);
    std::vector<char> block(1 << 20);
    for (char& c : block) c = static_cast<char>(random());
    const long large = 40;
    const long long large_bytes = bytes * 8 / 10 / large;
    const long long small_bytes = (bytes - large_bytes * large) / (files - large);
    for (long i = 0; i < files; ++i) {
        const fs::path dir = env / "lib" / ("pkg" + std::to_string(i / 500));
        if (i % 500 == 0) fs::create_directories(dir);
        std::ofstream out(dir / ("f" + std::to_string(i)), std::ios::binary);
        long long left = i < large ? large_bytes : small_bytes;
        block[0] = static_cast<char>(i);
        block[1] = static_cast<char>(i >> 8);
        while (left > 0) {
            const long long n = std::min<long long>(left, static_cast<long long>(block.size()));
            out.write(block.data(), n);
            left -= n;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: m11_bench <scratch folder> [files] [bytes] [zav-dtw-align]\n");
        return 2;
    }
    const fs::path scratch = argv[1];
    const long files = argc > 2 ? std::atol(argv[2]) : 60'000;
    const long long bytes = argc > 3 ? std::atoll(argv[3]) : 2'000'000'000LL;
    const fs::path env = scratch / "runtime" / "env";
    if (!fs::exists(env)) make_tree(env, files, bytes);
    std::string print;
    const double sha = seconds([&] {
        const std::string command = "cd '" + env.string() + "' && find . -type f -print0 | xargs -0 -P4 -n 64 sha256sum > /dev/null";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "sha256sum failed\n");
    });
    zav_worker::mfa::reset_fingerprint_cache();
    const double first = seconds([&] { print = zav_worker::mfa::fingerprint(env); });
    const double again = seconds([&] { zav_worker::mfa::fingerprint(env); });
    std::printf("fingerprint files=%ld bytes=%lld first=%.3f s recheck=%.3f s sha256sum_P4=%.3f s (%s)\n", files,
                bytes, first, again, sha, print.c_str());

    if (argc > 4) {
        const fs::path corpus = scratch / "corpus";
        fs::create_directories(corpus);
        std::ifstream sentences(ZAV_SOURCE_DIR "/tools/dtw_aligner/sentences.txt");
        std::vector<std::string> lines;
        for (std::string line; std::getline(sentences, line);) lines.push_back(line);
        std::string text;
        for (std::size_t k = 0; k < 6 && k < lines.size(); ++k) text += lines[k] + " ";  // about 18 s of speech
        text.pop_back();
        nlohmann::json items = nlohmann::json::array();
        std::vector<std::string> words;
        for (std::size_t at = 0, next; at < text.size(); at = next + 1) {
            next = text.find(' ', at);
            if (next == std::string::npos) next = text.size();
            words.push_back(text.substr(at, next - at));
        }
        double audio = 0;
        for (int i = 0; i < 100; ++i) {
            const fs::path wav = corpus / ("u" + std::to_string(i) + ".wav");
            if (!fs::exists(wav)) {
                const std::string command = std::string(argv[4]) + " render en-us+m3 " + std::to_string(150 + i % 40) +
                                            " '" + text + "' '" + wav.string() + "' '" + (corpus / "t.json").string() + "'";
                if (std::system(command.c_str()) != 0) return 1;
            }
            audio += static_cast<double>(fs::file_size(wav) - 44) / 2 / 22050;
            items.push_back({{"wav", wav.string()}, {"words", words}});
        }
        std::ofstream(scratch / "jobs.json") << nlohmann::json{{"voice", "en-us"}, {"rate", 175}, {"items", items}}.dump();
        const double run = seconds([&] {
            const std::string command = std::string(argv[4]) + " align '" + (scratch / "jobs.json").string() + "' '" +
                                        (scratch / "results.json").string() + "'";
            if (std::system(command.c_str()) != 0) std::fprintf(stderr, "alignment failed\n");
        });
        std::printf("alignment utterances=100 audio=%.1f s run=%.3f s\n", audio, run);
    }
    return 0;
}

// Annotation work against its yardsticks, in one run:
//   - parse_document of a TextGrid at the limits (2,000,000 characters,
//     100,000 items) next to praat's "Read from file" of the same file
//     (timed with praat's own stopwatch, so its start-up is left out);
//   - the listening copy of an hour of 44.1 kHz stereo (to 8 kHz, first
//     channel) next to sox converting the same file to 8 kHz mono.
//
//   build/bench/annotation_bench [folder for the temporary files, default /tmp]
//
// The hour of audio is 635 MB on disk; it is removed at the end. On these
// virtual machines a first touch of fresh memory is costly: the parse's
// figures move with how the allocator reuses the previous round's pages.
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "phonetic_core/annotation/textgrid.h"
#include "zav_desktop/annotation_audio.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// Two tiers of 50,000 intervals each in the short form, padded with blanks
// to exactly 2,000,000 characters.
std::string grid_at_the_limits() {
    std::string text = "\"ooTextFile short\"\n\"TextGrid\"\n0\n50000\n<exists>\n2\n";
    for (int tier = 0; tier < 2; ++tier) {
        text += "\"IntervalTier\"\n\"t" + std::to_string(tier) + "\"\n0\n50000\n50000\n";
        for (int k = 0; k < 50'000; ++k) {
            text += std::to_string(k) + "\n" + std::to_string(k + 1) + "\n\"" + (k % 3 == 0 ? "" : k % 3 == 1 ? "a\"\"b" : "ʃə") + "\"\n";
        }
    }
    if (text.size() > 2'000'000) {
        std::fprintf(stderr, "grid too long: %zu\n", text.size());
        std::exit(1);
    }
    text.append(2'000'000 - text.size(), ' ');
    return text;
}

void write_hour(const fs::path& path) {
    SF_INFO info{};
    info.samplerate = 44'100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    std::vector<float> block(2 * 44'100);
    double phase = 0;
    for (int second = 0; second < 3'600; ++second) {
        for (int i = 0; i < 44'100; ++i) {
            phase += 2 * M_PI * (120.0 + 30.0 * std::sin(second * 0.1)) / 44'100;
            block[2 * i] = static_cast<float>(0.3 * std::sin(phase) + 0.1 * std::sin(3 * phase));
            block[2 * i + 1] = static_cast<float>(0.2 * std::sin(2 * phase));
        }
        sf_writef_float(file, block.data(), 44'100);
    }
    sf_close(file);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = fs::path(argc > 1 ? argv[1] : "/tmp") / ("zav-annotation-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);

    const std::string grid = grid_at_the_limits();
    const fs::path grid_path = folder / "limits.TextGrid";
    std::ofstream(grid_path, std::ios::binary) << grid;
    double best = 1e9;
    double first = -1;
    std::size_t items = 0;
    for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        const auto doc = phonetic_core::annotation::parse_document(grid);
        const double took = seconds_since(start);
        if (first < 0) first = took;
        best = std::min(best, took);
        items = doc.tiers[0].intervals().size() + doc.tiers[1].intervals().size();
    }
    const fs::path script = folder / "read.praat";
    std::ofstream(script) << "form Read\n    sentence path x\nendform\nbest = 1e9\nfor i to 5\n    stopwatch\n"
                             "    Read from file: path$\n    t = stopwatch\n    Remove\n    best = min (best, t)\nendfor\n"
                             "writeInfoLine: fixed$ (best, 6)\n";
    const auto praat_start = Clock::now();
    const std::string praat_best = run("HOME='" + folder.string() + "' praat --run '" + script.string() + "' '" +
                                       grid_path.string() + "'");
    const double praat_wall = seconds_since(praat_start);
    std::printf("TextGrid at the limits (%zu characters, %zu items)\n", grid.size(), items);
    std::printf("  parse_document          best of 5: %8.1f ms (first call %.1f ms)\n", best * 1e3, first * 1e3);
    std::printf("  praat Read from file    best of 5: %8.1f ms (praat's stopwatch; whole run of 5 with start-up %.2f s)\n",
                std::atof(praat_best.c_str()) * 1e3, praat_wall);
    std::printf("  ratio praat / ours: %.1f\n", std::atof(praat_best.c_str()) / best);

    const fs::path hour = folder / "hour.wav";
    write_hour(hour);
    const int fd = ::open(hour.c_str(), O_RDONLY | O_CLOEXEC);
    const auto preview_start = Clock::now();
    const auto preview = zav_desktop::preview_audio(fd);
    const double preview_seconds = seconds_since(preview_start);
    ::close(fd);
    const auto sox_start = Clock::now();
    run("sox '" + hour.string() + "' -r 8000 '" + (folder / "sox.wav").string() + "' remix 1");
    const double sox_seconds = seconds_since(sox_start);
    const auto hash_start = Clock::now();
    const int fd2 = ::open(hour.c_str(), O_RDONLY | O_CLOEXEC);
    zav_desktop::source_hash(fd2);
    ::close(fd2);
    const double hash_seconds = seconds_since(hash_start);
    std::printf("Listening copy of 1 h of 44.1 kHz stereo (%ju bytes)\n", static_cast<std::uintmax_t>(fs::file_size(hour)));
    std::printf("  preview_audio (8 kHz, first channel, with its SHA-256): %6.2f s  (%zu bytes, \"%s\")\n", preview_seconds,
                preview.payload.size(), preview.note.c_str());
    std::printf("  of which the source's SHA-256 alone:                   %6.2f s\n", hash_seconds);
    std::printf("  sox to 8 kHz mono (remix 1):                            %6.2f s\n", sox_seconds);
    fs::remove_all(folder);
    return 0;
}

// Annotation work against its yardsticks, in one run:
//   - the annotation's parse_document and the analyses' interval-tier
//     reader (decode_textgrid, from bytes) on a short-form TextGrid at the
//     limits (2,000,000 characters, 100,000 items) and on a long-form one as
//     Praat writes it, next to praat's "Read from file" of the same files
//     (timed with praat's own stopwatch, so its start-up is left out);
//   - the listening copy of an hour of 44.1 kHz stereo (to 8 kHz, first
//     channel) next to sox converting the same file to 8 kHz mono.
//
//   build/bench/annotation_bench [folder for the temporary files, default /tmp] [--textgrid]
//
// With --textgrid only the TextGrid rows run.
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
#include "zav_worker/io/annotations.h"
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

// One tier of 16,000 intervals in the long form, as Praat's "Save as text
// file" writes it (about 1.9 million characters).
std::string long_form_grid() {
    const int n = 16'000;
    std::string text = "File type = \"ooTextFile\"\nObject class = \"TextGrid\"\n\nxmin = 0 \nxmax = " +
                       std::to_string(n) + " \ntiers? <exists> \nsize = 1 \nitem []: \n    item [1]:\n"
                       "        class = \"IntervalTier\" \n        name = \"words\" \n        xmin = 0 \n"
                       "        xmax = " + std::to_string(n) + " \n        intervals: size = " + std::to_string(n) + " \n";
    for (int k = 0; k < n; ++k) {
        text += "        intervals [" + std::to_string(k + 1) + "]:\n            xmin = " + std::to_string(k) +
                " \n            xmax = " + std::to_string(k + 1) + " \n            text = \"" +
                (k % 3 == 0 ? "" : k % 3 == 1 ? "a\"\"b" : "ʃə") + "\" \n";
    }
    return text;
}

// Best of `rounds` calls of `parse`, and the first call. As with praat's
// stopwatch around "Read from file" and its "Remove" after it, each result
// is released after the clock has stopped and before the next call.
template <typename Parse>
std::pair<double, double> best_of(int rounds, Parse&& parse) {
    double best = 1e9, first = -1;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        auto result = parse();
        const double took = seconds_since(start);
        { [[maybe_unused]] const auto released = std::move(result); }
        if (first < 0) first = took;
        best = std::min(best, took);
    }
    return {best, first};
}

// The document parser and the shared interval-tier reader (bytes in, as the
// analyses hand them over) on one text, next to praat's reading of it.
void grid_rows(const char* what, const std::string& text, double praat) {
    std::size_t items = 0;
    const auto [doc_best, doc_first] = best_of(7, [&] { return phonetic_core::annotation::parse_document(text); });
    for (const auto& tier : phonetic_core::annotation::parse_document(text).tiers) items += tier.intervals().size();
    const zav_worker::io::Limits limits({.input_bytes = 4'000'000, .text_bytes = 4'000'000});
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const auto [tiers_best, tiers_first] = best_of(7, [&] { return zav_worker::io::decode_textgrid(bytes, limits); });
    std::printf("TextGrid, %s (%zu characters, %zu items); praat Read from file %.1f ms (best of 7, its stopwatch)\n",
                what, text.size(), items, praat * 1e3);
    std::printf("  annotation parse_document  best of 7: %7.1f ms (first %.1f ms); ratio ours / praat %.2f\n",
                doc_best * 1e3, doc_first * 1e3, doc_best / praat);
    std::printf("  shared reader (bytes in)   best of 7: %7.1f ms (first %.1f ms); ratio ours / praat %.2f\n",
                tiers_best * 1e3, tiers_first * 1e3, tiers_best / praat);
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

    // Praat's best "Read from file" of each file, by its own stopwatch, in one
    // run of the program.
    const std::string short_grid = grid_at_the_limits();
    const std::string long_grid = long_form_grid();
    const fs::path short_path = folder / "limits.TextGrid";
    const fs::path long_path = folder / "long.TextGrid";
    std::ofstream(short_path, std::ios::binary) << short_grid;
    std::ofstream(long_path, std::ios::binary) << long_grid;
    const fs::path script = folder / "read.praat";
    std::ofstream(script) << "form Read\n    sentence a x\n    sentence b x\nendform\n"
                             "for k to 2\n    path$ = if k = 1 then a$ else b$ fi\n    best = 1e9\n"
                             "    for i to 7\n        stopwatch\n        Read from file: path$\n        t = stopwatch\n"
                             "        Remove\n        best = min (best, t)\n    endfor\n"
                             "    appendInfoLine: fixed$ (best, 6)\nendfor\n";
    const std::string praat_best = run("HOME='" + folder.string() + "' praat --run '" + script.string() + "' '" +
                                       short_path.string() + "' '" + long_path.string() + "'");
    double praat_short = 0, praat_long = 0;
    if (std::sscanf(praat_best.c_str(), "%lf %lf", &praat_short, &praat_long) != 2) {
        std::fprintf(stderr, "praat gave no timings: %s\n", praat_best.c_str());
        return 1;
    }
    grid_rows("short form at the limits", short_grid, praat_short);
    grid_rows("long form as Praat writes it", long_grid, praat_long);
    if (argc > 2 && std::string(argv[2]) == "--textgrid") {
        fs::remove_all(folder);
        return 0;
    }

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

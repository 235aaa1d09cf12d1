// Granted files next to the shell tools that do the same work: a scan of a
// folder of 10,000 WAV files with their fingerprints beside `find -printf`,
// and a locked 64 MB read beside `cat`.
//
//   build/bench/desktop_files_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "zav_desktop/file_provider.h"

namespace fs = std::filesystem;

namespace {

// The benchmarks share one temporary tree, built on first use and then only read: a folder of many
// tiny files and another with a single large one. Provider runs go from choose to a grant, from
// the grant to a listing, and from a listed id to the bytes; the locked read calls the file
// functions directly. The shell commands are the yardstick, and their time includes starting a
// shell.
constexpr int WAV_FILES = 10'000;
constexpr std::size_t LARGE_BYTES = 64'000'000;

struct Tree {
    fs::path root;
    fs::path wavs;
    fs::path large;
    Tree() {
        std::string pattern = (fs::temp_directory_path() / "zav-files-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        wavs = root / "wavs";
        fs::create_directory(wavs);
        // Filler of 44 bytes, not a valid WAV header: these files can be listed but not decoded.
        const std::string header(44, 'h');
        for (int i = 0; i < WAV_FILES; ++i) {
            std::ofstream(wavs / ("take-" + std::to_string(i) + ".wav"), std::ios::binary) << header;
        }
        // A folder of its own keeps this file out of the small files' listing and makes it the
        // only entry in its own.
        large = root / "big" / "long.wav";
        fs::create_directory(large.parent_path());
        std::ofstream out(large, std::ios::binary);
        const std::string block(1 << 20, 'x');
        // The size is no multiple of the 1 MiB block: after 61 full blocks (63,963,136 bytes) the
        // last write is cut to 36,864.
        for (std::size_t written = 0; written < LARGE_BYTES; written += block.size()) {
            out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), LARGE_BYTES - written)));
        }
    }
    ~Tree() { fs::remove_all(root); }
};

const Tree& tree() {
    // Each benchmark calls this before its loop, so building the tree is never timed. The
    // destructor removes it at normal exit.
    static const Tree instance;
    return instance;
}

// A failed command throws, so that its short run cannot pass for a fast result.
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

void BM_ProviderListsTenThousandWavs(benchmark::State& state) {
    const auto& t = tree();
    for (auto _ : state) {
        // A new provider for each iteration, so no listing finds state from the one before;
        // choosing the folder is timed along with it.
        zav_desktop::FileProvider provider;
        // The callback takes the place of a folder dialog and returns the path at once.
        const auto grant = provider.choose("input", [&] { return std::optional<fs::path>(t.wavs); });
        benchmark::DoNotOptimize(provider.list(grant->id));
    }
}

void BM_FindPrintfOfTheSameFolder(benchmark::State& state) {
    const auto& t = tree();
    for (auto _ : state) {
        // Prints device, inode, size, modification time, link count and name, so find must stat
        // each file too. The doubled backslash leaves \n for find itself to interpret.
        run("find '" + t.wavs.string() + "' -maxdepth 1 -type f -name '*.wav' -printf '%D %i %s %T@ %n %f\\n' > /dev/null");
    }
}

void BM_LockedRead64MB(benchmark::State& state) {
    const auto& t = tree();
    const auto folder = zav_desktop::checked_path(t.large.parent_path());
    // Taken once before the loop; it holds for every read because nothing changes the file.
    const auto fingerprint = zav_desktop::fingerprint(zav_desktop::lstat_of(t.large));
    for (auto _ : state) {
        benchmark::DoNotOptimize(zav_desktop::read_locked(folder / t.large.filename(), folder, LARGE_BYTES, fingerprint));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * LARGE_BYTES);
}

void BM_CatOfTheSameFile(benchmark::State& state) {
    const auto& t = tree();
    for (auto _ : state) run("cat '" + t.large.string() + "' > /dev/null");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * LARGE_BYTES);
}

void BM_ProviderRead64MBWithDigest(benchmark::State& state) {
    const auto& t = tree();
    zav_desktop::FileProvider provider;
    // The grant covers the folder; the file is reached through the id its listing gives.
    const auto grant = provider.choose("input", [&] { return std::optional<fs::path>(t.large.parent_path()); });
    // Entry 0 is the large file, as the folder holds nothing else; at() throws if the listing is
    // empty.
    const std::string id = provider.list(grant->id).at(0).id;
    for (auto _ : state) benchmark::DoNotOptimize(provider.read(id));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * LARGE_BYTES);
}

}  // namespace

BENCHMARK(BM_ProviderListsTenThousandWavs)->Unit(benchmark::kMillisecond)->UseRealTime();
// The work happens in child processes, whose CPU time is not this process's; wall-clock time makes
// the figures comparable with the provider's.
BENCHMARK(BM_FindPrintfOfTheSameFolder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LockedRead64MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CatOfTheSameFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProviderRead64MBWithDigest)->Unit(benchmark::kMillisecond)->UseRealTime();

// Component installer: import of a large archive (time, peak memory) and a
// resumed download over loopback TLS (throughput). Run by hand:
//   build/bench/components_bench --benchmark_counters_tabular=true
// The archive is built once under the system's temporary folder.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "components/tls_server.h"
#include "zav_worker/mfa/components.h"
#include "zav_contracts/sha256.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace zav_worker::mfa;

// Both measurements drive a ComponentManager over a root folder that each iteration empties first.
// For the import, a fixture writes generated files into a zip and derives the manifest's sizes and
// hashes from the same bytes, so that archive and manifest agree. For the download, a local TLS
// server offers a noise body while the first half already lies in the manager's downloads folder.
// Sizes and rates are in decimal megabytes.
constexpr std::size_t IMPORT_FILES = 50;
constexpr std::size_t IMPORT_FILE_BYTES = 10'000'000;  // 50 × 10 MB = 500 MB
constexpr std::size_t DOWNLOAD_BYTES = 256'000'000;

// The high-water mark of the whole process since its start: it never falls, so whatever ran
// earlier, the fixture's build included, counts too. Linux gives ru_maxrss in units of 1024 bytes.
double peak_rss_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

// The same size and seed give the same bytes on every run. Only whole 8-byte words are filled: for
// size 20 the words at 0 and 8 are written and the last 4 bytes stay zero. Both sizes used here
// divide by 8.
std::string noise(std::size_t size, std::uint32_t seed) {
    std::mt19937_64 random(seed);
    std::string out(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(out.data() + i, &word, 8);
    }
    return out;
}

struct Fixture {
    fs::path base = fs::temp_directory_path() / "zav-components-bench";
    // Initialised from base, so it must stay declared after it.
    fs::path archive = base / "component-500mb.zip";
    json manifest;

    Fixture() {
        fs::create_directories(base);
        json files = json::array();
        std::uint64_t total = 0;
        // The path is the same on every run; ZIP_TRUNCATE drops the entries an earlier run left
        // there.
        zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
        // Each file goes through a file of its own, so that this process never
        // holds the whole archive and its peak memory is the import's.
        std::vector<fs::path> staged;
        // Even parts are noise seeded with i, odd parts one repeated letter. Parts 1 and 27 are
        // both all 'b' (27 % 26 = 1), so they share a hash under different names.
        for (std::size_t i = 0; i < IMPORT_FILES; ++i) {
            // Half incompressible, half text-like, as a runtime's libraries and data are.
            const std::string content = i % 2 == 0 ? noise(IMPORT_FILE_BYTES, static_cast<std::uint32_t>(i))
                                                   : std::string(IMPORT_FILE_BYTES, static_cast<char>('a' + i % 26));
            const std::string name = "lib/part" + std::to_string(i) + ".bin";
            files.push_back({{"path", name}, {"bytes", content.size()}, {"sha256", zav_worker::sha256_hex(content)}});
            total += content.size();
            staged.push_back(base / ("staged-" + std::to_string(i)));
            // The temporary stream closes at the end of this statement, so the staged file is
            // complete before libzip opens it.
            std::ofstream(staged.back(), std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
            // Start 0 with length -1 takes the file to its end. The source only names the file;
            // its bytes are read when the archive is closed.
            zip_source_t* source = zip_source_file(zip, staged.back().c_str(), 0, -1);
            zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        }
        // Compresses and writes the archive, reading every staged file. They can be removed only
        // after this, and the archive's size and digest in the manifest exist only from here on.
        zip_close(zip);
        for (const auto& file : staged) fs::remove(file);
        manifest = {{"schema", "m11-component/1"}, {"id", "bench"}, {"platform", "linux"}, {"arch", "x86_64"},
                    {"mfa_version", "3.3.8"}, {"source", "bench"}, {"dependencies", json::array()},
                    {"download_bytes", fs::file_size(archive)}, {"sha256", digest(archive)}, {"files", files},
                    {"installed_bytes", total}};
    }
};

void BM_ImportArchive500MB(benchmark::State& state) {
    // Built on the first call, ahead of the timed loop, and kept for any later call.
    static Fixture fixture;
    const fs::path root = fixture.base / "root";
    for (auto _ : state) {
        fs::remove_all(root);
        ComponentManager manager(root, ComponentKind{}, DownloadSettings{}, HostPlatform{"linux", "x86_64"});
        // The callback answers success without looking at the folder, so no check of the installed
        // component adds to the time.
        const fs::path folder =
            manager.import_archive(fixture.archive, fixture.manifest, [](const fs::path&) { return json{{"success", true}}; });
        benchmark::DoNotOptimize(folder);
    }
    const double bytes = fixture.manifest["installed_bytes"].get<double>();
    state.counters["installed_MB"] = bytes / 1e6;
    state.counters["archive_MB"] = fixture.manifest["download_bytes"].get<double>() / 1e6;
    // kIsRate divides by the elapsed time, hence the total over all iterations: 2 imports of 500
    // MB give 1000 MB per elapsed seconds.
    state.counters["MB_per_s"] = benchmark::Counter(bytes / 1e6 * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
    state.counters["peak_rss_MB"] = peak_rss_bytes() / 1e6;
    // Only the installed root goes; the static fixture still refers to the archive.
    fs::remove_all(root);
}
BENCHMARK(BM_ImportArchive500MB)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

void BM_ResumedDownloadOverTls(benchmark::State& state) {
    const fs::path base = fs::temp_directory_path() / "zav-components-bench-download";
    fs::create_directories(base);
    const std::string body = noise(DOWNLOAD_BYTES, 7);
    zav_test::TlsServer server(body, base);
    const json manifest = {{"sha256", zav_worker::sha256_hex(body)}, {"download_bytes", body.size()},
                           {"url", server.url("/mfa.zip")}, {"trusted_host", "127.0.0.1"}};
    const fs::path root = base / "root";
    // The partial file is named after the hash of the whole body, not of the half it holds.
    const fs::path part = root / "downloads" / (manifest["sha256"].get<std::string>() + ".part");
    for (auto _ : state) {
        // Clearing the root and writing 128 MB stay out of the time. Each iteration needs both, as
        // the previous one has already completed its download.
        state.PauseTiming();
        fs::remove_all(root);
        fs::create_directories(part.parent_path());
        std::ofstream(part, std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size() / 2));
        state.ResumeTiming();
        // The server's own CA file lets the client verify a certificate that no public authority
        // signed.
        ComponentManager manager(root, ComponentKind{}, DownloadSettings{.ca_file = server.ca_file()},
                                 HostPlatform{"linux", "x86_64"});
        benchmark::DoNotOptimize(manager.download(manifest));
    }
    // The resumed half over the wire, the whole file hashed at the end.
    state.counters["wire_MB"] = static_cast<double>(body.size() - body.size() / 2) / 1e6;
    // Counts only the bytes sent: 3 iterations of 128 MB make 384 MB, though each iteration ends
    // with a 256 MB file.
    state.counters["wire_MB_per_s"] = benchmark::Counter(
        static_cast<double>(body.size() - body.size() / 2) / 1e6 * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
    fs::remove_all(base);
}
BENCHMARK(BM_ResumedDownloadOverTls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

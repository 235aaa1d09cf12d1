// Start-up cache figures, run by hand:
//   build/bench/startup_cache_bench [verify MiB, default 1024] [prepare MiB, default 128]
//
// 1. Warm verification: verify_tree (four reader threads, a fresh digest
//    memo, as every launch does) over a cache of the given size, against four
//    parallel sha256sum processes over the same files, in the same run with
//    the files in the page cache for both.
// 2. First preparation: prepare() of a payload whose science blob holds the
//    given size (xz TAR made by GNU tar), against `tar -xJf` of the same
//    three blobs, wall time including our verification.
// 3. Warm preparation: prepare() reusing the verified cache of step 1 (the
//    launcher's share of a warm launch before it starts the program).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "zav_contracts/sha256.h"
#include "zav_desktop/startup_cache.h"

namespace fs = std::filesystem;
using namespace zav_desktop;

namespace {

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `count` files of `size` bytes each under folder/name-prefix, with records.
nlohmann::ordered_json make_files(const fs::path& folder, const std::string& prefix, int count, std::size_t size,
                                  bool compressible) {
    std::mt19937_64 random(42);
    std::string block(size, '\0');
    // Compressible content: letters from a 16-letter alphabet (about half
    // of the bytes' entropy), like program and data files rather than noise.
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t value = random();
        if (compressible) {
            std::uint64_t letters = 0;
            for (int k = 0; k < 8; ++k) letters |= std::uint64_t('a' + ((value >> (4 * k)) & 15)) << (8 * k);
            value = letters;
        }
        std::memcpy(block.data() + i, &value, std::min<std::size_t>(8, size - i));
    }
    nlohmann::ordered_json records = nlohmann::ordered_json::object();
    for (int i = 0; i < count; ++i) {
        const std::string name = prefix + "/part" + std::to_string(i / 64) + "/file" + std::to_string(i) + ".bin";
        const std::string header = "file " + std::to_string(i) + " ";
        std::memcpy(block.data(), header.data(), header.size());
        fs::create_directories((folder / name).parent_path());
        std::ofstream(folder / name, std::ios::binary).write(block.data(), static_cast<std::streamsize>(block.size()));
        records[name] = {{"size", size}, {"sha256", zav_worker::sha256_hex(block)}};
    }
    return records;
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const std::uint64_t verify_mib = argc > 1 ? std::stoull(argv[1]) : 1024;
    const std::uint64_t prepare_mib = argc > 2 ? std::stoull(argv[2]) : 128;
    char pattern[] = "/tmp/zav-cache-bench-XXXXXX";
    const fs::path work = ::mkdtemp(pattern);

    // ---- 1: warm verification -------------------------------------------------
    const std::size_t file_size = 2u << 20;
    const int files = static_cast<int>(verify_mib / 2);
    const fs::path tree = work / "tree";
    const auto records = validate_records(make_files(tree, "science", files, file_size, false));
    std::vector<std::string> lists(4);
    for (std::size_t i = 0; i < records.size(); ++i) lists[i % 4] += " '" + (tree / records[i].first).string() + "'";
    // Both readers start from the page cache: one untimed pass first.
    run("cat " + lists[0] + lists[1] + lists[2] + lists[3] + " > /dev/null");
    double best_ours = 1e9;
    double best_theirs = 1e9;
    for (int round = 0; round < 3; ++round) {
        DigestMemo memo;
        double start = now_seconds();
        if (!verify_tree(tree, records, memo)) {
            std::fprintf(stderr, "verification failed\n");
            return 1;
        }
        best_ours = std::min(best_ours, now_seconds() - start);
        start = now_seconds();
        std::string command = "(";
        for (int i = 0; i < 4; ++i) command += "sha256sum" + lists[i] + " > /dev/null & ";
        command += "wait)";
        run(command);
        best_theirs = std::min(best_theirs, now_seconds() - start);
    }
    const double mib = static_cast<double>(files) * 2.0;
    std::printf("warm verification of %.0f MiB in %d files (best of 3)\n", mib, files);
    std::printf("  verify_tree, 4 threads:      %7.3f s  %8.1f MiB/s\n", best_ours, mib / best_ours);
    std::printf("  4 parallel sha256sum:        %7.3f s  %8.1f MiB/s\n", best_theirs, mib / best_theirs);
    std::printf("  ours / theirs throughput:    %7.1f %%\n", 100.0 * best_theirs / best_ours);

    // ---- 2: first preparation against tar -xJf -------------------------------------
    const fs::path source = work / "payload";
    const int prepare_files = static_cast<int>(prepare_mib / 2);
    const auto science = make_files(source / "science", "data", prepare_files, file_size, true);
    const auto host = make_files(source / "host", "ui", 2, 4096, true);
    const auto apps = make_files(source / "apps", "app", 2, 4096, true);
    std::ofstream(source / "apps" / "Corvane") << "program";
    auto apps_records = apps;
    apps_records["Corvane"] = {{"size", 7}, {"sha256", zav_worker::sha256_hex("program")}};
    std::string launcher(4096, 'L');
    nlohmann::ordered_json blobs = nlohmann::ordered_json::object();
    for (const std::string name : {"science", "host", "apps"}) {
        const std::string tar = (work / (name + ".tar.xz")).string();
        if (run("cd '" + (source / name).string() + "' && find . -type f -printf '%P\\n' | sort | XZ_OPT='-1 -T0' tar --format=gnu -cJf '" + tar +
                "' --no-recursion -T -") != 0) return 1;
        const std::string blob = file_bytes(tar);
        launcher += blob;
        blobs[name] = {{"size", blob.size()}, {"sha256", zav_worker::sha256_hex(blob)}};
    }
    std::string trailer(88, '\0');
    std::memcpy(trailer.data(), TRAILER_MAGIC, 8);
    trailer[11] = 88;
    launcher += trailer;
    std::ofstream(work / "launcher", std::ios::binary) << launcher;
    nlohmann::ordered_json whole_apps = apps_records;
    for (const auto& [name, record] : science.items()) whole_apps["_internal/" + name] = record;
    for (const auto& [name, record] : host.items()) whole_apps["_internal/" + name] = record;
    const nlohmann::ordered_json description = {
        {"schema", PAYLOAD_SCHEMA},
        {"blobs", blobs},
        {"components",
         {{"science", {{"id", std::string(64, '1')}, {"files", science}}},
          {"host", {{"id", std::string(64, '2')}, {"files", host}}},
          {"apps", {{"id", std::string(64, '3')}, {"files", whole_apps}}}}},
        {"sharedFiles", nlohmann::ordered_json::object()},
        {"applicationFiles", apps_records},
    };
    const Payload payload(work / "launcher", description);
    run("cat '" + (work / "launcher").string() + "' > /dev/null");
    double start = now_seconds();
    Prepared first = prepare(payload, work / "cache" / "startup-cache");
    const double ours = now_seconds() - start;
    first.lease.close();
    fs::create_directories(work / "untar");
    start = now_seconds();
    for (const std::string name : {"science", "host", "apps"}) {
        run("mkdir -p '" + (work / "untar" / name).string() + "' && tar -xJf '" + (work / (name + ".tar.xz")).string() +
            "' -C '" + (work / "untar" / name).string() + "'");
    }
    const double theirs = now_seconds() - start;
    std::printf("first preparation of %d MiB (science blob %.1f MiB xz)\n", prepare_files * 2,
                blobs["science"]["size"].get<double>() / 1048576.0);
    std::printf("  prepare (blob check, extract, link, verify): %7.3f s\n", ours);
    std::printf("  tar -xJf of the three blobs:                 %7.3f s\n", theirs);
    std::printf("  ratio:                                       %7.2f x\n", ours / theirs);

    // ---- 3: warm preparation ----------------------------------------------------
    start = now_seconds();
    Prepared warm = prepare(payload, work / "cache" / "startup-cache");
    const double warm_seconds = now_seconds() - start;
    warm.lease.close();
    std::printf("warm preparation of the %d MiB cache (all reused): %.3f s\n", prepare_files * 2, warm_seconds);
    std::printf("warm verification share for a %.0f MiB cache: %.3f s (step 1)\n", mib, best_ours);

    fs::remove_all(work);
    return 0;
}

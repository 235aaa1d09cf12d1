// Forced-alignment timings, run by hand:
//   build/bench/m11_bench <scratch folder> [files=60000] [bytes=2000000000] [zav-dtw-align program]
// 1. The content fingerprint of a runtime tree of `files` files and `bytes`
//    bytes (first pass, then the re-check of the unchanged tree from the
//    digest cache), next to `find | xargs -P4 sha256sum` on the same tree.
// 2. With the alignment program: 100 utterances of about 17 s each (about 29
//    minutes of espeak-ng speech, resampled to 16 kHz with sox so that the
//    corpus fits one job's 64 MB of inputs):
//    - the alignment program alone, with one job and with four;
//    - the whole job through the desktop's local store and the real worker
//      process (needs the built `zav` beside this program's folder), from
//      submission to "succeeded", split into
//        queue        submission until the worker claims the job
//        verify       selection: registry, receipt, runtime fingerprint
//                     (the worker's first, so every file is read), model
//        copy         attempt folder, corpus, model and dictionary copies
//                     (until the run's request.json is written)
//        run          the bounded run (its evidence: elapsed_seconds)
//        publication  the rest: reading the TextGrids, the provenance, the
//                     fenced writes of every result and the completion
//      from the job's events and the attempt folder's files.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <span>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_runtime.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/cli.h"
#include "zav_worker/db/transaction.h"
#include "zav_worker/entries.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_worker/local_workspace.h"
#include "zav_worker/m11_task.h"
#include "zav_worker/mfa/probe.h"
#include "zav_worker/mfa/runtime.h"
#include "zav_worker/native/child_process.h"
#include "zav_worker/native/descriptors.h"
#include "zav_worker/store.h"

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

struct Corpus {
    std::vector<fs::path> wavs;
    std::vector<std::string> words;
    std::string text;
    double seconds = 0;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Seconds of a 16-bit PCM WAV file (its data chunk).
double wav_seconds(const fs::path& path) {
    const std::string b = read_file(path);
    const auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
    };
    std::uint32_t rate = 0, block = 0;
    for (std::size_t at = 12; at + 8 <= b.size();) {
        const std::uint32_t size = u32(at + 4);
        if (b.compare(at, 4, "fmt ") == 0) {
            rate = u32(at + 12);
            block = static_cast<unsigned char>(b[at + 20]) | static_cast<unsigned char>(b[at + 21]) << 8;
        } else if (b.compare(at, 4, "data") == 0 && rate > 0 && block > 0) {
            return static_cast<double>(std::min<std::size_t>(size, b.size() - at - 8) / block) / rate;
        }
        at += 8 + size + (size & 1);
    }
    return 0;
}

// 100 renderings of six sentences (about 17 s each) at rates 150-189 words
// a minute, resampled to 16 kHz.
Corpus make_corpus(const fs::path& folder, const std::string& program) {
    fs::create_directories(folder);
    std::ifstream sentences(ZAV_SOURCE_DIR "/tools/dtw_aligner/sentences.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(sentences, line);) lines.push_back(line);
    Corpus corpus;
    for (std::size_t k = 0; k < 6 && k < lines.size(); ++k) corpus.text += lines[k] + " ";
    corpus.text.pop_back();
    for (std::size_t at = 0, next; at < corpus.text.size(); at = next + 1) {
        next = corpus.text.find(' ', at);
        if (next == std::string::npos) next = corpus.text.size();
        corpus.words.push_back(corpus.text.substr(at, next - at));
    }
    for (int i = 0; i < 100; ++i) {
        const fs::path wav = folder / ("u" + std::to_string(i) + ".wav");
        if (!fs::exists(wav)) {
            const fs::path rendered = folder / "rendered.wav";
            const std::string command = program + " render en-us+m3 " + std::to_string(150 + i % 40) + " '" +
                                        corpus.text + "' '" + rendered.string() + "' '" + (folder / "t.json").string() +
                                        "' && sox '" + rendered.string() + "' -r 16000 '" + wav.string() + "'";
            if (std::system(command.c_str()) != 0) throw std::runtime_error("rendering failed");
        }
        corpus.seconds += wav_seconds(wav);
        corpus.wavs.push_back(wav);
    }
    return corpus;
}

// The alignment program alone on the corpus.
double align_alone(const fs::path& scratch, const Corpus& corpus, const std::string& program, int jobs) {
    nlohmann::json items = nlohmann::json::array();
    for (const fs::path& wav : corpus.wavs) items.push_back({{"wav", wav.string()}, {"words", corpus.words}});
    std::ofstream(scratch / "jobs.json") << nlohmann::json{{"voice", "en-us"}, {"rate", 175}, {"items", items}}.dump();
    return seconds([&] {
        const std::string command = program + " align --jobs " + std::to_string(jobs) + " '" +
                                    (scratch / "jobs.json").string() + "' '" + (scratch / "results.json").string() + "'";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "alignment failed\n");
    });
}

struct JobFigures {
    double total = 0, queue = 0, verify = 0, copy = 0, run = 0, aligner = 0, publication = 0;
};

double modified_at(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("missing " + path.string());
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// One alignment job of the whole corpus through the desktop's local store
// and the real worker process, with the stand-in runtime assembled and
// self-tested under a component root of its own.
JobFigures whole_job(const fs::path& scratch, const Corpus& corpus, const std::string& program) {
    using namespace zav_worker;
    bench_runtime::runtime_profile();
    const fs::path base = scratch / ("job-" + random_uuid());
    const fs::path component = base / "component";
    const fs::path root = base / "components";
    fs::create_directories(root);
    if (std::system(("sh " ZAV_SOURCE_DIR "/tools/dtw_aligner/assemble.sh '" + component.string() + "' '" + program + "'").c_str()) != 0) {
        throw std::runtime_error("assemble.sh failed");
    }
    ::setenv(std::string(mfa::ROOT_VARIABLE).c_str(), root.c_str(), 1);
    const mfa::Registration registered = mfa::register_runtime(
        component, component / "models" / "zav_dtw_english.zip", component / "models" / "zav_dtw_english.dict", root);

    const WorkspacePaths paths = prepare_workspace(base / "workspace", fs::path(ZAV_SOURCE_DIR) / "backend/migrations");
    SQLiteJobStore store(paths.jobs_path.string(), 1, DEFAULT_LEASE_SECONDS);
    LocalAcousticFiles files(store, paths.local_files_root);
    native::ChildProcess worker(
        std::vector<std::string>{fs::canonical(bench_runtime::zav_path()).string(), std::string(WORKER_SWITCH),
                                 std::string(WORKER_MODULE)},
        native::ChildStdio{});
    native::write_all(worker.input_fd(), Json{{"kind", "sqlite"},
                                              {"path", paths.jobs_path.string()},
                                              {"local_files_root", paths.local_files_root.string()}}
                                              .dump() +
                                             "\n");
    native::LineReader ready(worker.output_fd());
    ready.read_line(1024);

    Json items = Json::array();
    for (std::size_t i = 0; i < corpus.wavs.size(); ++i) {
        const std::string audio = read_file(corpus.wavs[i]);
        const auto bytes = [](const std::string& text) {
            return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        };
        items.push_back({{"name", "u" + std::to_string(i) + ".wav"},
                         {"audio", files.import_input(bytes(audio), "u.wav", "audio").to_json()},
                         {"transcript", files.import_input(bytes(corpus.text), "u.lab", "transcript").to_json()}});
    }
    const Json body{{"project_id", LOCAL_PROJECT}, {"idempotency_key", "m11-bench-" + random_uuid()},
                    {"runtime_id", registered.runtime_id}, {"model_id", registered.model_id},
                    {"corpus", items}, {"config", {{"beam", 100}}}};
    const std::string id = m11_task::submit(store, std::string(LOCAL_OWNER), body)["id"].get<std::string>();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(20);
    while (true) {
        const Json view = store.get(std::string(LOCAL_OWNER), id);
        if (view["state"] == "succeeded") break;
        if (view["state"] == "failed" || view["state"] == "cancelled" || view["state"] == "interrupted" ||
            std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error(view.dump());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    worker.close_input();
    worker.wait_for(10);

    JobFigures out;
    double queued = 0, running = 0, done = 0;
    {
        db::SqliteTransaction tx(paths.jobs_path, false);
        for (const auto& row : tx.execute("SELECT state, created_at FROM {events} WHERE job_id = ? ORDER BY sequence", {id})) {
            const std::string state = row.get<std::string>("state");
            const double at = row.get<double>("created_at");
            if (state == "queued" && queued == 0) queued = at;
            if (state == "running" && running == 0) running = at;
            if (state == "succeeded") done = at;
        }
    }
    fs::path attempt;
    for (const auto& entry : fs::directory_iterator(root / "attempts"))
        if (entry.path().filename().string().starts_with(id)) attempt = entry.path();
    const Json evidence = Json::parse(read_file(attempt / "resources.json"));
    const Json response = Json::parse(read_file(attempt / "response.json"));
    const double registered_at = modified_at(attempt / ".zav-mfa-attempt.json");
    const double started = modified_at(attempt / "request.json");
    out.total = done - queued;
    out.queue = running - queued;
    out.verify = registered_at - running;
    out.copy = started - registered_at;
    out.run = evidence.value("elapsed_seconds", 0.0);
    out.aligner = response["timings"].value("alignment_seconds", 0.0);
    out.publication = done - started - out.run;
    return out;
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
        const std::string program = argv[4];
        const Corpus corpus = make_corpus(scratch / "corpus16", program);
        for (int jobs : {1, 4}) {
            const double run = align_alone(scratch, corpus, program, jobs);
            std::printf("alignment utterances=%zu audio=%.1f s jobs=%d run=%.3f s\n", corpus.wavs.size(), corpus.seconds,
                        jobs, run);
        }
        const JobFigures job = whole_job(scratch, corpus, program);
        std::printf("whole job utterances=%zu audio=%.1f s total=%.3f s queue=%.3f verify=%.3f copy=%.3f run=%.3f "
                    "(aligner %.3f) publication=%.3f s\n",
                    corpus.wavs.size(), corpus.seconds, job.total, job.queue, job.verify, job.copy, job.run,
                    job.aligner, job.publication);
    }
    return 0;
}

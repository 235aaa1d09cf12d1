// Submit -> succeeded for EGG analyses ("single", the default) through the
// real worker process, its bounded EGG child and the desktop's local store,
// split into:
//   queue         submit until the worker claims the job (the job's events)
//   child_start   starting the EGG child to its first answer (a request it
//                 refuses at once: process, runtime profile check, bootstrap)
//   analysis      decoding, preparation, events and F0 tracks of the same
//                 recording, in process, as the child computes them
//   figures       the table and the three figures, in process
//   rest          what is left of the claimed run: the copy of the source
//                 into the job's scratch, the request file, the bundle
//                 check, writing and publishing the five results
// Beside them, on the same recording: Praat's pitch (cc) of the audio
// channel alone (praat_ms) and SHA-256 of the file read in 1 MiB blocks
// (sha256_ms, the I/O floor).
// Inputs: 3 s and 120 s of a synthetic stereo EGG recording at 44.1 kHz;
// and 1,800 s as a batch job (long_batch), with the table and figures of
// 3 s alone in process (table_and_figures).
// On the server (server_road): the claimed run of an EGG job on PostgreSQL and
// the private file store, from the claim until its child has started
// (to_child_ms; the child is then stopped), with the worker's peak memory
// above its resident size at the claim (peak_MB); beside it (server_steps)
// the port's work that precedes the child, step by step: reading the
// recording in the file store's blocks (read_ms), its SHA-256 (sha256_ms)
// and writing a request file of its size through the managed scratch
// (write_ms), each step one whole pass as the worker once made them.
// PostgreSQL is the throw-away test server (fsync off); the
// store's files are forced to disk under ZAV_BENCH_DIR (default /var/tmp).
// Inputs: 60 s and 120 s at 44.1 kHz, the server's longest take.
// Needs the built `zav` beside this program's folder (build/bench/egg_job_bench
// -> build/zav). Figures are milliseconds.
// The EGG child runs with glibc's malloc on huge pages (GLIBC_TUNABLES
// glibc.malloc.hugetlb=1, as every analysis entry does); the in-process parts
// (analysis, figures, table_and_figures) match the child only when this
// program runs with the same setting. Without it a long recording's figures
// spend most of their time on page faults of fresh buffers.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "bench_database.h"
#include "bench_runtime.h"
#include "egg_signal.h"
#include "phonetic_core/egg/f0.h"
#include "phonetic_core/egg/legacy.h"
#include "phonetic_core/egg/preprocess.h"
#include "zav_contracts/egg_models.h"
#include "zav_worker/acoustic_executor.h"
#include "zav_worker/acoustic_files.h"
#include "zav_worker/cli.h"
#include "zav_worker/db/transaction.h"
#include "zav_worker/egg_child.h"
#include "zav_worker/egg_executor.h"
#include "zav_worker/egg_exports.h"
#include "zav_worker/egg_jobs.h"
#include "zav_worker/entries.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_worker/local_workspace.h"
#include "zav_worker/managed_scratch.h"
#include "zav_worker/segmentation.h"
#include "zav_worker/native/child_process.h"
#include "zav_worker/native/descriptors.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/storage.h"
#include "zav_worker/store.h"

namespace {

namespace fs = std::filesystem;
namespace egg = phonetic_core::egg;
using namespace zav_worker;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Recordings above this size are streamed into the store, as the desktop's
// bridge streams them.
constexpr std::size_t IMPORT_MAX_BYTES = 64'000'000;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Bytes recording(double seconds, std::int64_t rate) { return bench_egg_signal::egg_recording(seconds, rate); }

// A workspace and the worker process over it.
class Setup {
public:
    Setup() {
        bench_runtime::runtime_profile();
        root_ = fs::temp_directory_path() / ("zav-egg-bench-" + random_uuid());
        fs::create_directories(root_ / "runtime");
        fs::permissions(root_ / "runtime", fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
        const std::string zav = fs::canonical(bench_runtime::zav_path()).string();
        paths_ = prepare_workspace(root_ / "workspace", fs::path(ZAV_SOURCE_DIR) / "backend/migrations");
        store_ = std::make_unique<SQLiteJobStore>(paths_.jobs_path.string(), 1, DEFAULT_LEASE_SECONDS);
        files_ = std::make_unique<LocalAcousticFiles>(*store_, paths_.local_files_root);
        worker_ = std::make_unique<native::ChildProcess>(
            std::vector<std::string>{zav, std::string(WORKER_SWITCH), std::string(WORKER_MODULE)}, native::ChildStdio{});
        const Json config{{"kind", "sqlite"},
                          {"path", paths_.jobs_path.string()},
                          {"local_files_root", paths_.local_files_root.string()}};
        native::write_all(worker_->input_fd(), config.dump() + "\n");
        ready_ = std::make_unique<native::LineReader>(worker_->output_fd());
        ready_->read_line(1024);
    }
    ~Setup() {
        worker_->close_input();
        worker_->wait_for(10);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Submits one analysis and waits; answers (queue ms, claimed-to-done ms).
    std::pair<double, double> run(const Bytes& wav, const Json& config = Json::object()) {
        const Json audio = store_input(wav);
        const Json job = egg_jobs::submit(*store_, std::string(LOCAL_OWNER),
                                          Json{{"project_id", LOCAL_PROJECT},
                                               {"idempotency_key", "egg-bench-" + random_uuid()},
                                               {"audio", {{"asset_id", audio["asset_id"]}, {"sha256", audio["sha256"]}}},
                                               {"config", config}});
        const std::string id = job["id"].get<std::string>();
        while (true) {
            const Json view = store_->get(std::string(LOCAL_OWNER), id);
            if (view["state"] == "succeeded") break;
            if (view["state"] == "failed" || view["state"] == "cancelled") throw std::runtime_error(view.dump());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        db::SqliteTransaction tx(paths_.jobs_path, false);
        double queued = 0, running = 0, done = 0;
        for (const auto& row : tx.execute("SELECT state, created_at FROM {events} WHERE job_id = ? ORDER BY sequence", {id})) {
            const std::string state = row.get<std::string>("state");
            const double at = row.get<double>("created_at");
            if (state == "queued" && queued == 0) queued = at;
            if (state == "running" && running == 0) running = at;
            if (state == "succeeded") done = at;
        }
        return {(running - queued) * 1000, (done - running) * 1000};
    }

    // The recording as the desktop stores it: whole, or streamed in pieces
    // when it is long.
    Json store_input(const Bytes& wav) {
        if (wav.size() <= IMPORT_MAX_BYTES) return files_->import_input(wav, "take.wav", "audio").to_json();
        const std::string id = files_->begin_stream_input("take.wav", "audio", static_cast<std::int64_t>(wav.size()));
        for (std::size_t at = 0; at < wav.size(); at += MAX_PIECE_BYTES) {
            files_->append_stream_input(
                id, std::span(wav).subspan(at, std::min<std::size_t>(MAX_PIECE_BYTES, wav.size() - at)));
        }
        return files_->finish_stream_input(id).to_json();
    }

    double child_start() {
        const fs::path request = root_ / ("refused-" + random_uuid() + ".json");
        std::ofstream(request) << "{}\n";
        const auto start = Clock::now();
        collect_scientific({.entry = egg_child::ENTRY,
                            .request = request,
                            .cwd = root_,
                            .limits = egg_executor::child_limits(true),
                            .stop = [] { return false; }});
        return ms_since(start);
    }

private:
    fs::path root_;
    WorkspacePaths paths_;
    std::unique_ptr<JobStore> store_;
    std::unique_ptr<LocalAcousticFiles> files_;
    std::unique_ptr<native::ChildProcess> worker_;
    std::unique_ptr<native::LineReader> ready_;
};

void submit_to_succeeded(benchmark::State& state, double seconds) {
    Setup setup;
    const Bytes wav = recording(seconds, 44100);
    const Json config = zav_api::EggTaskConfig().validate(Json::object());
    const egg::EGGConfig core = egg::EGGConfig::for_workbench();
    double queue = 0, claimed = 0, start = 0, analysis = 0, figures = 0, praat = 0, sha = 0;
    int n = 0;
    for (auto _ : state) {
        const auto [q, c] = setup.run(wav);
        queue += q;
        claimed += c;
        start += setup.child_start();

        auto t = Clock::now();
        const io::Limits limits({.input_bytes = 64'000'000, .samples = 64'000'000});
        const auto audio = io::decode_wav(wav, limits);
        egg::EGGAnalysisResult result = egg::prepare(audio.samples(), audio.sample_rate_hz(), core);
        egg::LegacyCalculations::analyze_events(result, core);
        egg::populate(result, egg::F0Request{}, nullptr, true);
        analysis += ms_since(t);

        const auto frames = static_cast<std::int64_t>(result.sample_count());
        t = Clock::now();
        const double end = static_cast<double>(frames) / 44100.0;
        const auto quotients = egg_exports::cq_series(result, core, config, 0, end);
        const auto table = egg_exports::csv_bytes(result, core, config, 0, end, &quotients);
        const auto pngs = egg_exports::plot_bytes(result, core, config, 0, frames, std::nullopt, &quotients);
        benchmark::DoNotOptimize(table);
        benchmark::DoNotOptimize(pngs);
        figures += ms_since(t);

        t = Clock::now();
        benchmark::DoNotOptimize(egg::praat_pitch(*result.audio_signal, result.fs));
        praat += ms_since(t);

        t = Clock::now();
        Sha256 digest;
        for (std::size_t at = 0; at < wav.size(); at += 1'048'576) {
            digest.update(wav.data() + at, std::min<std::size_t>(1'048'576, wav.size() - at));
        }
        benchmark::DoNotOptimize(digest.hex());
        sha += ms_since(t);
        ++n;
    }
    state.counters["queue_ms"] = queue / n;
    state.counters["claimed_to_done_ms"] = claimed / n;
    state.counters["child_start_ms"] = start / n;
    state.counters["analysis_ms"] = analysis / n;
    state.counters["figures_ms"] = figures / n;
    state.counters["rest_ms"] = claimed / n - start / n - analysis / n - figures / n;
    state.counters["praat_ms"] = praat / n;
    state.counters["sha256_ms"] = sha / n;
}

// A long recording as a batch job without figures, submit to succeeded
// through the worker (the child reads it block by block from its copy);
// beside it SHA-256 of the file, the I/O floor. The recording is also left
// as ZAV_EGG_BENCH_WAV when that names a path, for measuring the child and
// praat on it from outside.
void long_batch(benchmark::State& state, double seconds) {
    Setup setup;
    const Bytes wav = recording(seconds, 44100);
    if (const char* keep = std::getenv("ZAV_EGG_BENCH_WAV")) {
        std::ofstream(keep, std::ios::binary)
            .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    }
    double queue = 0, claimed = 0, sha = 0;
    int n = 0;
    for (auto _ : state) {
        const auto [q, c] = setup.run(wav, Json{{"mode", "batch"}});
        queue += q;
        claimed += c;
        const auto t = Clock::now();
        Sha256 digest;
        for (std::size_t at = 0; at < wav.size(); at += 1'048'576) {
            digest.update(wav.data() + at, std::min<std::size_t>(1'048'576, wav.size() - at));
        }
        benchmark::DoNotOptimize(digest.hex());
        sha += ms_since(t);
        ++n;
    }
    state.counters["queue_ms"] = queue / n;
    state.counters["claimed_to_done_ms"] = claimed / n;
    state.counters["sha256_ms"] = sha / n;
}

// The table and the three figures alone, in process, on an analysed
// recording (the part a profiler looks at): table_ms, then each figure.
void table_and_figures(benchmark::State& state, double seconds) {
    const Bytes wav = recording(seconds, 44100);
    const Json config = zav_api::EggTaskConfig().validate(Json::object());
    const egg::EGGConfig core = egg::EGGConfig::for_workbench();
    const io::Limits limits({.input_bytes = 64'000'000, .samples = 64'000'000});
    const auto audio = io::decode_wav(wav, limits);
    egg::EGGAnalysisResult result = egg::prepare(audio.samples(), audio.sample_rate_hz(), core);
    egg::LegacyCalculations::analyze_events(result, core);
    egg::populate(result, egg::F0Request{}, nullptr, true);
    const auto frames = static_cast<std::int64_t>(result.sample_count());
    const double end = static_cast<double>(frames) / 44100.0;
    double table = 0, figures = 0;
    int n = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        const auto quotients = egg_exports::cq_series(result, core, config, 0, end);
        benchmark::DoNotOptimize(egg_exports::csv_bytes(result, core, config, 0, end, &quotients));
        table += ms_since(t);
        t = Clock::now();
        benchmark::DoNotOptimize(egg_exports::plot_bytes(result, core, config, 0, frames, std::nullopt, &quotients));
        figures += ms_since(t);
        ++n;
    }
    state.counters["table_ms"] = table / n;
    state.counters["three_figures_ms"] = figures / n;
}

// --- the server's road ------------------------------------------------------

// A figure of this process from /proc/self/status, in bytes.
double status_bytes(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) * 1024;
    }
    return 0;
}

// Starts this process's peak resident size again from its current size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A migrated job and storage database on the throw-away server, the private
// file store over a folder, and the acoustic port over both.
class ServerSetup {
public:
    ServerSetup() {
        bench_runtime::runtime_profile();
        // Blocks from 128 KiB up get pages of their own, as in a fresh
        // worker: otherwise glibc's growing threshold serves them from heap
        // the earlier iterations left resident, and the peak hides them.
        ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        static int databases = 0;
        const std::string name = "egg_server_bench_" + std::to_string(::getpid()) + "_" + std::to_string(++databases);
        const auto database = bench_support::file_store_database(name, OWNER, PROJECT, INSTANCE);
        dsn_ = database.dsn;
        root_ = database.root;
        jobs_ = std::make_unique<PostgresJobStore>(dsn_, 2, 60);
        storage_ = std::make_unique<zav_api::Storage>(dsn_, root_, 0);
        files_ = std::make_unique<AcousticFiles>(*jobs_, *storage_);
        storage_->recover();
    }
    ~ServerSetup() {
        files_.reset();
        storage_.reset();
        jobs_.reset();
        db::close_pool(dsn_);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Uploads the recording, admits an EGG job of it and claims it.
    db::Row claimed(const Bytes& wav) {
        const std::string text(wav.begin(), wav.end());
        const Json view = storage_->create(OWNER, Json{{"project_id", PROJECT},
                                                       {"name", "take.wav"},
                                                       {"expected_bytes", static_cast<std::int64_t>(text.size())},
                                                       {"idempotency_key", "egg-bench-upload-" + random_uuid()}});
        const std::string id = view["id"].get<std::string>();
        for (std::size_t at = 0; at < text.size(); at += 262'144) {
            storage_->append(OWNER, id, static_cast<std::int64_t>(at), std::string_view(text).substr(at, 262'144));
        }
        const Json audio = storage_->finalize(OWNER, id);
        egg_jobs::submit(*jobs_, OWNER,
                         Json{{"project_id", PROJECT},
                              {"idempotency_key", "egg-bench-" + random_uuid()},
                              {"audio", {{"asset_id", audio["id"]}, {"sha256", audio["sha256"]}}},
                              {"config", Json::object()}});
        auto row = jobs_->claim(WORKER);
        if (!row) throw std::runtime_error("nothing claimed");
        return *row;
    }

    JobStore& jobs() { return *jobs_; }
    AcousticFiles& files() { return *files_; }

    static constexpr const char* WORKER = "egg-bench-worker";

private:
    static inline const std::string OWNER = bench_support::PG_OWNER;
    static inline const std::string PROJECT = "11111111-2222-4333-8444-555555555555";
    static inline const std::string INSTANCE = "0c0ffee0-1234-4abc-8def-0123456789ab";
    std::string dsn_;
    fs::path root_;
    std::unique_ptr<PostgresJobStore> jobs_;
    std::unique_ptr<zav_api::Storage> storage_;
    std::unique_ptr<AcousticFiles> files_;
};

// The claimed run until its child has started; the child is stopped there.
void server_road(benchmark::State& state, double seconds) {
    ServerSetup setup;
    const Bytes wav = recording(seconds, 44100);
    double to_child = 0, peak = 0;
    int n = 0;
    for (auto _ : state) {
        const db::Row row = setup.claimed(wav);
        StopEvent stop;
        Clock::time_point started{};
        double high = 0;
        reset_peak();
        const double resident = status_bytes("VmRSS");
        const auto start = Clock::now();
        egg_executor::execute_claim(setup.jobs(), row, ServerSetup::WORKER, stop, [&](pid_t) {
            started = Clock::now();
            high = status_bytes("VmHWM");
            stop.set();
        });
        if (started == Clock::time_point{}) {
            state.SkipWithError("no child started");
            break;
        }
        to_child += std::chrono::duration<double, std::milli>(started - start).count();
        peak += (high - resident) / 1e6;
        ++n;
    }
    state.counters["MB"] = static_cast<double>(wav.size()) / 1e6;
    state.counters["to_child_ms"] = to_child / n;
    state.counters["peak_MB"] = peak / n;
}

// The port's work before the child, step by step, on a claimed job.
void server_steps(benchmark::State& state, double seconds) {
    ServerSetup setup;
    const Bytes wav = recording(seconds, 44100);
    const std::string digest_text = digest(wav);
    double read = 0, sha = 0, write = 0;
    int n = 0;
    for (auto _ : state) {
        const db::Row row = setup.claimed(wav);
        const JobIdentity job{row.get<std::string>("id"), ServerSetup::WORKER, row.get<std::int64_t>("generation")};
        const Json snapshot = snapshot_of(row);
        const std::string input = snapshot["input_assets"][0]["id"].get<std::string>();
        const auto size = static_cast<std::int64_t>(wav.size());
        const std::int64_t block = setup.files().block_bytes();
        auto t = Clock::now();
        Bytes bytes;
        bytes.reserve(wav.size());
        while (static_cast<std::int64_t>(bytes.size()) < size) {
            const auto at = static_cast<std::int64_t>(bytes.size());
            const Bytes piece = setup.files().read_input(job, input, at, std::min(block, size - at));
            if (piece.empty()) throw std::runtime_error("short input");
            bytes.insert(bytes.end(), piece.begin(), piece.end());
        }
        read += ms_since(t);
        t = Clock::now();
        if (digest(bytes) != digest_text) throw std::runtime_error("digest");
        sha += ms_since(t);
        t = Clock::now();
        {
            ManagedScratch scratch(setup.files(), job, MANAGED_SCRATCH_BUDGET, block);
            scratch.create(bytes, ".json");
            write += ms_since(t);
        }
        setup.files().fail(job, "cancelled");
        ++n;
    }
    state.counters["MB"] = static_cast<double>(wav.size()) / 1e6;
    state.counters["read_ms"] = read / n;
    state.counters["sha256_ms"] = sha / n;
    state.counters["write_ms"] = write / n;
}

}  // namespace

BENCHMARK_CAPTURE(table_and_figures, egg_3s, 3.0)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(table_and_figures, egg_120s, 120.0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(submit_to_succeeded, egg_3s, 3.0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(submit_to_succeeded, egg_120s, 120.0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(long_batch, egg_1800s, 1800.0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(server_road, egg_60s, 60.0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(server_road, egg_120s, 120.0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(server_steps, egg_60s, 60.0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(server_steps, egg_120s, 120.0)->Unit(benchmark::kMillisecond)->Iterations(3);

// The LPC spectrum of the longest selection a job takes (48,000 samples) at
// the default order 50, its FFT reference, and the spectrum figure alone.
// bench/lpc_compare.sh sets these beside numpy/scipy and praat.
// BM_JobEndToEnd: submit -> succeeded for one LPC job of the same length
// through the real worker process, its bounded lpc child and the desktop's
// local store, with the job's own events split into queue_ms (queued ->
// running) and run_ms (running -> succeeded). BM_PrepareInProcess: the
// child's work without a process (checks, fonts, spectrum, reference,
// metadata, figure, bundle); BM_ChildAlone: the same request through the
// bounded lpc child, so the difference is the child's start and framing.
// Needs the built `zav` beside this program's folder (build/bench/lpc_bench
// -> build/zav).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "phonetic_core/lpc.h"
#include "phonetic_core/version.h"
#include "zav_worker/acoustic_executor.h"
#include "zav_worker/cli.h"
#include "zav_worker/entries.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_worker/local_workspace.h"
#include "zav_worker/lpc_child.h"
#include "zav_worker/lpc_exports.h"
#include "zav_worker/lpc_jobs.h"
#include "zav_worker/native/child_process.h"
#include "zav_worker/native/descriptors.h"
#include "zav_worker/native/linux_runtime.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/store.h"

namespace lpc = phonetic_core::lpc;

namespace {

constexpr std::int64_t kRate = 48000;

// One second of a vowel-like 48 kHz signal: a 120 Hz pulse train through two
// resonances, with a little noise.
const std::vector<double>& selection() {
    static const std::vector<double> x = [] {
        std::vector<double> v(lpc::MAX_ROI_SAMPLES);
        std::mt19937 rng(11);
        std::normal_distribution<double> noise(0.0, 1e-3);
        const double fs = static_cast<double>(kRate);
        const double r1 = std::exp(-M_PI * 90 / fs), r2 = std::exp(-M_PI * 120 / fs);
        double y1 = 0, y2 = 0, z1 = 0, z2 = 0;
        for (std::size_t i = 0; i < v.size(); ++i) {
            const double e = (i % 400 == 0 ? 1.0 : 0.0) + noise(rng);
            const double y = e + 2 * r1 * std::cos(2 * M_PI * 700 / fs) * y1 - r1 * r1 * y2;
            const double z = y + 2 * r2 * std::cos(2 * M_PI * 1220 / fs) * z1 - r2 * r2 * z2;
            y2 = y1, y1 = y, z2 = z1, z1 = z;
            v[i] = 0.05 * z;
        }
        return v;
    }();
    return x;
}

void BM_ComputeSpectrum48000Order50(benchmark::State& state) {
    const auto& x = selection();
    const auto config = lpc::LPCConfig::make(50);
    for (auto _ : state) benchmark::DoNotOptimize(lpc::compute_spectrum(x, kRate, config));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * x.size()));
}
BENCHMARK(BM_ComputeSpectrum48000Order50)->Unit(benchmark::kMillisecond);

// The autocorrelation alone: N (p + 1) multiply-adds with compensation.
void BM_AutocorrelationLags48000Order50(benchmark::State& state) {
    const auto s = lpc::emphasised_window(selection(), lpc::PRE_EMPHASIS);
    for (auto _ : state) benchmark::DoNotOptimize(lpc::autocorrelation_lags(s, 50));
}
BENCHMARK(BM_AutocorrelationLags48000Order50)->Unit(benchmark::kMillisecond);

void BM_ReferenceSpectrum48000(benchmark::State& state) {
    const auto& x = selection();
    for (auto _ : state) benchmark::DoNotOptimize(lpc::fft_reference_spectrum(x, kRate));
}
BENCHMARK(BM_ReferenceSpectrum48000)->Unit(benchmark::kMillisecond);

void BM_Figure(benchmark::State& state) {
    const auto result = lpc::compute_spectrum(selection(), kRate, lpc::LPCConfig::make(50));
    const auto role = [](const char* family) {
        return nlohmann::ordered_json{{"requested", family}, {"family", family}, {"sha256", std::string(64, '0')}};
    };
    const nlohmann::ordered_json fonts = {{"schema_version", "font/1"},
                                          {"size_px", 12},
                                          {"zh", role("Noto Sans CJK SC")},
                                          {"latin", role("DejaVu Sans")},
                                          {"ipa", role("Doulos SIL")}};
    const nlohmann::ordered_json settings = {{"freq_max_hz", 8000.0}};
    for (auto _ : state) benchmark::DoNotOptimize(zav_worker::lpc_exports::plot_bytes(result, settings, "ɑ", fonts));
}
BENCHMARK(BM_Figure)->Unit(benchmark::kMillisecond);

// A workspace, a runtime profile naming the built `zav`, and the worker
// process over them.
class JobSetup {
public:
    JobSetup() {
        namespace fs = std::filesystem;
        using namespace zav_worker;
        root_ = fs::temp_directory_path() / ("zav-lpc-bench-" + random_uuid());
        fs::create_directories(root_ / "cache");
        fs::create_directories(root_ / "runtime");
        fs::permissions(root_ / "runtime", fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
        const std::string zav =
            fs::canonical(fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "zav").string();
        std::ifstream in(zav, std::ios::binary);
        const std::string bytes(std::istreambuf_iterator<char>(in), {});
        const Json profile{{"schema", "p11-runtime/1"},
                           {"interpreter", zav},
                           {"cache", (root_ / "cache").string()},
                           {"sys_paths", Json::array()},
                           {"hashes", {{zav, sha256_hex(bytes)}}},
                           {"versions", {{"zav", std::string(phonetic_core::version())}}}};
        std::ofstream(root_ / "profile.json") << profile.dump();
        ::setenv("ZAV_LINUX_RUNTIME_PROFILE", (root_ / "profile.json").c_str(), 1);
        paths_ = prepare_workspace(root_ / "workspace", fs::path(ZAV_SOURCE_DIR) / "backend/migrations");
        store_ = std::make_unique<SQLiteJobStore>(paths_.jobs_path.string(), 1, DEFAULT_LEASE_SECONDS);
        files_ = std::make_unique<LocalAcousticFiles>(*store_, paths_.local_files_root);
        worker_ = std::make_unique<native::ChildProcess>(
            std::vector<std::string>{zav, std::string(WORKER_SWITCH), std::string(WORKER_MODULE)},
            native::ChildStdio{});
        const Json config{{"kind", "sqlite"},
                          {"path", paths_.jobs_path.string()},
                          {"local_files_root", paths_.local_files_root.string()}};
        native::write_all(worker_->input_fd(), config.dump() + "\n");
        native::LineReader ready(worker_->output_fd());
        ready.read_line(1024);
    }
    ~JobSetup() {
        worker_->close_input();
        worker_->wait_for(10);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    struct Split {
        double queue_ms = 0, run_ms = 0;
    };
    // One job over the whole recording's middle second; waits for its
    // success and answers its events' split.
    Split run(const zav_worker::Json& audio, int n) {
        using namespace zav_worker;
        const Json font = {{"zh", "Noto Sans CJK SC"}, {"latin", "DejaVu Sans"}, {"ipa", "Doulos SIL"}};
        const Json created = lpc_jobs::submit(
            *store_, std::string(LOCAL_OWNER),
            Json{{"project_id", LOCAL_PROJECT},
                 {"idempotency_key", "lpc-bench-" + std::to_string(n) + "-" + random_uuid()},
                 {"audio", audio},
                 {"textgrid", nullptr},
                 {"config", {{"roi_start", 0.25}, {"roi_end", 1.25}, {"order", 50}, {"font", font}}}});
        const std::string id = created["id"].get<std::string>();
        while (true) {
            const Json view = store_->get(std::string(LOCAL_OWNER), id);
            if (view["state"] == "succeeded") {
                double queued = 0, running = 0, done = 0;
                for (const Json& e : store_->events(std::string(LOCAL_OWNER), id)) {
                    const double at = e["created_at"].get<double>();
                    if (e["state"] == "queued") queued = at;
                    if (e["state"] == "running" && running == 0) running = at;
                    if (e["state"] == "succeeded") done = at;
                }
                return {(running - queued) * 1000, (done - running) * 1000};
            }
            if (view["state"] == "failed" || view["state"] == "cancelled") throw std::runtime_error(view.dump());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    zav_worker::Json import(const std::vector<std::uint8_t>& wav) {
        return files_->import_input(wav, "vowel.wav", "audio").to_json();
    }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
    zav_worker::WorkspacePaths paths_;
    std::unique_ptr<zav_worker::JobStore> store_;
    std::unique_ptr<zav_worker::LocalAcousticFiles> files_;
    std::unique_ptr<zav_worker::native::ChildProcess> worker_;
};

// 1.5 s of the vowel as 16-bit PCM at 48 kHz; the job takes its middle second.
std::vector<std::uint8_t> job_wav() {
    using phonetic_core::models::AudioInput;
    using phonetic_core::models::SampleArray;
    const auto& x = selection();
    std::vector<std::int16_t> pcm(x.size() * 3 / 2);
    double peak = 1e-9;
    for (double v : x) peak = std::max(peak, std::abs(v));
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = static_cast<std::int16_t>(std::lround(x[i % x.size()] / peak * 16000.0));
    }
    return zav_worker::io::encode_wav(AudioInput(SampleArray::mono(pcm), kRate));
}

void BM_JobEndToEnd(benchmark::State& state) {
    JobSetup setup;
    const zav_worker::Json audio = setup.import(job_wav());
    setup.run(audio, -1);  // warms the page cache and the font cache
    int n = 0;
    double queue = 0, run = 0;
    for (auto _ : state) {
        const auto split = setup.run(audio, n++);
        queue += split.queue_ms;
        run += split.run_ms;
    }
    state.counters["queue_ms"] = benchmark::Counter(queue, benchmark::Counter::kAvgIterations);
    state.counters["run_ms"] = benchmark::Counter(run, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_JobEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

// The job's settings and audio as the child takes them.
const nlohmann::ordered_json& child_settings() {
    static const nlohmann::ordered_json settings = {
        {"roi_start", 0.25},
        {"roi_end", 1.25},
        {"order", 50},
        {"font", {{"zh", "Noto Sans CJK SC"}, {"latin", "DejaVu Sans"}, {"ipa", "Doulos SIL"}}}};
    return settings;
}

void BM_PrepareInProcess(benchmark::State& state) {
    const auto wav = job_wav();
    // This program is not the runtime's interpreter: a record of its own.
    const auto runtime = [] { return nlohmann::ordered_json{{"platform", "lpc_bench"}}; };
    for (auto _ : state) {
        benchmark::DoNotOptimize(zav_worker::lpc_child::prepare(wav, child_settings(), "vowel.wav", std::nullopt, runtime));
    }
}
BENCHMARK(BM_PrepareInProcess)->Unit(benchmark::kMillisecond);

void BM_ChildAlone(benchmark::State& state) {
    JobSetup setup;
    const auto wav = job_wav();
    const auto request = setup.root() / "request.bin";
    const auto bytes = zav_worker::lpc_child::request_file(child_settings(), wav, std::nullopt, "vowel.wav");
    std::ofstream(request, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
    const auto limits = zav_worker::child_limits(zav_worker::lpc_jobs::OPERATION);
    // The first run fills the shared digest cache (the program, the fonts).
    zav_worker::native::run_linux_entry(zav_worker::lpc_child::ENTRY, request.string(), setup.root(), limits);
    for (auto _ : state) {
        benchmark::DoNotOptimize(zav_worker::native::run_linux_entry(zav_worker::lpc_child::ENTRY, request.string(),
                                                                     setup.root(), limits));
    }
}
BENCHMARK(BM_ChildAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

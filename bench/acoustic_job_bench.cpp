// Submit -> succeeded for one-file acoustic jobs through the real worker
// process, its bounded child and the desktop's local store, split into:
//   queue         submit until the worker claims the job (the job's events)
//   child_start   starting a science child to its first answer (a request
//                 the child refuses at once: process, runtime profile check,
//                 bootstrap)
//   analysis      analyze_audio on the same recording, in process
//   export        the table, the export pair and the result document with
//                 the digests of all three, in process, as the child makes
//                 them (analysis_outputs: the document beside the pair)
//   publish_rest  what is left of the claimed run: reading and checking the
//                 inputs, the request file, the bundle check, writing and
//                 publishing the three results
// ExportSteps splits the export of each recording, in process, into the
// table, the result document (built, then written as text), the pair as the
// child builds it (pair_ms: validation, workbook, database and read-back),
// and, timed on their own, the workbook, the validation and the read-back of
// both files, the three outputs with their digests as the child makes them
// (outputs_ms; outputs_cpu_ms, its CPU time), and the bundle (digests and
// packing); it prints the SHA-256 of each output so that a change can be
// checked for equal bytes.
// Inputs: a 2 s synthetic vowel at 16 kHz, 12 s of speech-like sound at
// 44.1 kHz, and 60 s at 44.1 kHz through the extended analysis (a one-file
// table holds about 13 s). Needs the built `zav` beside this program's folder
// (build/bench/acoustic_job_bench -> build/zav). Figures are milliseconds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "phonetic_core/services/acoustic.h"
#include "phonetic_core/version.h"
#include "speech_like.h"
#include "zav_contracts/acoustic_models.h"
#include "zav_worker/acoustic_batches.h"
#include "zav_worker/acoustic_executor.h"
#include "zav_worker/acoustic_result.h"
#include "zav_worker/acoustic_stream_executor.h"
#include "zav_worker/cli.h"
#include "zav_worker/db/transaction.h"
#include "zav_worker/entries.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/io/parameter_exports.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_worker/local_workspace.h"
#include "zav_worker/native/child_process.h"
#include "zav_worker/native/descriptors.h"
#include "zav_worker/science_child.h"
#include "zav_worker/segmentation.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/store.h"

namespace {

namespace fs = std::filesystem;
using namespace zav_worker;
using Clock = std::chrono::steady_clock;
using phonetic_core::models::AudioInput;
using phonetic_core::models::SampleArray;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of every thread of this process so far.
double process_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

AudioInput vowel(double seconds, std::int64_t rate) {
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        double v = 0;
        for (int k = 1; k * 120 < 4000; ++k) {
            const double f = k * 120.0;
            const double g = 1.0 / (1.0 + std::pow((f - 700) / 150, 2)) + 0.5 / (1.0 + std::pow((f - 1200) / 150, 2));
            v += (g + 0.05) / k * std::sin(2 * M_PI * f * static_cast<double>(i) / rate);
        }
        pcm[i] = static_cast<std::int16_t>(std::lround(v * 9000));
    }
    return AudioInput(SampleArray::mono(pcm), rate);
}

// A workspace, a runtime profile and the worker process over them.
class Setup {
public:
    Setup() {
        root_ = fs::temp_directory_path() / ("zav-acoustic-bench-" + random_uuid());
        fs::create_directories(root_ / "cache");
        fs::create_directories(root_ / "runtime");
        fs::permissions(root_ / "runtime", fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
        zav_ = fs::canonical(fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "zav").string();
        const Json profile{{"schema", "p11-runtime/1"},
                           {"interpreter", zav_},
                           {"cache", (root_ / "cache").string()},
                           {"sys_paths", Json::array()},
                           {"hashes", {{zav_, sha256_hex(read_text(zav_))}}},
                           {"versions", {{"zav", std::string(phonetic_core::version())}}}};
        std::ofstream(root_ / "profile.json") << profile.dump();
        ::setenv("ZAV_LINUX_RUNTIME_PROFILE", (root_ / "profile.json").c_str(), 1);
        paths_ = prepare_workspace(root_ / "workspace", fs::path(ZAV_SOURCE_DIR) / "backend/migrations");
        store_ = std::make_unique<SQLiteJobStore>(paths_.jobs_path.string(), 1, DEFAULT_LEASE_SECONDS);
        files_ = std::make_unique<LocalAcousticFiles>(*store_, paths_.local_files_root);
        batches_ = std::make_unique<AcousticBatches>(*store_, *files_);
        worker_ = std::make_unique<native::ChildProcess>(
            std::vector<std::string>{zav_, std::string(WORKER_SWITCH), std::string(WORKER_MODULE)},
            native::ChildStdio{});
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
    std::pair<double, double> run(const std::vector<std::uint8_t>& wav, int n, const Json& config = Json::object()) {
        const Json audio = files_->import_input(wav, "input.wav", "audio").to_json();
        const Json batch = batches_->submit(std::string(LOCAL_OWNER),
                                            Json{{"operation", "acoustic_analysis"},
                                                 {"project_id", LOCAL_PROJECT},
                                                 {"idempotency_key", "bench-key-" + std::to_string(n) + random_uuid()},
                                                 {"inputs", Json::array({Json{{"audio", audio}}})},
                                                 {"config", config}});
        const std::string id = batch["summary"]["items"][0]["job_id"].get<std::string>();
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

    // The streaming child's wall time (its resources.json) in the newest
    // working folder, in milliseconds.
    double last_stream_child_ms() const {
        fs::path newest;
        fs::file_time_type newest_time{};
        for (const auto& entry : fs::directory_iterator(paths_.local_files_root / STREAM_FOLDERS)) {
            const fs::path record = entry.path() / "resources.json";
            for (int i = 0; i < 250 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (fs::exists(record) && (newest.empty() || fs::last_write_time(record) > newest_time)) {
                newest = record;
                newest_time = fs::last_write_time(record);
            }
        }
        if (newest.empty()) return 0;
        return Json::parse(read_text(newest)).value("wall_seconds", 0.0) * 1000;
    }

    // A child started on a request it refuses at once.
    double child_start() {
        const fs::path request = paths_.local_files_root / ("bench-" + random_uuid() + ".json");
        std::ofstream(request) << "{}\n";
        const auto start = Clock::now();
        collect_scientific({.entry = ANALYSIS_ENTRY,
                            .request = request,
                            .cwd = paths_.local_files_root,
                            .limits = child_limits("acoustic_analysis"),
                            .stop = [] { return false; }});
        const double ms = ms_since(start);
        fs::remove(request);
        return ms;
    }

private:
    fs::path root_;
    std::string zav_;
    WorkspacePaths paths_;
    std::unique_ptr<JobStore> store_;
    std::unique_ptr<LocalAcousticFiles> files_;
    std::unique_ptr<AcousticBatches> batches_;
    std::unique_ptr<native::ChildProcess> worker_;
    std::unique_ptr<native::LineReader> ready_;
};

void submit_to_succeeded(benchmark::State& state, const AudioInput& audio) {
    Setup setup;
    const auto wav = io::encode_wav(audio);
    const Json request = zav_api::AcousticRequest().validate(
        Json{{"project_id", LOCAL_PROJECT}, {"idempotency_key", "bench-local"},
             {"inputs", {{"audio", {{"asset_id", random_uuid()}, {"sha256", sha256_hex(std::string(wav.begin(), wav.end()))}}}}},
             {"config", Json::object()}});
    const auto config = to_core_config(request["config"]);
    double queue = 0, claimed = 0, start = 0, analysis = 0, exported = 0;
    int n = 0;
    for (auto _ : state) {
        const auto total_start = Clock::now();
        const auto [q, c] = setup.run(wav, ++n);
        const double total = ms_since(total_start);
        queue += q;
        claimed += c;
        start += setup.child_start();
        auto t = Clock::now();
        phonetic_core::ports::AcousticBackends backends;
        backends.reaper = phonetic_core::ports::port_reaper;
        const auto result = phonetic_core::services::analyze_audio(audio, config, {}, backends);
        analysis += ms_since(t);
        t = Clock::now();
        const AnalysisOutputs outputs =
            analysis_outputs(result, audio, request,
                             Json::array({Json{{"asset_id", request["inputs"]["audio"]["asset_id"]},
                                               {"role", "audio"},
                                               {"sha256", request["inputs"]["audio"]["sha256"]},
                                               {"expires_at", nullptr}}}),
                             std::nullopt, analysis_limits());
        benchmark::DoNotOptimize(outputs.document.size() + outputs.xlsx.size());
        exported += ms_since(t);
        state.SetIterationTime(total / 1000);
    }
    const double k = static_cast<double>(n);
    state.counters["queue_ms"] = queue / k;
    state.counters["child_start_ms"] = start / k;
    state.counters["analysis_ms"] = analysis / k;
    state.counters["export_ms"] = exported / k;
    state.counters["publish_rest_ms"] = (claimed - start - analysis - exported) / k;
    state.counters["claimed_run_ms"] = claimed / k;
}

// An extended analysis (the road of recordings longer than a one-file
// table allows), split into the queue, the streaming child's run (its start,
// analysis, tables and workbook: stream_child_ms), the rest of the claimed
// run (input copy, publication: stream_rest_ms), and for reference the
// one-file analysis of the same recording in process (analysis_ms) and a
// child's start (child_start_ms).
void submit_extended(benchmark::State& state, const AudioInput& audio) {
    Setup setup;
    const auto wav = io::encode_wav(audio, io::Limits({.samples = 100'000'000}));
    const Json config{{"extended", {{"revision", "bounded/1"}}}};
    phonetic_core::ports::AcousticBackends backends;
    backends.reaper = phonetic_core::ports::port_reaper;
    const Json request = zav_api::AcousticRequest().validate(
        Json{{"project_id", LOCAL_PROJECT}, {"idempotency_key", "bench-local"},
             {"inputs", {{"audio", {{"asset_id", random_uuid()}, {"sha256", sha256_hex(std::string(wav.begin(), wav.end()))}}}}},
             {"config", Json::object()}});
    const auto core_config = to_core_config(request["config"]);
    double queue = 0, claimed = 0, child = 0, start = 0, analysis = 0;
    int n = 0;
    for (auto _ : state) {
        const auto total_start = Clock::now();
        const auto [q, c] = setup.run(wav, ++n, config);
        const double total = ms_since(total_start);
        queue += q;
        claimed += c;
        child += setup.last_stream_child_ms();
        start += setup.child_start();
        const auto t = Clock::now();
        const auto result = phonetic_core::services::analyze_audio(audio, core_config, {}, backends);
        benchmark::DoNotOptimize(result.time_axis.size());
        analysis += ms_since(t);
        state.SetIterationTime(total / 1000);
    }
    const double k = static_cast<double>(n);
    state.counters["queue_ms"] = queue / k;
    state.counters["claimed_run_ms"] = claimed / k;
    state.counters["stream_child_ms"] = child / k;
    state.counters["stream_rest_ms"] = (claimed - child) / k;
    state.counters["child_start_ms"] = start / k;
    state.counters["analysis_ms"] = analysis / k;
}

void export_steps(benchmark::State& state, const AudioInput& audio) {
    const auto wav = io::encode_wav(audio);
    const Json request = zav_api::AcousticRequest().validate(
        Json{{"project_id", LOCAL_PROJECT}, {"idempotency_key", "bench-local"},
             {"inputs", {{"audio", {{"asset_id", "0b9f1a52-8d3e-4c1b-9a57-3f0c2e6d7a41"},
                                    {"sha256", sha256_hex(std::string(wav.begin(), wav.end()))}}}}},
             {"config", Json::object()}});
    const Json inputs = Json::array({Json{{"asset_id", request["inputs"]["audio"]["asset_id"]},
                                          {"role", "audio"},
                                          {"sha256", request["inputs"]["audio"]["sha256"]},
                                          {"expires_at", nullptr}}});
    phonetic_core::ports::AcousticBackends backends;
    backends.reaper = phonetic_core::ports::port_reaper;
    const auto result = phonetic_core::services::analyze_audio(audio, to_core_config(request["config"]), {}, backends);
    const io::Limits& limits = analysis_limits();
    std::map<std::string, double> ms;
    std::string xlsx_sha, sqlite_sha, document_sha;
    for (auto _ : state) {
        auto t = Clock::now();
        const io::ExportTable table = io::analysis_table(result, limits);
        ms["table_ms"] += ms_since(t);
        t = Clock::now();
        const Json document = build_acoustic_result(result, audio, request, inputs);
        ms["document_ms"] += ms_since(t);
        t = Clock::now();
        const std::string text = write_json(document, COMPACT_JSON);
        ms["document_text_ms"] += ms_since(t);
        t = Clock::now();
        const auto workbook = io::write_workbook(table, limits);
        ms["workbook_ms"] += ms_since(t);
        t = Clock::now();
        io::validate_table(table, limits);
        const double validate = ms_since(t);
        t = Clock::now();
        const io::ExportPair pair = io::build_pair(table, limits);
        const double built = ms_since(t);
        t = Clock::now();
        io::verify_pair(pair, table);
        const double verified = ms_since(t);
        ms["read_back_ms"] += verified;
        ms["pair_ms"] += built;
        ms["validate_ms"] += validate;
        t = Clock::now();
        const double cpu_before = process_cpu_ms();
        const AnalysisOutputs outputs = analysis_outputs(result, audio, request, inputs, std::nullopt, limits);
        ms["outputs_ms"] += ms_since(t);
        ms["outputs_cpu_ms"] += process_cpu_ms() - cpu_before;
        if (outputs.xlsx != pair.xlsx || outputs.sqlite != pair.sqlite ||
            outputs.document != std::vector<std::uint8_t>(text.begin(), text.end())) {
            state.SkipWithError("the child's outputs differ from the steps'");
        }
        t = Clock::now();
        const std::vector<std::uint8_t> doc_bytes(text.begin(), text.end());
        nlohmann::ordered_json manifest;
        manifest["kind"] = "prepared_analysis";
        manifest["files"] = nlohmann::ordered_json::array();
        for (const auto* bytes : {&pair.xlsx, &pair.sqlite, &doc_bytes}) {
            manifest["files"].push_back({{"size_bytes", bytes->size()}, {"sha256", digest(*bytes)}});
        }
        const auto bundle = pack_bundle(manifest, {pair.xlsx, pair.sqlite, doc_bytes});
        benchmark::DoNotOptimize(bundle.data());
        ms["bundle_ms"] += ms_since(t);
        xlsx_sha = digest(pair.xlsx);
        sqlite_sha = digest(pair.sqlite);
        document_sha = sha256_hex(text);
        if (workbook != pair.xlsx) state.SkipWithError("workbook differs between builds");
        state.counters["xlsx_MB"] = static_cast<double>(pair.xlsx.size()) / 1e6;
        state.counters["sqlite_MB"] = static_cast<double>(pair.sqlite.size()) / 1e6;
        state.counters["document_MB"] = static_cast<double>(text.size()) / 1e6;
    }
    for (const auto& [name, total] : ms) state.counters[name] = total / static_cast<double>(state.iterations());
    state.SetLabel("xlsx " + xlsx_sha + " sqlite " + sqlite_sha + " json " + document_sha);
}

void BM_ExportSteps12s44k(benchmark::State& state) {
    export_steps(state, bench_input_signal::speech_like(44100, 12.0));
}
void BM_ExportStepsVowel2s16k(benchmark::State& state) { export_steps(state, vowel(2.0, 16000)); }


// Starting the analysis child alone, on a request it refuses at once.
void BM_ChildStart(benchmark::State& state) {
    Setup setup;
    for (auto _ : state) {
        state.SetIterationTime(setup.child_start() / 1000);
    }
}

void BM_Vowel2s16k(benchmark::State& state) { submit_to_succeeded(state, vowel(2.0, 16000)); }
void BM_Speech12s44k(benchmark::State& state) {
    submit_to_succeeded(state, bench_input_signal::speech_like(44100, 12.0));
}
void BM_Extended60s44k(benchmark::State& state) {
    submit_extended(state, bench_input_signal::speech_like(44100, 60.0));
}

BENCHMARK(BM_ChildStart)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportSteps12s44k)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportStepsVowel2s16k)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vowel2s16k)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Speech12s44k)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Extended60s44k)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

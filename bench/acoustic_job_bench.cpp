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
// Inputs: a 2 s synthetic vowel at 16 kHz, 3 s of a stereo EGG recording at
// 44.1 kHz (the EGG road), the Klatt synthesizer's default parameter file
// (2 s at 16 kHz, the Klatt road, on a runtime validated by the program's own
// command as the desktop's is), 12 s of speech-like sound at
// 44.1 kHz, and 60 s at 44.1 kHz through the extended analysis (a one-file
// table holds about 13 s). Needs the built `zav` beside this program's folder
// (build/bench/acoustic_job_bench -> build/zav). Figures are milliseconds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "phonetic_core/services/acoustic.h"
#include "phonetic_core/synthesis/klatt/api.h"
#include "phonetic_core/version.h"
#include "egg_signal.h"
#include "speech_like.h"
#include "zav_contracts/acoustic_models.h"
#include "zav_worker/acoustic_batches.h"
#include "zav_worker/acoustic_executor.h"
#include "zav_worker/acoustic_result.h"
#include "zav_worker/acoustic_stream_executor.h"
#include "zav_worker/cli.h"
#include "zav_worker/db/transaction.h"
#include "zav_worker/egg_jobs.h"
#include "zav_worker/entries.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/io/parameter_exports.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_worker/local_workspace.h"
#include "zav_worker/lpc_jobs.h"
#include "zav_worker/m06_task.h"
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

// Wall-clock seconds since the epoch, as the job events record them.
double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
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

// The worker's children seen from outside: a thread reads the children of
// every thread of the worker every millisecond and notes when each
// child was first and last seen (the road's "child started" and "child
// done", to about a millisecond), and the CPU of the worker and of its
// reaped children (/proc/<pid>/stat: utime, stime, cutime, cstime).
class RoadWatch {
public:
    struct Child {
        Clock::time_point first, last;
    };
    explicit RoadWatch(pid_t worker) : worker_(worker), thread_([this] { loop(); }) {}
    ~RoadWatch() {
        stop_ = true;
        thread_.join();
    }
    // Children seen so far, oldest first; clears the list.
    std::vector<Child> take() {
        std::lock_guard lock(mutex_);
        std::vector<Child> out;
        for (const auto& [pid, child] : children_) out.push_back(child);
        children_.clear();
        std::sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.first < b.first; });
        return out;
    }
    // {worker's own CPU, its reaped children's CPU} in milliseconds.
    std::pair<double, double> cpu_ms() const {
        std::ifstream in("/proc/" + std::to_string(worker_) + "/stat");
        std::string text(std::istreambuf_iterator<char>(in), {});
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
        const double tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
        // After the command: state is field 3, utime 14, stime 15, cutime 16, cstime 17.
        return {(std::stod(f[11]) + std::stod(f[12])) * tick, (std::stod(f[13]) + std::stod(f[14])) * tick};
    }

private:
    void loop() {
        const fs::path tasks = "/proc/" + std::to_string(worker_) + "/task";
        while (!stop_) {
            const auto now = Clock::now();
            std::error_code error;
            for (const auto& task : fs::directory_iterator(tasks, error)) {
                std::ifstream in(task.path() / "children");
                pid_t pid = 0;
                while (in >> pid) {
                    std::lock_guard lock(mutex_);
                    auto [at, fresh] = children_.try_emplace(pid, Child{now, now});
                    at->second.last = now;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    pid_t worker_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<pid_t, Child> children_;
    std::thread thread_;
};

// One job's road, milliseconds from the submit call: the worker's claim
// (its "running" event), the first child seen, the last child gone, and
// "succeeded" (the publication after the child); with the CPU of the submit
// (this process), of the worker itself and of its children.
struct Road {
    double submit_ms = 0, claimed_ms = 0, child_start_ms = 0, child_done_ms = 0, succeeded_ms = 0;
    double submit_cpu_ms = 0, worker_cpu_ms = 0, child_cpu_ms = 0;
    int children = 0;
};

// The runtime `zav --validate-linux-runtime` made for the built zav, shared
// by the runs of this build tree (scripts/test-validated-runtime.sh validates
// once per build of the program): its folder, with profile.json and
// receipt.json.
fs::path validated_runtime(const std::string& zav) {
    const fs::path root = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bench-validated";
    const std::string command = "bash '" + std::string(ZAV_SOURCE_DIR) + "/scripts/test-validated-runtime.sh' '" + zav +
                                "' '" + root.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(command.c_str(), "r"), &::pclose);
    if (!out) throw std::runtime_error("popen");
    char line[4096] = {};
    if (std::fgets(line, sizeof line, out.get()) == nullptr) throw std::runtime_error("runtime validation failed");
    std::string folder(line);
    while (!folder.empty() && folder.back() == '\n') folder.pop_back();
    return folder;
}

// A workspace, a runtime profile and the worker process over them. With
// `validated`, the runtime is the one the program validates itself (which
// admits the Klatt jobs) instead of a bare profile.
class Setup {
public:
    explicit Setup(bool validated = false) {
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
        if (validated) {
            const fs::path folder = validated_runtime(zav_);
            ::setenv("ZAV_LINUX_RUNTIME_PROFILE", (folder / "profile.json").c_str(), 1);
            ::setenv("ZAV_LINUX_VALIDATION_RECEIPT", (folder / "receipt.json").c_str(), 1);
        } else {
            ::unsetenv("ZAV_LINUX_VALIDATION_RECEIPT");
        }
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
        watch_ = std::make_unique<RoadWatch>(worker_->pid());
    }
    ~Setup() {
        watch_.reset();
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

    // Admits one job of the imported input ({asset_id, sha256}) under a fresh
    // key; answers the job's id.
    using Submit = std::function<std::string(Setup&, const Json& audio, const std::string& key)>;
    static std::string submit_analysis(Setup& setup, const Json& audio, const std::string& key) {
        const Json batch = setup.batches_->submit(std::string(LOCAL_OWNER),
                                                  Json{{"operation", "acoustic_analysis"},
                                                       {"project_id", LOCAL_PROJECT},
                                                       {"idempotency_key", key},
                                                       {"inputs", Json::array({Json{{"audio", audio}}})},
                                                       {"config", Json::object()}});
        return batch["summary"]["items"][0]["job_id"].get<std::string>();
    }
    // An LPC analysis of the middle second of the recording.
    static std::string submit_lpc(Setup& setup, const Json& audio, const std::string& key) {
        const Json view = lpc_jobs::submit(*setup.store_, std::string(LOCAL_OWNER),
                                           Json{{"project_id", LOCAL_PROJECT},
                                                {"idempotency_key", key},
                                                {"audio", audio},
                                                {"textgrid", nullptr},
                                                {"config", {{"roi_start", 0.5}, {"roi_end", 1.5}}}});
        return view["id"].get<std::string>();
    }

    // An EGG analysis ("single", the default) of a stereo EGG recording.
    static std::string submit_egg(Setup& setup, const Json& audio, const std::string& key) {
        const Json view = egg_jobs::submit(*setup.store_, std::string(LOCAL_OWNER),
                                           Json{{"project_id", LOCAL_PROJECT},
                                                {"idempotency_key", key},
                                                {"audio", {{"asset_id", audio["asset_id"]}, {"sha256", audio["sha256"]}}},
                                                {"config", Json::object()}});
        return view["id"].get<std::string>();
    }

    // Klatt synthesis ("synthesize") of the imported parameter file.
    static std::string submit_klatt(Setup& setup, const Json& table, const std::string& key) {
        const Json view = m06_task::submit(*setup.store_, std::string(LOCAL_OWNER),
                                           Json{{"project_id", LOCAL_PROJECT},
                                                {"idempotency_key", key},
                                                {"action", "synthesize"},
                                                {"parameters", table},
                                                {"audio", nullptr}});
        return view["id"].get<std::string>();
    }

    // Submits one job of the input file (a recording unless named otherwise)
    // and follows its road (see Road).
    Road road(const std::vector<std::uint8_t>& bytes, int n, const Submit& submit = submit_analysis,
              const std::string& name = "input.wav", const std::string& role = "audio") {
        watch_->take();
        const auto [worker_before, children_before] = watch_->cpu_ms();
        const double cpu_before = process_cpu_ms();
        const auto start = Clock::now();
        const Json input = files_->import_input(bytes, name, role).to_json();
        const std::string id = submit(*this, input, "bench-road-" + std::to_string(n) + random_uuid());
        Road road;
        road.submit_ms = ms_since(start);
        road.submit_cpu_ms = process_cpu_ms() - cpu_before;
        const double submitted_at = wall_seconds();
        while (true) {
            const Json view = store_->get(std::string(LOCAL_OWNER), id);
            if (view["state"] == "succeeded") break;
            if (view["state"] == "failed" || view["state"] == "cancelled") throw std::runtime_error(view.dump());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Let the watch see the worker settle, then read its counters.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto [worker_after, children_after] = watch_->cpu_ms();
        road.worker_cpu_ms = worker_after - worker_before;
        road.child_cpu_ms = children_after - children_before;
        const auto children = watch_->take();
        road.children = static_cast<int>(children.size());
        db::SqliteTransaction tx(paths_.jobs_path, false);
        double running = 0, done = 0;
        for (const auto& row : tx.execute("SELECT state, created_at FROM {events} WHERE job_id = ? ORDER BY sequence", {id})) {
            const std::string state = row.get<std::string>("state");
            const double at = row.get<double>("created_at");
            if (state == "running" && running == 0) running = at;
            if (state == "succeeded") done = at;
        }
        // Event times are wall-clock seconds; the children's are steady: both
        // are taken relative to the end of the submit call.
        road.claimed_ms = road.submit_ms + (running - submitted_at) * 1000;
        road.succeeded_ms = road.submit_ms + (done - submitted_at) * 1000;
        if (!children.empty()) {
            const auto submitted = start + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double, std::milli>(road.submit_ms));
            road.child_start_ms = road.submit_ms + std::chrono::duration<double, std::milli>(children.front().first - submitted).count();
            road.child_done_ms = road.submit_ms + std::chrono::duration<double, std::milli>(children.back().last - submitted).count();
        }
        return road;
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
    std::unique_ptr<RoadWatch> watch_;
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

// The road of one job through the worker (a one-file analysis, or an LPC or
// EGG analysis with its own child), step by step (milliseconds, the mean over
// the iterations): submit (import and submit calls), submit ->
// claimed, claimed -> child started, child started -> child done, child done
// -> succeeded (the worker's publication), and the CPU of the submit, of the
// worker and of its children. The child's own start (BM_ChildStart) and the
// export inside it (BM_ExportSteps*) are split further by those benchmarks.
// `idle_s`: how long the worker has waited for work before each submit (its
// idle delay grows to a second meanwhile), so that the claim depends on the
// worker's wake-up rather than on the end of its last job.
struct RoadInput {
    std::string name = "input.wav", role = "audio";
    bool validated = false;
};
void job_road(benchmark::State& state, const std::vector<std::uint8_t>& wav,
              const Setup::Submit& submit = Setup::submit_analysis, double idle_s = 0.0, const RoadInput& input = {}) {
    Setup setup(input.validated);
    Road sum;
    int n = 0;
    for (auto _ : state) {
        if (idle_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(idle_s));
        const Road r = setup.road(wav, ++n, submit, input.name, input.role);
        state.SetIterationTime(r.succeeded_ms / 1000);
        sum.submit_ms += r.submit_ms;
        sum.claimed_ms += r.claimed_ms - r.submit_ms;
        sum.child_start_ms += r.child_start_ms - r.claimed_ms;
        sum.child_done_ms += r.child_done_ms - r.child_start_ms;
        sum.succeeded_ms += r.succeeded_ms - r.child_done_ms;
        sum.submit_cpu_ms += r.submit_cpu_ms;
        sum.worker_cpu_ms += r.worker_cpu_ms;
        sum.child_cpu_ms += r.child_cpu_ms;
        sum.children = std::max(sum.children, r.children);
    }
    const double k = static_cast<double>(n);
    state.counters["1_submit_ms"] = sum.submit_ms / k;
    state.counters["2_to_claimed_ms"] = sum.claimed_ms / k;
    state.counters["3_to_child_start_ms"] = sum.child_start_ms / k;
    state.counters["4_child_ms"] = sum.child_done_ms / k;
    state.counters["5_to_succeeded_ms"] = sum.succeeded_ms / k;
    state.counters["submit_cpu_ms"] = sum.submit_cpu_ms / k;
    state.counters["worker_cpu_ms"] = sum.worker_cpu_ms / k;
    state.counters["child_cpu_ms"] = sum.child_cpu_ms / k;
    state.counters["children"] = sum.children;
}
void BM_RoadSpeech12s44k(benchmark::State& state) {
    job_road(state, io::encode_wav(bench_input_signal::speech_like(44100, 12.0)));
}
void BM_RoadVowel2s16k(benchmark::State& state) { job_road(state, io::encode_wav(vowel(2.0, 16000))); }
// An LPC analysis (its own child and three result files) of the same vowel.
void BM_RoadLpcVowel2s16k(benchmark::State& state) {
    job_road(state, io::encode_wav(vowel(2.0, 16000)), Setup::submit_lpc);
}
// The LPC road submitted to a worker idle for 1.5 s.
void BM_RoadLpcVowel2s16kAfterIdle(benchmark::State& state) {
    job_road(state, io::encode_wav(vowel(2.0, 16000)), Setup::submit_lpc, 1.5);
}
// An EGG analysis (its own child, table and figures) of 3 s of a stereo EGG
// recording at 44.1 kHz.
void BM_RoadEgg3s44k(benchmark::State& state) {
    job_road(state, bench_egg_signal::egg_recording(3.0, 44100), Setup::submit_egg);
}

// Klatt synthesis of the default parameter file (2 s at 16 kHz; its own
// child, the WAV, the parameters and the metadata file).
void BM_RoadKlattSynthesize2s16k(benchmark::State& state) {
    const std::string csv = phonetic_core::synthesis::klatt::export_parameters(phonetic_core::synthesis::klatt::defaults());
    job_road(state, std::vector<std::uint8_t>(csv.begin(), csv.end()), Setup::submit_klatt, 0.0,
             RoadInput{.name = "parameters.csv", .role = "table", .validated = true});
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
// The same 2 s vowel behind a JUNK chunk of 40 MB (a recorder's padding):
// compare with BM_Vowel2s16k; the padding is read once for the digest and
// never reaches the request file or the child.
void BM_Vowel2s16kBehind40MBJunk(benchmark::State& state) {
    constexpr std::uint32_t PADDING = 40'000'000;
    const auto plain = io::encode_wav(vowel(2.0, 16000));
    std::vector<std::uint8_t> padded(plain.begin(), plain.begin() + 12);
    const auto le32 = [&padded](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) padded.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    padded.insert(padded.end(), {'J', 'U', 'N', 'K'});
    le32(PADDING);
    padded.resize(padded.size() + PADDING, 0);
    padded.insert(padded.end(), plain.begin() + 12, plain.end());
    const auto riff = static_cast<std::uint32_t>(padded.size() - 8);
    for (int i = 0; i < 4; ++i) padded[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
    Setup setup;
    double claimed = 0;
    int n = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        claimed += setup.run(padded, ++n).second;
        state.SetIterationTime(ms_since(start) / 1000);
    }
    state.counters["claimed_run_ms"] = claimed / static_cast<double>(n);
}
void BM_Speech12s44k(benchmark::State& state) {
    submit_to_succeeded(state, bench_input_signal::speech_like(44100, 12.0));
}
void BM_Extended60s44k(benchmark::State& state) {
    submit_extended(state, bench_input_signal::speech_like(44100, 60.0));
}

BENCHMARK(BM_RoadSpeech12s44k)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoadVowel2s16k)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoadLpcVowel2s16k)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoadLpcVowel2s16kAfterIdle)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoadEgg3s44k)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoadKlattSynthesize2s16k)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChildStart)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportSteps12s44k)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportStepsVowel2s16k)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vowel2s16k)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vowel2s16kBehind40MBJunk)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Speech12s44k)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Extended60s44k)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

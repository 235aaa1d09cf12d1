#include "zav_worker/cli.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "zav_worker/acoustic_batches.h"
#include "zav_worker/acoustic_executor.h"
#include "zav_worker/acoustic_files.h"
#include "zav_contracts/coded_error.h"
#include "zav_worker/core_child.h"
#include "zav_worker/entries.h"
#include "zav_worker/file_executor.h"
#include "zav_worker/m05_executor.h"
#include "zav_worker/files.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_worker/local_retention.h"
#include "zav_worker/m11_executor.h"
#include "zav_worker/m11_task.h"
#include "zav_worker/native/descriptors.h"
#include "zav_worker/owner_watch.h"
#include "zav_worker/pipeline_check.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/recording_jobs.h"
#include "zav_worker/store.h"
#include "zav_worker/work_wake.h"

namespace zav_worker {

namespace {

using nlohmann::json;

// File-store failures that only mean "try again shortly".
constexpr std::string_view STORAGE_BUSY_CODES[] = {"storage_busy", "local_storage_busy"};

class UsageError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

void run_pipeline_check(JobStore& store, const db::Row& row, const std::string& worker_id, const StopEvent& stop,
                        double step_delay) {
    execute_pipeline_check(store, row, worker_id, stop, step_delay, command(CORE_CHILD_MODULE));
}

void run_acoustic_job(JobStore& store, const db::Row& row, const std::string& worker_id, const StopEvent& stop,
                      double /*step_delay*/) {
    execute_acoustic_claim(store, row, worker_id, stop);
}

void run_alignment_job(JobStore& store, const db::Row& row, const std::string& worker_id, const StopEvent& stop,
                       double /*step_delay*/) {
    m11_executor::execute_claim(store, row, worker_id, stop);
}

void run_lip_job(JobStore& store, const db::Row& row, const std::string& worker_id, const StopEvent& stop,
                 double /*step_delay*/) {
    m05_executor::execute_claim(store, row, worker_id, stop);
}

void run_recording_job(JobStore& store, const db::Row& row, const std::string& worker_id, const StopEvent& stop,
                       double /*step_delay*/) {
    recording_jobs::execute_claim(store, row, worker_id, stop);
}

void run_file_job(JobStore& store, const db::Row& row, const std::string& worker_id, const StopEvent& stop,
                  double step_delay) {
    execute_file_claim(store, row, worker_id, stop, step_delay);
}

// The dispatch table. The executors of the other job families join their
// rows here as they are built; until then their jobs fail with
// execution_failed (without a job-resources port the store claims only
// pipeline checks anyway).
constexpr ExecutorRow EXECUTORS[] = {
    {"recording_audio", &run_recording_job},
    {"lip_analysis", &run_lip_job},
    {"mfa_alignment", &run_alignment_job},
    {"phonation_synthesis", &run_acoustic_job},
    {"speech_synthesis", &run_acoustic_job},
    {"phonology_induction", &run_acoustic_job},
    {"acoustic_analysis", &run_acoustic_job},
    {"textgrid_segment", &run_acoustic_job},
    {"spectrogram_to_audio", &run_acoustic_job},
    {"egg_analysis", &run_acoustic_job},
    {"lpc_analysis", &run_acoustic_job},
    {"pitch_manipulation", &run_acoustic_job},
    {PIPELINE_CHECK_OPERATION, &run_pipeline_check},
};
// Every other operation (storage_check, archive_zip, extract_zip) goes to
// the file executor.
constexpr ExecutorRow FILE_EXECUTOR{"*", &run_file_job};

void log_event(const char* event) { std::fprintf(stderr, "%s\n", event); }

// The step delay of the command line: --probe-step-delay S or
// --probe-step-delay=S, S from 0 to MAX_PROBE_STEP_DELAY.
double parse_step_delay(const std::vector<std::string>& argv) {
    double delay = 0.0;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        std::string_view arg = argv[i];
        std::string value;
        if (arg == PROBE_STEP_DELAY_OPTION) {
            if (i + 1 >= argv.size()) throw UsageError("argument --probe-step-delay: expected one argument");
            value = argv[++i];
        } else if (arg.starts_with(std::string(PROBE_STEP_DELAY_OPTION) + "=")) {
            value = std::string(arg.substr(PROBE_STEP_DELAY_OPTION.size() + 1));
        } else {
            throw UsageError("unrecognized arguments: " + std::string(arg));
        }
        const char* end = value.data() + value.size();
        const auto [stop, error] = std::from_chars(value.data(), end, delay);
        if (error != std::errc() || stop != end) {
            throw UsageError("argument --probe-step-delay: invalid float value: '" + value + "'");
        }
    }
    if (!(delay >= 0.0 && delay <= MAX_PROBE_STEP_DELAY)) throw UsageError(std::string(PROBE_DELAY_USAGE));
    return delay;
}

std::optional<std::string> optional_text(const json& config, const char* key) {
    const auto found = config.find(key);
    if (found == config.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) throw std::invalid_argument(std::string(key) + " must be a text");
    return found->get<std::string>();
}

std::string required_text(const json& config, const char* key) {
    auto text = optional_text(config, key);
    if (!text) throw std::invalid_argument(std::string(key) + " is required");
    return *text;
}

int scheduler_setting(const json& config, const char* key, int fallback) {
    const auto found = config.find(key);
    if (found == config.end()) return fallback;
    // Whole numbers only; the store checks the range.
    const bool fits = found->is_number_unsigned() ? found->get<std::uint64_t>() <= INT32_MAX
                                                  : found->is_number_integer() && std::in_range<int>(found->get<std::int64_t>());
    if (!fits) throw std::invalid_argument(std::string(INVALID_SCHEDULER_SETTINGS));
    return found->get<int>();
}

std::unique_ptr<JobStore> open_store(const WorkerConfig& config) {
    if (config.kind == "postgres") {
        return std::make_unique<PostgresJobStore>(config.dsn, config.max_running, config.lease_seconds);
    }
    return std::make_unique<SQLiteJobStore>(config.path, config.max_running, config.lease_seconds);
}

// The loop's own record of an executor that broke down: the port removes
// the generation's unpublished outputs, then the store records the failure.
// Both are fenced, so they change nothing when the executor already ended the
// job or lost its lease.
void record_execution_failure(JobStore& store, const db::Row& row, const std::string& worker_id,
                              const StopEvent& stop) {
    const auto job_id = row.get<std::string>("id");
    std::fprintf(stderr, "worker_execution_failed job=%s\n", job_id.c_str());
    if (JobResourcesPort* port = store.files()) {
        try {
            port->fail(JobIdentity{job_id, worker_id, row.get<std::int64_t>("generation")}, "execution_failed");
        } catch (const std::exception&) {
            log_event("worker_output_cleanup_retry_required");
        }
    }
    try {
        store.finish(job_id, worker_id, row.get<std::int64_t>("generation"), std::nullopt, "execution_failed");
    } catch (const std::exception&) {
        log_event("worker_failure_record_retry_required");
        stop.wait(FAILURE_RECORD_RETRY_SECONDS);
    }
}

// The configuration line as JSON. The parser's own messages quote the text
// they stopped at, and the line holds the PostgreSQL password, so a refusal
// names only the byte where the text broke off.
json read_configuration_line(std::string_view text) {
    try {
        return read_json(text);
    } catch (const json::parse_error& e) {
        throw std::invalid_argument(std::string(INVALID_CONFIGURATION_LINE) + " (byte " + std::to_string(e.byte) +
                                    ")");
    }
}

}  // namespace

WorkerConfig parse_worker_config(const json& config) {
    if (!config.is_object()) throw std::invalid_argument("Configuration must be a JSON object");
    WorkerConfig out;
    const auto kind = config.find("kind");
    if (kind == config.end() || !kind->is_string() || (*kind != "sqlite" && *kind != "postgres")) {
        throw std::invalid_argument(std::string(UNSUPPORTED_TASK_STORE));
    }
    out.kind = kind->get<std::string>();
    out.storage_root = optional_text(config, "storage_root");
    if (out.storage_root && out.kind != "postgres") {
        throw std::invalid_argument(std::string(STORAGE_ROOT_REQUIRES_POSTGRES));
    }
    if (out.kind == "sqlite") {
        out.path = required_text(config, "path");
    } else {
        out.dsn = required_text(config, "dsn");
    }
    out.local_files_root = optional_text(config, "local_files_root");
    // The desktop's local store runs one job at a time on Linux unless told otherwise.
    const bool local_store = out.kind == "sqlite" && out.local_files_root.has_value();
    out.max_running =
        scheduler_setting(config, "max_running", local_store ? local_store_max_running() : DEFAULT_MAX_RUNNING);
    out.lease_seconds = scheduler_setting(config, "lease_seconds", DEFAULT_LEASE_SECONDS);
    if (const auto batches = config.find("enable_acoustic_batches"); batches != config.end()) {
        if (!batches->is_boolean()) throw std::invalid_argument("enable_acoustic_batches must be a truth value");
        out.enable_acoustic_batches = batches->get<bool>();
    }
    out.reaper_binary = optional_text(config, "reaper_binary");
    return out;
}

const ExecutorRow& executor_for(std::string_view operation) {
    const auto row = std::find_if(std::begin(EXECUTORS), std::end(EXECUTORS),
                                  [&](const ExecutorRow& r) { return r.operation == operation; });
    return row == std::end(EXECUTORS) ? FILE_EXECUTOR : *row;
}

void execute_claim(JobStore& store, const db::Row& row, const std::string& worker_id, const StopEvent& stop,
                   double step_delay) {
    const Json snapshot = snapshot_of(row);
    const auto operation = snapshot.find("operation");
    const std::string name = operation != snapshot.end() && operation->is_string() ? operation->get<std::string>() : "";
    const Executor executor = executor_for(name).executor;
    if (executor == nullptr) throw std::runtime_error(std::string(EXECUTOR_UNAVAILABLE));
    executor(store, row, worker_id, stop, step_delay);
}

namespace {

// Alignment jobs admitted while no aligner runtime had passed its self-test
// on this desktop wait; once one has, they run here.
void release_waiting_alignments(JobStore& store, std::chrono::steady_clock::time_point& last) {
    const auto now = std::chrono::steady_clock::now();
    if (store.postgres() || store.local_files() == nullptr ||
        now - last < std::chrono::duration<double>(ALIGNMENT_RELEASE_SECONDS)) {
        return;
    }
    last = now;
    try {
        if (m11_task::execution_available()) m11_task::release_waiting(store);
    } catch (const std::exception&) {
        log_event("worker_alignment_release_retry");
    }
}

}  // namespace

std::optional<db::Row> claim_next(JobStore& store, const std::string& worker_id, bool changed) {
    // Taking the write lock and letting it go at once changes nothing.
    if (changed) store.transaction(true)->rollback();
    return store.claim(worker_id);
}

void run_worker(JobStore& store, const StopEvent& stop, const std::string& worker_id, double step_delay) {
    double idle_delay = FIRST_IDLE_DELAY_SECONDS;
    auto last_release = std::chrono::steady_clock::now() - std::chrono::hours(1);
    // A job admitted while the loop waits is claimed at once, not after the
    // rest of the idle delay.
    const std::unique_ptr<WorkWake> wake = store.work_wake();
    // Whether the last wait ended at a reported change of the job database.
    bool changed = false;
    while (!stop.is_set()) {
        std::optional<db::Row> row;
        release_waiting_alignments(store, last_release);
        try {
            row = claim_next(store, worker_id, std::exchange(changed, false));
        } catch (const CodedError& e) {
            if (std::find(std::begin(STORAGE_BUSY_CODES), std::end(STORAGE_BUSY_CODES), e.code()) ==
                std::end(STORAGE_BUSY_CODES)) {
                throw;
            }
            stop.wait(STORAGE_BUSY_RETRY_SECONDS);
            continue;
        } catch (const db::OperationalError&) {
            log_event("worker_store_retry_required");
            stop.wait(STORE_RETRY_SECONDS);
            continue;
        }
        if (!row) {
            if (wake) {
                changed = wake->wait(stop, idle_delay);
            } else {
                stop.wait(idle_delay);
            }
            idle_delay = std::min(idle_delay * 2, LONGEST_IDLE_DELAY_SECONDS);
            continue;
        }
        idle_delay = FIRST_IDLE_DELAY_SECONDS;
        try {
            execute_claim(store, *row, worker_id, stop, step_delay);
        } catch (...) {
            record_execution_failure(store, *row, worker_id, stop);
        }
    }
}

int cli_main(const std::vector<std::string>& argv) {
    // A vanished owner is a write failure here, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    double step_delay = 0.0;
    try {
        step_delay = parse_step_delay(argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "usage: %s [%s SECONDS]\n%s: error: %s\n", std::string(WORKER_MODULE).c_str(),
                     std::string(PROBE_STEP_DELAY_OPTION).c_str(), std::string(WORKER_MODULE).c_str(), e.what());
        return WORKER_EXIT_USAGE;
    }
    try {
        native::LineReader input(STDIN_FILENO);
        const native::LineRead line = input.read_line(MAX_CONFIG_LINE_BYTES);
        if (line.kind == native::LineRead::Kind::line && !line.text.ends_with('\n')) {
            throw std::length_error("Oversized configuration line");
        }
        const WorkerConfig config = parse_worker_config(read_configuration_line(line.text));
        const std::unique_ptr<JobStore> store = open_store(config);
        store->check_schema();
        std::optional<std::filesystem::path> reaper;
        if (config.reaper_binary) reaper = *config.reaper_binary;
        // The server's private file store, with the acoustic back end and its
        // batches or the plain file pipeline; then its start-up reconciliation.
        std::unique_ptr<zav_api::Storage> storage;
        std::unique_ptr<FilePipeline> server_files;
        std::unique_ptr<LocalAcousticFiles> local_files;
        std::unique_ptr<AcousticBatches> batches;
        if (config.storage_root) {
            storage = std::make_unique<zav_api::Storage>(config.dsn, *config.storage_root);
            if (config.enable_acoustic_batches) {
                auto acoustic = std::make_unique<AcousticFiles>(*store, *storage, reaper);
                batches = std::make_unique<AcousticBatches>(*store, *acoustic);
                server_files = std::move(acoustic);
            } else {
                server_files = std::make_unique<FilePipeline>(*store, *storage);
            }
            storage->recover();
        }
        if (config.local_files_root) {
            local_files = std::make_unique<LocalAcousticFiles>(*store, *config.local_files_root, reaper);
            // Every claim then advances the open batches.
            batches = std::make_unique<AcousticBatches>(*store, *local_files);
            local_files->recover();
        }
        StopEvent stop;
        // Desktop only: the hourly retention sweep, the first one now. It is
        // stopped and joined on every way out of this scope.
        std::optional<RetentionThread> retention;
        if (local_files) retention.emplace(*local_files, stop);
        OwnerWatch watch(std::move(input), [&stop] { stop.set(); });
        native::write_all(STDOUT_FILENO, READY_LINE);
        try {
            run_worker(*store, stop, random_uuid(), step_delay);
        } catch (...) {
            stop.set();
            throw;
        }
        stop.set();
        return WORKER_EXIT_OK;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "worker_failed reason=%s\n%s\n", e.what(), std::string(WORKER_STOPPED).c_str());
        return WORKER_EXIT_FAILED;
    }
}

}  // namespace zav_worker

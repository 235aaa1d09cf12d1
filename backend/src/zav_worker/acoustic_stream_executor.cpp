#include "zav_worker/acoustic_stream_executor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "zav_worker/acoustic_errors.h"
#include "zav_worker/attempt_files.h"
#include "zav_worker/acoustic_stream_child.h"
#include "zav_worker/acoustic_stream_segments.h"
#include "zav_worker/executor_heartbeat.h"
#include "zav_worker/io/file_descriptor.h"
#include "zav_worker/io/parameter_bundle.h"
#include "zav_worker/io/scratch.h"
#include "zav_worker/io/state_file.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/local_retention.h"
#include "zav_worker/native/linux_runtime.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/store.h"

namespace zav_worker {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

bool on_linux() {
#ifdef __linux__
    return true;
#else
    return false;
#endif
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A failure of the run with the public code it records.
class StreamFailure : public std::runtime_error {
public:
    explicit StreamFailure(std::string_view code) : std::runtime_error(std::string(code)) {}
};

// The roles whose inputs the folder may hold, by file name.
std::string input_file_name(const std::string& role) {
    if (role == "audio") return std::string(STREAM_AUDIO_FILE);
    static const std::set<std::string> others{"textgrid", "lip", "parent_result", "parent_table"};
    if (others.count(role) == 0) throw StreamFailure(STREAM_INPUT_UNAVAILABLE);
    return role + std::string(STREAM_INPUT_SUFFIX);
}

std::int64_t free_bytes(const fs::path& folder) {
    struct statvfs s {};
    if (::statvfs(folder.c_str(), &s) != 0) throw std::system_error(errno, std::generic_category(), "statvfs");
    return static_cast<std::int64_t>(s.f_bavail) * static_cast<std::int64_t>(s.f_frsize);
}

// Bytes of the regular files directly in the folder.
std::int64_t folder_bytes(const fs::path& folder) {
    std::int64_t total = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        std::error_code e;
        const auto status = entry.symlink_status(e);
        if (!e && fs::is_regular_file(status)) {
            const auto size = entry.file_size(e);
            if (!e) total += static_cast<std::int64_t>(size);
        }
    }
    return total;
}

bool ends_with_any(const std::string& name, std::initializer_list<std::string_view> suffixes) {
    return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return name.ends_with(s); });
}

// The result names of the child's answer, checked for the operation.
std::vector<std::string> checked_names(const ordered_json& files, bool analysis) {
    if (!files.is_array()) throw StreamFailure(io::M01_INVALID_OUTPUT);
    std::vector<std::string> names;
    for (const auto& item : files) {
        if (!item.is_string()) throw StreamFailure(io::M01_INVALID_OUTPUT);
        names.push_back(item.get<std::string>());
    }
    if (analysis) {
        const std::vector<std::string> expected{std::string(STREAM_XLSX_FILE), std::string(STREAM_BUNDLE_FILE),
                                                std::string(STREAM_DOCUMENT_FILE)};
        if (names != expected) throw StreamFailure(io::M01_INVALID_OUTPUT);
        return names;
    }
    const std::set<std::string> distinct(names.begin(), names.end());
    if (names.empty() || names.size() > STREAM_MAX_RESULT_FILES || distinct.size() != names.size() ||
        distinct.count(std::string(SEGMENTS_DOCUMENT_FILE)) == 0) {
        throw StreamFailure(io::M01_INVALID_OUTPUT);
    }
    for (const std::string& name : names) {
        if (!attempt_files::bare_name(name) || !ends_with_any(name, {".wav", ".xlsx", ".zav.sqlite", ".zav.json"})) {
            throw StreamFailure(io::M01_INVALID_OUTPUT);
        }
    }
    return names;
}

// Whether any entry at or below `path` is a symbolic link.
bool holds_links(const fs::path& path) {
    std::error_code error;
    fs::recursive_directory_iterator it(path, fs::directory_options::none, error), end;
    if (error) return true;
    for (; it != end; it.increment(error)) {
        if (error) return true;
        if (it->is_symlink(error) || error) return true;
    }
    return false;
}

// Bytes of the regular files at or below `path` (links not followed).
std::int64_t tree_bytes(const fs::path& path) {
    std::int64_t total = 0;
    std::error_code error;
    fs::recursive_directory_iterator it(path, fs::directory_options::none, error), end;
    for (; !error && it != end; it.increment(error)) {
        std::error_code e;
        if (it->is_regular_file(e) && !it->is_symlink(e)) {
            const auto size = it->file_size(e);
            if (!e) total += static_cast<std::int64_t>(size);
        }
    }
    return total;
}

double mtime_of(const struct stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

// When the run of a working folder last wrote anything: the latest
// modification time of the entries directly in it (the folder's own when it
// is empty). Deleting payloads leaves the JSON files' times as they were.
double last_change(const fs::path& folder, const struct stat& folder_stat) {
    double latest = -1.0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) == 0) latest = std::max(latest, mtime_of(st));
    }
    return latest < 0 ? mtime_of(folder_stat) : latest;
}

// Deletes the payloads directly in `folder`: regular files whose last
// suffix is neither ".json" nor ".next", and m01- scratch directories with
// their content. Links are left (and make the answer false); `bytes`, when
// given, grows by the sizes of the regular files deleted. True when every
// payload went.
bool clean_payloads(const fs::path& folder, std::int64_t* bytes) {
    bool cleaned = true;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        std::error_code e;
        const auto status = entry.symlink_status(e);
        const std::string name = entry.path().filename().string();
        if (e || fs::is_symlink(status)) {
            cleaned = false;
        } else if (fs::is_regular_file(status)) {
            const std::string suffix = entry.path().extension().string();
            if (suffix == ".json" || suffix == NEXT_SUFFIX) continue;
            const auto size = entry.file_size(e);
            const bool removed = fs::remove(entry.path(), e) && !e;
            if (removed && bytes != nullptr) *bytes += static_cast<std::int64_t>(size);
            cleaned = cleaned && removed;
        } else if (fs::is_directory(status) && name.starts_with(io::SCRATCH_DIR_PREFIX)) {
            if (holds_links(entry.path())) {
                cleaned = false;
            } else {
                if (bytes != nullptr) *bytes += tree_bytes(entry.path());
                fs::remove_all(entry.path(), e);
                cleaned = cleaned && !e;
            }
        }
    }
    return cleaned && !error;
}

class StreamExecution {
public:
    StreamExecution(JobStore& store, const db::Row& row, const std::string& worker_id, const StopEvent& stop,
                    const std::function<void(pid_t)>& on_started, native::Evidence* evidence,
                    const StreamLimits& limits)
        : store_(store),
          port_(*store.acoustic_files()),
          job_{row.get<std::string>("id"), worker_id, row.get<std::int64_t>("generation")},
          snapshot_(snapshot_of(row)),
          stop_(stop),
          on_started_(on_started),
          evidence_(evidence != nullptr ? evidence : &own_evidence_),
          limits_(limits),
          heartbeat_(store, port_, job_, stop, STREAM_PROGRESS_START) {}

    void run() {
        std::optional<std::pair<std::string, std::string>> failure;  // code, kind
        try {
            body();
        } catch (const StreamFailure& e) {
            failure.emplace(e.what(), "StreamFailure");
        } catch (const std::exception& e) {
            failure.emplace(code_of(e), kind_of(e));
        } catch (...) {
            failure.emplace(std::string(EXECUTION_FAILED), "unknown");
        }
        heartbeat_.finish();
        if (failure && heartbeat_.aborted() && failure->first != DEADLINE_EXCEEDED) {
            // The worker stopped, or the heartbeat lost the job.
            failure->first = std::string(io::CANCELLED_CODE);
        }
        // The record of the run is written whether or not `fail` answers.
        struct Finally {
            StreamExecution& self;
            ~Finally() { self.clean_up(); }
        } finally{*this};
        if (failure) {
            port_.fail(job_, failure->first);
            write_record(STREAM_FAILURE_FILE, ordered_json{{"error", failure->first}, {"type", failure->second}});
        }
    }

private:
    bool stopped() const { return heartbeat_.aborted() || stop_.is_set(); }
    void check_cancel() const {
        if (stopped()) throw StreamFailure(io::CANCELLED_CODE);
    }
    void raise_progress(double value) {
        if (value > progress_) {
            progress_ = value;
            heartbeat_.progress(value);
        }
    }

    static std::string code_of(const std::exception& e) { return public_error(e); }
    static std::string kind_of(const std::exception& e) {
        if (dynamic_cast<const io::LimitError*>(&e)) return "LimitError";
        if (dynamic_cast<const io::FormatError*>(&e)) return "FormatError";
        if (dynamic_cast<const CodedError*>(&e)) return "CodedError";
        return "Exception";
    }

    void body() {
        started_ = Clock::now();
        make_folder();
        if (store_.postgres() || !on_linux()) throw StreamFailure(M01_RUNTIME_NOT_ADMITTED);
        std::int64_t inputs = 0;
        for (const auto& asset : snapshot_.at("input_assets")) inputs += asset.at("size_bytes").get<std::int64_t>();
        if (free_bytes(folder_) < inputs + limits_.start_free_bytes) {
            throw JobError(std::string(DISK_SPACE_LOW), INSUFFICIENT_STORAGE);
        }
        heartbeat_.start();
        copy_inputs();
        write_request();
        run_child();
        const std::vector<std::string> names = answered_names();
        publish(names);
        check_cancel();
        const bool ended = heartbeat_.finish();
        if (!ended || stopped()) throw StreamFailure(io::CANCELLED_CODE);
        port_.complete(job_);
    }

    void make_folder() {
        const fs::path parent = port_.scratch_root() / STREAM_FOLDERS;
        io::no_links(parent);
        fs::create_directories(parent);
        std::string hex = random_uuid();
        hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
        const fs::path folder = parent / hex.substr(0, STREAM_FOLDER_NAME_CHARS);
        if (::mkdir(folder.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category(), "mkdir");
        folder_ = folder;
        io::no_links(folder_);
    }

    // The blocks of input copies and of publication: STREAM_BLOCK_BYTES, or
    // the block of the store the port moves bytes in when that is smaller
    // (the server's store takes 262,144 bytes at a time).
    std::int64_t block_bytes() const { return std::min(STREAM_BLOCK_BYTES, port_.block_bytes()); }

    void copy_inputs() {
        for (const auto& asset : snapshot_.at("input_assets")) {
            check_cancel();
            const std::string role = asset.at("role").get<std::string>();
            const std::string id = asset.at("id").get<std::string>();
            const std::int64_t size = asset.at("size_bytes").get<std::int64_t>();
            const fs::path path = folder_ / input_file_name(role);
            const io::FileDescriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (out.get() < 0) throw std::system_error(errno, std::generic_category(), "input create");
            std::int64_t done = 0;
            while (done < size) {
                check_cancel();
                const auto block = port_.read_input(job_, id, done, std::min(block_bytes(), size - done));
                if (block.empty()) throw StreamFailure(STREAM_INPUT_UNAVAILABLE);
                std::size_t at = 0;
                while (at < block.size()) {
                    const ssize_t n = ::write(out.get(), block.data() + at, block.size() - at);
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) throw std::system_error(errno, std::generic_category(), "input write");
                    at += static_cast<std::size_t>(n);
                }
                done += static_cast<std::int64_t>(block.size());
            }
            if (done != size || io::digest(path) != asset.at("sha256").get<std::string>()) {
                throw StreamFailure(STREAM_INPUT_UNAVAILABLE);
            }
            if (role == "audio") {
                audio_name_ = asset.contains("name") && asset["name"].is_string() ? asset["name"].get<std::string>() : "";
                audio_sha256_ = asset.at("sha256").get<std::string>();
            }
        }
    }

    bool analysis() const { return snapshot_.value("operation", "") == "acoustic_analysis"; }

    void write_request() {
        const Json& config = snapshot_.at("config");
        ordered_json request;
        request["config"] = analysis() && config.contains("analysis") ? config["analysis"] : ordered_json(nullptr);
        request["index"] = snapshot_.contains("batch_index") ? snapshot_["batch_index"] : ordered_json(nullptr);
        request["operation"] = snapshot_.at("operation");
        request["layer"] = snapshot_.contains("layer") ? snapshot_["layer"] : ordered_json(nullptr);
        request["audio_name"] = audio_name_;
        request["audio_sha256"] = audio_sha256_;
        const auto reaper = port_.reaper_binary();
        request["reaper_binary"] = reaper ? reaper->string() : std::string();
        atomic_json(folder_ / STREAM_REQUEST_FILE, request);
    }

    // The runner's stop test: cancellation at once, the rest every
    // STREAM_POLL_SECONDS, disk checks every STREAM_DISK_CHECK_SECONDS.
    bool watch() {
        if (stopped()) {
            reason_ = std::string(io::CANCELLED_CODE);
            return true;
        }
        if (polled_ && seconds_since(last_poll_) < STREAM_POLL_SECONDS) return false;
        polled_ = true;
        last_poll_ = Clock::now();
        if (seconds_since(started_) > limits_.wall_seconds) {
            reason_ = std::string(DEADLINE_EXCEEDED);
            return true;
        }
        if (const auto status = attempt_files::read_object(folder_ / STREAM_STATUS_FILE, STREAM_ANSWER_MAX_BYTES)) {
            const auto value = status->find("progress");
            if (value != status->end() && value->is_number()) {
                raise_progress(std::min(value->get<double>(), STREAM_PROGRESS_CHILD_CAP));
            }
        }
        if (!disk_checked_ || seconds_since(last_disk_) >= STREAM_DISK_CHECK_SECONDS) {
            disk_checked_ = true;
            last_disk_ = Clock::now();
            if (folder_bytes(folder_) > limits_.folder_bytes) {
                reason_ = std::string(io::M01_OUTPUT_BUDGET);
                return true;
            }
            if (free_bytes(folder_) < limits_.run_free_bytes) {
                reason_ = std::string(DISK_SPACE_LOW);
                return true;
            }
        }
        return false;
    }

    void run_child() {
        native::BoundedOptions options;
        options.stop = [this] { return watch(); };
        options.evidence = evidence_;
        options.on_started = [this](pid_t pid) {
            child_started_ = true;
            if (on_started_) on_started_(pid);
        };
        const io::Limits limits({.output_bytes = STREAM_CHILD_STDOUT_BYTES,
                                 .process_bytes = STREAM_CHILD_MEMORY_BYTES,
                                 .timeout_seconds = limits_.wall_seconds});
        child_clock_ = Clock::now();
        try {
            native::run_linux_entry(ACOUSTIC_STREAM_ENTRY, folder_.string(), folder_, limits, options);
            child_seconds_ = seconds_since(child_clock_);
        } catch (const io::Cancelled&) {
            child_seconds_ = seconds_since(child_clock_);
            if (reason_ == DISK_SPACE_LOW) throw JobError(std::string(DISK_SPACE_LOW), INSUFFICIENT_STORAGE);
            throw StreamFailure(reason_ ? *reason_ : std::string(io::CANCELLED_CODE));
        } catch (const io::FormatError& e) {
            child_seconds_ = seconds_since(child_clock_);
            // The exit status carries no meaning: the answer file decides.
            if (!std::string_view(e.what()).starts_with("native_exit_")) throw;
        } catch (...) {
            child_seconds_ = seconds_since(child_clock_);
            throw;
        }
    }

    std::vector<std::string> answered_names() {
        const auto response = attempt_files::read_object(folder_ / STREAM_RESPONSE_FILE, STREAM_ANSWER_MAX_BYTES);
        if (!response) throw StreamFailure(M01_PROCESS_FAILED);
        const auto success = response->find("success");
        if (success == response->end() || *success != true) {
            const auto error = response->find("error");
            if (error == response->end() || !error->is_string()) throw StreamFailure(M01_PROCESS_FAILED);
            const std::string code = error->get<std::string>();
            throw StreamFailure(ACOUSTIC_ERRORS.contains(code) ? code : std::string(EXECUTION_FAILED));
        }
        const auto files = response->find("files");
        return checked_names(files == response->end() ? ordered_json() : *files, analysis());
    }

    void publish(const std::vector<std::string>& names) {
        std::vector<std::int64_t> sizes;
        std::int64_t total = 0;
        for (const std::string& name : names) {
            const fs::path path = folder_ / name;
            io::no_links(path);
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw StreamFailure(io::M01_INVALID_OUTPUT);
            sizes.push_back(static_cast<std::int64_t>(st.st_size));
            total += static_cast<std::int64_t>(st.st_size);
        }
        if (total > limits_.result_bytes) throw StreamFailure(io::M01_OUTPUT_BUDGET);
        if (names.empty()) return;
        // The outputs are made together, written in turn and sealed together.
        check_cancel();
        std::vector<OutputRequest> requests;
        for (std::size_t i = 0; i < names.size(); ++i) requests.push_back({names[i], OUTPUT_RESULT, sizes[i]});
        const std::vector<Json> records = port_.outputs(job_, requests);
        std::vector<std::string> ids;
        std::int64_t published = 0;
        std::vector<std::uint8_t> block(static_cast<std::size_t>(block_bytes()));
        for (std::size_t i = 0; i < names.size(); ++i) {
            const fs::path path = folder_ / names[i];
            const io::FileDescriptor in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (in.get() < 0) throw std::system_error(errno, std::generic_category(), "result open");
            check_cancel();
            const std::string id = records.at(i).at("id").get<std::string>();
            ids.push_back(id);
            std::int64_t at = 0;
            while (at < sizes[i]) {
                check_cancel();
                const auto want = static_cast<std::size_t>(std::min(block_bytes(), sizes[i] - at));
                std::size_t got = 0;
                while (got < want) {
                    const ssize_t n = ::pread(in.get(), block.data() + got, want - got, static_cast<off_t>(at + got));
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) throw std::system_error(errno, std::generic_category(), "result read");
                    if (n == 0) throw StreamFailure(io::M01_INVALID_OUTPUT);
                    got += static_cast<std::size_t>(n);
                }
                port_.write(job_, id, at, std::span<const std::uint8_t>(block.data(), got));
                at += static_cast<std::int64_t>(got);
                published += static_cast<std::int64_t>(got);
                raise_progress(STREAM_PROGRESS_CHILD_CAP +
                               STREAM_PROGRESS_PUBLISH_SPAN * static_cast<double>(published) /
                                   static_cast<double>(std::max<std::int64_t>(total, 1)));
            }
        }
        port_.seal_all(job_, ids);
    }

    void write_record(std::string_view name, const ordered_json& value) {
        if (folder_.empty()) return;
        try {
            atomic_json(folder_ / name, value);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "stream_record_failed file=%s reason=%s\n", std::string(name).c_str(), e.what());
        }
    }

    // Deletes the payloads of the folder (never its JSON files) and writes
    // resources.json.
    void clean_up() {
        if (folder_.empty()) return;
        const bool cleaned =
            folder_.parent_path() == port_.scratch_root() / STREAM_FOLDERS && clean_payloads(folder_, nullptr);
        native::Evidence& record = *evidence_;
        if (!record.contains("memory_peak_bytes")) record["memory_peak_bytes"] = nullptr;
        record["wall_seconds"] = child_started_ ? child_seconds_ : 0.0;
        record["group_cleaned"] = child_started_ ? record.value("cleaned", false) : true;
        record["temporary_payloads_cleaned"] = cleaned;
        write_record(STREAM_RESOURCES_FILE, record);
    }

    JobStore& store_;
    AcousticResourcesPort& port_;
    JobIdentity job_;
    Json snapshot_;
    const StopEvent& stop_;
    std::function<void(pid_t)> on_started_;
    native::Evidence own_evidence_;
    native::Evidence* evidence_;
    StreamLimits limits_;
    ExecutorHeartbeat heartbeat_;
    fs::path folder_;
    std::string audio_name_;
    std::string audio_sha256_;
    double progress_ = STREAM_PROGRESS_START;
    Clock::time_point started_{};
    Clock::time_point last_poll_{};
    Clock::time_point last_disk_{};
    Clock::time_point child_clock_{};
    bool polled_ = false;
    bool disk_checked_ = false;
    bool child_started_ = false;
    double child_seconds_ = 0.0;
    std::optional<std::string> reason_;
};

}  // namespace

bool streaming_job(const ordered_json& snapshot) {
    const auto config = snapshot.find("config");
    if (config == snapshot.end() || !config->is_object()) return false;
    if (config->value("bounded_bundle", false) == true) return true;
    const auto analysis = config->find("analysis");
    return snapshot.value("operation", "") == "acoustic_analysis" && analysis != config->end() &&
           analysis->is_object() && analysis->contains("extended") && !(*analysis)["extended"].is_null();
}

void execute_stream_claim(JobStore& store, const db::Row& row, const std::string& worker_id, const StopEvent& stop,
                          const std::function<void(pid_t)>& on_started, native::Evidence* evidence,
                          const StreamLimits& limits) {
    if (store.acoustic_files() == nullptr) throw std::runtime_error("No job-resources port for the streaming executor");
    StreamExecution(store, row, worker_id, stop, on_started, evidence, limits).run();
}

StreamFolderSweep sweep_stream_folders(const fs::path& scratch_root, double now) {
    StreamFolderSweep result;
    const fs::path parent = scratch_root / STREAM_FOLDERS;
    std::error_code error;
    const auto parent_status = fs::symlink_status(parent, error);
    if (error || !fs::exists(parent_status)) return result;
    io::no_links(parent);
    if (!fs::is_directory(parent_status)) return result;
    const double record_seconds = STREAM_RECORD_DAYS * DAY_SECONDS;
    for (const auto& entry : fs::directory_iterator(parent)) {
        const std::string name = entry.path().filename().string();
        if (name.size() != STREAM_FOLDER_NAME_CHARS ||
            name.find_first_not_of("0123456789abcdef") != std::string::npos) {
            continue;
        }
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0) continue;  // gone meanwhile
        if (S_ISLNK(st.st_mode)) {
            ++result.failed;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        const double idle = now - last_change(entry.path(), st);
        if (idle <= STREAM_ABANDONED_SECONDS) continue;  // perhaps a live run's
        if (holds_links(entry.path())) {
            ++result.failed;
            continue;
        }
        if (idle > record_seconds) {
            const std::int64_t bytes = tree_bytes(entry.path());
            std::error_code e;
            fs::remove_all(entry.path(), e);
            if (e) {
                ++result.failed;
            } else {
                ++result.folders_removed;
                result.bytes += bytes;
            }
            continue;
        }
        std::int64_t bytes = 0;
        const bool cleaned = clean_payloads(entry.path(), &bytes);
        if (bytes > 0) ++result.payloads_cleaned;
        result.bytes += bytes;
        if (!cleaned) ++result.failed;
    }
    return result;
}

}  // namespace zav_worker

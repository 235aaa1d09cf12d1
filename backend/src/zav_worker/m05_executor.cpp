#include "zav_worker/m05_executor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <vector>

#include <openssl/rand.h>

#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/attempt_files.h"
#include "zav_worker/executor_heartbeat.h"
#include "zav_worker/io/file_descriptor.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/io/scratch.h"
#include "zav_worker/io/state_file.h"
#include "zav_worker/m05_child.h"
#include "zav_worker/m05_errors.h"
#include "zav_worker/m05_face_mesh.h"
#include "zav_worker/m05_video.h"
#include "zav_worker/native/linux_runtime.h"
#include "zav_worker/store.h"

namespace zav_worker::m05_executor {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view PASSED_ON[] = {"cancelled", "quota_exceeded", "output_budget_exceeded",
                                          "input_unavailable"};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A failure of the run with its code as text.
class AttemptFailure : public std::runtime_error {
public:
    explicit AttemptFailure(std::string_view code) : std::runtime_error(std::string(code)) {}
};

bool on_linux() {
#ifdef __linux__
    return true;
#else
    return false;
#endif
}

std::string random_hex32() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("Random generator failed");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(HEX[b >> 4]);
        out.push_back(HEX[b & 15]);
    }
    return out;
}

std::int64_t free_bytes(const fs::path& folder) {
    struct statvfs s {};
    if (::statvfs(folder.c_str(), &s) != 0) throw std::system_error(errno, std::generic_category(), "statvfs");
    return static_cast<std::int64_t>(s.f_bavail) * static_cast<std::int64_t>(s.f_frsize);
}

std::string cut(const std::string& text, std::size_t chars) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == chars) return text.substr(0, i);
    }
    return text;
}

// The text of a failure: a coded failure's code, else its message.
std::string failure_text(const std::exception& e) {
    if (const auto* coded = dynamic_cast<const CodedError*>(&e)) return coded->code();
    if (dynamic_cast<const io::Cancelled*>(&e) != nullptr) return std::string(io::CANCELLED_CODE);
    return e.what();
}

std::string type_name(const std::exception& e) {
    if (dynamic_cast<const AttemptFailure*>(&e) != nullptr) return "AttemptFailure";
    if (dynamic_cast<const CodedError*>(&e) != nullptr) return "CodedError";
    if (dynamic_cast<const io::LimitError*>(&e) != nullptr) return "LimitError";
    if (dynamic_cast<const io::FormatError*>(&e) != nullptr) return "FormatError";
    if (dynamic_cast<const std::system_error*>(&e) != nullptr) return "OSError";
    return "RuntimeError";
}

// The suffix of the copied input: the last suffix of the asset's name, case kept.
std::string input_name(const std::string& original) {
    const std::string suffix = fs::path(original).extension().string();
    const bool plain = suffix.size() > 1 && suffix.size() <= 8 &&
                       std::all_of(suffix.begin() + 1, suffix.end(), [](unsigned char c) { return std::isalnum(c); });
    return "input" + (plain ? suffix : std::string());
}

class Attempt {
public:
    Attempt(JobStore& store, const db::Row& row, const std::string& worker_id, const StopEvent& stop,
            const std::function<void(pid_t)>& on_started, native::Evidence* evidence, const Limits& limits)
        : store_(store),
          port_(*store.acoustic_files()),
          job_{row.get<std::string>("id"), worker_id, row.get<std::int64_t>("generation")},
          snapshot_(snapshot_of(row)),
          stop_(stop),
          on_started_(on_started),
          evidence_(evidence != nullptr ? evidence : &own_evidence_),
          limits_(limits),
          heartbeat_(store, port_, job_, stop, PROGRESS_CHILD) {}

    void run() {
        std::optional<std::string> code;
        std::string type;
        std::string diagnostic;
        try {
            body();
        } catch (const std::bad_alloc& e) {
            code = "m05_memory_budget";
            type = "MemoryError";
            diagnostic = e.what();
        } catch (const std::exception& e) {
            code = public_code(failure_text(e));
            type = type_name(e);
            diagnostic = e.what();
        } catch (...) {
            code = "m05_execution_failed";
            type = "unknown";
        }
        heartbeat_.finish();
        if (!code) return;
        if (heartbeat_.aborted() && *code != "m05_timeout") code = std::string(io::CANCELLED_CODE);
        try {
            port_.fail(job_, *code);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "m05_fail_unrecorded job=%s reason=%s\n", job_.job_id.c_str(), e.what());
        }
        if (!folder_.empty() && fs::is_directory(fs::symlink_status(folder_))) {
            ojson record;
            record["error"] = *code;
            record["exception_type"] = type;
            record["diagnostic"] = cut(diagnostic, MAX_DIAGNOSTIC_CHARS);
            record["traceback"] = ojson::array({"m05_executor.execute_claim", step_});
            record["resources"] = resources();
            record["partial_outputs_retained"] = true;
            try {
                m05_child::atomic_write_json(folder_ / FAILURE_FILE, record);
            } catch (const std::exception&) {  // the job's failure is recorded already
            }
        }
    }

private:
    bool stopped() const { return heartbeat_.aborted() || stop_.is_set(); }
    void check_cancel() const {
        if (stopped()) throw AttemptFailure(io::CANCELLED_CODE);
    }

    void body() {
        step_ = "admission";
        if (store_.postgres() || !on_linux()) throw AttemptFailure("m05_runtime_not_admitted");
        if (!heartbeat_.beat()) throw AttemptFailure(io::CANCELLED_CODE);
        step_ = "folder";
        make_folder();
        if (free_bytes(folder_) < limits_.min_free_bytes) throw AttemptFailure("m05_disk_space");
        heartbeat_.start();
        step_ = "copy_input";
        copy_input();
        step_ = "child";
        const std::vector<std::string> names = run_child();
        step_ = "resources";
        m05_child::atomic_write_json(folder_ / RESULTS_FOLDER / RESOURCES_FILE, resources());
        std::vector<std::string> listed = names;
        listed.emplace_back(RESOURCES_FILE);
        step_ = "publish";
        heartbeat_.progress(PROGRESS_PUBLISHING);
        publish(listed);
        check_cancel();
        step_ = "complete";
        const bool ended = heartbeat_.finish();
        if (!ended || stopped()) throw AttemptFailure(io::CANCELLED_CODE);
        port_.complete(job_);
        // The results are published: the copy of the video goes, the rest of
        // the folder stays as the record of the run until retention.
        std::error_code ignored;
        fs::remove(folder_ / input_, ignored);
    }

    void make_folder() {
        const fs::path parent = port_.scratch_root() / ATTEMPTS_FOLDER;
        io::no_links(port_.scratch_root());
        fs::create_directories(parent);
        io::no_links(parent);
        const fs::path folder =
            parent / (job_.job_id + "-" + std::to_string(job_.generation) + "-" + random_hex32());
        if (::mkdir(folder.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category(), "mkdir");
        folder_ = folder;
    }

    const Json& video_asset() const {
        const Json& assets = snapshot_.at("input_assets");
        if (!assets.is_array() || assets.empty()) throw AttemptFailure("m05_execution_failed");
        return assets.front();
    }

    void copy_input() {
        const Json& asset = video_asset();
        const std::string id = asset.at("id").get<std::string>();
        const std::int64_t size = asset.at("size_bytes").get<std::int64_t>();
        input_ = input_name(asset.value("name", std::string()));
        const fs::path path = folder_ / input_;
        io::FileDescriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.get() < 0) throw std::system_error(errno, std::generic_category(), "input create");
        std::int64_t done = 0;
        while (done < size) {
            check_cancel();
            std::vector<std::uint8_t> block;
            try {
                block = port_.read_input(job_, id, done, std::min(BLOCK_BYTES, size - done));
            } catch (const JobError& e) {
                // The port refuses a video whose bytes changed since admission.
                if (e.code() == "input_unavailable" && e.status() == 410) throw AttemptFailure("m05_input_changed");
                throw;
            }
            if (block.empty()) throw AttemptFailure("m05_incomplete_input");
            io::write_all(out, path, block);
            done += static_cast<std::int64_t>(block.size());
        }
        io::sync_and_close(out, path);
        if (sha256_file(path) != asset.at("sha256").get<std::string>()) throw AttemptFailure("m05_input_changed");
    }

    ojson child_request() const {
        const Json& asset = video_asset();
        const Json& request = snapshot_.at("request");
        ojson out;
        out["input"] = input_;
        out["original_name"] = asset.value("name", input_);
        out["input_asset"] = {{"id", asset.at("id")},
                              {"name", asset.value("name", input_)},
                              {"size_bytes", asset.at("size_bytes")},
                              {"sha256", asset.at("sha256")}};
        out["config"] = read_ordered_json(write_json(request.at("config"), COMPACT_JSON));
        return out;
    }

    // The runner's stop test, asked while the child runs.
    bool watch() {
        if (stopped()) {
            reason_ = std::string(io::CANCELLED_CODE);
            return true;
        }
        if (polled_ && seconds_since(last_poll_) < POLL_SECONDS) return false;
        polled_ = true;
        last_poll_ = Clock::now();
        if (seconds_since(child_clock_) > limits_.child_seconds) {
            reason_ = "m05_timeout";
            return true;
        }
        const std::int64_t bytes = sampled_disk_bytes(folder_);
        peak_bytes_ = std::max(peak_bytes_, bytes);
        if (bytes > limits_.folder_bytes) {
            reason_ = "m05_disk_budget";
            return true;
        }
        if (const auto status = attempt_files::read_object(folder_ / STATUS_FILE, MAX_STATUS_BYTES)) progressed(*status);
        return false;
    }

    // Each new frame count of the child's status becomes an event
    // "m05_frames_<count>" of the job (steps of ten frames, some skipped
    // when the child runs ahead of the polling).
    void progressed(const ojson& status) {
        const auto found = status.find("frames");
        const std::int64_t frames = found != status.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
        if (frames_ && *frames_ == frames) return;
        frames_ = frames;
        try {
            store_.note_event(job_.job_id, job_.worker_id, job_.generation, "m05_frames_" + std::to_string(frames));
        } catch (const std::exception&) {  // an event is a courtesy; the heartbeat decides the run
        }
    }

    std::vector<std::string> run_child() {
        m05_child::atomic_write_json(folder_ / REQUEST_FILE, child_request());
        check_cancel();
        native::BoundedOptions options;
        options.stop = [this] { return watch(); };
        options.evidence = evidence_;
        // The child talks through files only: a worker that dies must take it along.
        options.end_with_caller = true;
        // The face-mesh tracker runs in a browser engine the child starts: its
        // memory is held by the group's cgroup or sampled resident bytes.
        options.address_space_limit = !find_face_mesh().has_value();
        options.on_started = [this](pid_t pid) {
            child_started_ = true;
            if (on_started_) on_started_(pid);
        };
        const io::Limits limits({.output_bytes = static_cast<std::int64_t>(MAX_RESPONSE_BYTES),
                                 .process_bytes = PROCESS_BUDGET_BYTES,
                                 .timeout_seconds = limits_.child_seconds});
        child_clock_ = Clock::now();
        try {
            native::run_linux_entry(CHILD_ENTRY, folder_.string(), folder_, limits, options);
            child_seconds_ = seconds_since(child_clock_);
        } catch (const io::Cancelled&) {
            child_seconds_ = seconds_since(child_clock_);
            throw AttemptFailure(reason_ ? *reason_ : std::string(io::CANCELLED_CODE));
        } catch (const io::LimitError& e) {
            child_seconds_ = seconds_since(child_clock_);
            const std::string_view what = e.what();
            if (what == "process_memory_exceeded") throw AttemptFailure("m05_memory_budget");
            if (what == "native_timeout") throw AttemptFailure("m05_timeout");
            throw AttemptFailure("m05_execution_failed");
        } catch (const io::FormatError& e) {
            child_seconds_ = seconds_since(child_clock_);
            if (std::string_view(e.what()).starts_with("native_exit_")) throw AttemptFailure("m05_process_crashed");
            throw;
        } catch (...) {
            child_seconds_ = seconds_since(child_clock_);
            throw;
        }
        peak_bytes_ = std::max(peak_bytes_, sampled_disk_bytes(folder_));
        const auto response = attempt_files::read_object(folder_ / RESPONSE_FILE, MAX_RESPONSE_BYTES);
        if (!response) throw AttemptFailure("m05_response_missing");
        if (response->value("success", false) != true) {
            const auto error = response->find("error");
            const auto type = response->find("type");
            throw AttemptFailure(child_code(error != response->end() && error->is_string() ? error->get<std::string>() : "",
                                            type != response->end() && type->is_string() ? type->get<std::string>() : ""));
        }
        const auto files = response->find("files");
        if (files == response->end() || !files->is_array() || files->empty()) {
            throw AttemptFailure("m05_response_missing");
        }
        std::vector<std::string> names;
        for (const auto& item : *files) {
            if (!item.is_string()) throw AttemptFailure("m05_response_missing");
            names.push_back(item.get<std::string>());
        }
        return names;
    }

    ojson resources() const {
        ojson record;
        const auto peak = evidence_->find("memory_peak_bytes");
        record["memory_peak_bytes"] = peak != evidence_->end() ? ojson(*peak) : ojson(nullptr);
        record["temp_peak_sampled_bytes"] = peak_bytes_;
        record["wall_seconds"] = child_started_ ? child_seconds_ : 0.0;
        record["process_budget_bytes"] = PROCESS_BUDGET_BYTES;
        record["group_cleaned"] = child_started_ ? evidence_->value("cleaned", false) : true;
        return record;
    }

    void publish(const std::vector<std::string>& names) {
        const fs::path results = folder_ / RESULTS_FOLDER;
        io::no_links(results);
        std::vector<std::int64_t> sizes;
        std::int64_t total = 0;
        std::set<std::string> seen;
        for (const std::string& name : names) {
            if (!attempt_files::bare_name(name) || !seen.insert(name).second) throw AttemptFailure("m05_unsafe_output");
            struct stat st {};
            const fs::path path = results / name;
            if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw AttemptFailure("m05_execution_failed");
            sizes.push_back(static_cast<std::int64_t>(st.st_size));
            total += static_cast<std::int64_t>(st.st_size);
        }
        if (total > limits_.result_bytes) throw AttemptFailure("m05_output_budget");
        std::vector<std::uint8_t> block(static_cast<std::size_t>(BLOCK_BYTES));
        for (std::size_t i = 0; i < names.size(); ++i) {
            check_cancel();
            const fs::path path = results / names[i];
            const io::FileDescriptor in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (in.get() < 0) throw AttemptFailure("m05_execution_failed");
            struct stat st {};
            if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != sizes[i]) {
                throw AttemptFailure("m05_execution_failed");
            }
            const Json record = port_.output(job_, names[i], OUTPUT_RESULT, sizes[i]);
            const std::string id = record.at("id").get<std::string>();
            std::int64_t at = 0;
            while (at < sizes[i]) {
                check_cancel();
                const auto want = static_cast<std::size_t>(std::min(BLOCK_BYTES, sizes[i] - at));
                std::size_t got = 0;
                while (got < want) {
                    const ssize_t n = ::pread(in.get(), block.data() + got, want - got, static_cast<off_t>(at + got));
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) throw AttemptFailure("m05_execution_failed");
                    got += static_cast<std::size_t>(n);
                }
                port_.write(job_, id, at, std::span<const std::uint8_t>(block.data(), got));
                at += static_cast<std::int64_t>(got);
            }
            port_.seal(job_, id);
        }
    }

    JobStore& store_;
    AcousticResourcesPort& port_;
    JobIdentity job_;
    Json snapshot_;
    const StopEvent& stop_;
    std::function<void(pid_t)> on_started_;
    native::Evidence own_evidence_;
    native::Evidence* evidence_;
    Limits limits_;
    ExecutorHeartbeat heartbeat_;
    fs::path folder_;
    std::string input_;
    std::string step_ = "start";
    Clock::time_point child_clock_{};
    Clock::time_point last_poll_{};
    bool polled_ = false;
    bool child_started_ = false;
    double child_seconds_ = 0.0;
    std::int64_t peak_bytes_ = 0;
    std::optional<std::int64_t> frames_;
    std::optional<std::string> reason_;
};

// An attempt folder's name: <job uuid>-<generation>-<32 hex digits>.
bool attempt_name(const std::string& name, std::string& job_id) {
    constexpr std::size_t UUID_CHARS = 36;
    constexpr std::size_t HEX_CHARS = 32;
    if (name.size() < UUID_CHARS + 1 + 1 + 1 + HEX_CHARS || name[UUID_CHARS] != '-') return false;
    const std::string_view tail = std::string_view(name).substr(name.size() - HEX_CHARS);
    if (name[name.size() - HEX_CHARS - 1] != '-') return false;
    if (!std::all_of(tail.begin(), tail.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return false;
    const std::string_view generation =
        std::string_view(name).substr(UUID_CHARS + 1, name.size() - HEX_CHARS - 1 - UUID_CHARS - 1);
    if (generation.empty() || !std::all_of(generation.begin(), generation.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    job_id = name.substr(0, UUID_CHARS);
    return true;
}

bool tree_has_link(const fs::path& folder) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::none, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code e;
        if (it->is_symlink(e) || e) return true;
    }
    return static_cast<bool>(error);
}

}  // namespace

std::string public_code(std::string_view text) {
    if (text.starts_with("m05_") && text.size() < MAX_CODE_CHARS) return std::string(text);
    for (std::string_view passed : PASSED_ON) {
        if (text == passed) return std::string(text);
    }
    return "m05_execution_failed";
}

std::string child_code(const std::string& error, const std::string& type) {
    if (type == "MemoryError") return "m05_memory_budget";
    if (error.empty()) return "m05_execution_failed";
    const std::string code = error.starts_with("m05_") ? error : "m05_" + error;
    return M05_ERRORS.contains(code) ? code : "m05_execution_failed";
}

std::int64_t sampled_disk_bytes(const fs::path& folder) {
    std::int64_t total = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code e;
        const auto status = it->symlink_status(e);
        if (e || !fs::is_regular_file(status)) continue;
        const auto size = it->file_size(e);
        if (!e) total += static_cast<std::int64_t>(size);
    }
    return total;
}

void execute_claim(JobStore& store, const db::Row& row, const std::string& worker_id, const StopEvent& stop,
                   const std::function<void(pid_t)>& on_started, native::Evidence* evidence, const Limits& limits) {
    if (store.acoustic_files() == nullptr) throw std::runtime_error("No job-resources port for the lip executor");
    Attempt(store, row, worker_id, stop, on_started, evidence, limits).run();
}

AttemptSweep sweep_attempt_folders(const fs::path& scratch_root, double now,
                                   const std::function<bool(const std::string& job_id)>& active) {
    AttemptSweep sweep;
    const fs::path parent = scratch_root / ATTEMPTS_FOLDER;
    std::error_code error;
    const auto parent_status = fs::symlink_status(parent, error);
    if (error || !fs::exists(parent_status)) return sweep;
    if (!fs::is_directory(parent_status)) {
        ++sweep.failed;
        return sweep;
    }
    struct Entry {
        fs::path path;
        std::string job_id;
        double modified;
    };
    std::vector<Entry> entries;
    for (const auto& entry : fs::directory_iterator(parent, error)) {
        std::string job_id;
        std::error_code e;
        if (!attempt_name(entry.path().filename().string(), job_id)) continue;
        const auto status = entry.symlink_status(e);
        if (e || !fs::is_directory(status)) {
            ++sweep.failed;
            continue;
        }
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0) continue;
        entries.push_back({entry.path(), job_id,
                           static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.modified > b.modified; });
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        // The newest always stays; the next ones while they are young.
        const bool old = now - entry.modified > KEEP_ATTEMPT_SECONDS;
        if (i == 0 || (i < KEEP_ATTEMPTS && !old)) continue;
        if (active && active(entry.job_id)) continue;
        if (tree_has_link(entry.path)) {
            ++sweep.failed;
            continue;
        }
        std::error_code e;
        fs::remove_all(entry.path, e);
        if (e) {
            ++sweep.failed;
        } else {
            ++sweep.removed;
        }
    }
    return sweep;
}

}  // namespace zav_worker::m05_executor

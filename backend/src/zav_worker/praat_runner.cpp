#include "zav_worker/praat_runner.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "zav_worker/native/posix.h"

namespace zav_worker {

namespace fs = std::filesystem;
using phonetic_core::manipulation::LineHandler;
using phonetic_core::manipulation::PraatFailure;
using phonetic_core::manipulation::JobLineHandler;
using phonetic_core::manipulation::PraatInput;
using phonetic_core::manipulation::PraatJob;
using phonetic_core::manipulation::PraatScript;
using phonetic_core::manipulation::TakeFile;

namespace {

// A private folder (mode 0700) removed with everything in it.
class RunFolder {
public:
    explicit RunFolder(const fs::path& parent) {
        const fs::path base = fs::absolute(parent.empty() ? fs::temp_directory_path() : parent);
        std::string pattern = (base / "praat-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw PraatFailure("cannot create a praat run folder");
        path_ = pattern;
    }
    ~RunFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw PraatFailure("cannot write a praat input");
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) {
            ::close(fd);
            throw PraatFailure("cannot write a praat input");
        }
        at += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// A plain name of the script's folder: no separator, no leading dot.
bool plain_name(std::string_view name) {
    return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::vector<std::uint8_t> take_file(const fs::path& folder, std::string_view name) {
    if (!plain_name(name)) throw PraatFailure("praat named an unexpected file");
    const fs::path path = folder / std::string(name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw PraatFailure("praat did not store " + std::string(name));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > PRAAT_FILE_BYTES) {
        ::close(fd);
        throw PraatFailure("praat stored an unusable file");
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (at != bytes.size()) throw PraatFailure("praat stored a short file");
    fs::remove(path);
    return bytes;
}

}  // namespace

BoundedPraat::BoundedPraat(PraatOptions options) : options_(std::move(options)) {}

void BoundedPraat::run(const PraatScript& script, const std::vector<PraatInput>& inputs,
                       const std::vector<std::string>& values, const LineHandler& on_line) {
    run_one(script, inputs, values, on_line, options_.stop);
}

std::size_t BoundedPraat::parallel_runs() { return std::max<std::size_t>(1, options_.parallel_runs); }

void BoundedPraat::run_each(const std::vector<PraatJob>& jobs, const JobLineHandler& on_line) {
    if (jobs.size() < 2 || parallel_runs() < 2) {
        PraatRunner::run_each(jobs, on_line);
        return;
    }
    if (jobs.size() > parallel_runs()) throw PraatFailure("more praat runs than may go at once");
    std::mutex mutex;  // one line at a time, and the first failure
    std::exception_ptr first;
    std::atomic<bool> failed{false};
    const native::StopTest stop = [&] { return failed.load() || (options_.stop && options_.stop()); };
    const auto fail = [&](std::exception_ptr failure) {
        const std::lock_guard lock(mutex);
        if (!first) first = std::move(failure);
        failed = true;
    };
    std::vector<std::thread> threads;
    threads.reserve(jobs.size());
    try {
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            threads.emplace_back([&, j] {
                try {
                    run_one(jobs[j].script, jobs[j].inputs, jobs[j].values,
                            [&](std::string_view line, const TakeFile& take) {
                                const std::lock_guard lock(mutex);
                                if (failed) throw PraatFailure("another praat run failed");
                                on_line(j, line, take);
                            },
                            stop);
                } catch (...) {
                    fail(std::current_exception());
                }
            });
        }
    } catch (...) {
        fail(std::current_exception());
    }
    for (std::thread& t : threads) t.join();
    if (first) std::rethrow_exception(first);
}

void BoundedPraat::run_one(const PraatScript& script, const std::vector<PraatInput>& inputs,
                           const std::vector<std::string>& values, const LineHandler& on_line,
                           const native::StopTest& stop) {
    RunFolder folder(options_.scratch);
    const fs::path home = folder.path() / "home";
    const fs::path out = folder.path() / "out";
    fs::create_directory(home);
    fs::create_directory(out);
    const fs::path script_path = folder.path() / (std::string(script.name) + ".praat");
    write_file(script_path, std::span(reinterpret_cast<const std::uint8_t*>(script.text.data()), script.text.size()));

    std::vector<std::string> argv{options_.program.string(), "--run", "--no-pref-files", script_path.string(),
                                  out.string()};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const fs::path path = folder.path() / ("in" + std::to_string(i + 1) + std::string(inputs[i].suffix));
        write_file(path, inputs[i].bytes);
        argv.push_back(path.string());
    }
    argv.insert(argv.end(), values.begin(), values.end());

    const TakeFile take = [&](std::string_view name) { return take_file(out, name); };
    std::string pending;
    std::exception_ptr handler_failure;
    native::BoundedOptions bounded;
    bounded.stop = stop;
    bounded.environment = {"HOME=" + home.string()};
    bounded.on_chunk = [&](std::string_view chunk) {
        pending.append(chunk);
        std::size_t start = 0;
        for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
            std::string_view line(pending.data() + start, nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            start = nl + 1;
            try {
                on_line(line, take);
            } catch (...) {
                handler_failure = std::current_exception();
                throw;
            }
        }
        pending.erase(0, start);
    };
    const io::Limits limits({.output_bytes = PRAAT_STDOUT_BYTES,
                             .process_bytes = options_.process_bytes,
                             .timeout_seconds = options_.timeout_seconds});
    try {
        native::run_bounded(argv, "", folder.path(), limits, bounded);
    } catch (const io::FormatError& failure) {
        if (handler_failure) std::rethrow_exception(handler_failure);
        throw PraatFailure(std::string("praat failed: ") + failure.what());
    } catch (...) {
        if (handler_failure) std::rethrow_exception(handler_failure);
        throw;
    }
    if (!pending.empty()) on_line(pending, take);
}

std::string BoundedPraat::version() {
    if (!version_.empty()) return version_;
    RunFolder folder(options_.scratch);
    const fs::path home = folder.path() / "home";
    fs::create_directory(home);
    native::BoundedOptions bounded;
    bounded.environment = {"HOME=" + home.string()};
    std::string text;
    try {
        text = native::run_bounded({options_.program.string(), "--version"}, "", folder.path(),
                                   io::Limits({.output_bytes = 4096, .timeout_seconds = PRAAT_VERSION_SECONDS}),
                                   bounded);
    } catch (const std::exception& failure) {
        throw PraatFailure(std::string("praat version unavailable: ") + failure.what());
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    version_ = text;
    return version_;
}

bool praat_at_expected_version(const fs::path& program) {
    try {
        if (!fs::is_regular_file(program)) return false;
        BoundedPraat praat({.program = program});
        const std::string text = praat.version();
        return text.starts_with("Praat " + std::string(PRAAT_EXPECTED_VERSION) + " ");
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace zav_worker

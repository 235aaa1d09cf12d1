/*
 * Probes a user's GPU interpreter, records it in a registry file and picks the interpreter for a
 * run. check_and_register() fingerprints the file, runs the probe scripts from a temporary folder
 * under a deadline, and writes the record only if the file is still the same. status() and
 * interpreter() both go through registration(), which reads the registry afresh and compares path,
 * size and time; interpreter() also compares the content digest. No registration is cached in
 * memory, so the registry file is the only link between the calls.
 */
#include "zav_worker/m09_runtime.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

#include "zav_worker/mfa/components.h"
#include "zav_worker/native/child_process.h"

namespace zav_worker::m09_runtime {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

Json to_json(const Fingerprint& print) {
    return {{"path", print.path.string()}, {"bytes", print.bytes}, {"mtime_ns", print.mtime_ns}};
}

// A private folder for one probe run, removed with everything in it.
class ProbeFolder {
public:
    ProbeFolder() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, and
        // creates the folder for this user only.
        std::string pattern = (fs::temp_directory_path() / "zav-m09-probe-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        path_ = pattern;
    }
    ~ProbeFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy would delete the same folder a second time, while the other object still uses it.
    ProbeFolder(const ProbeFolder&) = delete;
    ProbeFolder& operator=(const ProbeFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closed before the test because buffered bytes may fail only when they are flushed.
    out.close();
    if (!out) throw std::system_error(EIO, std::generic_category(), "write " + path.string());
}

// Runs the probe and answers its standard output; nothing when it could
// not start, did not end in time, wrote too much or exited non-zero.
std::optional<std::string> run_probe(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    // One deadline covers both reading and the wait for exit; the steady clock ignores changes to
    // the system time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<native::ChildProcess> child;
    try {
        child.emplace(argv, native::ChildStdio{.input = native::ChildStream::discard,
                                               .output = native::ChildStream::pipe,
                                               .errors = native::ChildStream::discard});
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::string output;
    char buffer[4096];
    bool ended = false;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            child->kill();
            return std::nullopt;
        }
        pollfd watch{child->output_fd(), POLLIN, 0};
        // Waits at most a second at a time, then the loop works out the rest again: 2500 ms become
        // waits of about 1000, 1000 and 500. The cap also keeps the value within an int.
        const int ready = ::poll(&watch, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            child->kill();
            return std::nullopt;
        }
        if (ready <= 0) continue;
        const ssize_t got = ::read(child->output_fd(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            child->kill();
            return std::nullopt;
        }
        if (got == 0) {
            ended = true;
            break;
        }
        output.append(buffer, static_cast<std::size_t>(got));
        // Exactly 16,384 bytes pass. The test follows the append, so the string exceeds the limit
        // by at most one 4096-byte read.
        if (output.size() > MAX_PROBE_OUTPUT_BYTES) {
            child->kill();
            return std::nullopt;
        }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // End of output is not yet the end of the process, so the exit status gets whatever time is
    // left: 1500 ms become 1.5 seconds, and a passed deadline becomes 0.
    const std::optional<int> status = child->wait_for(std::max(0.0, left.count() / 1000.0));
    if (!status) {
        child->kill();
        return std::nullopt;
    }
    if (*status != 0) return std::nullopt;
    return output;
}

}  // namespace

fs::path component_root() {
    if (const char* root = std::getenv(std::string(ROOT_ENVIRONMENT).c_str()); root != nullptr && *root != '\0') {
        return fs::absolute(root);
    }
    return fs::absolute(mfa::default_root().parent_path() / "vocoder");
}

fs::path registry_path() {
    if (const char* file = std::getenv(std::string(REGISTRY_ENVIRONMENT).c_str()); file != nullptr && *file != '\0') {
        return fs::absolute(file);
    }
    return component_root() / REGISTRY_FILE;
}

std::optional<Fingerprint> file_fingerprint(const fs::path& path) {
    const fs::path absolute = mfa::no_links(path);
    struct stat status {};
    // lstat does not follow a link in the last place, so such a link is not taken for a regular
    // file.
    if (::lstat(absolute.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return Fingerprint{absolute, static_cast<std::uint64_t>(status.st_size),
                       static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

Fingerprint fingerprint(const fs::path& path) {
    const fs::path absolute = mfa::no_links(path);
    const std::string name = ascii_lower(absolute.filename().string());
    // The name is checked before the file is looked at: "Python.EXE" passes, "python3.11" does
    // not.
    if (std::find(std::begin(INTERPRETER_NAMES), std::end(INTERPRETER_NAMES), name) == std::end(INTERPRETER_NAMES)) {
        throw RuntimeFailure(PYTHON_INVALID);
    }
    const auto print = file_fingerprint(absolute);
    if (!print) throw RuntimeFailure(PYTHON_INVALID);
    return *print;
}

std::optional<Json> registration() {
    // Stands outside the try, so a link on the registry's path is thrown, while failures inside
    // count as no registration.
    const fs::path path = mfa::no_links(registry_path());
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        // With exceptions turned off, bad JSON gives a discarded value, which fails the
        // is_object() test below.
        const Json record = Json::parse(in, nullptr, false);
        if (!record.is_object() || record.value("schema", Json()) != REGISTRY_SCHEMA) return std::nullopt;
        // Only the JSON boolean passes; a missing key reads as null, and the string "true" or the
        // number 1 does not match either.
        if (record.value("cuda", Json()) != true) return std::nullopt;
        const Json recorded_path = record.value("path", Json());
        if (!recorded_path.is_string()) return std::nullopt;
        const Fingerprint now = fingerprint(recorded_path.get<std::string>());
        if (to_json(now) != Json{{"path", record["path"]}, {"bytes", record.value("bytes", Json())},
                                 {"mtime_ns", record.value("mtime_ns", Json())}}) {
            return std::nullopt;
        }
        return record;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Json status() {
    const std::optional<Json> record = registration();
    if (!record) return {{"gpu_ready", false}, {"gpu_name", nullptr}, {FOLDER_KEY, nullptr}};
    const Json name = record->value("gpu_name", Json());
    // Shows only the name of the folder holding the interpreter: "/opt/env/bin/python3" gives
    // "bin".
    return {{"gpu_ready", true},
            {"gpu_name", name.is_string() ? name : Json(nullptr)},
            {FOLDER_KEY, fs::path(record->at("path").get<std::string>()).parent_path().filename().string()}};
}

Json check_and_register(const fs::path& path, const ProbeOptions& options) {
    const Fingerprint before = fingerprint(path);
    const std::string digest_before = mfa::digest(before.path);

    ProbeFolder folder;
    const fs::path script = folder.path() / PROBE_SCRIPT;
    write_file(script, probe_script());
    for (std::string_view name : {"m09_pipeline_child.py", "m09_neural_models.py", "vocoder_child.py"}) {
        write_file(folder.path() / name, worker_script(name));
    }
    // "-I" makes Python ignore its environment variables and the user's site folder; "-B" stops it
    // writing bytecode files into the user's environment.
    std::vector<std::string> argv{before.path.string(), "-I", "-B", script.string()};
    if (options.component) {
        argv.emplace_back(COMPONENT_ROOT_ARGUMENT);
        argv.push_back(options.component->string());
    }
    const std::optional<std::string> output = run_probe(argv, options.timeout);
    if (!output) throw RuntimeFailure(PYTHON_CHECK_INCOMPLETE);
    const Json answer = Json::parse(*output, nullptr, false);
    if (!answer.is_object()) throw RuntimeFailure(PYTHON_CHECK_INCOMPLETE);
    if (answer.value("cuda", Json()) != true) {
        const Json error = answer.value("error", Json());
        // Only these three codes pass from the probe's answer to the caller; other error values
        // become PYTHON_CHECK_INCOMPLETE.
        for (const std::string_view code : {GPU_UNAVAILABLE, PYTHON_DEPENDENCIES, VOCODER_FAILED}) {
            if (error == code) throw RuntimeFailure(code);
        }
        throw RuntimeFailure(PYTHON_CHECK_INCOMPLETE);
    }
    // The digest catches new content that kept the old size and time; the cheaper fingerprint is
    // compared first.
    if (fingerprint(before.path) != before || mfa::digest(before.path) != digest_before) {
        throw RuntimeFailure(PYTHON_CHANGED);
    }
    // Works on a copy, and the fields set here replace any the probe sent under the same keys. The
    // caller gets the probe's answer without them.
    Json record = answer;
    record["schema"] = REGISTRY_SCHEMA;
    record["path"] = before.path.string();
    record["bytes"] = before.bytes;
    record["mtime_ns"] = before.mtime_ns;
    record[std::string(DIGEST_KEY)] = digest_before;
    mfa::atomic_json(registry_path(), record);
    return answer;
}

Choice interpreter(const fs::path& component_python, std::string_view device) {
    if (device != "auto" && device != "cpu" && device != "cuda") throw RuntimeFailure(INVALID_CONFIG);
    if (device != "cpu") {
        if (const std::optional<Json> record = registration()) {
            const fs::path python = record->at("path").get<std::string>();
            // Stops an "auto" run as well, without falling back to the CPU. A changed size or time
            // already makes registration() answer nothing, and then "auto" does use the CPU.
            if (record->value(std::string(DIGEST_KEY), Json()) != mfa::digest(python)) {
                throw RuntimeFailure(PYTHON_CHANGED);
            }
            return {python, "cuda"};
        }
        if (device == "cuda") throw RuntimeFailure(GPU_UNAVAILABLE);
    }
    return {component_python, "cpu"};
}

}  // namespace zav_worker::m09_runtime

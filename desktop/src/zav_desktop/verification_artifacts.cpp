/*
 * Gives one check a fresh folder with a scratch area, runs the check in it, then records what the
 * scratch holds and how the check ended. verification_run drives the order: start() creates the
 * folders and writes run.json as "active", the body works, and finish() hashes the scratch into a
 * manifest, rewrites run.json as "ready" and leaves a receipt. The folder paths and the marker
 * live in the run object, so finish() relies on an earlier start(). Paths are compared with a root
 * whose links were resolved first, and JSON files go through write_json.
 */
#include "zav_desktop/verification_artifacts.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <typeinfo>

#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/startup_cache.h"

namespace fs = std::filesystem;

namespace zav_desktop::verification_artifacts {

namespace {

std::string utc_now() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    // The result takes 25 characters plus the terminator, so 40 is enough. The offset is literal
    // text, correct because gmtime_r breaks the time down in UTC.
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &parts);
    return text;
}

// The root made absolute, its links resolved once: the trusted base.
fs::path trusted(const fs::path& root) {
    // weakly_canonical accepts a root whose last parts don't exist yet. If resolving fails, the
    // root is only made absolute and normalised, with its links left in place.
    std::error_code failed;
    fs::path resolved = fs::weakly_canonical(fs::absolute(root), failed);
    return failed ? fs::absolute(root).lexically_normal() : resolved;
}

// typeid on a reference to a polymorphic class yields the thrown object's own type, not
// std::exception. __cxa_demangle returns a malloc'ed buffer, hence std::free; when it fails, the
// raw name is returned.
std::string type_name(const std::exception& failure) {
    const char* raw = typeid(failure).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(raw);
}

}  // namespace

bool plain_name(std::string_view name) {
    if (name.empty()) return false;
    // Explicit ranges keep the test independent of the locale. "exe-renderer" passes; "M19", "-qt"
    // and "a/b" do not.
    const auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!allowed(name.front())) return false;
    return std::all_of(name.begin(), name.end(), [&](char c) { return allowed(c) || c == '-'; });
}

void no_links(const fs::path& path, const fs::path& trusted_root) {
    try {
        (void)PathGuard(trusted_root).check(path);
    } catch (const std::exception&) {
        // Whatever the guard reports, callers see a single error type that names the path.
        throw ArtifactError(std::string(LINKED_PATH) + path.string());
    }
}

std::string file_sha256(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + path.string());
    zav_worker::Sha256 digest;
    std::string buffer(1 << 20, '\0');
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read normally comes back short and ends the loop, so gcount, not the buffer
        // size, says how many bytes to hash. An empty file adds zero bytes and gets the digest of
        // empty input.
        digest.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    return digest.hex();
}

std::vector<ScratchRecord> inventory(const fs::path& folder, const fs::path& trusted_root) {
    const fs::path root = trusted(trusted_root);
    const fs::path base = fs::absolute(folder).lexically_normal();
    no_links(base, root);
    std::vector<ScratchRecord> records;
    std::vector<fs::path> pending{base};
    // Breadth first through a queue: with b.txt, a.txt and sub/c.txt the records are a.txt, b.txt,
    // sub/c.txt, as a folder's files are recorded before its subfolders are opened.
    while (!pending.empty()) {
        const fs::path current = pending.front();
        pending.erase(pending.begin());
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(current)) {
            no_links(entry.path(), root);
            // symlink_status doesn't follow links, so a link is never taken for its target.
            // Entries that are neither folder nor regular file, such as sockets or pipes, abort
            // the inventory.
            const auto status = entry.symlink_status();
            if (fs::is_directory(status)) pending.push_back(entry.path());
            else if (fs::is_regular_file(status)) files.push_back(entry.path());
            else throw ArtifactError(std::string(LINKED_PATH) + entry.path().string());
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            records.push_back({file.lexically_relative(base).generic_string(), fs::file_size(file), file_sha256(file)});
        }
    }
    return records;
}

void write_json(const fs::path& path, const nlohmann::ordered_json& value) {
    std::string text = zav_worker::write_json(value, zav_worker::INDENTED_JSON);
    text += '\n';
    // The random part keeps two writers of the same file from sharing a temporary name.
    atomic_write(path, path.parent_path() / (path.filename().string() + "." + random_hex() + ".tmp"), text, 0644);
}

VerificationRun::VerificationRun(std::string suite, std::string prefix, std::string recipe, fs::path root,
                                 std::optional<fs::path> script)
    : suite_(std::move(suite)),
      prefix_(std::move(prefix)),
      recipe_(std::move(recipe)),
      root_(std::move(root)),
      script_(std::move(script)) {}

const RunFolders& VerificationRun::start() {
    // Both names become parts of the path, so they are checked before it is built; a separator or
    // ".." would move the folder elsewhere.
    if (!plain_name(suite_) || !plain_name(prefix_)) throw ArtifactError(std::string(PLAIN_NAMES));
    const fs::path root = trusted(root_);
    const fs::path run = root / VALIDATION_FOLDER / suite_ / (prefix_ + "-" + random_hex(16));
    // Checked before anything is created, so that no folder is made through a link.
    no_links(run, root);
    fs::create_directories(run.parent_path());
    // create_directory answers false for a folder that already exists, so a run never shares
    // another's folder.
    if (!fs::create_directory(run)) throw ArtifactError("Run folder exists: " + run.string());
    fs::create_directory(run / "scratch");
    folders_ = {run, run / "scratch"};
    marker_ = nlohmann::ordered_json::object();
    marker_["schema"] = RUN_SCHEMA;
    marker_["owner_pid"] = static_cast<long long>(::getpid());
    // Stays on disk until finish() replaces it; a process that dies during the check leaves
    // "active" behind.
    marker_["state"] = "active";
    marker_["started_at"] = utc_now();
    marker_["recipe"] = recipe_;
    std::error_code missing;
    // The error_code overload turns an unreadable or absent script into false, and the run goes on
    // without the two script fields.
    if (script_ && fs::is_regular_file(*script_, missing)) {
        marker_["script"] = script_->filename().string();
        marker_["script_sha256"] = file_sha256(*script_);
    }
    write_json(run / "run.json", marker_);
    return folders_;
}

nlohmann::ordered_json VerificationRun::finish(const std::optional<std::string>& error_type) {
    nlohmann::ordered_json receipt;
    const fs::path receipt_path = folders_.run / "cleanup.json";
    try {
        const auto records = inventory(folders_.scratch, root_);
        nlohmann::ordered_json files = nlohmann::ordered_json::array();
        for (const auto& record : records) {
            files.push_back({{"path", record.path}, {"bytes", record.bytes}, {"sha256", record.sha256}});
        }
        // Written before the marker changes, so "ready" in run.json implies that the manifest is
        // complete. If the inventory throws, run.json still says "active".
        write_json(folders_.run / "scratch-manifest.json", {{"schema", SCRATCH_SCHEMA}, {"files", files}});
        marker_["state"] = "ready";
        marker_["test_outcome"] = error_type ? "failed" : "completed";
        marker_["error_type"] = error_type ? nlohmann::ordered_json(*error_type) : nlohmann::ordered_json(nullptr);
        write_json(folders_.run / "run.json", marker_);
        // The outside clean-up script runs only on Windows; here the
        // scratch stays for review beside its manifest.
        throw std::runtime_error(std::string(RETAINED_OUTSIDE_WINDOWS));
    } catch (const std::exception& failure) {
        // Reached on every finish, since the try block ends in a throw; `reason` tells an ordinary
        // retention from a failed inventory or write.
        receipt = {{"status", "retained"}, {"path", folders_.scratch.string()}, {"reason", failure.what()}};
        try {
            // A receipt that can't be written is ignored, so the error doesn't replace the check's
            // own failure; the caller still gets the receipt as a value.
            write_json(receipt_path, receipt);
        } catch (const std::exception&) {
        }
        std::printf("Scratch retained; see %s\n", receipt_path.string().c_str());
        std::fflush(stdout);
    }
    return receipt;
}

void verification_run(const std::string& suite, const std::string& prefix, const std::string& recipe,
                      const fs::path& root, const std::function<void(const RunFolders&)>& body,
                      const std::optional<fs::path>& script) {
    VerificationRun run(suite, prefix, recipe, root, script);
    // Outside the try block: if start() throws, there is no run to finish and the error goes
    // straight to the caller.
    const RunFolders& folders = run.start();
    try {
        body(folders);
    } catch (const std::exception& failure) {
        // finish() runs inside the handler, and the bare throw then passes on the original
        // exception with its type intact.
        run.finish(type_name(failure));
        throw;
    } catch (...) {
        run.finish(std::string("unknown"));
        throw;
    }
    run.finish(std::nullopt);
}

}  // namespace zav_desktop::verification_artifacts

/*
 * Installs an aligner release or a trusted import, registers it and reports progress meanwhile.
 * operate() dispatches a JSON request; the release actions go on to install(), which checks an
 * archive or folder against a manifest whose hash the release pins, registers the contents as a
 * self-test and only then publishes them. Imports and plain self-tests run inside operate() under
 * the same install_lock. Progress is one process-wide state behind its own mutex, so status() can
 * answer while an install runs.
 */
#include "zav_worker/mfa/delivery.h"

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "zav_contracts/coded_error.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/mfa/probe.h"
#include "zav_worker/mfa/runtime.h"

namespace zav_worker::mfa {
namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Held for a whole install, import or self-test. It is taken with try_to_lock, so a second request
// is refused with m11_component_busy instead of waiting.
std::mutex install_lock;

[[noreturn]] void fail(const std::string& code) { throw ComponentError(code); }

std::string field(const json& request, const char* name, const char* missing) {
    // An absent key reads as null, so a missing field and one of the wrong type both fail with the
    // caller's code. An empty string passes.
    const json& value = request.value(name, json());
    if (!value.is_string()) fail(missing);
    return value.get<std::string>();
}

// ---- progress ------------------------------------------------------------

struct ProgressState {
    std::string stage = "idle";
    std::uint64_t completed = 0;
    std::uint64_t total = 0;
    double rate = 0.0;
    // When the state was last set; status() judges from its age whether the rate still holds.
    Clock::time_point sampled = Clock::now();
};

// Held just long enough to read or replace the state, and separate from install_lock, so status()
// does not wait for a running install.
std::mutex progress_mutex;
ProgressState progress_state;

void set_state(const std::string& stage, std::uint64_t completed, std::uint64_t total, double rate) {
    std::lock_guard lock(progress_mutex);
    // The state is replaced as a whole, so a reader cannot see the stage of one step with the byte
    // counts of another.
    progress_state = ProgressState{stage, completed, total, rate, Clock::now()};
}

// ---- manifests -------------------------------------------------------------

struct ZipHandle {
    zip_t* handle = nullptr;
    ~ZipHandle() {
        // The archive is opened for reading, so discarding closes it with nothing to write back.
        // As a destructor it also runs when a check throws.
        if (handle != nullptr) zip_discard(handle);
    }
};

std::string read_small(const fs::path& path, std::uint64_t limit, const char* too_large) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error) fail("m11_delivery_folder_required");
    // The limit is applied before the buffer is allocated, so an oversized file costs no memory.
    if (size > limit) fail(too_large);
    std::ifstream in(path, std::ios::binary);
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    // A file that shrank after its size was taken gives a short read, which must fail; otherwise
    // the rest of the buffer would pass as zero bytes.
    if (!in || static_cast<std::uint64_t>(in.gcount()) != size) fail("m11_manifest_invalid");
    return bytes;
}

// The self-test of a release's component folder: its runtime, model and
// dictionary registered, not yet published.
json self_test(const fs::path& folder, const Release& release, const fs::path& root,
               std::optional<Registration>& prepared) {
    progress("checking");
    // The registration is stored in the caller's optional because the manager receives just the
    // JSON answer, while publish_release() needs the full registration once the import is
    // accepted.
    prepared = register_runtime(folder / release.runtime_path, folder / release.model_path,
                                folder / release.dictionary_path, root, false);
    return json{{"success", true}, {"receipt", prepared->receipt}};
}

// Needs a registration filled by self_test(). The origin fields go into the runtime record before
// publish_registration() receives it, and the stage turns to complete only when publishing has not
// thrown.
json publish_release(Registration& prepared, const Release& release, const fs::path& root) {
    prepared.runtime_record["download_bytes"] = release.download_bytes;
    prepared.runtime_record["source"] = release.source;
    prepared.runtime_record["archive_sha256"] = release.sha256;
    publish_registration(prepared, root);
    progress("complete");
    return json{{"success", true}, {"runtime_id", prepared.runtime_id}, {"model_id", prepared.model_id}};
}

// The outside aligner's archives name its pinned version; the project's own
// DTW aligner is accepted by its own version field, never by the pin.
ComponentKind component_kind(const json& manifest) {
    if (manifest.is_object() && manifest.contains(DTW_VERSION_FIELD)) return dtw_component_kind();
    return ComponentKind{};
}

// The caller vouches for the manifest by its SHA-256, and the manifest in turn vouches for the
// archive and its files. Model and dictionary are paths from the request, not files named by a
// release. Runs with install_lock held by operate().
json import_trusted(const json& request) {
    const std::string archive = field(request, "archive", "m11_manifest_trust_required");
    const std::string manifest_path = field(request, "manifest", "m11_manifest_trust_required");
    const std::string trusted = field(request, "trusted_manifest_sha256", "m11_manifest_trust_required");
    const fs::path manifest_file = no_links(manifest_path);
    std::error_code error;
    const auto size = fs::file_size(manifest_file, error);
    // The tests run left to right, so a missing or oversized manifest is refused before it is
    // hashed. digest() gives lower-case hex, so a trusted hash in upper case does not match.
    if (error || size > MAX_MANIFEST_BYTES || digest(manifest_file) != trusted) fail("m11_manifest_hash_mismatch");
    json manifest;
    try {
        std::ifstream in(manifest_file);
        manifest = json::parse(in);
    } catch (const json::exception&) {
        fail("m11_manifest_invalid");
    }
    const std::string model = field(request, "model", "m11_model_missing");
    const std::string dictionary = field(request, "dictionary", "m11_model_missing");
    const fs::path root = registry_root();
    std::optional<Registration> prepared;
    ComponentManager manager(root, component_kind(manifest));
    // The import is accepted only after the self-test, so on return prepared is set and can be
    // dereferenced below; a refusal throws past the publishing step.
    manager.import_archive(
        archive, manifest,
        [&](const fs::path& folder) {
            progress("checking");
            prepared = register_runtime(folder, model, dictionary, root, false);
            return json{{"success", true}, {"receipt", prepared->receipt}};
        },
        [](std::uint64_t done, std::uint64_t total) { progress("extracting", done, total); });
    // A field absent from the manifest is recorded as null rather than refused here.
    prepared->runtime_record["download_bytes"] = manifest.value("download_bytes", json());
    prepared->runtime_record["installed_bytes"] = manifest.value("installed_bytes", json());
    prepared->runtime_record["source"] = manifest.value("source", json());
    prepared->runtime_record["archive_sha256"] = manifest.value("sha256", json());
    publish_registration(*prepared, root);
    return json{{"success", true}, {"runtime_id", prepared->runtime_id}, {"model_id", prepared->model_id}};
}

}  // namespace

ComponentKind dtw_component_kind() {
    // Shares the schema of the default kind but has its own version field, version and folder
    // prefix. The designated initialisers must keep the order in which ComponentKind declares its
    // members.
    return ComponentKind{.schema = std::string(COMPONENT_SCHEMA),
                         .version_field = std::string(DTW_VERSION_FIELD),
                         .version = std::string(DTW_ALIGNER.version),
                         .prefix = std::string(DTW_COMPONENT_PREFIX)};
}

json status() {
    std::lock_guard lock(progress_mutex);
    // A stalled transfer sends no reports, so its last rate would stay on show; once the state is
    // older than RATE_STALE_SECONDS the rate reads 0. The steady clock keeps the age right when
    // the system time is changed.
    const double age = std::chrono::duration<double>(Clock::now() - progress_state.sampled).count();
    return json{{"stage", progress_state.stage},
                {"completed", progress_state.completed},
                {"total", progress_state.total},
                {"bytes_per_second", age > RATE_STALE_SECONDS ? 0.0 : progress_state.rate}};
}

void progress(const std::string& stage, std::uint64_t completed, std::uint64_t total) {
    // The rate is 0 here; a measured one comes only from the callback of download_progress().
    set_state(stage, completed, total, 0.0);
}

// Measures speed over windows of at least RATE_INTERVAL_SECONDS and repeats the last rate between
// them, so that small reads do not make it jump. A window of 4 seconds that brings 2,000,000 bytes
// gives 500,000 bytes per second.
Progress download_progress() {
    struct Tracker {
        bool started = false;
        Clock::time_point at{};
        std::uint64_t bytes = 0;
        double rate = 0.0;
    };
    // std::function may be copied; the shared pointer lets the copies advance one tracker. Each
    // call of download_progress() starts a fresh one.
    auto tracker = std::make_shared<Tracker>();
    return [tracker](std::uint64_t done, std::uint64_t total) {
        const auto now = Clock::now();
        if (!tracker->started) {
            // The first report (what an earlier attempt left) only starts the clock.
            *tracker = Tracker{true, now, done, 0.0};
        } else if (const double seconds = std::chrono::duration<double>(now - tracker->at).count();
                   seconds >= RATE_INTERVAL_SECONDS) {
            // If the count falls, as when a transfer starts over, the unsigned subtraction would
            // wrap to a huge number, so the rate is set to 0 instead.
            tracker->rate = done > tracker->bytes ? static_cast<double>(done - tracker->bytes) / seconds : 0.0;
            tracker->at = now;
            tracker->bytes = done;
        }
        set_state("downloading", done, total, tracker->rate);
    };
}

Release release() {
    const Release& pinned = pinned_release();
    // operate() calls this before install(), so an unpublished release is refused without touching
    // the lock or the progress state.
    if (pinned.sha256.empty()) fail("m11_download_not_published");
    return pinned;
}

// Checks the raw bytes against the pinned hash before parsing them, then adds what the manifest
// cannot state about itself: the archive's hash and size, and a row for its own file. Both
// archive_manifest() and folder_manifest() end up with this completed form.
json read_manifest(const std::string& bytes, const Release& release) {
    if (bytes.size() > MAX_MANIFEST_BYTES || sha256_hex(bytes) != release.manifest_sha256) {
        fail("m11_manifest_hash_mismatch");
    }
    // With exceptions off, a parse error yields a discarded value, which the is_object() test
    // below refuses.
    json manifest = json::parse(bytes, nullptr, false);
    if (!manifest.is_object() || manifest.value("schema", json()) != COMPONENT_SCHEMA ||
        manifest.value("id", json()) != release.id || !manifest.value("files", json()).is_array()) {
        fail("m11_manifest_invalid");
    }
    manifest["sha256"] = release.sha256;
    manifest["download_bytes"] = release.download_bytes;
    // A file cannot contain its own hash. Without this row folder_manifest() would refuse the
    // manifest file as an unlisted one.
    manifest["files"].push_back(
        json{{"path", MANIFEST_NAME}, {"bytes", bytes.size()}, {"sha256", release.manifest_sha256}});
    // Absent, negative and fractional sizes are refused, since the conversion to unsigned below
    // would turn them into a wrong total.
    const json installed = manifest.value("installed_bytes", json());
    if (!installed.is_number_unsigned() && !(installed.is_number_integer() && installed.get<std::int64_t>() >= 0)) {
        fail("m11_manifest_invalid");
    }
    // Keeps the total in step with the row added above: 1,000,000 bytes with a 2,000-byte manifest
    // become 1,002,000.
    manifest["installed_bytes"] = installed.get<std::uint64_t>() + bytes.size();
    return manifest;
}

// Verifies the size and hash of the whole archive before libzip opens it, then takes the manifest
// from inside and hands its bytes to read_manifest().
json archive_manifest(const fs::path& archive, const Release& release) {
    const fs::path path = no_links(archive);
    progress("verifying");
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error || size != release.download_bytes || digest(path) != release.sha256) fail("m11_archive_hash_mismatch");
    ZipHandle zip;
    int zip_error = 0;
    zip.handle = zip_open(path.c_str(), ZIP_RDONLY, &zip_error);
    if (zip.handle == nullptr) fail("m11_unsafe_archive");
    std::optional<zip_uint64_t> member;
    const zip_int64_t entries = zip_get_num_entries(zip.handle, 0);
    // Goes through every entry instead of stopping at the first match, because two entries with
    // the manifest's name would leave it open which one counts.
    for (zip_int64_t index = 0; index < entries; ++index) {
        const char* name = zip_get_name(zip.handle, static_cast<zip_uint64_t>(index), 0);
        if (name == nullptr || std::string_view(name) != MANIFEST_NAME) continue;
        if (member) fail("m11_manifest_invalid");
        member = static_cast<zip_uint64_t>(index);
    }
    if (!member) fail("m11_manifest_invalid");
    zip_stat_t stat;
    zip_stat_init(&stat);
    // libzip fills in the size only when its valid flag is set. The limit is tested before the
    // buffer of that size is allocated.
    if (zip_stat_index(zip.handle, *member, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0 ||
        stat.size > MAX_MANIFEST_BYTES) {
        fail("m11_manifest_invalid");
    }
    zip_file_t* file = zip_fopen_index(zip.handle, *member, 0);
    if (file == nullptr) fail("m11_manifest_invalid");
    std::string bytes(stat.size, '\0');
    const zip_int64_t got = zip_fread(file, bytes.data(), bytes.size());
    zip_fclose(file);
    // zip_fread returns -1 on error, so the sign is tested before the cast to unsigned.
    if (got < 0 || static_cast<zip_uint64_t>(got) != stat.size) fail("m11_manifest_invalid");
    return read_manifest(bytes, release);
}

// Shows that the folder's files are the manifest's files: each file found must have a row with its
// size and hash, and the final count shows that no row was left without a file.
json folder_manifest(const fs::path& folder_in, const Release& release) {
    const fs::path folder = no_links(folder_in);
    const fs::path manifest_file = no_links(folder / MANIFEST_NAME);
    if (fs::symlink_status(manifest_file).type() != fs::file_type::regular) fail("m11_delivery_folder_required");
    json manifest = read_manifest(read_small(manifest_file, MAX_MANIFEST_BYTES, "m11_manifest_invalid"), release);
    std::map<std::string, json> rows;
    for (const json& row : manifest["files"]) {
        if (!row.is_object() || !row.value("path", json()).is_string()) fail("m11_manifest_invalid");
        // emplace reports false for a path already present, so a manifest that lists a file twice
        // is refused.
        if (!rows.emplace(safe_name(row["path"].get<std::string>()), row).second) fail("m11_manifest_invalid");
    }
    std::set<std::string> found;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) fail("m11_component_link");
        if (fs::is_directory(status)) continue;
        // The generic form has forward slashes on Windows too, as the keys must have to match.
        const std::string relative = it->path().lexically_relative(folder).generic_string();
        // The installer writes this record into a version folder itself, so the manifest has no
        // row for it. Skipping it lets such a folder be checked again.
        if (relative == COMPONENT_RECORD) continue;
        const auto row = rows.find(relative);
        if (!fs::is_regular_file(status) || row == rows.end()) fail("m11_folder_files_changed");
        const json& expected = row->second;
        // Compared as JSON values, so a row without a size or hash gives null, which equals no
        // real value and is refused.
        if (json(fs::file_size(it->path())) != expected.value("bytes", json()) ||
            json(digest(it->path())) != expected.value("sha256", json())) {
            fail("m11_file_hash_mismatch");
        }
        found.insert(relative);
        progress("verifying", found.size(), rows.size());
    }
    // Each found path is distinct and has a row, so equal counts mean a complete folder; 10 found
    // against 11 rows means one file is missing.
    if (found.size() != rows.size()) fail("m11_folder_files_changed");
    return manifest;
}

json install(const std::string& action, const std::optional<fs::path>& archive, const std::optional<fs::path>& folder,
             const std::optional<fs::path>& root_in, const Release& release, const DownloadSettings& download) {
    std::unique_lock lock(install_lock, std::try_to_lock);
    // Thrown outside the try block, so a refused second request does not mark the running install
    // as failed.
    if (!lock.owns_lock()) fail("m11_component_busy");
    try {
        if (release.sha256.empty()) fail("m11_download_not_published");
        const fs::path root = root_in.value_or(registry_root());
        std::optional<Registration> prepared;
        if (action == "install_folder") {
            if (!folder) fail("m11_runtime_missing");
            // Called for its checks, which throw; the manifest it returns is not needed. This
            // route bypasses ComponentManager and registers the folder where it lies.
            folder_manifest(*folder, release);
            self_test(no_links(*folder), release, root, prepared);
            return publish_release(*prepared, release, root);
        }
        ComponentManager manager(root, release.kind, download);
        fs::path source;
        if (action == "download") {
            progress("downloading", 0, release.download_bytes);
            try {
                // Any other ComponentError matches neither handler below and keeps its own code.
                source = manager.download(download_record(release), download_progress());
            } catch (const DownloadRefused& refused) {
                // The release's host has no such file: it was never uploaded.
                fail(refused.status() == http_status::NOT_FOUND ? "m11_download_not_uploaded" : "m11_download_failed");
            } catch (const DownloadError&) {
                fail("m11_download_failed");
            }
        } else if (action == "install_zip") {
            if (!archive) fail("m11_archive_missing");
            source = *archive;
        } else {
            fail("m11_component_failed");
        }
        // A downloaded archive and one supplied by the user meet here and pass the same checks.
        const json manifest = archive_manifest(source, release);
        manager.import_archive(
            source, manifest, [&](const fs::path& extracted) { return self_test(extracted, release, root, prepared); },
            [](std::uint64_t done, std::uint64_t total) { progress("extracting", done, total); });
        return publish_release(*prepared, release, root);
    } catch (...) {
        // Lets a page that polls status() see the end of the attempt; the bare throw keeps the
        // original exception type and code.
        progress("failed");
        throw;
    }
}

json operate(const json& request) {
    const std::string action = request.at("action").get<std::string>();
    const auto path_of = [&](const char* name) -> std::optional<fs::path> {
        const json& value = request.value(name, json());
        if (!value.is_string()) return std::nullopt;
        return fs::path(value.get<std::string>());
    };
    // Missing paths are refused before the release is looked up or a lock is taken. The folder to
    // install arrives under the key "runtime".
    if (action == "install_zip" && !path_of("archive")) fail("m11_archive_missing");
    if (action == "install_folder" && !path_of("runtime")) fail("m11_runtime_missing");
    if (action == "install_zip" || action == "install_folder" || action == "download") {
        // Returns before the lock below is taken: install() locks install_lock itself, and a
        // std::mutex must not be locked twice by one thread.
        return install(action, path_of("archive"), path_of("runtime"), std::nullopt, release());
    }
    std::unique_lock lock(install_lock, std::try_to_lock);
    if (!lock.owns_lock()) fail("m11_component_busy");
    // Checked before any progress is set, so this refusal leaves the last stage in place. The at()
    // calls below rely on both fields being strings.
    if (!request.value("model", json()).is_string() || !request.value("dictionary", json()).is_string()) {
        fail("m11_model_missing");
    }
    // The page follows a self-test or an import through status() as it
    // follows an install.
    try {
        json reply;
        if (action == "import") {
            reply = import_trusted(request);
        } else {
            // Any action not named above lands here and registers a runtime the caller already
            // has, with no archive or manifest involved.
            const std::string runtime = field(request, "runtime", "m11_runtime_missing");
            progress("checking");
            const Registration r = register_runtime(runtime, request.at("model").get<std::string>(),
                                                    request.at("dictionary").get<std::string>());
            reply = json{{"runtime_id", r.runtime_id}, {"model_id", r.model_id}, {"receipt", r.receipt}};
        }
        progress("complete");
        return reply;
    } catch (...) {
        progress("failed");
        throw;
    }
}

}  // namespace zav_worker::mfa

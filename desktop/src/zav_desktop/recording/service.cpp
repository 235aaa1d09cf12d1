/*
 * Serves a recording project to a front end through JSON requests. `dispatch` holds one lock per
 * request and passes it to a handler, which typically edits a copy of the manifest and commits it.
 * One capture, one player and one background job can exist at a time, and handlers that change
 * takes refuse while a capture or job is held. Editing does not rewrite audio: versions are lists
 * of spans over chunk files, and history moves a head index among them. A job reports through a
 * result file, which `poll_job` reads on status requests and turns into a new version.
 */
#include "zav_desktop/recording/service.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <set>

#include "phonetic_core/recording/praat_display.h"
#include "zav_desktop/recording/devices.h"
#include "zav_desktop/recording/jobs.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/case_fold.h"
#include "zav_worker/entries.h"

namespace zav_desktop::recording {

namespace pr = phonetic_core::recording;

namespace {

constexpr const char* ROLE_MICROPHONE = "microphone";

[[noreturn]] void refuse(const char* text) { throw RecordingError(text); }

// A missing key and an explicit null are treated alike. The pointer leads into the request and
// lives no longer than it does.
const Json* field(const Json& request, const char* key) {
    const auto it = request.find(key);
    return it == request.end() || it->is_null() ? nullptr : &*it;
}

// A whole number (a fraction truncated toward zero); a truth value or text
// is refused.
std::int64_t whole(const Json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // 9.0e15 lies just under 2^53, so whole numbers in this range are exact in a double and
        // the cast cannot overflow. 2.9 becomes 2 and -2.9 becomes -2.
        if (!std::isfinite(v) || std::fabs(v) > 9.0e15) refuse(REQUEST_FIELD_INVALID);
        return static_cast<std::int64_t>(std::trunc(v));
    }
    refuse(REQUEST_FIELD_INVALID);
}

// Without a fallback the field is required. A value of the wrong kind is refused even when there
// is a fallback.
std::int64_t whole_field(const Json& request, const char* key, std::optional<std::int64_t> fallback = std::nullopt) {
    if (const Json* value = field(request, key)) return whole(*value);
    if (!fallback) refuse(REQUEST_FIELD_INVALID);
    return *fallback;
}

// An empty string counts as given and does not bring in the fallback; callers test for it
// themselves.
std::string text_field(const Json& request, const char* key, std::optional<std::string> fallback = std::nullopt) {
    if (const Json* value = field(request, key)) {
        if (!value->is_string()) refuse(REQUEST_FIELD_INVALID);
        return value->get<std::string>();
    }
    if (!fallback) refuse(REQUEST_FIELD_INVALID);
    return *fallback;
}

double number_field(const Json& request, const char* key, double fallback) {
    const Json* value = field(request, key);
    if (value == nullptr) return fallback;
    // A JSON true or false is not a number here, so it is refused and not read as 1 or 0.
    if (!value->is_number() || !std::isfinite(value->get<double>())) refuse(REQUEST_FIELD_INVALID);
    return value->get<double>();
}

// Accepts loosely typed flags: 0, "" and an empty list or object are false. A non-empty text is
// true, even the text "false".
bool truth(const Json& request, const char* key, bool fallback) {
    const Json* value = field(request, key);
    if (value == nullptr) return fallback;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) return value->get<double>() != 0.0;
    if (value->is_string()) return !value->get_ref<const std::string&>().empty();
    return !value->empty();
}

// Works on anything that carries `spans`: a version, a recovery entry, the clipboard, a noise
// sample or a job's result.
EditList spans_of(const Json& version) {
    const Json& spans = version.at("spans");
    return EditList(spans.begin(), spans.end());
}

Json list_json(const EditList& spans) {
    Json out = Json::array();
    for (const Span& span : spans) out.push_back(span);
    return out;
}

std::int64_t sample_rate(const Json& take) { return take.at("config").at("sample_rate").get<std::int64_t>(); }

const Json& version_at(const Json& take, std::int64_t index) {
    const Json& versions = take.at("versions");
    if (index < 0 || index >= static_cast<std::int64_t>(versions.size())) refuse(VERSION_INDEX_OUT_OF_RANGE);
    return versions[static_cast<std::size_t>(index)];
}

// Roles are listed by channel position, so microphone, egg, microphone gives channels 0 and 2.
std::vector<std::int64_t> microphone_channels(const Json& config) {
    std::vector<std::int64_t> out;
    const Json& roles = config.at("roles");
    for (std::size_t c = 0; c < roles.size(); ++c)
        if (roles[c] == ROLE_MICROPHONE) out.push_back(static_cast<std::int64_t>(c));
    return out;
}

// The identity of the chunk files behind a cut list: what changes when a
// file is replaced or touched.
Json chunk_identity(const fs::path& root, const EditList& spans) {
    Json out = Json::array();
    for (const Span& span : spans) {
        // The span is validated before its file name is used for a path.
        validate_span(root, span);
        const fs::path file = safe_path(root, span.at("file"));
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) throw StorageIoError("stat " + file.string());
        // Device and inode notice a replaced file, size and times a changed one. Times are joined
        // into nanoseconds, so two writes within one second can still differ.
        out.push_back(Json::array({file.string(), span.value("start", Json()), span.value("end", Json()),
                                   span.value("frames", Json()), span.value("channels", Json()),
                                   span.value("sha256", Json()), static_cast<std::uint64_t>(st.st_dev),
                                   static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
                                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec}));
    }
    return out;
}

std::size_t numbers_in(const Json& value) {
    if (value.is_array()) {
        std::size_t n = 0;
        for (const Json& item : value) n += numbers_in(item);
        return n;
    }
    return value.is_number() ? 1 : 0;
}

// Estimates the size of a preview for the cache limit: 8 bytes per number, and one byte per pixel
// or the length of the pixel text. A wave of 2 channels, 1,000 bins and 2 values each counts as
// 32,000 bytes.
std::size_t preview_size(const Json& record) {
    std::size_t bytes = 8 * numbers_in(record.at("wave"));
    const Json& spectrum = record.at("spectrum");
    if (spectrum.is_object()) {
        for (const char* key : {"rows", "frequencies", "times", "time_edges"})
            if (spectrum.contains(key)) bytes += 8 * numbers_in(spectrum[key]);
        if (spectrum.contains("pixels")) {
            const Json& pixels = spectrum["pixels"];
            bytes += pixels.is_string() ? pixels.get_ref<const std::string&>().size() : numbers_in(pixels);
        }
    }
    return bytes;
}

// The error-code form is used so that an unreadable path counts as absent and does not throw.
bool file_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Raises a cancel mark, of which only the existence matters. Append mode creates the file without
// emptying one made meanwhile, and a failed create is passed over.
void touch(const fs::path& path) {
    if (file_exists(path)) return;
    if (std::FILE* f = std::fopen(path.c_str(), "ab")) std::fclose(f);
}

// A type of its own lets `process_audio` report a cancelled run apart from a failed one.
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error(PROCESSING_CANCELLED) {}
};

}  // namespace

RecordingService::RecordingService(DeviceBackend* backend, RecordingServiceOptions options)
    : backend_(backend), options_(std::move(options)) {}

RecordingService::~RecordingService() {
    try {
        (void)close();
    } catch (...) {
    }
    // `close` gives up while a job thread still runs, yet a joinable thread must not be destroyed.
    // The destructor therefore raises the cancel mark and waits as long as the job takes to end.
    if (job_ && job_->worker.joinable()) {
        touch(job_->cancel);
        job_->worker.join();
    }
}

// Exchanges a path for a random token, so later requests name the token and not a path. The
// purpose limits which operations accept it: an import names a regular file, the other three a
// folder.
Json RecordingService::grant(const fs::path& folder, const std::string& purpose) {
    std::lock_guard lock(mutex_);
    if (purpose != "new" && purpose != "open" && purpose != "export" && purpose != "import") refuse(GRANT_INVALID);
    std::error_code ec;
    // Resolving links here means that later comparisons with the project folder compare real
    // locations. A path that does not exist is refused.
    fs::path resolved = fs::canonical(folder, ec);
    if (ec || (purpose == "import" ? !fs::is_regular_file(resolved, ec) : !fs::is_directory(resolved, ec)))
        refuse(GRANT_INVALID);
    std::string token = uid();
    grants_[token] = {resolved, purpose};
    return {{"grant", token}, {"label", resolved.filename().string()}};
}

// A token can be used repeatedly, as it is not removed on use. The returned reference leads into
// `grants_`.
const fs::path& RecordingService::resolve_grant(const Json& token, std::initializer_list<const char*> purposes) const {
    if (!token.is_string()) refuse(GRANT_INVALID);
    const auto found = grants_.find(token.get<std::string>());
    if (found == grants_.end()) refuse(GRANT_INVALID);
    for (const char* purpose : purposes)
        if (found->second.second == purpose) return found->second.first;
    refuse(GRANT_INVALID);
}

Json RecordingService::view() const {
    if (!project_) return nullptr;
    Json out = project_->data();
    for (Json& take : out["takes"]) {
        for (Json& version : take["versions"]) {
            // Counted before the spans are dropped: the front end gets a length in their place and
            // does not see chunk file names.
            const std::int64_t n = pr::frames(spans_of(version));
            version.erase("spans");
            version["frames"] = n;
        }
    }
    out["label"] = project_->root().filename().string();
    Json recoveries = Json::array();
    for (const Json& entry : project_->recoveries()) {
        recoveries.push_back({{"id", entry.at("id")},
                              {"frames", pr::frames(spans_of(entry))},
                              {"error", entry.value("error", std::string())}});
    }
    out["recoveries"] = std::move(recoveries);
    return out;
}

void RecordingService::require_project() const {
    if (!project_) refuse(OPEN_PROJECT_FIRST);
}

// A finished job still counts as pending until `poll_job` has collected it, because `job_` is
// cleared there and not by the worker.
void RecordingService::require_idle_project() const {
    require_project();
    if (capture_) refuse(STOP_CAPTURE_FIRST);
    if (job_) refuse(BACKGROUND_JOB_PENDING);
}

void RecordingService::stop_playback() {
    if (!player_) return;
    player_->stop();
    // Reached only if `stop` did not throw. A player that could not release its stream stays here
    // for another try.
    player_.reset();
}

// The result leads into the manifest passed in, usually a working copy. Changes through it reach
// the project only when that copy is committed.
Json& RecordingService::find_take(Json& manifest, const std::string& id) const {
    for (Json& take : manifest["takes"])
        if (take.at("id") == id) return take;
    refuse(TAKE_MISSING);
}

// Keeps the two flags in step with `capture_`, so the capture should be changed through here
// alone. A probe counts as capturing but not as recording.
void RecordingService::set_capture(std::unique_ptr<Capture> capture) {
    capture_ = std::move(capture);
    capturing_ = capture_ != nullptr;
    recording_ = capture_ != nullptr && !capture_->probe();
}

Json RecordingService::dispatch(const Json& request) {
    std::function<void(const Json&)> hook;
    {
        // The hook has its own mutex and is called on a copy before the main lock is taken, so a
        // slow hook does not hold up other requests or its own replacement.
        std::lock_guard guard(hook_mutex_);
        hook = request_hook_;
    }
    if (hook) hook(request);
    // Held for the whole operation, so requests run one after another. Handlers rely on it and do
    // not lock again.
    std::lock_guard lock(mutex_);
    if (!request.is_object()) refuse(REQUEST_FIELD_INVALID);
    // A missing or non-text `op` becomes empty, matches nothing below and ends as an unsupported
    // operation.
    const std::string op = request.contains("op") && request["op"].is_string() ? request["op"].get<std::string>() : "";
    if (op == "capabilities") return op_capabilities();
    if (op == "devices") return op_devices();
    if (op == "open") return op_open(request);
    if (op == "project") return view();
    if (op == "save") {
        require_project();
        project_->commit(project_->data());
        return view();
    }
    if (op == "tasks") return op_tasks(request);
    if (op == "import") return op_import(request);
    if (op == "start") return op_start(request, false);
    if (op == "probe_start") return op_start(request, true);
    // One handler serves both, since the capture itself knows whether it is a probe.
    if (op == "stop" || op == "probe_stop") return op_stop();
    if (op == "status") return op_status(request);
    if (op == "recover") return op_recover(request);
    if (op == "select_take") return op_select_take(request);
    if (op == "preview") return op_preview(request);
    if (op == "edit") return op_edit(request);
    if (op == "undo" || op == "redo" || op == "restore" || op == "version") return op_history(request, op);
    if (op == "noise") return op_noise(request);
    if (op == "process_start") return op_process_start(request);
    if (op == "job_cancel") return op_job_cancel();
    if (op == "export_start") return op_export_start(request);
    if (op == "play") return op_play(request);
    if (op == "play_stop") return op_play_stop();
    refuse(OPERATION_UNSUPPORTED);
}

Json RecordingService::op_capabilities() {
    // Answers without a backend too, so that a front end can still show the project and the reason
    // why there are no devices.
    if (backend_ == nullptr) {
        return {{"available", false}, {"schema", SCHEMA},       {"devices", Json::array()},
                {"device_error", NATIVE_PLATFORM_PENDING},       {"project", view()},
                {"local_only", true}};
    }
    Json listed = Json::array();
    std::string error;
    Json display = nullptr;
    try {
        for (const DeviceRecord& device : devices(*backend_)) listed.push_back(device.to_json());
    } catch (const std::exception& failure) {
        // Drops devices listed before the failure, so an error always comes with an empty list.
        listed = Json::array();
        error = std::string(DEVICE_LIBRARY_PREFIX) + failure.what();
        display = {{"key", "native.errors.recording.deviceUnavailable"}, {"values", {{"reason", failure.what()}}}};
    }
    return {{"available", true},       {"schema", SCHEMA},    {"backend", backend_->name()},
            {"devices", listed},       {"device_error", error}, {"device_error_display", display},
            {"project", view()},       {"local_only", true}};
}

Json RecordingService::op_devices() {
    if (capture_) refuse(STOP_BEFORE_DEVICE_REFRESH);
    Json listed = Json::array();
    if (backend_ != nullptr)
        for (const DeviceRecord& device : devices(*backend_)) listed.push_back(device.to_json());
    return listed;
}

Json RecordingService::op_open(const Json& request) {
    if (capture_ || job_) refuse(STOP_CAPTURE_AND_PROCESSING);
    stop_playback();
    const fs::path folder = resolve_grant(request.value("grant", Json()), {"new", "open"});
    // Opening the folder that is already open keeps the project as it is, together with its
    // clipboard and noise sample.
    if (project_ && project_->root() == folder) return view();
    // The new project is built before the old one is let go, so a failed open leaves the old one
    // in use.
    auto next = std::make_unique<Project>(folder, truth(request, "create", false));
    project_.reset();
    project_ = std::move(next);
    // These three refer to chunk files or versions of the project just left and would be
    // meaningless in the new one.
    noise_.reset();
    clipboard_.reset();
    preview_cache_.reset();
    return view();
}

// Replaces the whole task list or nothing: all entries are checked before the manifest is touched.
// Existing takes keep their own snapshot of the task.
Json RecordingService::op_tasks(const Json& request) {
    require_idle_project();
    const Json* tasks = field(request, "tasks");
    if (tasks == nullptr || !tasks->is_array() || tasks->size() > MAX_TASKS) refuse(TASK_COUNT_LIMIT);
    std::set<std::string> ids, stems;
    for (const Json& task : *tasks) {
        // The set insert doubles as the test for duplicates, so the second task with the same id
        // is the one refused.
        if (!task.is_object() || !task.contains("id") || !task["id"].is_string() ||
            task["id"].get_ref<const std::string&>().empty() || !ids.insert(task["id"].get<std::string>()).second)
            refuse(TASK_ID_INVALID);
        for (const char* key : {"prompt", "title", "filename_stem", "group", "note"}) {
            if (!task.contains(key)) continue;
            const Json& value = task[key];
            if (!value.is_string()) refuse(TASK_TEXT_INVALID);
            const auto folded = zav_worker::case_folded(value.get_ref<const std::string&>());
            if (!folded) refuse(TASK_TEXT_INVALID);
            // Characters, not bytes: count the UTF-8 lead bytes.
            std::size_t characters = 0;
            // Bytes 0x80 to 0xBF continue a character and are not counted. A text of two Chinese
            // characters has 6 bytes but counts as 2.
            for (const char ch : value.get_ref<const std::string&>())
                if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++characters;
            if (characters > MAX_TASK_TEXT) refuse(TASK_TEXT_INVALID);
        }
        if (task.contains("filename_stem")) {
            const std::string& stem = task["filename_stem"].get_ref<const std::string&>();
            // A stem must already be in the form `safe_name` gives, so that it is not changed
            // silently later. Stems also have to differ after case folding: "Take1" and "take1"
            // collide. Empty stems may repeat. The folded value exists here because the loop above
            // has refused text that cannot be folded.
            if (!stem.empty() && (safe_name(stem) != stem || !stems.insert(*zav_worker::case_folded(stem)).second))
                refuse(FILENAME_UNSAFE);
        }
        for (const char* key : {"enabled", "skipped"})
            if (task.contains(key) && !task[key].is_boolean()) refuse(TASK_STATUS_INVALID);
    }
    Json manifest = project_->data();
    manifest["tasks"] = *tasks;
    project_->commit(manifest);
    return view();
}

Json RecordingService::op_start(const Json& request, bool probe) {
    if (backend_ == nullptr && !options_.native_devices) refuse(NATIVE_CAPTURE_UNAVAILABLE);
    require_idle_project();
    // Playback stops before the capture opens its device, and a player that cannot be stopped
    // keeps the capture from starting.
    stop_playback();
    const Json* requested = field(request, "config");
    if (requested == nullptr) refuse(REQUEST_FIELD_INVALID);
    const Json config = validate_config(nlohmann::json(*requested), *backend_);
    // Looked up before the capture is made, so an unknown or disabled task is refused with no
    // stream opened.
    const Json task = chosen_task(request);
    // Stored before it is started, so that a failed start which cannot be cleaned up at once is
    // still within reach of `op_stop`.
    set_capture(std::make_unique<Capture>(project_->root(), config, task, probe, backend_));
    try {
        capture_->start();
    } catch (...) {
        // A start that left nothing behind is forgotten; one that wrote a
        // chunk or still holds its stream stays for stop to finish.
        bool clean = false;
        // If the cleanup itself throws, the capture counts as not clean and is kept. The caller
        // gets the original start error in either case.
        try {
            const Json snapshot = capture_->stop();
            clean = snapshot.at("spans").empty();
        } catch (...) {
        }
        if (clean) set_capture(nullptr);
        throw;
    }
    return {{"id", capture_->id()}, {"config", config}};
}

Json RecordingService::op_stop() {
    // Stopping when nothing runs is answered with the project and an empty error, so a repeated
    // stop does no harm.
    if (!capture_) return {{"project", view()}, {"error", ""}};
    Json snapshot = capture_->stop();
    const bool probe = capture_->probe();
    std::string error = snapshot.value("error", std::string());
    if (!probe) {
        // A capture that ended with an error is still saved as a take if it wrote anything, and
        // the error goes into the reply. A probe is never committed.
        if (!snapshot.at("spans").empty()) commit_take(snapshot);
        else if (error.empty()) error = NO_AUDIO_CAPTURED;
    }
    // Cleared only after the commit, so a commit that throws leaves the capture in place and stop
    // can be sent again.
    set_capture(nullptr);
    return {{"project", view()},
            {"error", error},
            {"frames", snapshot.value("frames", Json(0))},
            {"probe", probe},
            {"quality", snapshot.value("quality", Json())}};
}

// The task named by `task_id` (null for a free recording).
Json RecordingService::chosen_task(const Json& request) const {
    // The result is a copy that is stored with the take, so later changes to the task list do not
    // reach it. A task without `enabled` counts as enabled.
    Json task = nullptr;
    const std::string task_id = text_field(request, "task_id", "");
    if (!task_id.empty()) {
        for (const Json& candidate : project_->data()["tasks"])
            if (candidate.at("id") == task_id) task = candidate;
        if (task.is_null()) refuse(TASK_NOT_FOUND);
        if (task.value("enabled", true) == false) refuse(TASK_DISABLED);
    }
    return task;
}

namespace {

// Closes the handle on every way out of the import, including the refusals that throw.
struct SoundFile {
    SNDFILE* file = nullptr;
    ~SoundFile() {
        if (file != nullptr) sf_close(file);
    }
};

std::string import_chunk_name(std::int64_t number) {
    char text[16];
    // Leading zeros keep the chunk files in time order when sorted by name: chunk 7 becomes
    // "000007".
    std::snprintf(text, sizeof text, "%06lld", static_cast<long long>(number));
    return text;
}

}  // namespace

// An audio file the user picked, brought in as a new take: decoded to
// float32 in chunk files of its own like a recording's, its samples never
// resampled or scaled beyond the decoder's integer-to-float mapping; the
// raw version names the file and its SHA-256 as it was read.
Json RecordingService::op_import(const Json& request) {
    require_idle_project();
    stop_playback();
    // All checks, from the grant and the task to the format and the disk space, come before the
    // first chunk is written.
    const fs::path source = resolve_grant(request.value("grant", Json()), {"import"});
    const Json task = chosen_task(request);

    // The digest covers the bytes of the picked file and not the decoded samples, so it can be
    // compared with the original later.
    zav_worker::Sha256 digest;
    {
        std::ifstream in(source, std::ios::binary);
        if (!in) refuse(IMPORT_UNREADABLE);
        std::vector<char> buffer(1 << 20);
        // The last read is usually short and sets the fail state, yet its bytes still count. A
        // file of 2.5 MiB gives two full blocks and a half one, and the next read returns nothing
        // and ends the loop.
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
            digest.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
        if (in.bad()) refuse(IMPORT_UNREADABLE);
    }
    SF_INFO info{};
    SoundFile sound{sf_open(source.c_str(), SFM_READ, &info)};
    if (sound.file == nullptr) refuse(IMPORT_UNREADABLE);
    // The header is checked before any buffer is sized by it. The channel count below is then
    // known to be at least 1.
    if (info.channels < 1 || info.channels > static_cast<int>(pr::MAX_CHANNELS) || info.frames < 1 ||
        info.samplerate < IMPORT_MIN_RATE || info.samplerate > IMPORT_MAX_RATE)
        refuse(IMPORT_FORMAT);
    const auto channels = static_cast<std::size_t>(info.channels);

    // Channel roles as given, the rest microphones.
    Json roles = Json::array();
    const Json given = request.value("roles", Json::array());
    if (!given.is_array()) refuse(REQUEST_FIELD_INVALID);
    // Roles are matched by position. A list shorter than the channel count is filled up with
    // microphones, and surplus entries are not looked at.
    for (std::size_t c = 0; c < channels; ++c) {
        if (c >= given.size()) {
            roles.push_back(ROLE_MICROPHONE);
            continue;
        }
        const Json& role = given[c];
        if (!role.is_string() || (role != "microphone" && role != "egg" && role != "other")) refuse(REQUEST_FIELD_INVALID);
        roles.push_back(role);
    }

    const fs::path root = project_->root();
    // The size once decoded to 4-byte floats, which can exceed that of the source. One minute of
    // stereo at 48,000 Hz takes 23,040,000 bytes, and the check asks for twice that on top of the
    // floor.
    const std::uintmax_t bytes = static_cast<std::uintmax_t>(info.frames) * channels * sizeof(float);
    if (volume_free_space(root) < FREE_SPACE_FLOOR + 2 * bytes) refuse(IMPORT_DISK_SPACE);

    const std::string id = uid();
    Json spans = Json::array();
    std::int64_t total = 0;
    // Levels are gathered per channel while the samples pass through, so the chunks need not be
    // read again for the quality record.
    std::vector<double> peak(channels, 0.0), squares(channels, 0.0);
    std::vector<std::int64_t> clipped(channels, 0), near_full(channels, 0);
    try {
        std::vector<float> buffer(static_cast<std::size_t>(CHUNK_FRAMES) * channels);
        for (std::int64_t number = 0;; ++number) {
            // Counts frames, not samples, so the values read are this times the channel count. The
            // last chunk may be shorter than the rest.
            const sf_count_t got = sf_readf_float(sound.file, buffer.data(), CHUNK_FRAMES);
            if (got <= 0) break;
            std::vector<float> piece(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got * info.channels));
            for (std::size_t i = 0; i < piece.size(); ++i) {
                const float v = piece[i];
                // A single NaN or infinity rejects the whole import, and the handler below then
                // removes the chunks already written.
                if (!std::isfinite(v)) refuse(IMPORT_UNREADABLE);
                // Samples are interleaved: in a stereo file, index 5 belongs to channel 1.
                const std::size_t c = i % channels;
                const double a = std::fabs(static_cast<double>(v));
                peak[c] = std::max(peak[c], a);
                squares[c] += a * a;
                clipped[c] += a >= 1.0;
                // The thresholds overlap, so a clipped sample is counted here as well.
                near_full[c] += a >= 0.98;
            }
            const AudioBlock block = pr::audio(static_cast<std::size_t>(got), channels, std::move(piece));
            spans.push_back(save_pcm(root, "takes/" + id + "/raw/" + import_chunk_name(number) + ".f32", block));
            total += got;
        }
        // A read of nothing can mean the end or a decoding error, and the library's error state
        // tells which. A take without frames is not accepted.
        if (sf_error(sound.file) != SF_ERR_NO_ERROR || total < 1) refuse(IMPORT_UNREADABLE);
    } catch (...) {
        // The take's own folder holds only what this import wrote.
        std::error_code ec;
        // The error code form keeps a failed removal from replacing the exception that is being
        // passed on.
        fs::remove_all(root / "takes" / id, ec);
        throw;
    }
    std::vector<double> rms(channels);
    // The total is in frames, which is the number of samples in one channel, and it is at least 1
    // here.
    for (std::size_t c = 0; c < channels; ++c) rms[c] = std::sqrt(squares[c] / static_cast<double>(total));
    Json config;
    // Gives an import the same configuration fields as a recording, so that later steps can read
    // rate, channels and roles alike from both.
    config["device"] = "import";
    config["device_index"] = -1;
    config["device_name"] = source.filename().string();
    config["hostapi"] = "file";
    config["sample_rate"] = info.samplerate;
    config["channels"] = channels;
    config["roles"] = roles;
    config["gain_db"] = 0;
    config["sample_format"] = "float32";
    config["system_processing"] = "unknown";
    config["raw_semantics"] = "imported audio file decoded to float32; no resampling, gain or normalization";
    Json record;
    record["id"] = id;
    record["started_at"] = now();
    record["config"] = config;
    record["task_snapshot"] = task;
    record["spans"] = spans;
    record["frames"] = total;
    // Equal to `frames`, as an import loses nothing between source and chunks.
    record["received_frames"] = total;
    record["events"] = Json::array();
    record["error"] = "";
    record["status"] = "imported";
    record["quality"] = {{"raw_clip", clipped}, {"near_full_scale", near_full}, {"peak", peak}, {"rms", rms}};
    commit_take(record, {{"source_name", source.filename().string()}, {"source_sha256", digest.hex()}});
    return view();
}

void RecordingService::commit_take(Json record, const Json& source) {
    Json manifest = project_->data();
    const std::string id = record.at("id").get<std::string>();
    // A take that is already stored is left alone. That makes a repeated stop or recovery harmless
    // after a commit that had in fact gone through.
    for (const Json& take : manifest["takes"])
        if (take.at("id") == id) return;
    Json raw = {{"id", uid()},
                {"kind", "raw"},
                {"created_at", now()},
                {"spans", record.at("spans")},
                {"metadata", {{"capture_status", record.value("status", std::string("raw_saved"))}}}};
    for (const auto& [key, value] : source.items()) raw["metadata"][key] = value;
    // The spans move from the record into version 0. `restore` and raw playback rely on that first
    // version holding the untouched audio.
    record.erase("spans");
    record["versions"] = Json::array({raw});
    record["head"] = 0;
    record["undo"] = Json::array();
    record["redo"] = Json::array();
    const Json& task = record.value("task_snapshot", Json());
    // Each task remembers one selected take, and recordings without a task share a common slot.
    // The newest take becomes the selection of its slot.
    const std::string slot = task.is_object() && task.contains("id") && task["id"].is_string()
                                 ? task["id"].get<std::string>()
                                 : std::string(FREE_TASK);
    manifest["takes"].push_back(record);
    if (!manifest.contains("selected") || !manifest["selected"].is_object()) manifest["selected"] = Json::object();
    manifest["selected"][slot] = id;
    project_->commit(manifest);
}

Json RecordingService::op_status(const Json& request) {
    Json playback = {{"playing", player_ != nullptr && !player_->finished()},
                     {"frame", player_ ? player_->position() : 0},
                     {"error", player_ ? player_->error() : std::string()},
                     {"display", player_ ? Json(player_->display()) : Json()}};
    // Polling the job has effects: this is where a finished run is collected and its version
    // appended. Without status requests a job would stay pending.
    Json out = {{"recording", false},
                {"probing", false},
                {"project_revision", project_ ? project_->data().value("revision", Json()) : Json()},
                {"playback", playback},
                {"job", poll_job()}};
    if (capture_) {
        std::optional<double> gain;
        if (const Json* value = field(request, "gain_preview_db")) {
            if (!value->is_number()) refuse(REQUEST_FIELD_INVALID);
            gain = value->get<double>();
        }
        const Json live = capture_->preview(truth(request, "spectrum", false), whole_field(request, "channel", 0), gain);
        // The live values overwrite the defaults of the same name set above.
        for (const auto& [key, value] : live.items()) out[key] = value;
        out["capture_active"] = true;
    }
    if (project_) out["disk_free"] = static_cast<std::uint64_t>(volume_free_space(project_->root()));
    return out;
}

Json RecordingService::op_recover(const Json& request) {
    require_idle_project();
    const std::string id = text_field(request, "id");
    for (const Json& entry : project_->recoveries()) {
        if (entry.at("id") != id) continue;
        Json record = entry;
        // Marks the take as a partial one; `commit_take` copies this status into the raw version's
        // metadata.
        record["status"] = "recovered_partial";
        commit_take(record);
        // The rescan may replace the list being looped over, so the method returns straight after
        // it.
        project_->scan_recovery();
        return view();
    }
    refuse(RECOVERY_MISSING);
}

Json RecordingService::op_select_take(const Json& request) {
    require_idle_project();
    Json manifest = project_->data();
    const Json& take = find_take(manifest, text_field(request, "id"));
    const Json& task = take.value("task_snapshot", Json());
    // The slot comes from the take's own task snapshot, so a take can still be selected after its
    // task has left the list.
    const std::string slot = task.is_object() && task.contains("id") && task["id"].is_string()
                                 ? task["id"].get<std::string>()
                                 : std::string(FREE_TASK);
    manifest["selected"][slot] = take.at("id");
    project_->commit(manifest);
    return view();
}

Json RecordingService::op_preview(const Json& request) {
    // Needs just an open project, so previews also work during a capture or a job.
    require_project();
    Json manifest = project_->data();
    const Json& take = find_take(manifest, text_field(request, "id"));
    const Json& version = version_at(take, whole_field(request, "version", take.at("head").get<std::int64_t>()));
    const EditList spans = spans_of(version);
    const std::int64_t n = pr::frames(spans);
    // Bounds are clipped to the version before they are judged: for 1,000 frames, -50 to 2,000
    // becomes 0 to 1,000. A range that is empty after that is refused below.
    const std::int64_t start = std::max<std::int64_t>(0, whole_field(request, "start", 0));
    const std::int64_t end = std::min(n, whole_field(request, "end", n));
    const std::int64_t width =
        std::clamp(whole_field(request, "width", PREVIEW_DEFAULT_WIDTH), PREVIEW_MIN_WIDTH, PREVIEW_MAX_WIDTH);
    const std::int64_t channel = whole_field(request, "channel", 0);
    const bool spectrum = truth(request, "spectrum", false);
    if (!(0 <= start && start < end && end <= n)) refuse(PREVIEW_RANGE_INVALID);
    const EditList cut = pr::select(spans, start, end);
    // Part of the cache key, so a chunk file that was replaced or touched since leads to a fresh
    // reading.
    const Json identity = chunk_identity(project_->root(), cut);
    const std::int64_t rate = sample_rate(take);
    const std::int64_t channels = take.at("config").at("channels").get<std::int64_t>();
    const Json key = Json::array({project_->root().string(), manifest.value("id", Json()), take.at("id"),
                                  version.at("id"), n, start, end, width, channel, spectrum, rate, channels, identity});
    if (preview_cache_ && preview_cache_->key == key) return preview_cache_->value;
    // The single old entry is freed before the new one is built, so the two are not in memory
    // together.
    preview_cache_.reset();

    const std::int64_t window = end - start;
    // There are never more bins than frames, so each bin gets at least one frame and none is left
    // at its infinite starting values.
    const std::int64_t bins = std::min(width, window);
    std::vector<std::int64_t> edges(static_cast<std::size_t>(bins) + 1);
    // Bin edges are rounded down. A window of 10 frames in 4 bins has the edges 0, 2, 5, 7 and 10,
    // so bins may differ in size by one frame.
    for (std::int64_t i = 0; i <= bins; ++i)
        edges[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(static_cast<double>(i) * static_cast<double>(window) /
                                                                       static_cast<double>(bins));
    // The last edge must equal the window exactly, as the search for the next bin below relies on
    // it to stop.
    edges.back() = window;
    const auto c = static_cast<std::size_t>(channels);
    // Opposite infinities make the first real sample both the minimum and the maximum.
    std::vector<float> lo(static_cast<std::size_t>(bins) * c, std::numeric_limits<float>::infinity());
    std::vector<float> hi(static_cast<std::size_t>(bins) * c, -std::numeric_limits<float>::infinity());
    std::optional<pr::PraatDisplaySpectrum> display;
    if (spectrum) display.emplace(window, static_cast<double>(rate), channel, width);
    std::int64_t offset = 0;
    std::size_t bin = 0;
    iter_audio(project_->root(), cut, CHUNK_FRAMES, [&](const AudioBlock& block) {
        // The block's frames bin by bin: each bin's run of frames goes
        // through one channel's minimum and maximum after another, in frame
        // order, held in registers until the run ends.
        const std::size_t stride = block.channels();
        const std::size_t used = std::min(c, stride);
        const float* samples = block.samples().data();
        const auto frames = static_cast<std::int64_t>(block.frames());
        std::int64_t f = 0;
        while (f < frames) {
            while (offset + f >= edges[bin + 1]) ++bin;
            // Edges count from the start of the window, `f` from the start of the block. With the
            // edges 0, 2, 5, 7, 10 and a block starting at frame 4, the first run is 1 frame long
            // and ends at edge 5.
            const std::int64_t run_end = std::min(frames, edges[bin + 1] - offset);
            for (std::size_t ch = 0; ch < used; ++ch) {
                float low = lo[bin * c + ch];
                float high = hi[bin * c + ch];
                const float* v = samples + static_cast<std::size_t>(f) * stride + ch;
                for (std::int64_t i = f; i < run_end; ++i, v += stride) {
                    low = std::min(low, *v);
                    high = std::max(high, *v);
                }
                lo[bin * c + ch] = low;
                hi[bin * c + ch] = high;
            }
            f = run_end;
        }
        offset += frames;
        if (display) display->add(block);
    });
    Json wave = Json::array();
    for (std::size_t ch = 0; ch < c; ++ch) {
        Json lane = Json::array();
        for (std::size_t b = 0; b < static_cast<std::size_t>(bins); ++b)
            lane.push_back(Json::array({lo[b * c + ch], hi[b * c + ch]}));
        wave.push_back(std::move(lane));
    }
    Json record = {{"wave", std::move(wave)},
                   {"window_frames", window},
                   {"frames", n},
                   {"start_frame", start},
                   {"sample_rate", rate},
                   {"spectrum", display ? Json(display->result()) : Json()}};
    if (display) record["spectrum_window_frames"] = window;
    // The files are checked again after the reading. If one changed meanwhile, the result is still
    // returned but not kept, because it may mix old and new audio.
    if (preview_size(record) <= PREVIEW_CACHE_BYTES && chunk_identity(project_->root(), cut) == identity)
        preview_cache_ = PreviewEntry{key, record};
    return record;
}

Json RecordingService::append_version(const std::string& take_id, const EditList& spans, const std::string& kind,
                                      const Json& metadata) {
    // An edit that leaves nothing is refused here for all callers, so a version always has at
    // least one frame.
    if (pr::frames(spans) == 0) refuse(EMPTY_EDIT);
    Json manifest = project_->data();
    Json& take = find_take(manifest, take_id);
    const std::int64_t head = take.at("head").get<std::int64_t>();
    Json& versions = take["versions"];
    // Versions are only added, so indices held by the undo and redo lists stay valid. `parent`
    // names the version that was current, which residual playback later looks up.
    versions.push_back({{"id", uid()},
                        {"kind", kind},
                        {"created_at", now()},
                        {"spans", list_json(spans)},
                        {"metadata", metadata.is_null() ? Json::object() : metadata},
                        {"parent", versions[static_cast<std::size_t>(head)].at("id")}});
    // With three versions, head 1 and undo [0], the new version gets index 3, undo becomes [0, 1]
    // and redo is emptied, as a new edit starts another branch.
    take["undo"].push_back(head);
    take["redo"] = Json::array();
    take["head"] = versions.size() - 1;
    project_->commit(manifest);
    return view();
}

Json RecordingService::op_edit(const Json& request) {
    require_idle_project();
    stop_playback();
    Json manifest = project_->data();
    const Json& take = find_take(manifest, text_field(request, "id"));
    const EditList current = spans_of(version_at(take, take.at("head").get<std::int64_t>()));
    // Start and end are required for all actions, including paste, which inserts at the start and
    // merely notes the end in the metadata.
    const std::int64_t start = whole_field(request, "start");
    const std::int64_t end = whole_field(request, "end");
    const EditList cut = pr::select(current, start, end);
    const std::string action = text_field(request, "action");
    const Json metadata = {{"operation", action}, {"range", Json::array({start, end})}};
    const std::string id = take.at("id").get<std::string>();
    if (action == "copy" || action == "cut") {
        // An empty range changes neither the take nor the clipboard.
        if (cut.empty()) return view();
        // The clipboard holds spans and their format, not samples. It is filled before the
        // removal, so its contents remain even if the cut is then refused for leaving nothing.
        clipboard_ = Json{{"spans", list_json(cut)}, {"config", take.at("config")}};
        if (action == "copy") return view();
        return append_version(id, pr::remove(current, start, end), "edited", metadata);
    }
    if (action == "paste") {
        if (!clipboard_) refuse(CLIPBOARD_EMPTY);
        const Json& config = (*clipboard_)["config"];
        const Json& own = take.at("config");
        // Spans are joined without conversion, so rate, channel count and roles have to agree.
        // Otherwise the pasted part would play at the wrong speed or put an EGG signal in a
        // microphone channel.
        for (const char* key : {"sample_rate", "channels", "roles"})
            if (own.value(key, Json()) != config.value(key, Json())) refuse(PASTE_FORMAT_MISMATCH);
        return append_version(id, pr::insert(current, start, spans_of(*clipboard_)), "edited", metadata);
    }
    // An empty range is not passed over here: `append_version` refuses it.
    if (action == "keep") return append_version(id, cut, "edited", metadata);
    if (action == "delete") {
        if (cut.empty()) return view();
        return append_version(id, pr::remove(current, start, end), "edited", metadata);
    }
    refuse(EDIT_COMMAND_UNKNOWN);
}

Json RecordingService::op_history(const Json& request, const std::string& op) {
    require_idle_project();
    stop_playback();
    Json manifest = project_->data();
    Json& take = find_take(manifest, text_field(request, "id"));
    if (op == "restore") {
        // The raw spans come back as a new version at the end, so a restore can itself be undone.
        return append_version(take.at("id").get<std::string>(), spans_of(take.at("versions")[0]), "restored_raw",
                              Json::object());
    }
    const Json head = take.at("head");
    if (op == "version") {
        const std::int64_t index = whole_field(request, "index");
        if (index < 0 || index >= static_cast<std::int64_t>(take.at("versions").size())) refuse(HISTORY_VERSION_MISSING);
        // Jumping to a version counts as a step: undo leads back to where the head was, and the
        // redo list is dropped.
        take["undo"].push_back(head);
        take["redo"] = Json::array();
        take["head"] = index;
    } else {
        // Undo and redo are the same move with the lists exchanged. With head 3, undo [0, 1] and
        // redo [], an undo gives head 1, undo [0] and redo [3].
        Json& from = take[op == "undo" ? "undo" : "redo"];
        Json& to = take[op == "undo" ? "redo" : "undo"];
        // Nothing to step to is not an error, and the project is not written.
        if (from.empty()) return view();
        to.push_back(head);
        take["head"] = from.back();
        from.erase(from.size() - 1);
    }
    project_->commit(manifest);
    return view();
}

Json RecordingService::op_noise(const Json& request) {
    require_idle_project();
    Json manifest = project_->data();
    const Json& take = find_take(manifest, text_field(request, "id"));
    const Json& config = take.at("config");
    const std::int64_t channel = whole_field(request, "channel", 0);
    const Json& roles = config.at("roles");
    if (channel < 0 || channel >= static_cast<std::int64_t>(roles.size()) ||
        roles[static_cast<std::size_t>(channel)] != ROLE_MICROPHONE)
        refuse(NOISE_SAMPLE_ROLE);
    // The sample refers to the head version and stores its spans as well, so it stays usable after
    // the take is edited further.
    const Json& head = version_at(take, take.at("head").get<std::int64_t>());
    const EditList spans = spans_of(head);
    const std::int64_t start = whole_field(request, "start");
    const std::int64_t end = whole_field(request, "end");
    (void)pr::select(spans, start, end);
    const std::int64_t rate = sample_rate(take);
    const std::int64_t limit = static_cast<std::int64_t>(static_cast<double>(rate) * NOISE_MAX_SECONDS);
    // Too short a sample cannot give a profile. The upper limit is tested before reading, which
    // bounds the memory used.
    if (end - start < static_cast<std::int64_t>(pr::MIN_NOISE_FRAMES) || end - start > limit)
        refuse(NOISE_SAMPLE_DURATION);
    const AudioBlock block = read_range(project_->root(), spans, start, end, limit);
    const auto channel_samples = block.channel(static_cast<std::size_t>(channel));
    // Computed here to test the sample and to get its warning. `process_audio` works out the
    // profile again from the stored spans.
    const auto profile = pr::noise_profile(channel_samples);
    noise_ = Json{{"take_id", take.at("id")}, {"version_id", head.at("id")}, {"spans", list_json(spans)},
                  {"start", start},           {"end", end},                {"channel", channel},
                  {"sample_rate", rate}};
    Json reply = *noise_;
    // The front end does not get the spans, which name chunk files.
    reply.erase("spans");
    reply["warning"] = profile.second.warning;
    return reply;
}

Json RecordingService::op_process_start(const Json& request) {
    require_idle_project();
    stop_playback();
    Json manifest = project_->data();
    const Json& take = find_take(manifest, text_field(request, "id"));
    const std::string kind = text_field(request, "kind");
    if (kind != "denoise" && kind != "gain") refuse(PROCESSING_UNSUPPORTED);
    // The profile describes frequency bins, which match only at the same sample rate. The sample
    // may come from another take of the project.
    if (kind == "denoise" && (!noise_ || (*noise_)["sample_rate"] != take.at("config").at("sample_rate")))
        refuse(MATCHING_NOISE_REQUIRED);
    // Without a choice in the request, all microphone channels are processed.
    const std::vector<std::int64_t> eligible = microphone_channels(take.at("config"));
    std::vector<std::int64_t> channels = eligible;
    if (const Json* chosen = field(request, "channels")) {
        if (!chosen->is_array() || chosen->empty()) refuse(SELECT_AUDIO_CHANNEL);
        channels.clear();
        for (const Json& c : *chosen) {
            if (!c.is_number_integer()) refuse(SELECT_AUDIO_CHANNEL);
            const auto index = c.get<std::int64_t>();
            // Each chosen channel must be a microphone and may appear once, so an EGG channel is
            // refused here.
            if (std::find(eligible.begin(), eligible.end(), index) == eligible.end() ||
                std::find(channels.begin(), channels.end(), index) != channels.end())
                refuse(SELECT_AUDIO_CHANNEL);
            channels.push_back(index);
        }
    }
    // Catches a take without any microphone when the request named no channels.
    if (channels.empty()) refuse(SELECT_AUDIO_CHANNEL);
    const Json& head = version_at(take, take.at("head").get<std::int64_t>());
    auto job = std::make_unique<Job>();
    const std::string id = uid();
    job->kind = kind;
    job->take_id = take.at("id").get<std::string>();
    // Remembered so that `poll_job` can tell whether the head is still the version the job worked
    // on.
    job->source_version = head.at("id").get<std::string>();
    job->folder = project_->root() / "recovery" / id;
    job->result = job->folder / "result.json";
    job->cancel = job->folder / "cancel";
    job->started = std::chrono::steady_clock::now();
    // Shared with the worker thread, which therefore does not need the `Job` object itself.
    job->ended = std::make_shared<std::atomic<bool>>(false);
    // Everything the run needs is copied in, so it does not read the service or the manifest while
    // it works.
    Json work = {{"id", id},
                 {"kind", kind},
                 {"take_id", job->take_id},
                 {"spans", head.at("spans")},
                 {"config", take.at("config")},
                 {"channels", channels},
                 {"strength", number_field(request, "strength", 1.0)},
                 {"gain_db", number_field(request, "gain_db", 0.0)},
                 {"noise", noise_ ? *noise_ : Json()}};
    std::error_code ec;
    fs::create_directories(job->folder.parent_path(), ec);
    // An existing folder counts as an error too, so one run never picks up the result or cancel
    // file of another.
    if (!fs::create_directory(job->folder, ec) || ec) throw StorageIoError("create " + job->folder.string());
    auto run = options_.run_job;
    const fs::path root = project_->root();
    // A `run_job` option takes precedence over the child process and runs on a thread. Without
    // either, `process_audio` itself runs on a thread.
    if (options_.executable && !run) {
        // A child of this program at lower priority, so that capture and
        // playback in the window stay responsive.
        const fs::path request_file = job->folder / "request.json";
        // Written before the launch, because the child reads its request from this file.
        // `process_child` takes the module, the root and the three file paths by position.
        atomic_json(request_file, work);
        job->child = std::make_unique<zav_worker::native::ChildProcess>(
            std::vector<std::string>{*options_.executable, std::string(zav_worker::WORKER_SWITCH), PROCESS_MODULE,
                                     root.string(), request_file.string(), job->result.string(), job->cancel.string()},
            zav_worker::native::ChildStdio{zav_worker::native::ChildStream::discard,
                                           zav_worker::native::ChildStream::discard,
                                           zav_worker::native::ChildStream::inherit});
        last_job_ = {{"serial", ++job_serial_},       {"kind", kind},
                     {"start_method", "spawn"},         {"pid", job->child->pid()},
                     {"executable", *options_.executable}, {"exitcode", nullptr}, {"ended", false}};
        // Set only after the launch succeeded, so a child that could not be started does not block
        // later requests.
        job_ = std::move(job);
        job_exists_ = true;
        return {{"state", "running"}};
    }
    last_job_ = {{"serial", ++job_serial_}, {"kind", kind},          {"start_method", "thread"},
                 {"pid", nullptr},          {"executable", nullptr}, {"exitcode", nullptr}, {"ended", false}};
    // An exception leaving a thread would end the process, so it is swallowed. `poll_job` then
    // finds no final state and reports the run as aborted. The end flag comes last, after the
    // result has been written.
    job->worker = std::thread([run, root, work, result = job->result, cancel = job->cancel, ended = job->ended] {
        try {
            if (run) run(work, result, cancel);
            else process_audio(root, work, result, cancel);
        } catch (...) {
        }
        ended->store(true);
    });
    job_ = std::move(job);
    job_exists_ = true;
    return {{"state", "running"}};
}

Json RecordingService::op_export_start(const Json& request) {
    require_idle_project();
    stop_playback();
    const fs::path picked = resolve_grant(request.value("grant", Json()), {"export"});
    const fs::path& root = project_->root();
    // An inside folder such as /p/out relative to /p gives "out" and is refused, while /q gives
    // "../q" and passes. Both paths should be resolved ones, since the test looks at the text
    // alone.
    const auto relative = picked.lexically_relative(root);
    if (picked == root || (!relative.empty() && *relative.begin() != ".."))
        refuse(EXPORT_OUTSIDE_PROJECT);
    // Worked out before the thread starts, so a wrong scope is refused in the reply and not later
    // in the result file.
    const std::vector<Json> items = export_items(project_->data(), request);
    const std::string subtype = text_field(request, "subtype", "FLOAT");
    auto job = std::make_unique<Job>();
    job->kind = "export";
    job->folder = root / "recovery" / uid();
    job->result = job->folder / "export.json";
    job->cancel = job->folder / "cancel";
    job->started = std::chrono::steady_clock::now();
    job->ended = std::make_shared<std::atomic<bool>>(false);
    std::error_code ec;
    fs::create_directories(job->folder.parent_path(), ec);
    if (!fs::create_directory(job->folder, ec) || ec) throw StorageIoError("create " + job->folder.string());
    // A snapshot of the tasks, as the thread does not look at the project's manifest.
    const Json summary = task_summary(project_->data());
    const std::int64_t most = options_.export_frames;
    job->worker = std::thread([root, items, picked, subtype, result = job->result, cancel = job->cancel, most, summary,
                               ended = job->ended] {
        export_audio(root, items, picked, subtype, result, cancel, most, summary);
        ended->store(true);
    });
    last_job_ = {{"serial", ++job_serial_}, {"kind", "export"},      {"start_method", "thread"},
                 {"pid", nullptr},          {"executable", nullptr}, {"exitcode", nullptr}, {"ended", false}};
    job_ = std::move(job);
    job_exists_ = true;
    return {{"state", "running"}, {"total", items.size()}};
}

// Asks and does not wait; the worker ends when it next looks for the mark. The flag also makes
// `poll_job` discard a processing result that was completed in the meantime.
Json RecordingService::op_job_cancel() {
    if (job_) {
        touch(job_->cancel);
        job_->cancelled = true;
    }
    return {{"state", "cancelling"}};
}

// A child is asked through its process state, a thread through the flag it sets at its very end.
bool RecordingService::Job::running() {
    if (child) return !child->poll().has_value();
    return !ended->load();
}

void RecordingService::Job::terminate() {
    // A thread cannot be ended from outside; a child can.
    if (!child || child->poll()) return;
    // The child first gets a chance to end by itself and is killed only when the wait runs out.
    // The second wait collects it after the kill.
    child->terminate();
    if (!child->wait_for(CHILD_KILL_WAIT_SECONDS)) {
        child->kill();
        (void)child->wait_for(CHILD_KILL_WAIT_SECONDS);
    }
}

// Reads the state of the job and, once the worker has ended, settles it: a processing result is
// checked and appended as a new version, and `job_` is freed.
Json RecordingService::poll_job() {
    if (!job_) return nullptr;
    // Asked before the result file is read. If the worker has ended by now, the file read
    // afterwards is final; in the other order its last write could be missed.
    bool running = job_->running();
    bool timed_out = false;
    if (running && std::chrono::steady_clock::now() - job_->started > std::chrono::duration<double>(JOB_LIMIT_SECONDS)) {
        touch(job_->cancel);
        job_->cancelled = true;
        timed_out = true;
        job_->terminate();
        // Asked again because only a child can be ended by force. A thread past its time limit
        // keeps running until it notices the cancel mark.
        running = job_->running();
    }
    Json value = {{"state", "running"}};
    if (file_exists(job_->result)) {
        try {
            value = read_json(job_->result);
        } catch (const std::exception&) {
            // A result that cannot be read yet counts as still running. If the worker has already
            // ended, the same value leads to the aborted state below.
            value = {{"state", "running"}};
        }
    }
    // Overrides whatever the file says, even a complete state written at the last moment.
    if (timed_out) value = {{"state", running ? "cancelling" : "failed"}, {"error", PROCESSING_TIMEOUT}};
    if (running) {
        const std::string state = value.value("state", std::string());
        // While the worker lives, just these two states are reported, even if the file already
        // holds a final one.
        value["state"] = job_->cancelled || state == "cancelled" || state == "cancelling" ? "cancelling" : "running";
    } else {
        // Returns almost at once, since the thread sets its end flag as its last step.
        if (job_->worker.joinable()) job_->worker.join();
        if (last_job_.is_object()) {
            last_job_["ended"] = true;
            if (job_->child) last_job_["exitcode"] = job_->child->poll().value_or(-1);
        }
        const std::string state = value.value("state", std::string());
        // The worker ended without leaving a final state, as after a crash or a kill.
        if (state == "running") {
            value = {{"state", "failed"}, {"error", PROCESSING_ABORTED}};
        } else if (state == "complete" && job_->kind != "export") {
            // Processing results need checks that exports do not, because they become part of the
            // project. An export's result is passed on as it stands.
            Json manifest = project_->data();
            Json* take = nullptr;
            for (Json& candidate : manifest["takes"])
                if (candidate.at("id") == job_->take_id) take = &candidate;
            // A cancel wins even over a run that completed, so no version appears after the user
            // has asked to stop.
            if (job_->cancelled) {
                value = {{"state", "cancelled"}, {"error", PROCESSING_CANCELLED}};
            } else if (take == nullptr ||
                       (*take)["versions"][(*take)["head"].get<std::size_t>()]["id"] != job_->source_version) {
                value = {{"state", "failed"}, {"error", SOURCE_VERSION_CHANGED}};
            } else if (value.value("frames", Json()) !=
                       Json(pr::frames(spans_of((*take)["versions"][(*take)["head"].get<std::size_t>()])))) {
                // Processing must keep the length, since a version of another length would no
                // longer line up with its parent.
                value = {{"state", "failed"}, {"error", DERIVED_FRAME_MISMATCH}};
            } else {
                try {
                    const Json published = append_version(job_->take_id, spans_of(value),
                                                          job_->kind == "denoise" ? "denoised" : "gain",
                                                          value.value("metadata", Json::object()));
                    value = {{"state", "complete"}, {"project", published}};
                } catch (const std::exception& failure) {
                    // A failed append is reported as a failed job, so the job is still cleared
                    // below and does not block the project.
                    value = {{"state", "failed"}, {"error", failure.what()}};
                }
            }
        }
        job_.reset();
        job_exists_ = false;
    }
    // Internal file references stay out of the reply. A finished run carries the updated project
    // view instead.
    value.erase("spans");
    value.erase("metadata");
    return value;
}

Json RecordingService::op_play(const Json& request) {
    require_idle_project();
    stop_playback();
    if (backend_ == nullptr) refuse(NATIVE_CAPTURE_UNAVAILABLE);
    Json manifest = project_->data();
    const Json& take = find_take(manifest, text_field(request, "id"));
    const std::int64_t index = whole_field(request, "version", take.at("head").get<std::int64_t>());
    const Json& version = version_at(take, index);
    const std::string variant = text_field(request, "variant", "");
    // The raw variant plays version 0, whatever version the request names.
    const EditList list = spans_of(variant == "raw" ? take.at("versions")[0] : version);
    const std::int64_t total = pr::frames(list);
    std::int64_t start = whole_field(request, "start", 0);
    std::int64_t end = std::min(total, whole_field(request, "end", total));
    // An empty range, as when just a cursor is set, plays the whole version.
    if (start == end) {
        start = 0;
        end = total;
    }
    std::optional<EditList> reference;
    if (variant == "residual") {
        const std::string kind = version.value("kind", std::string());
        const Json* parent = nullptr;
        for (const Json& candidate : take.at("versions"))
            if (version.contains("parent") && candidate.at("id") == version["parent"]) parent = &candidate;
        // A residual makes sense only against the direct parent of a processed version and with
        // equal lengths, because the two are subtracted frame by frame.
        if ((kind != "denoised" && kind != "gain") || parent == nullptr || pr::frames(spans_of(*parent)) != total)
            refuse(RESIDUAL_UNSUPPORTED);
        // Cut to the same range as the played list, so that both start at the same moment.
        reference = pr::select(spans_of(*parent), start, end);
    }
    const EditList cut = pr::select(list, start, end);
    try {
        player_ = Playback::start(project_->root(), cut, take.at("config"), text_field(request, "device", ""),
                                  whole_field(request, "channel", 0), number_field(request, "volume", 0.7), *backend_,
                                  reference, nlohmann::json(request.value("auto_gain", Json(true))));
    } catch (const PlaybackStartError& failure) {
        // The stream could not be released, so the player is kept and the next `stop_playback`
        // tries again.
        player_ = failure.playback;
        throw;
    }
    return {{"playing", true}};
}

Json RecordingService::op_play_stop() {
    stop_playback();
    return {{"playing", false}};
}

// Shuts down in order: playback, capture, job, then project. False means that something is still
// held; the project then stays open and the call can be repeated.
bool RecordingService::close() {
    std::lock_guard lock(mutex_);
    bool ok = true;
    preview_cache_.reset();
    try {
        stop_playback();
    } catch (const std::exception&) {
        ok = false;
    }
    try {
        // Calls the handler directly, as the lock is already held. It saves what was recorded,
        // which needs the project, so this comes before the project is closed.
        if (capture_ && project_) (void)op_stop();
        else if (capture_) {
            (void)capture_->stop();
            set_capture(nullptr);
        }
    } catch (const std::exception&) {
        ok = false;
    }
    if (job_) {
        touch(job_->cancel);
        job_->cancelled = true;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(CLOSE_JOB_WAIT_SECONDS);
        // Gives the worker time to notice the cancel mark and finish by itself before a child is
        // ended by force.
        while (job_->running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Ends a child that is still there; it has no effect on a thread.
        job_->terminate();
        // Work on a thread of this process (an export) cannot be ended.
        if (job_->running()) return false;
        try {
            (void)poll_job();
        } catch (const std::exception&) {
            ok = false;
        }
    }
    // The project is closed last and only when everything else has let go, because the steps above
    // may still commit to it.
    if (!ok) return false;
    if (project_) {
        project_->close();
        project_.reset();
    }
    return true;
}

// Entry point of the processing child. It returns 2 for a wrong argument count and 1 for a lost
// parent or an unreadable request. After a run it returns 0 even if the run failed, as the outcome
// is in the result file.
int process_child(const std::vector<std::string>& arguments) {
    if (arguments.size() != 5) return 2;
    // Never outlive the window that started the run.
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before the signal above was set up. The child then already belongs
    // to process 1 and would not be told.
    if (::getppid() == 1) return 1;
    // A priority of -1 is valid and also the error value, so only `errno` can tell the two apart,
    // and it must be cleared first.
    errno = 0;
    const int nice_now = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0) (void)::setpriority(PRIO_PROCESS, 0, nice_now + PROCESSING_NICENESS);
    const fs::path result = arguments[3];
    Json request;
    try {
        request = read_json(arguments[2]);
    } catch (const std::exception& failure) {
        // Written even here, so that the parent gets a reason and not just an aborted run.
        atomic_json(result, {{"state", "failed"}, {"error", failure.what()}});
        return 1;
    }
    process_audio(arguments[1], request, result, arguments[4]);
    return 0;
}

// Does the work of one job, in a child or on a thread. It reads the source in blocks, processes
// them, writes new chunks and leaves the outcome in the result file. The manifest is not touched;
// `poll_job` publishes the new version.
void process_audio(const fs::path& root, const Json& request, const fs::path& result, const fs::path& cancel) {
    try {
        const EditList spans = spans_of(request);
        const std::int64_t total = pr::frames(spans);
        const Json& config = request.at("config");
        const std::vector<std::int64_t> eligible = microphone_channels(config);
        std::vector<std::int64_t> channels = eligible;
        // Repeats the channel checks of `op_process_start`, because the request arrives here on
        // its own and EGG channels must stay unprocessed.
        if (request.contains("channels") && !request["channels"].is_null()) {
            channels.clear();
            for (const Json& c : request["channels"]) {
                const auto index = c.get<std::int64_t>();
                if (std::find(eligible.begin(), eligible.end(), index) == eligible.end() ||
                    std::find(channels.begin(), channels.end(), index) != channels.end())
                    throw pr::RecordingValueError("处理通道必须是用户选择的音频角色，EGG 不允许处理");
                channels.push_back(index);
            }
        }
        if (channels.empty()) throw pr::RecordingValueError("当前录音没有麦克风通道；EGG 通道禁止降噪和数字增益处理");
        const std::string kind = request.at("kind").get<std::string>();
        const std::string id = request.at("id").get<std::string>();
        const double strength = request.value("strength", 1.0);
        const double gain_db = request.value("gain_db", 0.0);
        std::vector<double> profile;
        Json metadata;
        if (kind == "denoise") {
            const Json& noise = request.at("noise");
            const std::int64_t limit =
                static_cast<std::int64_t>(noise.at("sample_rate").get<double>() * NOISE_MAX_SECONDS);
            const AudioBlock sample = read_range(root, spans_of(noise), noise.at("start").get<std::int64_t>(),
                                                 noise.at("end").get<std::int64_t>(), limit);
            // Rebuilt from the stored spans and range, so the request does not have to carry the
            // profile.
            auto [bins, details] =
                pr::noise_profile(sample.channel(static_cast<std::size_t>(noise.at("channel").get<std::int64_t>())));
            profile = std::move(bins);
            metadata = details.to_json();
            metadata["strength"] = strength;
            metadata["noise"] = noise;
            metadata["processed_channels"] = channels;
            metadata["boundary"] = pr::BLOCKWISE_BOUNDARY;
        } else {
            metadata = {{"algorithm", pr::GAIN_ALGORITHM}, {"gain_db", gain_db}, {"processed_channels", channels}};
        }
        Json derived = Json::array();
        std::int64_t block_number = 0;
        const auto read = [&](std::size_t left, std::size_t right) {
            // Looked for once per block read, so a cancel takes effect within about one block of
            // work.
            if (file_exists(cancel)) throw Cancelled();
            // A block is read with a margin on both sides, which is why the limit is the core
            // length plus two halos.
            return read_range(root, spans, static_cast<std::int64_t>(left), static_cast<std::int64_t>(right),
                              static_cast<std::int64_t>(pr::CORE_BLOCK_FRAMES + 2 * pr::HALO_FRAMES));
        };
        const auto op = [&](const AudioBlock& block) {
            return kind == "denoise" ? pr::denoise(block, profile, channels, strength)
                                     : pr::gain_audio(block, gain_db, channels);
        };
        std::int64_t done = 0;
        const auto write = [&](std::size_t, const AudioBlock& block) {
            char name[32];
            std::snprintf(name, sizeof name, "%06lld.f32", static_cast<long long>(block_number++));
            const Span span = save_pcm(root, "derived/" + id + "/" + name, block);
            // Checked right after writing, so a bad chunk fails the run before it is listed in the
            // result.
            validate_span(root, span, true);
            derived.push_back(span);
            done += static_cast<std::int64_t>(block.frames());
            // After 250,000 of 1,000,000 frames the progress is 0.25. The divisor is at least 1,
            // so an empty source does not divide by zero.
            atomic_json(result, {{"state", "running"},
                                 {"progress", static_cast<double>(done) / static_cast<double>(std::max<std::int64_t>(1, total))}});
        };
        try {
            pr::process_blockwise(static_cast<std::size_t>(total), read, op, write, channels);
        } catch (const std::logic_error& failure) {
            // An invalid argument keeps its own message. Any other logic error means that a rule
            // on length or untouched channels was broken, and it gets a text that says so.
            if (dynamic_cast<const std::invalid_argument*>(&failure) != nullptr) throw;
            throw pr::RecordingValueError("处理输出帧长或 EGG 不变量验证失败");
        }
        // Written last, once all chunks are in place, so a complete state always comes with its
        // full list of spans.
        atomic_json(result, {{"state", "complete"}, {"spans", derived}, {"metadata", metadata}, {"frames", total}});
    } catch (const Cancelled& failure) {
        // Caught ahead of the general handler, which would otherwise report the cancel as a
        // failure.
        atomic_json(result, {{"state", "cancelled"}, {"error", failure.what()}});
    } catch (const std::exception& failure) {
        atomic_json(result, {{"state", "failed"}, {"error", failure.what()}});
    }
}

}  // namespace zav_desktop::recording

namespace zav_desktop::recording {

DeviceBackend* RecordingService::backend() const {
    std::lock_guard lock(mutex_);
    return backend_;
}

bool RecordingService::set_backend(DeviceBackend* backend) {
    std::lock_guard lock(mutex_);
    // A player that has finished does not stand in the way, but it is dropped before the switch
    // because its stream came from the old backend.
    if (capture_ || job_ || (player_ && !player_->finished())) return false;
    stop_playback();
    backend_ = backend;
    return true;
}

void RecordingService::set_request_hook(std::function<void(const Json&)> hook) {
    // Uses the hook's own mutex, so a hook can be set while a long request holds the main one.
    std::lock_guard guard(hook_mutex_);
    request_hook_ = std::move(hook);
}

// Reports the state without polling, so a finished job still shows up until a status request has
// collected it. The pid is null for a job on a thread.
Json RecordingService::inspect() {
    std::lock_guard lock(mutex_);
    Json out = {{"project", project_ ? Json(project_->root().string()) : Json()},
                {"capture", nullptr},
                {"job", nullptr},
                {"player", player_ != nullptr && !player_->finished()},
                {"last_job", last_job_}};
    if (capture_) {
        const Json snapshot = capture_->snapshot();
        out["capture"] = {{"received", capture_->received()},
                          {"probe", capture_->probe()},
                          {"config", snapshot.value("config", Json())},
                          {"task", snapshot.value("task_snapshot", Json())}};
    }
    if (job_) out["job"] = {{"kind", job_->kind}, {"pid", job_->child ? Json(job_->child->pid()) : Json()}};
    return out;
}

AudioBlock RecordingService::read_version(std::size_t take, std::int64_t version) {
    std::lock_guard lock(mutex_);
    require_project();
    const Json manifest = project_->data();
    const Json& takes = manifest.at("takes");
    if (take >= takes.size()) refuse(TAKE_MISSING);
    const Json& entry = takes[take];
    // A negative version means the current head. The take is given by its position in the
    // manifest, not by its id, and the whole version is read into memory at once.
    const std::int64_t index = version < 0 ? entry.at("head").get<std::int64_t>() : version;
    const EditList spans = spans_of(version_at(entry, index));
    return read_range(project_->root(), spans, 0, pr::frames(spans));
}

}  // namespace zav_desktop::recording

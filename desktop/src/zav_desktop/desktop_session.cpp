/*
 * Answers the desktop page's requests, given as JSON text, with replies that hold either a value
 * or an error. Native operations pass through invoke, while tasks are first decoded and given a
 * slot by decode_task and then run by run_task; previews, recordings and vocal-tract calls have
 * entry points of their own. They share one file provider and one local service, which the
 * constructor starts and the task bridge is built on. The recording bridge, the manual-pack
 * manager and the vocal client are created on first use under separate locks. Closing goes from
 * the users to what they use: recording, tasks, provider, service.
 */
#include "zav_desktop/desktop_session.h"
#include "zav_desktop/cache_cleanup.h"
#include "zav_desktop/cache_location.h"
#include "zav_desktop/startup_cache.h"
#include "zav_desktop/platform_paths.h"
#include "zav_desktop/updates_bridge.h"
#include "zav_desktop/service_runtime.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <typeinfo>

#include "zav_contracts/json_text.h"
#include "zav_contracts/protocol_version.h"
#include "zav_desktop/entry.h"
#include "zav_desktop/feedback_bridge.h"
#include "zav_desktop/figure_fonts.h"
#include "zav_desktop/platform_paths.h"
#include "zav_desktop/tasks/support.h"

namespace zav_desktop {

using Json = nlohmann::json;

namespace {

// The keys an invoke request may have; one unknown key refuses the whole request.
constexpr std::string_view INVOKE_KEYS[] = {"id", "op", "purpose"};
// The one operation that carries a value: the page's settings to keep.
constexpr std::string_view PAGE_SETTINGS_OP = "page_settings";
constexpr std::string_view PAGE_SETTINGS_KEY = "value";
constexpr std::string_view COMPONENT_OPS[] = {"m11_component", "m09_vocoder_download", "m09_vocoder_install"};
// Lip renders that may run for minutes in their media child.
constexpr std::string_view MEDIA_OPS[] = {"m05_export_animation", "m05_save"};
// A running lip job's events, an export's cancellation, and the aligner's
// catalogue, whose component status the page follows while an install or
// self-test holds the component slot.
constexpr std::string_view EXEMPT_OPS[] = {"m05_cancel_export", "m05_events", "m11_catalog"};

// The base options depend on whether a runtime root is given. The three fields below are set in
// both cases, so they also reach the service without one.
LocalService::Options service_options(const DesktopServiceOptions& options) {
    LocalService::Options out =
        options.runtime_root ? desktop_service_options(*options.runtime_root, options.local_files_root,
                                                       options.reaper_binary, options.executable)
                             : LocalService::Options{};
    out.local_files_root = options.local_files_root;
    out.reaper_binary = options.reaper_binary;
    out.executable = options.executable;
    return out;
}

Json listed(const ListedFile& file) {
    return {{"id", file.id}, {"name", file.name}, {"kind", file.kind}, {"size", file.size}};
}

// A missing key and a value of another type both read as empty text, so a malformed field leads to
// an ordinary refusal further on instead of a JSON type error.
std::string text_or_empty(const Json& request, const char* key) {
    const auto found = request.find(key);
    return found != request.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

// The check walks through nested arrays and objects before anything is written. A NaN deep inside
// a task's result thus throws here, and run_task answers TASK_FAILED rather than sending a null
// that looks like data.
std::string success_reply(const Json& value) {
    // Non-finite numbers cannot be written; dump() would turn them into null.
    const std::function<void(const Json&)> check = [&](const Json& v) {
        if (v.is_number_float() && !std::isfinite(v.get<double>())) throw std::domain_error("non-finite value");
        if (v.is_structured()) {
            for (const auto& item : v) check(item);
        }
    };
    check(value);
    return Json{{"ok", true}, {"value", value}}.dump();
}

std::string failure_reply(std::string_view error) { return Json{{"ok", false}, {"error", error}}.dump(); }

// The reply is the whole payload built from the exception, not just its message as in the overload
// above.
std::string failure_reply(const std::exception& failure) { return native_error_payload(failure).dump(); }

// Matches the operation name exactly: `m05_save` gives media, `m05_events` gives exempt. A name in
// none of the lists, or a missing one, falls to the ordinary task slot, so a new long-running
// operation must be added to a list to get another slot.
TaskSlot task_slot(const Json& envelope) {
    const std::string op = text_or_empty(envelope, "op");
    for (const std::string_view component : COMPONENT_OPS) {
        if (op == component) return TaskSlot::component;
    }
    if (op == "manual_packs") return TaskSlot::manual_pack;
    for (const std::string_view media : MEDIA_OPS) {
        if (op == media) return TaskSlot::media;
    }
    for (const std::string_view exempt : EXEMPT_OPS) {
        if (op == exempt) return TaskSlot::exempt;
    }
    return TaskSlot::task;
}

// The service starts in the body, once all members exist. If start throws, the destructor of this
// class does not run and only the members are destroyed.
DesktopSession::DesktopSession(const DesktopServiceOptions& options)
    : locale_(options.language_file),
      page_settings_(options.page_settings_file),
      chosen_folders_(options.chosen_folders_file),
      service_(options.jobs_path, service_options(options)),
      tasks_(provider_, service_),
      options_(options) {
    service_.start();
}

DesktopSession::~DesktopSession() {
    // The task bridge is built over the provider and the service, so it is closed before them. The
    // recording's answer is ignored because destruction cannot be put off.
    try {
        (void)close_recording();
        close_task_bridge();
        close_provider();
        close_service();
    } catch (...) {
        // A destructor never throws; the service's child is reaped by close().
    }
}

// Checks size, shape and keys before any operation runs. The caller gets a reply text for
// exceptions derived from std::exception as well as for success.
std::string DesktopSession::invoke(const std::string& request, const NativeHooks& hooks) {
    // The limit counts characters, not bytes, and is applied before the text is parsed.
    if (character_count(request) > MAX_INVOKE_CHARS) return failure_reply(REQUEST_TOO_LONG);
    try {
        const Json parsed = Json::parse(request);
        if (!parsed.is_object()) return failure_reply(UNSUPPORTED_REQUEST);
        const bool carries_value = text_or_empty(parsed, "op") == PAGE_SETTINGS_OP;
        for (const auto& [key, value] : parsed.items()) {
            // `value` is let through for page settings alone: `{"op":"list","value":1}` is
            // refused, while `{"op":"page_settings","value":{}}` goes on.
            if (carries_value && key == PAGE_SETTINGS_KEY) continue;
            if (std::find(std::begin(INVOKE_KEYS), std::end(INVOKE_KEYS), key) == std::end(INVOKE_KEYS)) {
                return failure_reply(UNSUPPORTED_REQUEST);
            }
        }
        return success_reply(operation(parsed, hooks));
    } catch (const NativeError& refusal) {
        // A NativeError keeps its own payload. Everything else, including text that is not JSON,
        // becomes the general READ_FAILED below, so internal messages do not reach the page.
        return failure_reply(refusal);
    } catch (const std::exception&) {
        return failure_reply(READ_FAILED);
    }
}

// Runs the one operation named by `op`. A null result means that nothing was chosen or captured;
// refusals are thrown and turned into replies by invoke.
Json DesktopSession::operation(const Json& request, const NativeHooks& hooks) {
    const std::string op = text_or_empty(request, "op");
    if (op == "hello") {
        // The version is asked of the running service, so hello fails when the service cannot
        // answer. A health answer without the field gives null instead.
        Json hello = {{"kind", "desktop"},
                      {"session", provider_.session()},
                      {"api_version", service_.get("/api/v1/health").value("api_version", Json())},
                      {"tasks", service_.has_local_files_root()},
                      {"integrated_titlebar", hooks.integrated_titlebar},
                      {"window_maximized", hooks.window_maximized},
                      {"ui_locale", locale_.locale()},
                      {"page_settings", page_settings_.value()}};
        // State files of the local store that could not be read and were
        // kept aside at the service's start.
        if (!service_.set_aside().empty()) hello["set_aside"] = service_.set_aside();
        return hello;
    }
    if (op == "clear_all_caches") {
        std::shared_ptr<UpdateCoordinator> coordinator;
        {
            // Only the pointer is copied under the lock. Clearing then runs without holding it,
            // and the copy keeps this coordinator alive even if open_updates puts another in its
            // place meanwhile.
            std::lock_guard guard(coordinator_lock_);
            coordinator = coordinator_;
        }
        // There is no coordinator until open_updates has been called, so the operation is
        // unsupported before that.
        if (!coordinator) throw FileAccessError(std::string(UNSUPPORTED_OPERATION));
        try {
            return coordinator->clear_caches();
        } catch (const UpdateError& refusal) {
            throw FileAccessError(refusal.what());
        }
    }
    // Here `purpose` carries the language selection; `saved` tells the page separately whether it
    // was stored.
    if (op == "locale") {
        const auto selection = locale_.select(text_or_empty(request, "purpose"));
        return {{"locale", selection.locale}, {"saved", selection.saved}};
    }
    if (op == PAGE_SETTINGS_OP) {
        const auto value = request.find(PAGE_SETTINGS_KEY);
        // The same operation reads and writes: without `value` it returns the kept settings, with
        // one it saves them. An explicit null counts as a value, because only the key's presence
        // is tested.
        if (value == request.end()) return {{"value", page_settings_.value()}};
        try {
            return {{"saved", page_settings_.save(*value)}};
        } catch (const std::invalid_argument&) {
            throw FileAccessError(std::string(UNSUPPORTED_REQUEST));
        }
    }
    if (op == "choose") {
        const std::string purpose = text_or_empty(request, "purpose");
        // The provider calls back for the folder, so the path comes from the native dialog and the
        // page sees only the grant's id and label. Without a dialog hook the callback hands over
        // nothing.
        const auto grant = provider_.choose(purpose, [&]() -> std::optional<std::filesystem::path> {
            if (!hooks.pick_directory) return std::nullopt;
            return hooks.pick_directory(purpose);
        });
        if (!grant) return nullptr;
        // The folder is kept for `reopen` in a later session. The result is ignored on purpose,
        // since a folder that could not be remembered does not make the present grant invalid.
        if (const auto folder = provider_.last_chosen(purpose)) (void)chosen_folders_.remember(purpose, *folder);
        return {{"id", grant->id}, {"label", grant->label}, {"purpose", grant->purpose}};
    }
    // The folder chosen for `purpose` in an earlier session, granted again
    // without the dialog while it is still a folder the provider accepts;
    // null when none is kept or it is gone.
    if (op == "reopen") {
        const std::string purpose = text_or_empty(request, "purpose");
        const auto kept = chosen_folders_.folder(purpose);
        if (!kept) return nullptr;
        std::optional<Grant> grant;
        try {
            // The kept path takes the same route as a fresh choice, so the provider's checks apply
            // again. An exception becomes null here, whereas `choose` lets it through as an error.
            grant = provider_.choose(purpose, [&]() -> std::optional<std::filesystem::path> { return kept; });
        } catch (const std::exception&) {
            return nullptr;
        }
        if (!grant) return nullptr;
        return {{"id", grant->id}, {"label", grant->label}, {"purpose", grant->purpose}};
    }
    if (op == "list") {
        Json out = Json::array();
        for (const auto& file : provider_.list(text_or_empty(request, "id"))) out.push_back(listed(file));
        return out;
    }
    if (op == "read") {
        // Bytes and digest come from one provider call and so belong to the same content. JSON
        // text cannot carry raw bytes, hence the base64.
        auto [bytes, digest] = provider_.read(text_or_empty(request, "id"));
        return {{"base64", base64_standard(bytes)}, {"sha256", digest}};
    }
    // Handed to the task bridge under its own operation name with only the id, and run at once
    // within invoke instead of through decode_task and run_task.
    if (op == "textgrid") return tasks_.invoke({{"op", "file_textgrid"}, {"id", text_or_empty(request, "id")}});
    if (op == "m16_choose") {
        const std::string purpose = text_or_empty(request, "purpose");
        return m16().choose(purpose, [&](std::string_view title_key) -> std::optional<std::filesystem::path> {
            // An audio file to import comes from the open-file dialog, every other purpose is a folder.
            if (purpose == "import") {
                if (!hooks.pick_file) return std::nullopt;
                return hooks.pick_file(title_key, M16_IMPORT_FILTER);
            }
            if (!hooks.pick_directory) return std::nullopt;
            return hooks.pick_directory(title_key);
        });
    }
    if (op == "m05_media") {
        // Reads the published pointer instead of calling m16(), so asking whether a recording runs
        // does not create the bridge. While it captures, media access is refused.
        if (const M16Bridge* bridge = m16_ptr_.load(); bridge != nullptr && bridge->capturing())
            throw FileAccessError(std::string(RECORDING_DEVICE_IN_USE));
        if (!hooks.arm_media) throw FileAccessError(std::string(UNSUPPORTED_OPERATION));
        // A missing purpose means `capture`. One that is not text throws and ends as READ_FAILED,
        // unlike the fields read with text_or_empty.
        const std::string purpose = request.contains("purpose") ? request.at("purpose").get<std::string>() : "capture";
        return hooks.arm_media(purpose);
    }
    if (op == "m05_media_status") {
        if (!hooks.media_status) throw FileAccessError(std::string(UNSUPPORTED_OPERATION));
        return hooks.media_status();
    }
    if (op == "m09_python") {
        // The GPU interpreter comes only from this dialog, never from the page.
        if (!hooks.pick_file) throw FileAccessError(std::string(UNSUPPORTED_OPERATION));
        const auto chosen = hooks.pick_file(M09_PICK_TITLE, M09_PICK_FILTER);
        if (!chosen) return nullptr;
        return tasks_.m09().grant(*chosen);
    }
    if (op == "m09_vocoder_archive") {
        // The component archive to install, likewise only from this dialog.
        if (!hooks.pick_file) throw FileAccessError(std::string(UNSUPPORTED_OPERATION));
        const auto chosen = hooks.pick_file(M09_ARCHIVE_PICK_TITLE, M09_ARCHIVE_PICK_FILTER);
        if (!chosen) return nullptr;
        return tasks_.m09().grant_archive(*chosen);
    }
    if (op == "m11_pick") {
        // Aligner resources come only from the native pickers: folders for a
        // runtime or a corpus, files for the others.
        const std::string purpose = text_or_empty(request, "purpose");
        // The purpose is checked before a dialog opens, so an unsupported one does not bother the
        // user with a choice that would be refused.
        if (!tasks::one_of(purpose, M11_PURPOSES)) throw native_error(FileAccessError(native_text(nullptr, M11_UNSUPPORTED_RESOURCE)), M11_UNSUPPORTED_RESOURCE);
        std::optional<std::filesystem::path> chosen;
        if (tasks::one_of(purpose, M11_FOLDER_PURPOSES)) {
            if (!hooks.pick_directory) throw FileAccessError(std::string(UNSUPPORTED_OPERATION));
            // The purpose becomes part of the title key, which is why it has to be a known one by
            // now.
            chosen = hooks.pick_directory("mfa." + purpose);
        } else {
            if (!hooks.pick_file) throw FileAccessError(std::string(UNSUPPORTED_OPERATION));
            chosen = hooks.pick_file("mfa." + purpose, M11_PICK_FILTER);
        }
        if (!chosen) return nullptr;
        return tasks_.m11().grant(purpose, *chosen);
    }
    if (op == "capture") {
        if (!hooks.capture_screen) throw FileAccessError(std::string(UNSUPPORTED_OPERATION));
        auto captured = hooks.capture_screen();
        if (!captured) return nullptr;
        // Only the image bytes are moved into the provider; the corners stay in `captured` and are
        // read on the next line.
        Json file = listed(provider_.capture(std::move(captured->png)));
        file["corners"] = captured->corners;
        return file;
    }
    if (op == "fonts") {
        // Without a font hook the page gets an empty list, not an error. Sorting makes the order
        // independent of how the system lists its fonts.
        std::vector<std::string> families = hooks.font_families ? hooks.font_families() : std::vector<std::string>{};
        std::sort(families.begin(), families.end());
        return families;
    }
    throw FileAccessError(std::string(UNSUPPORTED_OPERATION));
}

// Yields either an envelope with its slot or a ready refusal text, so the caller can reserve the
// slot before running anything.
DecodedTask DesktopSession::decode_task(const std::string& request) {
    DecodedTask decoded;
    try {
        decoded.envelope = decode_task_request(request);
        decoded.slot = task_slot(*decoded.envelope);
    } catch (const std::exception&) {
        // Decoding may have succeeded before the slot choice threw, so the envelope is dropped to
        // keep it from standing beside a refusal.
        decoded.envelope.reset();
        decoded.refusal = failure_reply(TASK_REQUEST_INVALID);
    }
    return decoded;
}

// The lock covers only creating the manager. The action runs outside it, so close_task_bridge can
// take the lock and stop an install that is still running.
std::string DesktopSession::run_manual_pack(const Json& envelope) {
    ManualPackManager* packs = nullptr;
    {
        std::lock_guard guard(packs_lock_);
        // Tested under the lock that also guards closing, so no manager can be created once the
        // session has begun to close.
        if (packs_closed_) return failure_reply("manual.pack.cancelled");
        if (!packs_) packs_ = std::make_unique<ManualPackManager>(user_data_root() / "manual-packs");
        packs = packs_.get();
    }
    const Json action = envelope.value("action", Json());
    // The manager gets the remaining fields only, as `op` and `action` have already been used for
    // routing.
    Json body = envelope;
    body.erase("op");
    body.erase("action");
    try {
        // Thrown inside the try so that a missing or non-text action gets its refusal through the
        // same handler as the manager's own errors.
        if (!action.is_string()) throw ManualPackError("invalidSpec");
        return success_reply(packs->invoke(action.get<std::string>(), body));
    } catch (const ManualPackError& refusal) {
        return failure_reply(refusal.what());
    } catch (const std::exception&) {
        return failure_reply("manual.pack.storageFailed");
    }
}

// Manual packs branch off first because they have their own manager and error codes; the rest goes
// to the task bridge. Failures derived from std::exception come back as reply text.
std::string DesktopSession::run_task(const Json& envelope) {
    if (envelope.value("op", Json()) == "manual_packs") return run_manual_pack(envelope);
    try {
        return success_reply(tasks_.invoke(envelope));
    } catch (const FileAccessError& refusal) {
        return failure_reply(refusal);
    } catch (const ServiceHttpError& refusal) {
        // A job refused with a public code reaches the page with its code,
        // which the page words in its language; any other answer of the
        // service stays the generic failure.
        if (const auto code = refused_job_code(refusal)) return failure_reply(*code);
        // Only the exception's type is logged, so its message, which may hold paths or user text,
        // appears neither in the log nor in the reply.
        std::fprintf(stderr, "desktop_task_failed type=%s\n", typeid(refusal).name());
        return failure_reply(TASK_FAILED);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "desktop_task_failed type=%s\n", typeid(failure).name());
        return failure_reply(TASK_FAILED);
    }
}

// Manual packs have a busy text of their own; the other slots share one.
std::string DesktopSession::busy_reply(TaskSlot slot) {
    return failure_reply(slot == TaskSlot::manual_pack ? MANUAL_PACK_BUSY : TASK_BUSY);
}

// Checks the request, lets the service compute the view from the provider's bytes and adds the
// digest. `code` starts as the general failure, and each refusal returns it unless a public code
// has replaced it.
std::string DesktopSession::run_preview(const std::string& request) {
    std::string code(PREVIEW_FAILED);
    try {
        const Json parsed = Json::parse(request);
        // The equal count together with the presence test below means exactly the expected keys: a
        // seventh key fails on the count, a renamed one on the presence test.
        if (!parsed.is_object() || parsed.size() != std::size(PREVIEW_KEYS)) return failure_reply(code);
        for (const std::string_view key : PREVIEW_KEYS) {
            if (!parsed.contains(key)) return failure_reply(code);
        }
        const Json& id = parsed["id"];
        const Json& start = parsed["start"];
        const Json& end = parsed["end"];
        const Json& width = parsed["width"];
        const Json& channel = parsed["channel"];
        // Start and end may be fractions, but width and channel must be integers in the JSON text:
        // 3 passes, 3.0 does not.
        if (!id.is_string() || !start.is_number() || !end.is_number() || !width.is_number_integer() ||
            !channel.is_number_integer()) {
            return failure_reply(code);
        }
        // The service reads the window as decimal text; the shortest text
        // that reads back to the same double keeps it exact.
        const auto number = [](const Json& value) {
            // Integers are written as they are, so 2 stays `2`; only floating-point values need
            // the special formatting.
            return value.is_number_float() ? zav_worker::python_float_repr(value.get<double>()) : value.dump();
        };
        auto [bytes, digest] = provider_.spectrogram_payload(id.get<std::string>());
        Json view = service_.preview(bytes, {{"start", number(start)},
                                             {"end", number(end)},
                                             {"width", width.dump()},
                                             {"channel", channel.dump()}});
        if (!view.is_object()) return failure_reply(code);
        // The digest comes from the same provider call as the previewed bytes, so it ties the view
        // to that content.
        view["sha256"] = digest;
        return success_reply(view);
    } catch (const ServiceCodeError& failure) {
        const std::string_view text = failure.what();
        // Codes on the list reach the page unchanged. Any other is logged, and the page gets the
        // general failure.
        if (std::find(std::begin(PREVIEW_PASSED_CODES), std::end(PREVIEW_PASSED_CODES), text) !=
            std::end(PREVIEW_PASSED_CODES)) {
            code = text;
        } else {
            std::fprintf(stderr, "desktop_preview_failed code=%.*s\n", static_cast<int>(text.size()), text.data());
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "desktop_preview_failed type=%s\n", typeid(failure).name());
    }
    return failure_reply(code);
}

// Empty text stands for a service that has no address.
std::string DesktopSession::service_url() { return service_.url().value_or(""); }

std::string DesktopSession::text(std::string_view key) { return locale_.text(key); }

// Results and tables belong beside the recordings they were made from.
std::optional<std::filesystem::path> DesktopSession::download_folder() { return provider_.last_chosen("input"); }

// Builds the update service, starts its maintenance and joins it to this session through
// callbacks. The coordinator is shared between the returned channel and `clear_all_caches`.
std::unique_ptr<UpdateChannel> DesktopSession::open_updates(UpdateChannelCallbacks callbacks) {
    // The update root is the cache location's; the state stays with the user's
    // data. This build installs nothing itself: it tells of new versions and
    // keeps verified packages, and apply answers that it cannot hand over.
    auto service = std::make_shared<UpdateService>(
        UpdateServiceOptions{.data_root = update_directory(),
                             .state_root = user_data_root() / "updates",
                             .system_platform = this_system_platform()});
    service->start_maintenance();
    CoordinatorOptions options;
    // The callbacks hold `this`, so the session has to outlive the coordinator and every channel
    // that still uses it.
    options.busy = [this](bool jobs, const std::function<bool()>& files_busy) { return close_busy(jobs, files_busy); };
    options.clear_results = [this] { return clear_result_caches(); };
    options.clear_startup = [] { request_clear(); };
    auto coordinator = std::make_shared<UpdateCoordinator>(service, std::move(options));
    {
        std::lock_guard guard(coordinator_lock_);
        // Stored before the local pointer is moved away below. Calling this again replaces the
        // coordinator that `clear_all_caches` uses.
        coordinator_ = coordinator;
    }
    return std::make_unique<UpdateRequests>(std::move(service), std::move(callbacks), std::move(coordinator));
}

// Returns the first reason against closing, or empty text when there is none. The in-memory checks
// come first; the service is asked last, and only if `jobs` is set and it has a local files root.
std::string DesktopSession::close_busy(bool jobs, const std::function<bool()>& files_busy) {
    if (files_busy && files_busy()) return std::string(BUSY_FILES);
    // Uses the published pointer, so a session that never recorded does not create a bridge just
    // to be closed.
    if (M16Bridge* recording = m16_ptr_.load(); recording != nullptr && (recording->capturing() || recording->job_running())) {
        return std::string(BUSY_RECORDING);
    }
    {
        // The lock is shared with vocal_client, which may be creating the client on another
        // thread.
        std::lock_guard guard(vocal_lock_);
        if (vocal_ && vocal_->pending_count() > 0) return std::string(BUSY_VOCAL);
    }
    if (jobs && service_.has_local_files_root()) {
        Json answer;
        try {
            answer = service_.get("/api/v1/jobs?project_id=" + std::string(PROJECT));
        } catch (const std::exception&) {
            // A service that does not answer counts as busy, because running jobs cannot be ruled
            // out. An answer without a job list is treated the same way below.
            return std::string(BUSY_JOBS_UNKNOWN);
        }
        const Json list = answer.value("jobs", Json());
        if (!list.is_array()) return std::string(BUSY_JOBS_UNKNOWN);
        for (const Json& job : list) {
            const std::string state = job.is_object() ? job.value("state", std::string()) : std::string();
            // Only these three states hold up closing; `cancel_requested` is among them as such a
            // job has not ended yet. An entry without a state does not count.
            if (state == "queued" || state == "running" || state == "cancel_requested") return std::string(BUSY_JOBS);
        }
    }
    return {};
}

// Clears results in all known workspaces and answers with one object that tells what was kept.
Json DesktopSession::clear_result_caches() {
    // The window's own service clears its workspace; the other known
    // workspaces get a clean-up service each.
    ResultCacheOptions options{.executable = options_.executable};
    if (options_.local_files_root) {
        // The served workspace is the parent of the local files root: with `/work/files` it is
        // `/work`. Naming it lets the clean-up leave this one to the running service.
        options.served = std::filesystem::path(*options_.local_files_root).parent_path();
        options.clear_served = [this] { return service_.request(CLEAR_ALL_ROUTE, "POST", Json::object()); };
    }
    Json answer;
    try {
        answer = Json::parse(result_caches(options).dump());
    } catch (const std::exception&) {
        // An exception still gives an answer of the usual shape, marked incomplete, so the caller
        // needs no separate error path.
        answer = {{"complete", false}, {"kept", {"result-caches"}}, {"workspaces", Json::array()}};
    }
    std::fprintf(stderr, "result_caches_cleared complete=%s workspaces=%zu kept=%s\n",
                 answer.value("complete", false) ? "true" : "false", answer.value("workspaces", Json::array()).size(),
                 answer.value("kept", Json::array()).dump().c_str());
    return answer;
}

// Creates the feedback bridge with its files below the user's data folder. A bad test address does
// not throw here but shows later in the bridge's answers.
std::unique_ptr<FeedbackChannel> DesktopSession::open_feedback(FeedbackChannelCallbacks callbacks) {
    // The user's side: the client's record travels with every message.
    FeedbackBridgeOptions options;
    options.client_options.client_info = {
        {"source", "desktop"}, {"version", feedback_client_version(zav_api::adapter_version())}, {"packageKind", "source"}};
    try {
        apply_feedback_test_environment(options.client_options, bundle_root());
    } catch (const FeedbackClientError&) {
        // The bridge answers with the refusal: an unusable test address is
        // never replaced by the real service.
        options.client_options.base_url.clear();
    }
    return std::make_unique<FeedbackBridge>(user_data_root() / "feedback", std::move(callbacks), std::move(options));
}

// The returned function captures nothing, so it may be used after the session has ended.
ShellServices::FigureFontReader DesktopSession::figure_font_reader() {
    return [](std::string_view role, std::string_view family, std::string_view sha256) {
        return pinned_figure_font(role, family, sha256);
    };
}

// Creates the bridge on first use; the lock keeps two threads from making two. The pointer is
// published only after construction, so the lock-free readers see either null or a finished
// bridge.
M16Bridge& DesktopSession::m16() {
    std::lock_guard lock(m16_lock_);
    if (!m16_) {
        m16_ = std::make_unique<M16Bridge>(window_sound_backend(), options_.executable);
        m16_ptr_.store(m16_.get());
    }
    return *m16_;
}

// The bridge takes and returns whole texts, so no reply wrapper is added. A first call creates the
// bridge.
std::string DesktopSession::run_recording(const std::string& request) { return m16().dispatch_text(request); }

std::string DesktopSession::recording_check(const std::string& request) {
    try {
        return success_reply(m16_check_.run(m16(), Json::parse(request)));
    } catch (const std::exception& failure) {
        // The message itself is the error text here, unlike in run_task, where unexpected failures
        // are replaced by a general code.
        return failure_reply(std::string_view(failure.what()));
    }
}

// True when there was nothing to close. Otherwise the bridge decides, and false tells the caller
// that it has not closed.
bool DesktopSession::close_recording() {
    M16Bridge* bridge = m16_ptr_.load();
    return bridge == nullptr || bridge->close();
}

void DesktopSession::close_task_bridge() {
    tasks_.close();
    // A running manual-pack install stops at its next test; its manager
    // stays until the session ends, as the install's thread may still use it.
    std::lock_guard guard(packs_lock_);
    // Set under the same lock that run_manual_pack takes, so a later call is refused and an
    // existing manager is always seen by the next line.
    packs_closed_ = true;
    if (packs_) packs_->close();
}
void DesktopSession::close_provider() { provider_.close(); }
void DesktopSession::close_service() {
    // An open video export of the window is cancelled first.
    vocal_files_.close();
    {
        // The window's vocal-tract worker ends with the window.
        std::lock_guard g(vocal_lock_);
        // The client is closed but not destroyed, because a request on another thread may still
        // hold the pointer that vocal_client returned.
        if (vocal_) vocal_->close();
    }
    service_.close();
}

// Null means that no vocal resources are configured, and the callers turn that into a refusal.
// Otherwise the client is created once; callers use the pointer after the lock is released, so
// `vocal_` must not be reset while requests can run.
vocal_tract::VocalTractClient* DesktopSession::vocal_client() {
    if (!options_.vocal_resources) return nullptr;
    std::lock_guard g(vocal_lock_);
    if (!vocal_)
        vocal_ = std::make_unique<vocal_tract::VocalTractClient>(
            *options_.vocal_resources, options_.vocal_profile.value_or(user_data_root() / "vocal-tract"),
            options_.vocal_legacy_profile, true,
            // The worker is a role of the same program as the service.
            options_.executable ? std::filesystem::path(*options_.executable) : std::filesystem::path());
    return vocal_.get();
}

// Runs a vocal-tract operation that works with a file. The path arrives as a separate argument,
// not from the request text, and may be absent.
std::string DesktopSession::run_vocal_file(const std::string& request, const std::optional<std::filesystem::path>& path) {
    const nlohmann::json parsed = zav_worker::read_json(request, false);
    // The shape is checked before the client is asked for, so a malformed request does not create
    // one.
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("op") || !parsed["op"].is_string())
        return failure_reply("无效的模块请求");
    vocal_tract::VocalTractClient* client = vocal_client();
    if (!client) return failure_reply("不支持的声道文件操作");
    try {
        // A request without `body` is treated as having an empty object.
        return success_reply(vocal_files_.invoke(parsed["op"].get<std::string>(),
                                                 parsed.value("body", nlohmann::json::object()), *client, path));
    } catch (const std::exception& e) {
        return failure_reply(e);
    }
}

// Same checks as run_vocal_file, but the operation goes straight to the client and involves no
// file path.
std::string DesktopSession::run_vocal(const std::string& request) {
    const nlohmann::json parsed = zav_worker::read_json(request, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("op") || !parsed["op"].is_string())
        return failure_reply("无效的模块请求");
    vocal_tract::VocalTractClient* client = vocal_client();
    if (!client) return failure_reply("不支持的声道操作");
    try {
        return success_reply(client->invoke(parsed["op"].get<std::string>(), parsed.value("body", nlohmann::json::object())));
    } catch (const std::exception& e) {
        return failure_reply(e);
    }
}

// The returned session's service has already been started by the constructor; a failed start
// leaves here as an exception and no session exists.
std::unique_ptr<DesktopSession> start_desktop_services(const DesktopServiceOptions& options) {
    return std::make_unique<DesktopSession>(options);
}

}  // namespace zav_desktop

#pragma once
// The seam between the executable and the desktop window.
//
// The window (Qt WebEngine) lives in a module of its own, zav_shell.so
// beside the executable, that only the desktop role loads: every other role
// (the service, the worker and the many short-lived computation children)
// starts without mapping the browser engine. The executable owns the
// window's services (granted files, the local service, the task bridge,
// the native locale) and hands them over as a ShellServices; the module
// reaches them only through these virtual calls and its own header-only
// code, so it needs no symbol of the executable.
//
//   auto run = load_shell();                          // dlopen + dlsym
//   ShellLaunch launch{.frontend = dist, .services = [&] { return start_desktop_services(...); }};
//   return run(&launch);
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_desktop {

// What the `files` object asks of the window for one request.
struct NativeHooks {
    // A folder dialog for the grant purpose; nothing when cancelled.
    std::function<std::optional<std::filesystem::path>(std::string_view purpose)> pick_directory;
    std::function<std::vector<std::string>()> font_families;
    bool integrated_titlebar = false;
    bool window_maximized = false;
    // The window's camera and microphone gate: arms it for a purpose
    // ("capture" or "devices"; anything else throws), and its last event.
    std::function<bool(const std::string& purpose)> arm_media;
    std::function<nlohmann::json()> media_status;
    // The native open-file dialog with a catalogue title key and a filter;
    // nothing when cancelled.
    std::function<std::optional<std::filesystem::path>(std::string_view title_key, std::string_view filter)> pick_file;
    // The four-corner screen capture: the crop as PNG bytes and its corners
    // ({"x", "y"} fractions, top-left first); nothing when cancelled. Its
    // refusals are thrown with their texts.
    struct Capture {
        std::string png;
        nlohmann::json corners;
    };
    std::function<std::optional<Capture>()> capture_screen;
};

// The slot a task envelope runs under. `media`: lip exports and result
// saves, several at a time beside the task slot; `exempt`: short reads and
// cancellations that must reach the bridge while a long task holds a slot.
enum class TaskSlot { task, component, manual_pack, media, exempt };
// Tasks of the `media` slot at once: one more than the lip exports the
// bridge runs at once, so the bridge itself answers a fifth export.
inline constexpr int MEDIA_TASK_SLOTS = 6;

// A decoded task envelope, or the reply that refuses it.
struct DecodedTask {
    std::optional<nlohmann::json> envelope;
    TaskSlot slot = TaskSlot::task;
    std::string refusal;  // reply text when `envelope` is empty
};

// The page's `updates` object as the executable serves it: requests by id,
// answered through `ready` (and download `progress`) on worker threads.
// The close coordination's hooks run on any thread and land on the window's
// thread (the page's prepareClose and closeCancelled, a delayed call, the
// window's close), except `files_busy`, which is read where it is called.
struct UpdateChannelCallbacks {
    std::function<void(const std::string& id, const std::string& reply)> ready;
    std::function<void(const std::string& id, const std::string& event)> progress;
    std::function<void(const std::string& token)> prepare_close;
    std::function<void(const std::string& token)> close_cancelled;
    std::function<void(int ms, std::function<void()> work)> later;
    std::function<void()> close_window;
    // Whether the `files` object's task, preview or recording slot is taken.
    std::function<bool()> files_busy;
};

// What the pending close action did at the window's close.
struct WindowCloseOutcome {
    bool ran = false;         // the pending update or cache clearing ran
    std::string failure;      // non-empty: it could not run; the window stays open
};

class UpdateChannel {
public:
    virtual ~UpdateChannel() = default;
    virtual void request(const std::string& id, const std::string& payload) = 0;
    virtual void cancel(const std::string& id) = 0;
    // The page's answer to prepareClose (on the window's thread).
    virtual void close_reply(const std::string& token, bool allowed, const std::string& message) {
        (void)token;
        (void)allowed;
        (void)message;
    }
    // Cancels a pending close request (the user kept the window, or its
    // close failed); an empty message cancels with the default text.
    virtual void cancel_close(const std::string& message) { (void)message; }
    // Called by the closing window before its services close.
    virtual WindowCloseOutcome window_closed() { return {}; }
    // Final: nothing is answered afterwards.
    virtual void close() = 0;
};

// The page's `feedback` object as the executable serves it: requests by id,
// answered through `ready`, and staff events as `notification`s with the
// inbox's unread figures; all called from the object's own threads.
struct FeedbackChannelCallbacks {
    std::function<void(const std::string& id, const std::string& reply)> ready;
    std::function<void(const std::string& notification)> notification;
    std::function<void(const std::string& action)> window_action;
    std::function<void(std::int64_t unread, std::int64_t conversations)> inbox_state;
};

class FeedbackChannel {
public:
    virtual ~FeedbackChannel() = default;
    virtual void request(const std::string& id, const std::string& payload) = 0;
    // Final: nothing is answered afterwards.
    virtual void close() = 0;
};

class ShellServices {
public:
    virtual ~ShellServices() = default;
    // The reply text of a synchronous `invoke` request.
    virtual std::string invoke(const std::string& request, const NativeHooks& hooks) = 0;
    virtual DecodedTask decode_task(const std::string& request) = 0;
    // The reply text of one decoded task (run on a request thread).
    virtual std::string run_task(const nlohmann::json& envelope) = 0;
    // The reply text of the slot's busy answer.
    virtual std::string busy_reply(TaskSlot slot) = 0;
    // The reply text of one spectrogram preview request (run on a request
    // thread while the bridge holds the preview slot).
    virtual std::string run_preview(const std::string& request) = 0;
    // The reply text of one vocal-tract request {op, body} (run on a request
    // thread; up to twelve at a time).
    virtual std::string run_vocal(const std::string& request) {
        (void)request;
        return R"({"ok": false, "error": "不支持的声道操作"})";
    }
    // A vocal-tract file operation (document or pack open and save) on the
    // path the window's dialog gave, nothing when the user cancelled.
    virtual std::string run_vocal_file(const std::string& request, const std::optional<std::filesystem::path>& path) {
        (void)request;
        (void)path;
        return R"({"ok": false, "error": "不支持的声道文件操作"})";
    }
    // The reply text of one recording request {op, ...} (run on a request
    // thread, one at a time).
    virtual std::string run_recording(const std::string& request) {
        (void)request;
        return R"({"ok": false, "error": "不支持的操作。"})";
    }
    // Stops every recording safely and releases the project; false when
    // something could not be released (the window then stays open).
    virtual bool close_recording() { return true; }
    // The self-verification modes' recording check: one request {op, ...}
    // on the window's recording module (m16_check_seam.h), answered like a
    // recording request; run on the window's thread.
    virtual std::string recording_check(const std::string& request) {
        (void)request;
        return R"({"ok": false, "error": "不支持的操作。"})";
    }
    // The loopback address of the local service ("http://127.0.0.1:port").
    virtual std::string service_url() = 0;
    // A catalogue text in the window's locale.
    virtual std::string text(std::string_view key) = 0;
    // The folder the window's save dialogs open in: the recordings folder
    // the user chose last; nothing for the process's working directory.
    virtual std::optional<std::filesystem::path> download_folder() { return std::nullopt; }
    // The reader of the figure fonts the page hands to its in-browser host
    // (role, family, SHA-256 -> the file's bytes, or nothing). It keeps no
    // state of the session, so the scheme's read threads may call it while
    // the window closes; none when this window serves no fonts.
    using FigureFontReader = std::optional<std::string> (*)(std::string_view role, std::string_view family,
                                                             std::string_view sha256);
    virtual FigureFontReader figure_font_reader() { return nullptr; }
    // The updater behind the `updates` object; none when this window has none.
    virtual std::unique_ptr<UpdateChannel> open_updates(UpdateChannelCallbacks callbacks) {
        (void)callbacks;
        return nullptr;
    }
    // The user's feedback conversation behind the `feedback` object; none
    // when this window has none.
    virtual std::unique_ptr<FeedbackChannel> open_feedback(FeedbackChannelCallbacks callbacks) {
        (void)callbacks;
        return nullptr;
    }
    // The closing steps the window takes in order; each tolerates a second call.
    virtual void close_task_bridge() = 0;
    virtual void close_provider() = 0;
    virtual void close_service() = 0;
};

// What the executable passes to the module's entry.
struct ShellLaunch {
    std::filesystem::path frontend;            // holds index.html
    std::optional<std::string> start_module;   // "M01".."M19" opens one module
    std::filesystem::path executable;          // the program the user started
    bool packaged = false;                     // false in a source checkout
    // The folder of the icon preferences (icons/ under the user data root);
    // nothing keeps the built-in default icon without preferences.
    std::optional<std::filesystem::path> icon_folder;
    // The paper library's store (papers/ under the user data root); nothing
    // leaves the page without its `papers` object.
    std::optional<std::filesystem::path> papers_folder;
    // The paper library's automatic catalogue checks at start and by the
    // hour; a verification window keeps off the network and turns them off.
    bool papers_automatic = true;
    // Creates the window's services with the local service running; called
    // by the window during its construction.
    std::function<std::unique_ptr<ShellServices>()> services;
    // The web profile's storage folder; nothing leaves Qt's default.
    std::optional<std::filesystem::path> profile_storage;
    // The atlas data folder the page's scheme serves; nothing looks it up
    // beside the front end and the program (geolinguistics_directory).
    std::optional<std::filesystem::path> atlas_root;
    // Called right before the window creates its web profile: carries out a
    // recorded graphics-cache clear when no other window uses the profile
    // and takes this window's hold on it, released with the returned handle
    // once the profile is destroyed. Nothing when not set.
    std::function<std::shared_ptr<void>()> profile_use;
};

// The module's entry: the desktop shell's whole life; answers the event
// loop's exit status. Failures before the loop are thrown.
using ShellRun = int (*)(const ShellLaunch*);
inline constexpr std::string_view FRONTEND_MISSING = "请先构建共同前端。";
inline constexpr std::string_view NO_DISPLAY =
    "The desktop shell needs a display: set DISPLAY or WAYLAND_DISPLAY (or QT_QPA_PLATFORM=offscreen)";
// Chromium refuses to start its sandbox as root and ends the process with a
// line of its own among the engine's start-up output.
inline constexpr std::string_view ROOT_NEEDS_SANDBOX_OFF =
    "The desktop shell runs as root, where the browser engine's sandbox cannot start: "
    "set QTWEBENGINE_DISABLE_SANDBOX=1 (or start zav as an ordinary user)";
inline constexpr const char* SHELL_ENTRY_SYMBOL = "zav_shell_run";

// What the executable passes to the feedback-manager window's entry.
struct FeedbackManagerLaunch {
    std::filesystem::path frontend;  // holds feedback-manager.html
    std::filesystem::path root;      // the manager's folder (profile storage)
    // The single instance's local socket name for this user and data root.
    std::string instance_name;
    bool tray = true;
    // The staff-side channel behind the page's `feedback` object.
    std::function<std::unique_ptr<FeedbackChannel>(FeedbackChannelCallbacks)> open_feedback;
    // The text of a refused start while another instance holds the name.
    std::string already_running;
};
using FeedbackManagerRun = int (*)(const FeedbackManagerLaunch*);
inline constexpr const char* FEEDBACK_MANAGER_ENTRY_SYMBOL = "zav_feedback_manager_run";
inline constexpr const char* SHELL_MODULE_NAME = "zav_shell.so";

}  // namespace zav_desktop

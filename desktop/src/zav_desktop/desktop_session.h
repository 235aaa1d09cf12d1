#pragma once
// The services of one desktop window and the request table of its `files`
// object, without any user-interface code.
//
//   auto session = start_desktop_services({.jobs_path = jobs, .local_files_root = files});
//   session->invoke(R"({"op":"hello"})", hooks);   // {"ok":true,"value":{"kind":"desktop",...}}
//   auto task = session->decode_task(text);
//   session->run_task(*task.envelope);
//
// Replies follow one convention: {"ok": true, "value": ...} or {"ok": false,
// "error": text[, "display": {...}]}.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zav_desktop/file_provider.h"
#include "zav_desktop/local_service.h"
#include "zav_desktop/m16_bridge.h"
#include "zav_desktop/m16_check_seam.h"
#include "zav_desktop/manual_packs.h"
#include "zav_desktop/native_i18n.h"
#include "zav_desktop/shell_interface.h"
#include "zav_desktop/task_bridge.h"
#include "zav_desktop/update_coordinator.h"
#include "zav_desktop/vocal_tract/client.h"
#include "zav_desktop/vocal_tract/files.h"

namespace zav_desktop {

inline constexpr std::size_t MAX_INVOKE_CHARS = 8192;
inline constexpr std::size_t MAX_REQUEST_ID_CHARS = 64;
inline constexpr std::string_view REQUEST_TOO_LONG = "请求过长。";
inline constexpr std::string_view UNSUPPORTED_REQUEST = "不支持的请求。";
inline constexpr std::string_view UNSUPPORTED_OPERATION = "不支持的操作。";
inline constexpr std::string_view READ_FAILED = "读取失败，请检查文件格式或重新选择目录。";
inline constexpr std::string_view TASK_REQUEST_INVALID = "请求结构或大小不正确。";
inline constexpr std::string_view TASK_FAILED = "任务操作失败，请检查文件关联、目录权限或任务服务。";
inline constexpr std::string_view TASK_BUSY = "任务操作正在进行，请稍候。";
inline constexpr std::string_view MANUAL_PACK_BUSY = "manual.pack.installBusy";
inline constexpr std::string_view RECORDING_DEVICE_IN_USE = "录音模块正在使用输入设备，请先停止录音或录前检测。";
// The keys of a `preview` request, all required and no other.
inline constexpr std::string_view PREVIEW_KEYS[] = {"id", "start", "end", "width", "channel"};
// The failure codes a spectrogram preview passes on to the page; any other
// failure (a malformed request, a refused file included) is PREVIEW_FAILED.
inline constexpr std::string_view PREVIEW_PASSED_CODES[] = {"preview_busy", "preview_runtime_unavailable",
                                                            "preview_timeout", "preview_memory_exceeded",
                                                            "invalid_spectrogram_input"};

// Where a desktop session starts its local service.
struct DesktopServiceOptions {
    std::optional<std::string> jobs_path;
    std::optional<std::string> local_files_root;
    std::optional<std::string> reaper_binary;
    // The program started as the service; default this executable.
    std::optional<std::string> executable;
    // The window's language preference file; none keeps "zh-CN".
    std::optional<std::filesystem::path> language_file;
    // The page's settings file beside it; none keeps them for the session only.
    std::optional<std::filesystem::path> page_settings_file;
    // The folders last chosen per purpose, for `reopen`; none keeps them for
    // the session only.
    std::optional<std::filesystem::path> chosen_folders_file;
    // The user data root under which the Linux science runtime is prepared
    // for the service (service_runtime.h); none starts the service as it is.
    std::optional<std::filesystem::path> runtime_root;
    // The vocal-tract worker's native resources and profile folders; without
    // resources the window answers vocal-tract requests as unsupported.
    std::optional<std::filesystem::path> vocal_resources;
    std::optional<std::filesystem::path> vocal_profile;
    std::optional<std::filesystem::path> vocal_legacy_profile;
};

// The reply texts of the convention.
std::string success_reply(const nlohmann::json& value);
std::string failure_reply(std::string_view error);
// A failure reply from an exception: its text, and its display descriptor
// when it carries one.
std::string failure_reply(const std::exception& failure);

// The slot of a task envelope by its `op` (and `action`).
TaskSlot task_slot(const nlohmann::json& envelope);

class DesktopSession final : public ShellServices {
public:
    // Starts the local service; throws when it does not become ready.
    explicit DesktopSession(const DesktopServiceOptions& options);
    ~DesktopSession() override;

    std::string invoke(const std::string& request, const NativeHooks& hooks) override;
    DecodedTask decode_task(const std::string& request) override;
    std::string run_task(const nlohmann::json& envelope) override;
    std::string busy_reply(TaskSlot slot) override;
    std::string run_preview(const std::string& request) override;
    std::string run_vocal(const std::string& request) override;
    std::string run_vocal_file(const std::string& request, const std::optional<std::filesystem::path>& path) override;
    std::string run_recording(const std::string& request) override;
    bool close_recording() override;
    std::string recording_check(const std::string& request) override;
    std::string service_url() override;
    std::string text(std::string_view key) override;
    std::optional<std::filesystem::path> download_folder() override;
    FigureFontReader figure_font_reader() override;
    std::unique_ptr<UpdateChannel> open_updates(UpdateChannelCallbacks callbacks) override;
    std::unique_ptr<FeedbackChannel> open_feedback(FeedbackChannelCallbacks callbacks) override;
    void close_task_bridge() override;
    void close_provider() override;
    void close_service() override;

    FileProvider& provider() { return provider_; }
    LocalService& service() { return service_; }
    TaskBridge& tasks() { return tasks_; }
    NativeLocale& locale() { return locale_; }

private:
    nlohmann::json operation(const nlohmann::json& request, const NativeHooks& hooks);
    // The close coordination's busy reason (update wording) and its clearing
    // of the result caches ({"complete", "kept"}).
    std::string close_busy(bool jobs, const std::function<bool()>& files_busy);
    // The `manual_packs` task operation: {op, action, ...body}.
    std::string run_manual_pack(const nlohmann::json& envelope);
    nlohmann::json clear_result_caches();

    NativeLocale locale_;
    PagePreferences page_settings_;
    ChosenFolders chosen_folders_;
    FileProvider provider_;
    LocalService service_;
    TaskBridge tasks_;
    DesktopServiceOptions options_;
    std::mutex vocal_lock_;
    std::unique_ptr<vocal_tract::VocalTractClient> vocal_;
    vocal_tract::VocalFiles vocal_files_;
    vocal_tract::VocalTractClient* vocal_client();
    // The recording bridge, made on the first recording request or folder
    // choice; m16_exists_ is read without the lock.
    std::mutex m16_lock_;
    std::unique_ptr<M16Bridge> m16_;
    std::atomic<M16Bridge*> m16_ptr_{nullptr};
    M16Bridge& m16();
    M16CheckSeam m16_check_;
    // The window's close coordination, made with its `updates` object.
    std::mutex coordinator_lock_;
    std::shared_ptr<UpdateCoordinator> coordinator_;
    // The translated manual packs, made on the first manual-pack operation.
    std::mutex packs_lock_;
    bool packs_closed_ = false;
    std::unique_ptr<ManualPackManager> packs_;
};

// The one place a desktop window's services start. The desktop entry calls
// it on a thread of its own (shell_loader.cpp), beside the window's start-up:
// what the service needs prepared first goes here when it only touches its
// own files and the child's options, or before that thread starts when it
// changes the process environment.
std::unique_ptr<DesktopSession> start_desktop_services(const DesktopServiceOptions& options);

}  // namespace zav_desktop

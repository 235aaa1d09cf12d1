#pragma once
// The one owner of desktop recording in a window: the folder grants, the
// open project, the running capture or probe, the playback, the background
// processing job, the module's audio clipboard, the noise sample and the
// last take preview. The page sends requests {op, ...}; each runs under one
// re-entrant lock (also taken by close on the GUI thread) and answers a
// JSON value or throws a failure whose text is shown unchanged.
//
//   RecordingService service(&backend);
//   auto grant = service.grant(folder, "new");
//   service.dispatch({{"op", "open"}, {"grant", grant["grant"]}, {"create", true}});
//   service.dispatch({{"op", "start"}, {"config", config}});
//   ... service.dispatch({{"op", "status"}}) ...
//   service.dispatch({{"op", "stop"}});          // the take appears in the view
//   service.close();
//
// Editing never touches samples: every change appends a version whose edit
// list points into chunk files that already exist; undo and redo move the
// take's head along stacks of version indices.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "zav_desktop/recording/capture.h"
#include "zav_desktop/recording/device_backend.h"
#include "zav_desktop/recording/playback.h"
#include "zav_desktop/recording/storage.h"
#include "zav_worker/native/child_process.h"

namespace zav_desktop::recording {

inline constexpr std::size_t MAX_TASKS = 10000;
inline constexpr std::size_t MAX_TASK_TEXT = 20000;
inline constexpr std::int64_t PREVIEW_MIN_WIDTH = 32;
inline constexpr std::int64_t PREVIEW_MAX_WIDTH = 1600;
inline constexpr std::int64_t PREVIEW_DEFAULT_WIDTH = 900;
inline constexpr std::size_t PREVIEW_CACHE_BYTES = 4000000;
inline constexpr double NOISE_MAX_SECONDS = 60.0;
inline constexpr double JOB_LIMIT_SECONDS = 1800.0;
inline constexpr double CLOSE_JOB_WAIT_SECONDS = 3.0;
inline constexpr double CHILD_KILL_WAIT_SECONDS = 2.0;
inline constexpr int PROCESSING_NICENESS = 5;
// The worker entry that runs one processing job in a child process.
inline constexpr const char* PROCESS_MODULE = "zav_desktop.recording_process";

inline constexpr const char* NATIVE_PLATFORM_PENDING = "当前平台尚未通过原生录音准入，Windows 桌面为首版开发目标";
inline constexpr const char* DEVICE_LIBRARY_PREFIX = "原生设备库不可用：";
inline constexpr const char* OPEN_PROJECT_FIRST = "请先新建或打开本地录音工程";
inline constexpr const char* STOP_CAPTURE_FIRST = "请先停止录音或录前检测";
inline constexpr const char* BACKGROUND_JOB_PENDING = "后台处理或导出尚未结束，请等待或取消";
inline constexpr const char* TAKE_MISSING = "录音条目不存在";
inline constexpr const char* GRANT_INVALID = "目录授权无效，请重新选择";
inline constexpr const char* STOP_BEFORE_DEVICE_REFRESH = "请先停止录音或录前检测，再刷新设备";
inline constexpr const char* STOP_CAPTURE_AND_PROCESSING = "请先停止采集和后台处理";
inline constexpr const char* TASK_COUNT_LIMIT = "任务清单超过 10000 条";
inline constexpr const char* TASK_ID_INVALID = "任务编号为空或重复";
inline constexpr const char* TASK_TEXT_INVALID = "任务文本无效或过长";
inline constexpr const char* FILENAME_UNSAFE = "文件名不安全或重复";
inline constexpr const char* TASK_STATUS_INVALID = "任务状态无效";
inline constexpr const char* NATIVE_CAPTURE_UNAVAILABLE = "当前平台尚未开放原生录音能力";
inline constexpr const char* TASK_NOT_FOUND = "所选录音任务不存在，请重新选择任务";
inline constexpr const char* TASK_DISABLED = "当前任务未启用";
inline constexpr const char* RECOVERY_MISSING = "恢复条目不存在";
inline constexpr const char* RESIDUAL_UNSUPPORTED = "差分预听仅支持帧长一致的降噪或增益版本及其直接来源";
inline constexpr const char* OPERATION_UNSUPPORTED = "录音不支持该操作";
inline constexpr const char* NO_AUDIO_CAPTURED = "未采集到有效音频，未创建空录音条目";
inline constexpr const char* EMPTY_EDIT = "操作会产生空录音，已保留当前版本";
inline constexpr const char* CLIPBOARD_EMPTY = "模块音频剪贴板为空";
inline constexpr const char* PASTE_FORMAT_MISMATCH = "仅允许同采样率、同通道结构和角色粘贴，不自动重采样";
inline constexpr const char* EDIT_COMMAND_UNKNOWN = "未知编辑命令";
inline constexpr const char* HISTORY_VERSION_MISSING = "历史版本不存在";
inline constexpr const char* PREVIEW_RANGE_INVALID = "预览范围为空或越界";
inline constexpr const char* NOISE_SAMPLE_ROLE = "噪声样本必须来自麦克风通道，EGG 禁止降噪";
inline constexpr const char* NOISE_SAMPLE_DURATION = "噪声样本需至少 3072 帧、最多 60 秒";
inline constexpr const char* REQUEST_FIELD_INVALID = "录音请求字段缺失或类型无效";
inline constexpr const char* VERSION_INDEX_OUT_OF_RANGE = "录音版本不存在";
inline constexpr const char* PROCESSING_UNSUPPORTED = "不支持的处理";
inline constexpr const char* MATCHING_NOISE_REQUIRED = "请先设置相同采样率的噪声样本";
inline constexpr const char* SELECT_AUDIO_CHANNEL = "请选择音频通道，EGG 通道不参与处理";
inline constexpr const char* PROCESSING_CANCELLED = "处理已取消，原始和当前版本保留";
inline constexpr const char* PROCESSING_TIMEOUT = "本地处理超过 30 分钟，已请求取消，原始版本保留";
inline constexpr const char* PROCESSING_ABORTED = "后台处理异常退出，未提交新版本";
inline constexpr const char* SOURCE_VERSION_CHANGED = "处理期间源版本变化，未提交派生结果";
inline constexpr const char* DERIVED_FRAME_MISMATCH = "派生处理帧数不一致";
inline constexpr const char* IMPORT_UNREADABLE = "无法读取所选音频文件";
inline constexpr const char* IMPORT_FORMAT = "导入的音频须为 1 至 8 个通道、采样率 1000 至 96000 Hz 且含有音频";
inline constexpr const char* IMPORT_DISK_SPACE = "磁盘剩余空间不足，未导入音频";
// Imported audio files: the rates the display spectra accept.
inline constexpr int IMPORT_MIN_RATE = 1000;
inline constexpr int IMPORT_MAX_RATE = 96000;

// A refused recording request, with its user-facing text.
class RecordingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How the service reaches the world beyond its lock.
struct RecordingServiceOptions {
    // Whether captures may use the platform's own device library when no
    // backend is handed in (never on a platform without one).
    bool native_devices = false;
    // Runs a processing job's work (the processing child's body) and
    // reports when it ended; default: on a thread of the service.
    std::function<void(const Json& request, const fs::path& result, const fs::path& cancel)> run_job;
    // The program whose worker switch runs a processing job as a child of
    // its own (this executable in the window); none runs it on a thread.
    std::optional<std::string> executable;
    // Frames per exported WAV file at most (smaller in tests).
    std::int64_t export_frames = 16000000;
};

class RecordingService {
public:
    explicit RecordingService(DeviceBackend* backend = nullptr, RecordingServiceOptions options = {});
    ~RecordingService();
    RecordingService(const RecordingService&) = delete;
    RecordingService& operator=(const RecordingService&) = delete;

    Json dispatch(const Json& request);
    // A token for a folder the user picked, for one purpose ("new", "open",
    // "export"), or for an audio file picked for "import".
    Json grant(const fs::path& folder, const std::string& purpose);
    // Read without the lock.
    bool recording() const { return recording_.load(); }
    bool capturing() const { return capturing_.load(); }
    bool job_running() const { return job_exists_.load(); }
    bool close();

    // For the self-verification modes, which lend a window's service a
    // synthetic sound device and watch it work:
    // the backend in use; a new one only while nothing captures, plays or
    // processes (false, unchanged, otherwise).
    DeviceBackend* backend() const;
    bool set_backend(DeviceBackend* backend);
    // Called with every request before it waits for the lock; none by default.
    void set_request_hook(std::function<void(const Json&)> hook);
    // {project (folder or null), capture {received, config, task, probe} or
    // null, job {kind, pid} or null, player, last_job}: last_job is the
    // latest processing or export job {serial, kind, start_method ("spawn"
    // for a child, "thread"), pid, executable, ended, exitcode (a child's,
    // once it has ended)}.
    Json inspect();
    // The samples of take `take` (its index) at version `version` (the head
    // when negative): at most READ_WINDOW frames.
    AudioBlock read_version(std::size_t take, std::int64_t version);

private:
    struct Job {
        std::string kind;
        std::string take_id;
        std::string source_version;
        fs::path folder, result, cancel;
        std::chrono::steady_clock::time_point started;
        bool cancelled = false;
        std::thread worker;
        std::unique_ptr<zav_worker::native::ChildProcess> child;
        std::shared_ptr<std::atomic<bool>> ended;
        bool running();
        void terminate();
    };

    Json view() const;
    void require_project() const;
    void require_idle_project() const;
    void stop_playback();
    Json& find_take(Json& manifest, const std::string& id) const;
    const fs::path& resolve_grant(const Json& token, std::initializer_list<const char*> purposes) const;
    void set_capture(std::unique_ptr<Capture> capture);
    void commit_take(Json record, const Json& source = Json::object());
    Json append_version(const std::string& take_id, const EditList& spans, const std::string& kind,
                        const Json& metadata);
    Json poll_job();

    Json op_capabilities();
    Json op_devices();
    Json op_open(const Json& request);
    Json op_tasks(const Json& request);
    Json op_import(const Json& request);
    Json chosen_task(const Json& request) const;
    Json op_start(const Json& request, bool probe);
    Json op_stop();
    Json op_status(const Json& request);
    Json op_recover(const Json& request);
    Json op_select_take(const Json& request);
    Json op_preview(const Json& request);
    Json op_edit(const Json& request);
    Json op_history(const Json& request, const std::string& op);
    Json op_noise(const Json& request);
    Json op_process_start(const Json& request);
    Json op_job_cancel();
    Json op_export_start(const Json& request);
    Json op_play(const Json& request);
    Json op_play_stop();

    DeviceBackend* backend_;
    RecordingServiceOptions options_;
    mutable std::recursive_mutex mutex_;
    std::unique_ptr<Project> project_;
    std::unique_ptr<Capture> capture_;
    std::shared_ptr<Playback> player_;
    std::unique_ptr<Job> job_;
    std::optional<Json> clipboard_;
    std::optional<Json> noise_;
    std::map<std::string, std::pair<fs::path, std::string>> grants_;
    struct PreviewEntry {
        Json key;
        Json value;
    };
    std::optional<PreviewEntry> preview_cache_;
    std::atomic<bool> recording_{false};
    std::atomic<bool> capturing_{false};
    std::atomic<bool> job_exists_{false};
    Json last_job_;
    std::int64_t job_serial_ = 0;
    std::mutex hook_mutex_;
    std::function<void(const Json&)> request_hook_;
};

// The processing work of one job: reads the request's take version, runs
// denoise or gain in 131,072-frame core blocks with 1,024-frame halos,
// writes derived chunks under `derived/<id>/` and reports every step in the
// result file. Every outcome goes to the result file; nothing is thrown.
void process_audio(const fs::path& root, const Json& request, const fs::path& result,
                   const fs::path& cancel);
// The processing child's entry: arguments project folder, request file,
// result file, cancel marker. Lowers its own priority, ends with its parent.
int process_child(const std::vector<std::string>& arguments);

}  // namespace zav_desktop::recording

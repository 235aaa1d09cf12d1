#pragma once
// The native side of the page's lip video analysis: a granted video sent to
// the local task service in blocks of 262,144 bytes (each block read from
// the granted file under its fingerprint, so a file changed between blocks
// stops the upload), lip jobs created under the fixed local project, and
// the list of earlier lip jobs. Results are read through the task bridge's
// verified "result" operation. No science runs here.
//
//   M05Bridge bridge(task_bridge, provider, service);
//   bridge.invoke({{"op", "m05_catalog"}});                                  // the availability record
//   Json up = bridge.invoke({{"op", "m05_upload_begin"}, {"id", file_id}});  // {upload, name, size, sent}
//   bridge.invoke({{"op", "m05_upload_block"}, {"upload", up["upload"]}});   // {sent, size} until sent == size
//   Json video = bridge.invoke({{"op", "m05_upload_finish"}, {"upload", ...}});  // {asset_id, sha256, name}
//   Json job = bridge.invoke({{"op", "m05_create"}, {"body", request}});      // the job's view
//   Json jobs = bridge.invoke({{"op", "m05_history"}});                       // [{id, name}] of finished lip jobs
//   Json play = bridge.invoke({{"op", "m05_playback_info"}, {"job", id}});    // {token, name, size_bytes, sha256, origin_s, ...}
//   bridge.invoke({{"op", "m05_playback_block"}, {"token", t}, {"offset", 0}}); // {base64}
//   bridge.invoke({{"op", "m05_playback_release"}, {"token", t}});             // {released}
//
// The playback file is the media child's VP8/Opus derivative of the job's
// stored source video (m05_media_child.h, action "playback"), made in a
// private scratch folder of its own that goes with its token (or with the
// bridge).
//   Json page = bridge.invoke({{"op", "m05_events"}, {"id", job}, {"after", 0}});  // the job's events
//   bridge.invoke({{"op", "m05_replay"}, {"job", id}, {"start", 90}});         // {rows, start, complete}
//
// Writes into folders the user granted for output. Every file and folder is
// created new (never replaced, no link followed); a failed or aborted action
// removes what it created, and only while it is still what it created.
//   {"op": "m05_save_begin", "directory", "name", "size"[, "recording": true, "metadata_size"]}
//       -> {id, metadata_id}; then m05_save_block {id, offset, base64} in order,
//       m05_save_finish {id} (read back and checked), or m05_save_abort {id}
//   {"op": "m05_inspect_begin", "size"} -> {id}: a recording only inspected
//       (its waveform) at its finish, never kept
//   {"op": "m05_native_capture_start", "directory", "seconds"} -> {id, folder}; then
//   {"op": "m05_native_capture_stop", "id"} -> {folder, record} (capture.json's record)
//   {"op": "m05_recording_input", "token"} -> a saved recording as a new lip input
//   {"op": "m05_save", "job", "directory", "offset", "action"[, "options"]}
//       -> {saved, directory}: a finished result copied, verified and aligned
//   {"op": "m05_export_animation", "job", "directory", "offset", "format",
//       "quality", "export_id"} -> {saved, file}; m05_cancel_export {export_id}
// Media is rendered by the media child in a private scratch folder and then
// published into the user's folder by this bridge, so a child that is
// stopped or fails leaves nothing there.
//
// Exports and result saves run beside the one task slot (up to
// MEDIA_TASK_SLOTS at a time, shell_interface.h) and m05_cancel_export and m05_events outside
// any slot (desktop_session.h): a long render never blocks the page's other
// tasks or its own cancellation. The tables they share are guarded by one
// mutex; the child runs outside it.
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "zav_contracts/sha256.h"
#include "zav_desktop/file_provider.h"
#include "zav_desktop/local_service.h"
#include "zav_desktop/m05_capture.h"
#include "zav_desktop/m05_replay.h"
#include "zav_desktop/native_i18n.h"

namespace zav_desktop {

class TaskBridge;

inline constexpr std::string_view M05_OPERATION = "lip_analysis";
inline constexpr std::uint64_t M05_BLOCK_BYTES = 262'144;
inline constexpr std::uint64_t M05_MAX_VIDEO_BYTES = 128'000'000;
// Uploads one window may have open at once (the service allows eight).
inline constexpr std::size_t M05_MAX_OPEN_UPLOADS = 2;
inline constexpr std::string_view M05_VIDEO_SUFFIXES[] = {".mp4", ".mov", ".avi", ".mkv", ".wmv", ".m4v", ".webm"};

inline constexpr std::string_view M05_UNSUPPORTED = "errors.lips.unsupportedOperation";
inline constexpr std::string_view M05_UNAVAILABLE = "errors.lips.analysisUnavailable";
inline constexpr std::string_view M05_VIDEO_TYPE = "errors.lips.videoTypeInvalid";
inline constexpr std::string_view M05_VIDEO_SIZE = "errors.lips.videoSizeLimit";
inline constexpr std::string_view M05_UPLOAD_EXPIRED = "errors.lips.uploadSessionExpired";
inline constexpr std::string_view M05_VIDEO_CHANGED = "errors.lips.videoChangedDuringUpload";
inline constexpr std::string_view M05_PROJECT_MISMATCH = "errors.speedPitch.projectMismatch";
inline constexpr std::string_view M05_RESULT_UNAVAILABLE = "errors.lips.fullResultUnavailable";
inline constexpr std::string_view M05_METADATA_INCOMPLETE = "errors.lips.resultInfoIncomplete";
inline constexpr std::string_view M05_METADATA_MISMATCH = "errors.lips.resultInfoValidationFailed";
inline constexpr std::string_view M05_MEDIA_BUDGET = "errors.lips.mediaReadBudget";
inline constexpr std::string_view M05_MEDIA_MISMATCH = "errors.lips.mediaReadValidationFailed";
inline constexpr std::string_view M05_SOURCE_MISSING = "errors.lips.historyVideoMissing";
inline constexpr std::string_view M05_PLAYBACK_BUSY = "errors.lips.replayPreparationBusy";
inline constexpr std::string_view M05_PLAYBACK_DISK = "errors.lips.replayDiskSpace";
inline constexpr std::string_view M05_PLAYBACK_RANGE = "errors.lips.replayReadRangeInvalid";
inline constexpr std::string_view M05_SOURCE_RANGE = "errors.lips.videoReadRangeInvalid";
inline constexpr std::string_view M05_PLAYBACK_TIMEOUT = "errors.m05.playbackTimeout";
inline constexpr std::string_view M05_PLAYBACK_INCOMPLETE = "errors.m05.playbackIncomplete";
inline constexpr std::string_view M05_RECORDING_TIMEOUT = "errors.m05.recordingSaveTimeout";
inline constexpr std::string_view M05_RECORDING_INCOMPLETE = "errors.m05.recordingEncodingIncomplete";
inline constexpr std::string_view M05_MP4_SAVE_FAILED = "errors.m05.mp4SaveFailed";
inline constexpr std::string_view M05_EXPORT_CANCELLED = "errors.lips.animationExportCancelled";
inline constexpr std::string_view M05_LIP_RESULT_UNAVAILABLE = "errors.lips.resultUnavailable";
inline constexpr std::string_view M05_WAVE_BUDGET = "errors.lips.audioMissingOrWaveformBudget";
inline constexpr std::string_view M05_WAVE_MISMATCH = "errors.lips.audioInspectionValidationFailed";
inline constexpr std::string_view M05_INSPECT_BUDGET = "errors.lips.mediaInspectionBudget";
inline constexpr std::string_view M05_SAVE_PARAMETERS = "errors.lips.recordingSaveParametersInvalid";
inline constexpr std::string_view M05_TOO_MANY_SAVES = "errors.lips.tooManyPendingSaves";
inline constexpr std::string_view M05_OUTPUT_DISK = "errors.lips.outputDiskSpace";
inline constexpr std::string_view M05_TEMPORARY_DISK = "errors.lips.temporaryDiskSpace";
inline constexpr std::string_view M05_CAPTURE_BUDGET = "errors.lips.captureSaveBudget";
inline constexpr std::string_view M05_SESSION_EXPIRED = "errors.lips.saveSessionExpired";
inline constexpr std::string_view M05_BLOCK_INVALID = "errors.lips.saveChunkInvalid";
inline constexpr std::string_view M05_FILE_CHANGED = "errors.lips.savedFileChanged";
inline constexpr std::string_view M05_SAVE_INCOMPLETE = "errors.lips.recordingSaveIncomplete";
inline constexpr std::string_view M05_SAVE_MISMATCH = "errors.lips.recordingValidationFailed";
inline constexpr std::string_view M05_CANDIDATE_INCOMPLETE = "errors.lips.candidateSaveIncomplete";
inline constexpr std::string_view M05_SAVE_FIRST = "errors.lips.saveRecordingFirst";
inline constexpr std::string_view M05_SAVED_MP4_CHANGED = "errors.lips.savedMp4Changed";
inline constexpr std::string_view M05_OUTPUT_DIRECTORY = "errors.lips.selectOutputDirectory";
inline constexpr std::string_view M05_OFFSET_INVALID = "errors.lips.invalidOffset";
inline constexpr std::string_view M05_SAVE_OPTIONS = "errors.lips.resultSaveOptionsInvalid";
inline constexpr std::string_view M05_UNSAFE_NAME = "errors.lips.unsafeResultName";
inline constexpr std::string_view M05_EXPORT_DISK = "errors.lips.mediaExportDiskSpace";
inline constexpr std::string_view M05_ANIMATION_INCOMPLETE = "errors.lips.animationResultIncomplete";
inline constexpr std::string_view M05_SAVE_SOURCE_MISSING = "errors.lips.historyVideoMissingForSave";
inline constexpr std::string_view M05_ANIMATION_SETTINGS = "errors.lips.animationSettingsInvalid";
inline constexpr std::string_view M05_EXPORT_BUSY = "errors.lips.animationExportBusy";
// Native capture: the refusals of the capture role and of this bridge, each
// with its catalogue key; any other failure of a capture is NATIVE_CAPTURE_FAILED.
inline constexpr std::pair<std::string_view, std::string_view> NATIVE_CAPTURE_TEXTS[] = {
    {m05_capture::CAPTURE_LIMITS, "errors.lips.nativeCaptureLimits"},
    {m05_capture::CAPTURE_DISK_SPACE, "errors.lips.nativeCaptureDiskSpace"},
    {m05_capture::CAPTURE_NO_DEVICE, "errors.lips.nativeCaptureDeviceUnavailable"},
    {m05_capture::CAPTURE_FOLDER_EXISTS, "errors.lips.nativeCaptureFolderExists"},
    {m05_capture::CAMERA_OPEN_FAILED, "errors.lips.cameraOpenFailed"},
    {m05_capture::CAMERA_RESOLUTION_LIMIT, "errors.lips.cameraResolutionLimit"},
    {m05_capture::MICROPHONE_OPEN_FAILED, "errors.lips.microphoneOpenFailed"},
    {"native_capture_busy", "errors.lips.nativeCaptureBusy"},
    {"native_capture_unknown", "errors.lips.nativeCaptureUnknown"},
};
inline constexpr std::string_view NATIVE_CAPTURE_FAILED = "errors.lips.nativeCaptureFailed";
// A capture that could not begin for a reason no key above names: the
// reason is shown as the role gave it.
inline constexpr std::string_view NATIVE_CAPTURE_NOT_STARTED = "errors.lips.nativeCaptureNotStarted";

// Why a capture role that did not begin recording refused, from its first
// line: {"error": code} when it refused before making the folder, or the
// capture's record when setting up failed after (its first listed failure,
// "camera_resolution_limit" or "type:message"). The catalogue key with its
// values; NATIVE_CAPTURE_FAILED when the line tells nothing.
struct CaptureRefusal {
    std::string_view key;
    NativeValues values;
};
CaptureRefusal capture_start_refusal(const nlohmann::json& first);
// The sample rate the capture role records sound at.
inline constexpr int NATIVE_CAPTURE_RATE = 48'000;
// How long the capture role may take to open its devices and begin.
inline constexpr std::chrono::milliseconds NATIVE_CAPTURE_START_WAIT{20'000};

inline constexpr std::int64_t M05_METADATA_MAX_BYTES = 16'000'000;
inline constexpr std::int64_t M05_MEDIA_READ_MAX_BYTES = 512'000'000;
inline constexpr std::int64_t M05_PLAYBACK_RESERVE_BYTES = 650'000'000;
inline constexpr std::size_t M05_MAX_PLAYBACKS = 2;
inline constexpr std::size_t M05_METADATA_CACHE = 100;
inline constexpr std::size_t M05_HISTORY_MAX = 100;
inline constexpr std::int64_t M05_SAVE_MAX_BYTES = 128'000'000;
inline constexpr std::int64_t M05_CAPTURE_MAX_BYTES = 36'000'000;
inline constexpr std::int64_t M05_WAVE_MAX_BYTES = 128'000'000;
inline constexpr std::int64_t M05_RECORDING_DISK_MARGIN = 600'000'000;
inline constexpr std::int64_t M05_PLAIN_DISK_MARGIN = 64'000'000;
inline constexpr std::int64_t M05_EXPORT_TARGET_RESERVE = 650'000'000;
inline constexpr std::int64_t M05_EXPORT_TEMPORARY_RESERVE = 1'000'000'000;
inline constexpr double M05_MEDIA_CHILD_SECONDS = 620.0;
inline constexpr std::size_t M05_MAX_WRITES = 8;
inline constexpr std::size_t M05_MAX_RECORDINGS = 8;
inline constexpr std::size_t M05_MAX_EXPORTS = 4;

class M05Bridge {
public:
    M05Bridge(TaskBridge& tasks, FileProvider& provider, LocalService& service);
    ~M05Bridge();
    M05Bridge(const M05Bridge&) = delete;
    M05Bridge& operator=(const M05Bridge&) = delete;

    // Dispatches one envelope whose `op` begins with "m05_".
    nlohmann::json invoke(const nlohmann::json& envelope);

    // What one action created in a user's folder (removed when it fails).
    struct Created;

private:
    struct Upload {
        std::string file_id;
        std::string name;
        std::uint64_t size = 0;
        std::uint64_t sent = 0;
        std::unique_ptr<zav_worker::Sha256> digest;
        bool busy = false;
    };

    nlohmann::json catalog();
    nlohmann::json upload_begin(const nlohmann::json& envelope);
    nlohmann::json upload_block(const nlohmann::json& envelope);
    nlohmann::json upload_finish(const nlohmann::json& envelope);
    nlohmann::json upload_abort(const nlohmann::json& envelope);
    nlohmann::json create(const nlohmann::json& envelope);
    nlohmann::json history();
    nlohmann::json events(const nlohmann::json& envelope);
    nlohmann::json source_info(const nlohmann::json& envelope);
    nlohmann::json source_block(const nlohmann::json& envelope);
    nlohmann::json playback_info(const nlohmann::json& envelope);
    nlohmann::json playback_block(const nlohmann::json& envelope);
    nlohmann::json playback_release(const nlohmann::json& envelope);
    nlohmann::json repeat(const nlohmann::json& envelope);
    nlohmann::json replay(const nlohmann::json& envelope);
    nlohmann::json audio_preview(const nlohmann::json& envelope);
    nlohmann::json inspect_begin(const nlohmann::json& envelope);
    nlohmann::json save_begin(const nlohmann::json& envelope);
    nlohmann::json save_block(const nlohmann::json& envelope);
    nlohmann::json save_finish(const nlohmann::json& envelope);
    nlohmann::json save_abort(const nlohmann::json& envelope);
    nlohmann::json recording_input(const nlohmann::json& envelope);
    nlohmann::json save_result(const nlohmann::json& envelope);
    nlohmann::json export_animation(const nlohmann::json& envelope);
    nlohmann::json cancel_export(const nlohmann::json& envelope);
    // Native capture in a child of its own (`zav --lip-capture`) into a new
    // "M05-capture-<8>" folder of an output grant; stop sends it SIGINT and
    // answers its summary with the seconds of sound recorded.
    nlohmann::json native_capture_start(const nlohmann::json& envelope);
    nlohmann::json native_capture_stop(const nlohmann::json& envelope);

    // Runs the media child on `source` (a file in a scratch folder of its
    // own) with the request `action` and `extra` fields; its answer's value.
    // With action "export" the source is removed after success.
    nlohmann::json export_recording(const std::filesystem::path& source, const std::string& action,
                                    const std::optional<std::filesystem::path>& destination,
                                    const std::shared_ptr<std::atomic<bool>>& cancel, const nlohmann::json& extra);
    // Renders result media of a finished job and publishes it into `target`;
    // the child's record {files, animation}. Files it published are listed
    // in `created` (removed again by the caller's failure).
    nlohmann::json render_result(const nlohmann::json& view, const std::filesystem::path& target,
                                 const nlohmann::json& options, double offset, const std::string& animation_name,
                                 const std::shared_ptr<std::atomic<bool>>& cancel, std::int64_t base_bytes,
                                 Created& created);

    // A succeeded lip job's view, else M05_RESULT_UNAVAILABLE.
    nlohmann::json checked_job(const std::string& job_id);
    // The job's parsed manifest.json, read in verified ranges and cached by
    // (job, digest).
    nlohmann::json result_metadata(const nlohmann::json& view);
    // The stored source video's record of a finished job.
    nlohmann::json source_asset(const nlohmann::json& envelope);
    // Copies a stored file (managed result or input record) to a new file.
    // Into a user's folder, `created` lists the new file.
    void download_file(const nlohmann::json& record, const std::filesystem::path& target, Created* created = nullptr);

    struct Playback {
        std::filesystem::path scratch;
        std::filesystem::path path;
        nlohmann::json info;
    };

    struct WriteSession {
        std::filesystem::path path;
        std::int64_t size = 0;
        std::int64_t written = 0;
        std::shared_ptr<zav_worker::Sha256> hash;
        std::optional<std::string> digest;  // the running hash, once finished
        std::uint64_t device = 0;           // identity of the created file
        std::uint64_t inode = 0;
        std::filesystem::path scratch;
        bool inspect = false;
        bool plain = false;
        std::shared_ptr<WriteSession> metadata;
        std::filesystem::path destination;
        std::uint64_t destination_device = 0;
        std::uint64_t destination_inode = 0;
    };

    TaskBridge& tasks_;
    FileProvider& provider_;
    LocalService& service_;
    std::mutex mutex_;
    std::map<std::string, Upload> uploads_;
    std::deque<std::pair<std::string, nlohmann::json>> metadata_;  // "job|sha256" -> manifest, oldest first
    std::map<std::string, Playback> playbacks_;
    std::map<std::string, std::shared_ptr<WriteSession>> writes_;
    std::deque<std::pair<std::string, std::pair<std::filesystem::path, std::string>>> recordings_;  // oldest first
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> exports_;
    // Forks the capture role for the envelope's folder and seconds.
    nlohmann::json launch_capture(const nlohmann::json& envelope);
    struct NativeCapture {
        int pid = -1;
        int out = -1;  // the child's standard output
        std::string folder;
    };
    std::map<std::string, NativeCapture> captures_;  // at most one
    ReplayReader replay_;
};

}  // namespace zav_desktop

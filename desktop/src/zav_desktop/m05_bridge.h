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
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zav_contracts/sha256.h"
#include "zav_desktop/file_provider.h"
#include "zav_desktop/local_service.h"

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

inline constexpr std::int64_t M05_METADATA_MAX_BYTES = 16'000'000;
inline constexpr std::int64_t M05_MEDIA_READ_MAX_BYTES = 512'000'000;
inline constexpr std::int64_t M05_PLAYBACK_RESERVE_BYTES = 650'000'000;
inline constexpr std::size_t M05_MAX_PLAYBACKS = 2;
inline constexpr std::size_t M05_METADATA_CACHE = 100;
inline constexpr std::size_t M05_HISTORY_MAX = 100;

class M05Bridge {
public:
    M05Bridge(TaskBridge& tasks, FileProvider& provider, LocalService& service);
    ~M05Bridge();
    M05Bridge(const M05Bridge&) = delete;
    M05Bridge& operator=(const M05Bridge&) = delete;

    // Dispatches one envelope whose `op` begins with "m05_".
    nlohmann::json invoke(const nlohmann::json& envelope);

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

    // A succeeded lip job's view, else M05_RESULT_UNAVAILABLE.
    nlohmann::json checked_job(const std::string& job_id);
    // The job's parsed manifest.json, read in verified ranges and cached by
    // (job, digest).
    nlohmann::json result_metadata(const nlohmann::json& view);
    // The stored source video's record of a finished job.
    nlohmann::json source_asset(const nlohmann::json& envelope);
    // Copies a stored file (managed result or input record) to a new file.
    void download_file(const nlohmann::json& record, const std::filesystem::path& target);

    struct Playback {
        std::filesystem::path scratch;
        std::filesystem::path path;
        nlohmann::json info;
    };

    TaskBridge& tasks_;
    FileProvider& provider_;
    LocalService& service_;
    std::mutex mutex_;
    std::map<std::string, Upload> uploads_;
    std::deque<std::pair<std::string, nlohmann::json>> metadata_;  // "job|sha256" -> manifest, oldest first
    std::map<std::string, Playback> playbacks_;
};

}  // namespace zav_desktop

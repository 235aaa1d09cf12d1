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
//   Json jobs = bridge.invoke({{"op", "m05_history"}});                       // the lip jobs, newest first
//   Json page = bridge.invoke({{"op", "m05_events"}, {"id", job}, {"after", 0}});  // the job's events
#include <cstddef>
#include <cstdint>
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

class M05Bridge {
public:
    M05Bridge(TaskBridge& tasks, FileProvider& provider, LocalService& service);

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

    TaskBridge& tasks_;
    FileProvider& provider_;
    LocalService& service_;
    std::mutex mutex_;
    std::map<std::string, Upload> uploads_;
};

}  // namespace zav_desktop

#pragma once
// The hosted vocal-tract child: the process behind one hosted session of the
// server (zav_worker/vocal_sessions.h). It holds the shared runtime session
// over an engine of its own with the device-free ports (zav_worker/vocal_web.h),
// applies the web limits (no continuous phonation, 0.5 s test sounds, at
// most 5 s of keyframes, videos of at most 60 s) and answers one JSON line
// per request.
//
//   zav --zav-worker zav_worker.vocal_child --resources <vocal-tract folder>
//
//   in   {"request_id": "<32 hex>", "op": "pose", "body": {...}}
//   out  {"request_id": ..., "ok": true, "value": ...}
//        {"request_id": ..., "ok": false, "error": text [, "display": {key, values}]}
// Replies are ASCII (every other character escaped), without blanks, and
// leave in the order requests finish. Stops, `status` and `heartbeat` are
// answered on the reading thread; everything else runs in arrival order on
// one worker thread. Each request is stamped with the runtime's cancel
// generation as it is read, so a stop refuses a render still queued.
//
// One video export at a time (`video/begin`, `video/chunks`, `video/finish`,
// `video/cancel`): the page's encoded packets become a WebM, or an MP4 made
// by the transcoder in a bounded child of its own, inside a "video-" folder
// of ZAV_VOCAL_SCRATCH. The finished file comes back in the finish reply as
// `base64`, written out piece by piece; the folder is removed after every
// finish or cancel and when the child ends. A `video/cancel` is looked at as
// it is read, so it stops a finish that runs on the worker thread.
//
// On Linux the child bounds itself before it builds anything: the processors
// of ZAV_WEB_COMPUTE_CPUS, and the limits below.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace phonetic_core::vocal_tract {
class Engine;
}

namespace zav_worker {

inline constexpr std::string_view VOCAL_CHILD_MODULE = "zav_worker.vocal_child";
inline constexpr std::string_view VOCAL_RESOURCES_SWITCH = "--resources";
inline constexpr const char* VOCAL_SCRATCH_VARIABLE = "ZAV_VOCAL_SCRATCH";
inline constexpr const char* WEB_COMPUTE_CPUS_VARIABLE = "ZAV_WEB_COMPUTE_CPUS";

// Request lines in, reply lines out (line end included).
inline constexpr std::size_t VOCAL_REQUEST_BYTES = 9'000'000;
inline constexpr std::size_t VOCAL_REPLY_BYTES = 132'000'000;

// The child's own process limits (Linux), soft and hard alike.
inline constexpr std::uint64_t VOCAL_CHILD_ADDRESS_SPACE = 1'073'741'824;
inline constexpr std::uint64_t VOCAL_CHILD_CPU_SECONDS = 600;
inline constexpr std::uint64_t VOCAL_CHILD_OPEN_FILES = 64;
inline constexpr std::uint64_t VOCAL_CHILD_FILE_BYTES = 128'000'000;

// Web policy.
inline constexpr double WEB_PREVIEW_SECONDS = 0.5;
inline constexpr int WEB_SEQUENCE_DECIMALS = 9;
inline constexpr std::uint64_t VIDEO_SCRATCH_FREE_BYTES = 256'000'000;
inline constexpr std::uint64_t VIDEO_INLINE_BYTES = 96'000'000;
// The export's file in its scratch folder: this stem and ".mp4", or ".webm"
// when the begin request's `format` is "webm".
inline constexpr std::string_view VIDEO_TARGET_STEM = "声道动作";
inline constexpr std::string_view VIDEO_SCRATCH_PREFIX = "video-";

inline constexpr std::string_view INVALID_VOCAL_REQUEST = "无效的声道请求";
inline constexpr std::string_view WEB_NO_CONTINUOUS = "由于服务器性能限制，网页版暂不支持持续发声，请下载桌面版。";
inline constexpr std::string_view WEB_WAIT_FOR_PREVIEW = "请等待测试发声结束后再更改构形或开始合成。";
inline constexpr std::string_view WEB_PREVIEW_ONLY = "网页版仅支持当前构形的 0.5 秒测试发声。";
inline constexpr std::string_view WEB_SEQUENCE_TOO_LONG =
    "网页版单次关键帧播放和视频导出最多 5 秒，请缩短序列或下载桌面版。";
inline constexpr std::string_view WEB_VIDEO_LIMIT_KEY = "native.errors.vocalWeb.videoLimit";
inline constexpr std::string_view VIDEO_EXPORT_OPEN = "已有视频正在导出";
inline constexpr std::string_view VIDEO_SCRATCH_LOW = "视频导出临时空间不足";
inline constexpr std::string_view VIDEO_EXPORT_GONE = "视频导出会话已失效";
inline constexpr std::string_view VIDEO_TOO_LARGE = "视频超过下载容量";
inline constexpr std::string_view VIDEO_ENCODER_MISSING = "服务器视频编码组件尚未准备，请稍后重试。";
inline constexpr std::string_view VOCAL_COMPUTE_FAILED = "声道计算失败，请重新打开工作区后重试。";
inline constexpr std::string_view INVALID_COMPUTE_CPUS = "Invalid configured compute CPUs";
inline constexpr std::string_view COMPUTE_CPUS_UNAVAILABLE = "Configured compute CPUs unavailable";

// A value failure that the page shows through a catalogue key.
class DisplayedError : public std::invalid_argument {
public:
    DisplayedError(const std::string& text, nlohmann::ordered_json display)
        : std::invalid_argument(text), display_(std::move(display)) {}
    const nlohmann::ordered_json& display() const { return display_; }

private:
    nlohmann::ordered_json display_;
};

// The processor set of ZAV_WEB_COMPUTE_CPUS's text: whole numbers split at
// commas, blanks around each allowed; std::invalid_argument
// INVALID_COMPUTE_CPUS otherwise.
std::set<int> parse_compute_cpus(std::string_view text);

// Restricts this process to the processors of `text`; std::runtime_error
// COMPUTE_CPUS_UNAVAILABLE when they are not all among those it may use.
void configure_cpu_affinity(std::string_view text);

// True for the requests the reading thread answers at once.
bool light_request(std::string_view op, const nlohmann::json& body);

// The web limits, in their order; std::invalid_argument (DisplayedError for
// the video length) with the text of the first one that `op` and `body`
// break. `preview_playing`: the browser audio port plays a preview.
void validate_web_operation(std::string_view op, const nlohmann::json& body, bool preview_playing,
                            const phonetic_core::vocal_tract::Engine& engine);

// The child's main program; `argv` is the module name then its arguments.
int vocal_child_main(const std::vector<std::string>& argv);

}  // namespace zav_worker

#pragma once
// Vocal-tract video export: the encoded packets of an animation (VP8 video at
// 30 frames per second, mono Opus audio at 48 kHz, as the page's WebCodecs
// encoders produce them) become a WebM file written by our own EBML writer,
// or an MP4 transcoded from it (vocal_mp4.h). The file appears under its
// target name only when every frame and the whole sound arrived and the
// file is complete; a failed export leaves the target as it was.
//
//   VideoSession session(path, {{"width", 640}, {"height", 360}, {"fps", 30}, {"duration", 5.0}});
//   session.append(batch);   // {"packets": [{track, timestamp, duration, key, data}...], "opus": ...}
//   json saved = session.finish();
//
// Another thread may call raise_cancel() while finish() runs (an MP4
// transcode in its child is then stopped within about 50 ms); everything
// else is driven by one caller at a time.
//
// Layout of the WebM: EBML header, then one Segment of known size holding
// SeekHead (Info, Tracks, Cues), Info, Tracks (1: V_VP8, 2: A_OPUS), Cues
// (one per video key frame) and the clusters. Positions are 8-byte fields,
// so the layout is computed once and filled in without resizing anything.
// A cluster starts at each video key frame and, so that the signed 16-bit
// block times never overflow, whenever a packet lies more than 32,767 ms
// after its cluster's start.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_worker::vocal_video {

inline constexpr int MIN_WIDTH = 64;
inline constexpr int MAX_WIDTH = 1920;
inline constexpr int MIN_HEIGHT = 64;
inline constexpr int MAX_HEIGHT = 1080;
inline constexpr int FPS = 30;
inline constexpr double MIN_DURATION_SECONDS = 0.05;
inline constexpr double MAX_DURATION_SECONDS = 60.0;
inline constexpr std::int64_t SAMPLE_RATE = 48'000;
inline constexpr std::size_t MAX_BATCH_PACKETS = 100;
inline constexpr std::size_t MAX_PACKET_BYTES = 2'000'000;
inline constexpr std::size_t MAX_TOTAL_BYTES = 64'000'000;
// Packets per second beyond the frame rate (20 ms Opus packets) in the count budget.
inline constexpr std::int64_t AUDIO_PACKETS_PER_SECOND = 50;
inline constexpr std::int64_t EXTRA_PACKETS = 10;
inline constexpr std::int64_t TIMESTAMP_MARGIN_US = 50'000;
inline constexpr std::int64_t MAX_PACKET_DURATION_US = 100'000;
inline constexpr std::size_t MAX_OPUS_HEADER_BYTES = 64;
inline constexpr std::size_t MIN_OPUS_HEADER_BYTES = 19;
// Audio may end this much before the duration.
inline constexpr std::int64_t AUDIO_SHORTFALL_US = 1'000;
inline constexpr std::int64_t FRAME_TOLERANCE_US = 1;
inline constexpr std::uint64_t SEEK_PRE_ROLL_NS = 80'000'000;
inline constexpr std::int64_t MAX_BLOCK_OFFSET_MS = 32'767;
inline constexpr std::string_view MUXING_APP = "Corvane M10";
inline constexpr std::string_view WRITING_APP = "Qt WebCodecs";
// The MP4 transcoder child.
inline constexpr double MP4_TIMEOUT_SECONDS = 180.0;
inline constexpr std::int64_t MP4_CHILD_MEMORY_BYTES = 1'073'741'824;
inline constexpr std::string_view MP4_SCRATCH_PREFIX = "zav-m10-mp4-";
inline constexpr std::string_view MP4_INPUT_NAME = "input.webm";
inline constexpr std::string_view MP4_REQUEST_NAME = "request.json";
inline constexpr std::string_view MP4_RESPONSE_NAME = "response.json";
inline constexpr std::string_view DURATION_DISPLAY_KEY = "native.errors.vocalWeb.videoDurationRange";

inline constexpr std::string_view UNSUPPORTED_SIZE = "不支持的视频尺寸或帧率";
inline constexpr std::string_view DURATION_RANGE = "视频时长应为 0.05–60 秒";
inline constexpr std::string_view BAD_EXTENSION = "视频扩展名应为 .mp4 或 .webm";
inline constexpr std::string_view RUNTIME_MISSING = "MP4 编码运行环境不可用，请通过统一工作台入口启动";
inline constexpr std::string_view SESSION_CLOSED = "视频导出会话已结束";
inline constexpr std::string_view BAD_BATCH = "无效的视频数据批次";
inline constexpr std::string_view BAD_TIMESTAMP = "无效的编码时间戳";
inline constexpr std::string_view PACKET_TOO_LARGE = "编码帧超过容量";
inline constexpr std::string_view EXPORT_TOO_LARGE = "视频超过导出容量";
inline constexpr std::string_view BAD_AUDIO_DESCRIPTION = "无效的音频编码描述";
inline constexpr std::string_view FRAMES_INCOMPLETE = "视频帧不完整，未覆盖目标文件";
inline constexpr std::string_view AUDIO_INCOMPLETE = "音频数据不完整，未覆盖目标文件";
inline constexpr std::string_view BAD_OPUS_CHANNELS = "无效的 Opus 声道描述";
inline constexpr std::string_view EXPORT_CANCELLED = "已取消导出";
inline constexpr std::string_view MP4_TIMEOUT = "MP4 编码超时，未替换目标文件";
inline constexpr std::string_view MP4_UNFINISHED = "MP4 编码未完成，未替换目标文件";
inline constexpr std::string_view MP4_FAILED = "MP4 编码失败";
inline constexpr std::string_view BAD_BASE64 = "无效的 Base64 数据";

// A refused export step; `display` is {key, values} where the text has a
// catalogue entry with values, else null.
class VideoError : public std::runtime_error {
public:
    explicit VideoError(std::string_view text, nlohmann::json display = nullptr)
        : std::runtime_error(std::string(text)), display_(std::move(display)) {}
    const nlohmann::json& display() const { return display_; }

private:
    nlohmann::json display_;
};

struct Packet {
    int track = 0;               // 1 video, 2 audio
    std::int64_t timestamp = 0;  // microseconds
    std::int64_t duration = 0;   // microseconds
    bool key = false;
    std::string data;
};

// EBML element coders: an unsigned payload (big-endian, fewest bytes, at
// least one), an element from its ID and payload, an unsigned element and a
// string element.
std::string uint(std::uint64_t value);
std::string element(std::uint32_t id, std::string_view payload);
std::string number(std::uint32_t id, std::uint64_t value);
std::string string(std::uint32_t id, std::string_view text);

// The WebM file of the packets (any order), `duration` in seconds.
// VideoError BAD_OPUS_CHANNELS for a header that is not a mono OpusHead.
std::string webm(int width, int height, int fps, double duration, const std::vector<Packet>& packets,
                 std::string_view opus);

struct TranscodeOptions {
    // The executable whose fixed worker entry transcodes (this program's own by default).
    std::optional<std::filesystem::path> transcoder;
    double timeout_seconds = MP4_TIMEOUT_SECONDS;
};

// Transcodes the WebM bytes into `temporary` (created by the child, which
// must not exist yet) in a bounded child of the transcoder executable, with
// its scratch folder in `scratch_dir` (the system's temporary folder when
// absent). VideoError EXPORT_CANCELLED when `cancelled` answers true while
// the child runs, MP4_TIMEOUT past the time limit, MP4_UNFINISHED for a
// child that failed or left no response, the child's message (or
// MP4_FAILED) for a refused transcode. `temporary` may be left partly
// written: the caller owns it.
void encode_mp4(std::string_view webm_bytes, const std::filesystem::path& temporary,
                const nlohmann::json& settings, const std::function<bool()>& cancelled,
                const std::optional<std::filesystem::path>& scratch_dir, const TranscodeOptions& options = {});

class VideoSession {
public:
    VideoSession(std::filesystem::path target, const nlohmann::json& settings,
                 std::optional<std::filesystem::path> scratch_dir = std::nullopt, TranscodeOptions options = {});
    VideoSession(const VideoSession&) = delete;
    VideoSession& operator=(const VideoSession&) = delete;

    const std::string& id() const { return id_; }
    bool closed() const { return closed_; }
    double duration() const { return duration_; }
    const std::filesystem::path& target() const { return target_; }

    nlohmann::ordered_json append(const nlohmann::json& batch);
    nlohmann::ordered_json finish();
    nlohmann::ordered_json cancel();
    // Safe from any thread: makes a running or later finish fail with EXPORT_CANCELLED.
    void raise_cancel() { cancelled_.store(true); }

private:
    std::string id_;
    std::filesystem::path target_;
    std::optional<std::filesystem::path> scratch_dir_;
    TranscodeOptions options_;
    int width_ = 0;
    int height_ = 0;
    int fps_ = FPS;
    std::int64_t samples_ = 0;  // the duration in 48 kHz samples
    double duration_ = 0.0;
    bool mp4_ = false;
    std::vector<Packet> packets_;
    std::size_t size_ = 0;
    std::optional<std::string> opus_;
    bool closed_ = false;
    std::atomic<bool> cancelled_{false};
};

}  // namespace zav_worker::vocal_video

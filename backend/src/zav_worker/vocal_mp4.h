#pragma once
// The vocal-tract MP4 transcoder: a finished vocal-tract WebM (VP8 at 30
// frames per second, mono Opus) becomes an MP4 with H.264 video (libx264,
// quality 18, preset veryfast, no B-frames) and AAC audio (128 kbit/s, mono,
// 48 kHz) of exactly the requested duration, every time counted in
// 1/48,000 s. The written file is read back and checked (codecs, both
// stream durations, the number of frames and each frame's time) before the
// caller may put it in place.
//
// It runs as a fixed worker entry of this program in a bounded child
// (vocal_video.h starts it), never inside the desktop shell or the hosted
// session's own process, so that a crash or a memory blow-up of the codec
// libraries ends only the child. Child form:
//     zav --zav-worker zav_worker.vocal_mp4 <request.json>
// request: {"source": WebM path, "target": MP4 path, "config": {width, height, duration}};
// answer: "response.json" beside the request, {"ok": true} or {"ok": false, "error": text}.
//
//   encode(source, target, {{"width", 640}, {"height", 360}, {"duration", 5.0}});
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_worker::vocal_mp4 {

inline constexpr std::string_view MODULE = "zav_worker.vocal_mp4";
inline constexpr std::string_view RESPONSE = "response.json";
inline constexpr std::int64_t RATE = 48'000;
inline constexpr int FPS = 30;
inline constexpr std::int64_t TICKS_PER_FRAME = RATE / FPS;  // 1,600
inline constexpr std::int64_t AUDIO_BIT_RATE = 128'000;
inline constexpr std::string_view VIDEO_ENCODER = "libx264";
inline constexpr std::string_view CRF = "18";
inline constexpr std::string_view PRESET = "veryfast";
// At most this many encoder threads (fewer when fewer processors are ours).
inline constexpr int MAX_ENCODER_THREADS = 4;
inline constexpr std::size_t MAX_REQUEST_BYTES = 65'536;

inline constexpr std::string_view INPUT_INCOMPLETE = "MP4 输入音视频时长不完整";
inline constexpr std::string_view FORMAT_CHECK_FAILED = "MP4 编码格式核对失败";
inline constexpr std::string_view VIDEO_DURATION_CHECK_FAILED = "MP4 视频时长核对失败";
inline constexpr std::string_view AUDIO_DURATION_CHECK_FAILED = "MP4 音轨时长核对失败";
inline constexpr std::string_view FRAME_CHECK_FAILED = "MP4 帧数或时间戳核对失败";

// A refused transcode (one of the texts above).
class TranscodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Creates `target` (which must not exist) from the WebM `source` with the
// settings `width`, `height` and `duration` (seconds, whole 48 kHz
// samples), then verifies it. TranscodeError above, std::runtime_error for a
// failure of the media libraries. A failure may leave `target` partly written.
void encode(const std::filesystem::path& source, const std::filesystem::path& target, const nlohmann::json& settings);

// The child entry: argv = {module, request path}. A request that cannot be
// read ends with status 1 and no response; every failure of `encode` is an
// {"ok": false} response with status 0.
int vocal_mp4_main(const std::vector<std::string>& argv);

}  // namespace zav_worker::vocal_mp4

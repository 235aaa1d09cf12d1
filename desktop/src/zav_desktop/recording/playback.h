#pragma once
// Audition of one channel of a take: a reader thread `zav-m16-play-reader`
// reads the edit list from the project's chunk files in blocks of 8,192
// frames (optionally minus a reference list, to hear a residual), scales
// them by volume x peak gain, and hands them through a queue of 16 blocks
// to the output callback, which only copies.
//
//   Playback play(root, spans, config, output_id, 0, 0.7, backend);
//   ... play.finished(), play.position(), play.error() ...
//   play.stop();
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_desktop/recording/device_backend.h"
#include "zav_desktop/recording/storage.h"

namespace zav_desktop::recording {

inline constexpr std::size_t PLAY_QUEUE_BLOCKS = 16;
inline constexpr std::int64_t PLAY_BLOCK_FRAMES = 8192;
inline constexpr std::int64_t SHORT_RANGE_FRAMES = 8000000;
inline constexpr double FIRST_BLOCK_SECONDS = 3.0;
inline constexpr double READER_STOP_SECONDS = 2.0;

inline constexpr const char* SELECT_OUTPUT_DEVICE = "请选择有效的扬声器或耳机设备";
inline constexpr const char* AUDITION_SETTINGS_INVALID = "试听通道或音量无效";
inline constexpr const char* AUDITION_AUTO_GAIN_BOOLEAN = "试听自动增益须为开关值";
inline constexpr const char* AUDITION_READ_TIMEOUT = "试听数据读取超时";
inline constexpr const char* PLAYBACK_START_CLEANUP_PREFIX = "试听启动失败且输出流尚未释放，请重试停止：";
inline constexpr const char* PLAYBACK_STATUS_PREFIX = "播放设备发生欠载或中断：";
inline constexpr const char* PLAYBACK_UNDERRUN = "试听缓冲不足，已停止";
inline constexpr const char* PLAYBACK_ABORT_PREFIX = "试听中止异常：";
inline constexpr const char* PLAYBACK_CLOSE_PREFIX = "输出流关闭失败：";
inline constexpr const char* OUTPUT_STREAM_NOT_RELEASED = "输出流仍未释放，请重试停止";
inline constexpr const char* AUDITION_READER_PENDING = "试听读取线程尚未结束，请重试停止";

// A refused audition request.
class PlaybackError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Playback;
// A playback that could not start and whose stream could not be released:
// its owner keeps `playback` to retry stop.
class PlaybackStartError : public PlaybackError {
public:
    PlaybackStartError(const std::string& text, std::shared_ptr<Playback> playback, nlohmann::json display)
        : PlaybackError(text), playback(std::move(playback)), display(std::move(display)) {}
    std::shared_ptr<Playback> playback;
    nlohmann::json display;
};

class Playback : public std::enable_shared_from_this<Playback> {
public:
    // Use start(): the object must be owned by a shared pointer.
    static std::shared_ptr<Playback> start(const fs::path& root, const EditList& spans, const Json& config,
                                           const std::string& output_device, std::int64_t channel, double volume,
                                           DeviceBackend& backend, const std::optional<EditList>& reference = {},
                                           const nlohmann::json& auto_gain = true);
    ~Playback();

    void stop();
    bool finished() const { return finished_.load(); }
    std::int64_t position() const { return position_.load(); }
    std::string error() const;
    nlohmann::json display() const;
    // The gain the reader applied to its latest block (volume x peak gain).
    double applied_gain() const { return applied_gain_.load(); }

    Playback(const fs::path& root, EditList spans, std::optional<EditList> reference, std::size_t channel,
             double volume, bool auto_gain);

private:
    void begin(const Json& config, const std::string& output_device, DeviceBackend& backend);
    void reader();
    void record(const std::string& text, nlohmann::json display = nullptr);
    bool push(std::vector<float> block);
    bool pop(std::vector<float>& out);
    CallbackResult fill(float* out, std::size_t frames, const std::string& status);

    fs::path root_;
    EditList spans_;
    std::optional<EditList> reference_;
    std::size_t channel_;
    double volume_;
    bool auto_gain_;

    std::array<std::vector<float>, PLAY_QUEUE_BLOCKS> queue_;
    std::atomic<std::size_t> head_{0}, tail_{0};
    std::vector<float> current_;
    std::size_t offset_ = 0;

    std::atomic<bool> done_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> delivered_{false};
    std::atomic<bool> reader_ended_{false};
    std::atomic<std::int64_t> position_{0};
    std::atomic<double> applied_gain_{0.0};
    mutable std::mutex error_mutex_;
    std::string error_;
    nlohmann::json display_;
    std::unique_ptr<Stream> stream_;
    std::thread reader_;
};

}  // namespace zav_desktop::recording

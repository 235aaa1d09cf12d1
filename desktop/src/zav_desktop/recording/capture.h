#pragma once
// One recording (or one level probe) from an input stream. The stream's
// callback only copies each block into a bounded single-producer,
// single-consumer queue; the writer thread `zav-m16-writer` meters the
// blocks, keeps a five-second live window, and appends the raw samples to
// the project as chunk files of 131,072 frames, rewriting the capture's
// recovery record after every chunk. Samples are stored as delivered: the
// digital gain only changes clip counting and the preview meter. A probe
// runs the same stream, meters and live window and writes nothing.
//
//   Capture capture(project.root(), config, nullptr, /*probe=*/false, backend);
//   capture.start();
//   Json view = capture.preview(true, 0, std::nullopt);  // while recording
//   Json record = capture.stop();                          // becomes the take
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/recording/signal.h"
#include "zav_desktop/recording/device_backend.h"
#include "zav_desktop/recording/storage.h"

namespace zav_desktop::recording {

inline constexpr std::size_t QUEUE_BLOCKS = 64;
inline constexpr std::size_t MAX_BLOCK_FRAMES = 8192;
inline constexpr std::size_t STREAM_BUFFER_FRAMES = 1024;
inline constexpr std::size_t MAX_EVENTS = 1024;
inline constexpr double LIVE_SECONDS = 5.0;
inline constexpr double GAP_SECONDS = 3.0;
inline constexpr std::uintmax_t FREE_SPACE_FLOOR = 67108864;
inline constexpr double WRITER_READY_SECONDS = 5.0;
inline constexpr double WRITER_STOP_SECONDS = 10.0;
inline constexpr std::size_t PREVIEW_WIDTH = 900;
inline constexpr std::size_t PREVIEW_METER_FRAMES = 4096;

inline constexpr const char* WRITER_NOT_READY = "录音写盘线程未就绪";
inline constexpr const char* SAMPLE_RATE_MISMATCH = "设备实际采样率与请求不符，未开始录音";
inline constexpr const char* OPEN_FAILED_PREFIX = "无法打开输入设备：";
inline constexpr const char* CALLBACK_GAP = "采样时间出现超过 3 秒的中断，已停止且保留此前片段";
inline constexpr const char* STREAM_STATUS_PREFIX = "输入流异常：";
inline constexpr const char* BLOCK_SHAPE_CHANGED = "采集块格式或大小变化";
inline constexpr const char* QUEUE_FULL = "采集写盘队列已满，录音不完整";
inline constexpr const char* DISCONTINUOUS_FRAMES = "采样帧序号不连续，已停止";
inline constexpr const char* NONFINITE_INPUT = "输入含非有限采样，已停止";
inline constexpr const char* DISK_SPACE_STOP = "磁盘剩余不足 64 MiB，已安全停止";
inline constexpr const char* WRITE_FAILED_PREFIX = "录音写入失败：";
inline constexpr const char* RECORD_WRITE_FAILED_PREFIX = "录音清单写入失败：";
inline constexpr const char* STREAM_SILENT = "设备流中断或长时间未提供采样，录音不连续";
inline constexpr const char* DEVICE_DISCONNECTED = "设备已断开";
inline constexpr const char* STREAM_STOP_FAILED_PREFIX = "输入流停止异常：";
inline constexpr const char* STREAM_CLOSE_FAILED_PREFIX = "输入流关闭失败：";
inline constexpr const char* INPUT_STREAM_NOT_RELEASED = "输入流仍未释放，请重试停止";
inline constexpr const char* WRITE_PENDING = "写盘仍未完成，工程保持打开，请稍后重试";

// A failure of a capture request, with its user-facing text.
class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Free bytes on the volume holding the folder.
std::uintmax_t volume_free_space(const fs::path& folder);

// The wave ([min, max] per bin and channel, at most `width` bins, width
// clamped to 32..1,600) and, when asked, the Praat-style display spectrum of
// one channel of a live window.
Json preview_array(const AudioBlock& samples, double sample_rate, bool spectrum, std::int64_t channel,
                   std::size_t width = PREVIEW_WIDTH);

struct CaptureOptions {
    std::size_t queue_blocks = QUEUE_BLOCKS;
    std::int64_t chunk_frames = CHUNK_FRAMES;
    // Reports the free space of the project's volume.
    std::function<std::uintmax_t(const fs::path&)> free_space = volume_free_space;
};

class Capture {
public:
    using Options = CaptureOptions;

    Capture(const fs::path& root, const Json& config, const Json& task, bool probe, DeviceBackend* backend,
            CaptureOptions options = {});
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    const std::string& id() const { return id_; }
    bool probe() const { return probe_; }
    bool done() const { return done_.load(); }
    std::int64_t received() const { return received_.load(); }
    std::int64_t written() const { return written_.load(); }
    std::string error() const;

    // Starts the writer, then (open_stream) the device stream.
    void start(bool open_stream = true);
    // The callback's body: copies a frames x channels block into the queue.
    void submit(const float* block, std::size_t frames, std::size_t channels, const std::string& status);
    void fail(const std::string& message);
    Json preview(bool spectrum, std::int64_t channel, std::optional<double> gain_db);
    Json stop();
    Json snapshot() const;

private:
    struct Slot {
        std::int64_t first = 0;
        std::size_t frames = 0;
        std::vector<float> samples;
    };

    void writer();
    void store_chunk(std::vector<float>& pending, std::size_t frames);
    // The recovery record, listing `ahead` frames more than are confirmed so
    // far: a chunk is listed in the record before it counts as confirmed.
    void write_record(std::int64_t ahead = 0);
    Json snapshot_ahead(std::int64_t ahead) const;
    void add_event(Json event);

    fs::path root_;
    Json config_;
    Json task_;
    bool probe_;
    DeviceBackend* backend_;
    Options options_;
    std::string id_;
    std::string started_;
    std::size_t channels_;
    double rate_;
    double gain_db_;

    // Queue: slots_[tail % n] .. slots_[head % n]; head written by the audio
    // thread, tail by the writer.
    std::vector<Slot> slots_;
    std::atomic<std::size_t> head_{0};
    std::atomic<std::size_t> tail_{0};
    std::counting_semaphore<> available_{0};

    std::atomic<std::int64_t> received_{0};
    std::atomic<std::int64_t> written_{0};
    std::atomic<bool> done_{false};
    std::atomic<bool> accepted_any_{false};
    std::atomic<std::int64_t> last_callback_ns_;

    mutable std::mutex error_mutex_;
    std::string error_;
    mutable std::mutex events_mutex_;
    Json events_ = Json::array();
    Json spans_ = Json::array();  // guarded by events_mutex_ for snapshot copies

    std::mutex live_mutex_;
    std::vector<AudioBlock> live_;
    std::size_t live_frames_ = 0;
    Json latest_meter_;
    double preview_gain_;

    std::vector<std::int64_t> raw_clip_, near_full_;
    std::vector<double> peaks_, squares_;
    std::int64_t chunks_ = 0;

    std::unique_ptr<Stream> stream_;
    std::thread writer_;
    std::atomic<bool> writer_started_{false};
    std::atomic<bool> writer_ended_{false};
    bool stopped_ = false;
    Json final_snapshot_;
};

}  // namespace zav_desktop::recording

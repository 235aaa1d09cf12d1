#pragma once
// Native lip capture: a camera and a microphone recorded together into one
// lossless Matroska file (FFV1 bgr0 video, pcm_s16le mono audio) with a
// timing log of every frame and block.
//
// Device threads hand frames and sample blocks to a CaptureMux, a bounded
// queue (CAPTURE_QUEUE_ITEMS items or CAPTURE_QUEUE_BYTES bytes); the
// encoder takes them from there on the calling thread. A queue that is full
// drops the item, records "bounded_queue_overflow" and ends the capture
// instead of blocking a device. Beside `original.mkv`:
//   capture-timing.jsonl  one line per frame and block in the order they
//                         were encoded: {"kind": "video", "time_ns"} with the
//                         host receive time, {"kind": "audio", "time_ns",
//                         "adc_time", "current_time", "host_ns",
//                         "observed_adc_ns", "adc_valid", "anchor_kind",
//                         "mapping_residual_ns", "status"} with the block's
//                         time on the audio clock (the first block's
//                         observed converter time, then the sample count),
//                         the device's converter and current times as it
//                         reported them (seconds), the receive time, the
//                         converter time mapped onto the host clock (null
//                         when the device gave none usable), which anchor
//                         was used and the observed (or estimated) time
//                         less the block's time. Times are nanoseconds since
//                         the capture began; the file's time stamps are
//                         these times (video in milliseconds, audio in
//                         samples).
//   capture.json          the summary: "m05-native-capture/1", `complete`
//                         (no failure recorded), `failures` (texts in the
//                         order they happened), `stats` (counters; times in
//                         nanoseconds since the capture began), the requested,
//                         observed and encoded frame rates, `duration_s`, how
//                         the clocks were taken, and the file's name
//
//   PacedFrames camera(320, 240, 60.0, 300);         // test sources
//   ToneBlocks microphone(48000, 5.0);
//   // or the devices (m05_capture_devices.h): OpenCvCamera, DeviceMicrophone
//   std::atomic<bool> stop{false};                   // set by SIGINT or the page
//   ordered_json summary = record_capture(folder, camera, microphone, stop);
//
// The recorder has been run here against the test sources and against the
// device sources fed by a file (a video file through OpenCV, an ALSA file
// device through PortAudio); no physical camera or sound device has been
// validated with it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_desktop::m05_capture {

inline constexpr std::size_t CAPTURE_QUEUE_ITEMS = 128;
inline constexpr std::size_t CAPTURE_QUEUE_BYTES = 16'000'000;
inline constexpr std::int64_t CAPTURE_MAX_FILE_BYTES = 1'000'000'000;
// The end of a capture waits this long for a device thread (a read that
// does not return); then it records "camera_thread_did_not_stop" or
// "microphone_thread_did_not_stop" and finishes the files without it.
inline constexpr double CAPTURE_THREAD_STOP_SECONDS = 5.0;
// The encoder looks at the stop flag and the time at least this often.
inline constexpr double CAPTURE_POLL_SECONDS = 0.1;
inline constexpr std::int64_t CAPTURE_DISK_RESERVE_BYTES = 1'500'000'000;
inline constexpr std::string_view CAPTURE_DISK_SPACE = "native_capture_disk_space";
inline constexpr std::string_view CAPTURE_FILE = "original.mkv";
inline constexpr std::string_view CAPTURE_TIMING = "capture-timing.jsonl";
inline constexpr std::string_view CAPTURE_RECORD = "capture.json";
inline constexpr std::string_view CAPTURE_SCHEMA = "m05-native-capture/1";

struct VideoFrame {
    std::vector<std::uint8_t> bgr0;  // width x height x 4
    std::int64_t index = 0;          // the device's frame counter
    double host_s = 0.0;             // when the frame reached the host
};

struct AudioBlock {
    std::vector<std::int16_t> samples;  // mono
    std::int64_t first_sample = 0;     // the audio clock: samples before this block
    double host_s = 0.0;               // when the block reached the host
    double adc_s = 0.0;                // the converter's own time of its first sample
    double current_s = 0.0;            // the device clock when the block was handed over
    std::string status;                // the device's status flags as text, "" when none
    // Set by the recorder as the block arrives, nanoseconds since the
    // capture's origin: the receive time, the converter time observed on
    // the host clock (audio_clock_observation) and whether the converter's
    // clock gave it, and the block's presentation time on the audio clock.
    std::int64_t host_ns = 0;
    std::int64_t observed_ns = 0;
    bool adc_valid = false;
    std::int64_t time_ns = 0;
};

// What the sound device's clock says about when a block's first sample was
// converted, on the host clock (nanoseconds). With the ADC time and the
// device's current time both known (above 0), that is the receive time
// moved back by their difference; otherwise it is estimated as the receive
// time less the block's duration (never below 0).
struct AudioClockObservation {
    std::int64_t time_ns = 0;
    bool valid = false;
};
AudioClockObservation audio_clock_observation(std::int64_t receive_ns, double adc_time_s, double current_time_s,
                                              std::int64_t frames, double rate);
inline constexpr std::string_view ANCHOR_ADC = "adc_to_host";
inline constexpr std::string_view ANCHOR_ESTIMATED = "estimated_callback_receive_minus_block_duration";

// A camera: frames until it ends (nothing), each on the host's steady clock.
class CameraSource {
public:
    virtual ~CameraSource() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual std::optional<VideoFrame> next() = 0;
    // Asks a next() that is waiting, from another thread, to return soon
    // (nothing, or a failure); the capture asks when it finishes.
    virtual void interrupt() {}
};

class MicrophoneSource {
public:
    virtual ~MicrophoneSource() = default;
    virtual int rate() const = 0;
    virtual std::optional<AudioBlock> next() = 0;
    virtual void interrupt() {}
};

// Misbehaviour a test source can be asked for.
struct Faults {
    std::int64_t stall_at = -1;   // before this item, wait stall_s
    double stall_s = 0.0;
    std::int64_t drop_every = 0;  // every n-th item is never delivered
    std::int64_t burst_at = -1;   // from this item, burst items come unpaced
    std::int64_t burst = 0;
};

// Seconds on the steady clock (the host clock of the timing log).
double host_seconds();

// A paced generator of moving test pictures.
class PacedFrames : public CameraSource {
public:
    PacedFrames(int width, int height, double fps, std::int64_t frames, Faults faults = {});
    int width() const override { return width_; }
    int height() const override { return height_; }
    std::optional<VideoFrame> next() override;

private:
    int width_, height_;
    double fps_;
    std::int64_t frames_, index_ = 0;
    Faults faults_;
    double start_ = -1.0;
};

// A paced sine tone in blocks, with ADC times that drift from the host
// clock by `drift_ppm` from `adc_origin_s`.
class ToneBlocks : public MicrophoneSource {
public:
    ToneBlocks(int rate, double seconds, int block = 480, double frequency = 440.0, Faults faults = {},
               double adc_origin_s = 1000.0, double drift_ppm = 50.0);
    int rate() const override { return rate_; }
    std::optional<AudioBlock> next() override;

private:
    int rate_, block_;
    std::int64_t total_, sent_ = 0, blocks_ = 0;
    double frequency_;
    Faults faults_;
    double adc_origin_s_, drift_;
    double start_ = -1.0;
};

// The bounded hand-over between device threads and the encoder.
class CaptureMux {
public:
    using Item = std::variant<VideoFrame, AudioBlock>;
    CaptureMux(std::size_t max_items = CAPTURE_QUEUE_ITEMS, std::size_t max_bytes = CAPTURE_QUEUE_BYTES);
    // False (the item dropped and counted as rejected) when full.
    bool push(Item item);
    // The next item; nothing once every producer has finished and the queue is empty.
    std::optional<Item> pop();
    // The same, waiting at most `wait`: nothing also when the time is up.
    std::optional<Item> pop_for(std::chrono::duration<double> wait);
    // Whether every producer has finished and nothing is queued.
    bool drained() const;
    void producer_started();
    void producer_finished();
    bool overflowed() const { return overflowed_.load(); }
    // The most bytes held at once, and the items refused.
    std::size_t peak_bytes() const;
    std::int64_t rejected() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Item> items_;
    std::size_t bytes_ = 0, max_items_, max_bytes_, peak_bytes_ = 0;
    std::int64_t rejected_ = 0;
    int producers_ = 0;
    std::atomic<bool> overflowed_{false};
};

struct CaptureOptions {
    std::size_t queue_items = CAPTURE_QUEUE_ITEMS;
    std::size_t queue_bytes = CAPTURE_QUEUE_BYTES;
    std::int64_t max_file_bytes = CAPTURE_MAX_FILE_BYTES;
    std::int64_t disk_reserve_bytes = CAPTURE_DISK_RESERVE_BYTES;
    // Runs before each item is encoded (a test stalls the encoder here).
    std::function<void()> before_encode;
    // Sources that never end on their own (devices) stop after this many
    // seconds; 0: when the sources end.
    double max_seconds = 0.0;
    // Runs once the files are made, just before the sources are read.
    std::function<void()> started;
    // What recorded, for the role's first line.
    std::string sources = "test sources only; no device is validated";
    // The frame rate asked of the camera, for the summary.
    double requested_fps = 60.0;
    // How long the end of a capture waits for each device thread.
    double thread_stop_seconds = CAPTURE_THREAD_STOP_SECONDS;
};

// Records until both sources end, `stop` is set or a failure is recorded,
// into new files in `folder`; the summary written as capture.json. At the
// end the sources are interrupted and each device thread is waited for at
// most options.thread_stop_seconds: a thread still reading then is recorded
// as a failure, the files and the summary are finished without it, and the
// call returns once that read has returned. Failures
// while recording (a full queue, a device's error or status, the file's
// bound, a frame received no later than the one before) end the capture and
// are listed in the summary, whose `complete` is then false; so do a camera
// whose size is out of bounds (CAMERA_RESOLUTION_LIMIT) and a file that
// cannot be made ("<error type>:<message>", e.g. an original.mkv already
// there), which end it before a source is read.
// FileAccessError CAPTURE_DISK_SPACE when the folder's disk has less than
// the reserve free, and std::system_error when a file is already there: no
// summary then.
nlohmann::ordered_json record_capture(const std::filesystem::path& folder, CameraSource& camera, MicrophoneSource& microphone,
                              const std::atomic<bool>& stop, const CaptureOptions& options = {});

// The process role `zav --lip-capture FOLDER [--seconds S] [--fps F]
// [--width W] [--height H] [--rate R]`: records into the new folder FOLDER
// until the time is up or SIGINT arrives. It prints one line of JSON when
// recording begins ({"started": true, "sources"}) and one at the end,
// capture.json's record or {"error"}, and exits 0 (1 on a refusal such as
// CAPTURE_LIMITS, then the only line, 2 on a usage error).
// `--camera N` and `--microphone N` choose the devices (the camera's index
// on the video back end, the sound device's index; by default camera 0 and
// the default input). With ZAV_SOUND_DEVICES=synthetic the test sources
// record instead and no device is opened. A camera that does not open
// answers CAMERA_OPEN_FAILED, a microphone MICROPHONE_OPEN_FAILED, a camera
// back end that is not installed CAPTURE_NO_DEVICE; all before the folder
// is made.
inline constexpr std::string_view CAPTURE_SWITCH = "--lip-capture";
inline constexpr std::string_view CAPTURE_LIMITS = "native_capture_limits";
inline constexpr std::string_view CAPTURE_NO_DEVICE = "native_capture_device_unavailable";
inline constexpr std::string_view CAMERA_OPEN_FAILED = "camera_open_failed";
inline constexpr std::string_view CAMERA_RESOLUTION_LIMIT = "camera_resolution_limit";
inline constexpr std::string_view MICROPHONE_OPEN_FAILED = "microphone_open_failed";
inline constexpr std::int64_t CAPTURE_MAX_PIXELS = 2'073'600;
inline constexpr std::string_view CAPTURE_FOLDER_EXISTS = "Capture output must be a new directory";
int capture_main(const std::vector<std::string>& arguments);

}  // namespace zav_desktop::m05_capture

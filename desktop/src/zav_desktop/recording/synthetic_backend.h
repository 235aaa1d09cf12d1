#pragma once
// A sound-device backend that never opens a physical device: one duplex
// device "合成验证声卡（非真实硬件）" on the host API "M16 synthetic test only".
// A started input stream produces, on a thread of its own, a noisy
// microphone channel (normal noise of sd 0.012, seed 1602 at every start)
// on which a 180 Hz tone of 0.15 begins after 0.3 s, and on each further
// channel c a pure tone 0.45 sin(2 pi (90 + 20 (c - 1)) t). Output streams
// hand zero-filled one-channel blocks to their callback and keep or discard
// what it writes.
//
// Knobs, for tests of what uses a device: pacing (8 ms per block as the
// self-verification expects, real time, or no pause), another signal, the
// device list, status flags on chosen blocks, a pause in delivery, a block
// of another length, a reported rate other than the requested one, and
// failures of open, start, stop, abort and close.
//
// A stream's stop (also abort and close) waits at most 2 s for its thread
// to finish the current block; a callback still running after that ends on
// its own and the thread is joined by the next start or the destructor.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "zav_desktop/recording/device_backend.h"

namespace zav_desktop::recording {

inline constexpr const char* SYNTHETIC_HOSTAPI = "M16 synthetic test only";
inline constexpr const char* SYNTHETIC_DEVICE = "合成验证声卡（非真实硬件）";
inline constexpr const char* SYNTHETIC_BACKEND_NAME = "zav-synthetic-sound/1";
inline constexpr std::uint64_t SYNTHETIC_SEED = 1602;
inline constexpr std::size_t SYNTHETIC_BLOCK = 1024;  // when the options name no block size
inline constexpr std::chrono::seconds SYNTHETIC_STOP_WAIT{2};

struct SyntheticKnobs {
    enum class Pacing { fixed_pause, real_time, unpaced };
    Pacing pacing = Pacing::fixed_pause;
    double pause_seconds = 0.008;  // fixed_pause: after every block
    // Sample of channel c at time t (seconds) and frame index; replaces the
    // default signal when set. Called on the stream's thread.
    std::function<double(std::size_t channel, double t, std::int64_t frame)> signal;
    std::vector<DeviceInfo> devices;        // empty: the one synthetic device
    std::vector<HostApiInfo> hostapis;      // empty: the synthetic host API
    std::map<std::int64_t, std::string> status_at_block;  // block number -> status text
    std::int64_t gap_at_block = -1;         // pause delivery before this block ...
    double gap_seconds = 0.0;               // ... for this long
    std::int64_t reshape_at_block = -1;     // deliver this block with ...
    std::size_t reshape_frames = 0;         // ... this many frames instead
    std::int64_t stop_after_blocks = -1;    // device stops delivering after n blocks
    double reported_rate = 0.0;             // non-zero: samplerate() answers this
    std::string fail_open, fail_start, fail_stop, fail_abort, fail_close, fail_check_input, fail_check_output;
    bool keep_output = false;               // keep what output callbacks write
};

class SyntheticBackend;

class SyntheticStream : public Stream {
public:
    SyntheticStream(SyntheticBackend& backend, const StreamOptions& options, bool output, InputCallback input,
                    OutputCallback out, std::function<void()> finished);
    ~SyntheticStream() override;

    double samplerate() const override;
    bool active() const override { return active_.load(); }
    void start() override;
    void stop() override;
    void abort() override;
    void close() override;

    // Frames delivered since creation; a restart continues the count.
    std::int64_t frames() const { return frames_.load(); }
    bool closed() const { return closed_.load(); }
    bool output() const { return output_; }

private:
    void halt(bool bounded);
    void sleep_for(double seconds);
    void produce();

    SyntheticBackend& backend_;
    StreamOptions options_;
    bool output_;
    InputCallback input_;
    OutputCallback out_;
    std::function<void()> finished_;
    std::atomic<bool> active_{false};
    std::atomic<std::int64_t> frames_{0};
    std::atomic<bool> closed_{false};
    bool producing_ = false;  // under wake_mutex_: the thread has not yet left its loop
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

class SyntheticBackend : public DeviceBackend {
public:
    explicit SyntheticBackend(SyntheticKnobs knobs = {});
    std::string name() const override { return SYNTHETIC_BACKEND_NAME; }
    std::vector<HostApiInfo> query_hostapis() override;
    std::vector<DeviceInfo> query_devices() override;
    void check_input_settings(int device, int channels, double samplerate) override;
    void check_output_settings(int device, int channels, double samplerate) override;
    std::unique_ptr<Stream> input_stream(const StreamOptions& options, InputCallback callback) override;
    std::unique_ptr<Stream> output_stream(const StreamOptions& options, OutputCallback callback,
                                          std::function<void()> finished) override;

    // Samples written by output callbacks so far (keep_output).
    std::vector<float> written() const;
    SyntheticKnobs& knobs() { return knobs_; }

private:
    friend class SyntheticStream;
    SyntheticKnobs knobs_;
    mutable std::mutex written_mutex_;
    std::vector<float> written_;
};

}  // namespace zav_desktop::recording

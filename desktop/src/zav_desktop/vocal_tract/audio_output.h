#pragma once
// Live sound output of the vocal-tract worker: continuous phonation of the
// live pose synthesised block by block, playback of prepared sound and a
// test tone, all shaped by the audition transform and the playback gain,
// written to one explicit output device.
//
// Devices are reached through an `OutputBackend`. `SyntheticOutput` is a
// device-free backend that really consumes the samples at the sample rate
// (or faster, by a pacing factor), keeps what it was given, and can be made
// to underflow or to fail on opening; the tests and machines without a sound
// card use it. `PortAudioOutput` (portaudio_output.h) drives real devices;
// the worker chooses between them with ZAV_SOUND_DEVICES (worker.h).
//
//   SyntheticOutput device;
//   LiveAudio out(engine, device, true, profile / "audio-settings.json");
//   Runtime rt(engine, store, out, [&] { return out.output_devices(); });
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/vocal_tract/session.h"

namespace zav_desktop::vocal_tract {

namespace vt = phonetic_core::vocal_tract;

inline constexpr int OUTPUT_BLOCK = 960;
inline constexpr double OUTPUT_LATENCY_SECONDS = 0.04;
inline constexpr double HEARTBEAT_LIMIT_SECONDS = 5.0;
inline constexpr double TUBE_SMOOTHING = 0.4;
inline constexpr double STOP_WAIT_SECONDS = 3.0;
inline constexpr const char* PLAYBACK_LOCKED = "静音建模已锁定，禁止音频输出";
// The chosen device is gone, or the computer lists no output at all.
inline constexpr const char* OUTPUT_DISCONNECTED = "输出设备已断开，请选择其他设备";
inline constexpr const char* OUTPUT_NONE = "本机没有可用的声音输出设备，请连接设备后重试";

struct OutputDevice {
    std::string host_api;
    int index = 0;
    std::string name;
    int output_channels = 0;
};

class OutputStream {
public:
    virtual ~OutputStream() = default;
    // Writes interleaved frames, blocking as a device does; true when the
    // device reported an underflow.
    virtual bool write(const float* interleaved, int frames) = 0;
    virtual double latency_seconds() const = 0;
};

class OutputBackend {
public:
    virtual ~OutputBackend() = default;
    virtual std::vector<OutputDevice> devices() = 0;
    virtual std::string default_host_api() = 0;
    virtual std::unique_ptr<OutputStream> open(const OutputDevice& device, int rate, int channels, int block,
                                               double latency) = 0;
};

// A device-free output with knobs for tests.
class SyntheticOutput : public OutputBackend {
public:
    SyntheticOutput();
    std::vector<OutputDevice> devices() override;
    std::string default_host_api() override { return "Synthetic"; }
    std::unique_ptr<OutputStream> open(const OutputDevice& device, int rate, int channels, int block,
                                       double latency) override;

    // Knobs.
    std::mutex knobs;
    std::vector<OutputDevice> device_set;  // default: two outputs (stereo, mono) and an input
    double pacing = 1.0;                   // 1: real time; 8: eight times faster; 0: no waiting
    int underflow_every = 0;               // every n-th write reports an underflow (0: never)
    bool fail_open = false;
    bool fail_close = false;
    // What was written: the first channel, every stream in turn.
    std::vector<float> captured;
    // When set, the first channel is also appended to this file as 32-bit floats.
    std::optional<std::filesystem::path> capture_file;
    int opened = 0;
    std::vector<float> take_captured();
};

class LiveAudio : public vt::LivePort {
public:
    LiveAudio(vt::Engine& engine, OutputBackend& backend, bool playback_allowed,
              std::optional<std::filesystem::path> settings = std::nullopt);
    ~LiveAudio() override;

    // Device entries: id (host API "|" name), index, name, channels.
    nlohmann::ordered_json output_devices();
    vt::OutputHistory& output_history() override { return history_; }
    void start(std::optional<std::vector<double>> buffer, const std::string& mode,
               std::optional<std::vector<double>> envelope) override;
    void stop() override;
    void configure(const nlohmann::json& device, const nlohmann::json& volume, const nlohmann::json& gain_db) override;
    void test_tone() override;
    double position() override;

    // Set when the settings file could not be read and defaults were used.
    std::optional<std::string> settings_notice;

private:
    void run();
    std::optional<OutputDevice> find_device(const std::string& key);

    vt::Engine& engine_;
    OutputBackend& backend_;
    std::optional<std::filesystem::path> config_;
    vt::OutputHistory history_;
    std::mutex guard_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::mutex done_lock_;
    std::condition_variable done_;
    std::optional<std::vector<double>> buffer_, envelope_;
    std::atomic<double> clock_start_{-1.0};
    std::atomic<double> last_position_{0.0};
    std::atomic<double> latency_ms_{0.0};
    std::atomic<long long> generated_{0};
};

}  // namespace zav_desktop::vocal_tract

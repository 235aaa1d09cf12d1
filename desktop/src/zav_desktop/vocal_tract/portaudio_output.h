#pragma once
// The live output's real devices, through PortAudio (ALSA on Linux). The
// library is started and its devices listed by the recording module's
// backend; the output itself is a blocking stream of 32-bit float frames, so
// that `LiveAudio`'s output thread paces itself on the device: a write
// returns once the device has room for the block.
//
// PortAudio lists devices only when it starts. While no stream is open, the
// list is taken anew once it is older than `rescan_after`, so that a device
// plugged in or removed since shows up (or vanishes) in the studio's list.
//
//   PortAudioOutput device;  // recording::DeviceError when PortAudio cannot start
//   LiveAudio out(engine, device, true, profile / "audio-settings.json");
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zav_desktop/recording/portaudio_backend.h"
#include "zav_desktop/vocal_tract/audio_output.h"

namespace zav_desktop::vocal_tract {

class PortAudioOutput : public OutputBackend {
public:
    PortAudioOutput();
    ~PortAudioOutput() override;
    PortAudioOutput(const PortAudioOutput&) = delete;
    PortAudioOutput& operator=(const PortAudioOutput&) = delete;

    std::vector<OutputDevice> devices() override;
    std::string default_host_api() override;
    std::unique_ptr<OutputStream> open(const OutputDevice& device, int rate, int channels, int block,
                                       double latency) override;
    // The library's own name and version.
    std::string name();

    // How long a device list is reused (seconds; 0: every call lists anew
    // while no stream is open).
    std::atomic<double> rescan_after{2.0};

private:
    friend class PortAudioStream;
    void scan_locked();
    void stream_closed();

    std::mutex lock_;
    std::unique_ptr<recording::PortAudioBackend> library_;
    std::vector<OutputDevice> devices_;
    std::string default_host_;
    std::chrono::steady_clock::time_point scanned_;
    bool scanned_once_ = false;
    int open_streams_ = 0;
};

}  // namespace zav_desktop::vocal_tract

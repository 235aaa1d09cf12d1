#pragma once
// The sound-device backend on PortAudio (on Linux over ALSA). PortAudio is
// initialised for the life of the object; every stream is 32-bit float with
// the buffer size asked for, and its callback runs on PortAudio's audio
// thread. Status flags reach the callback as text ("input overflow", ...).
#include <mutex>

#include "zav_desktop/recording/device_backend.h"

namespace zav_desktop::recording {

class PortAudioBackend : public DeviceBackend {
public:
    PortAudioBackend();  // DeviceError when PortAudio cannot start
    ~PortAudioBackend() override;
    PortAudioBackend(const PortAudioBackend&) = delete;
    PortAudioBackend& operator=(const PortAudioBackend&) = delete;

    std::string name() const override;
    std::vector<HostApiInfo> query_hostapis() override;
    std::vector<DeviceInfo> query_devices() override;
    void check_input_settings(int device, int channels, double samplerate) override;
    void check_output_settings(int device, int channels, double samplerate) override;
    std::unique_ptr<Stream> input_stream(const StreamOptions& options, InputCallback callback) override;
    // The callback learns PortAudio's ADC and current stream times.
    std::unique_ptr<Stream> timed_input_stream(const StreamOptions& options, TimedInputCallback callback) override;
    int default_input_device() override;
    std::unique_ptr<Stream> output_stream(const StreamOptions& options, OutputCallback callback,
                                          std::function<void()> finished) override;
};

// The status flags of a callback as text, "" when none.
std::string portaudio_status_text(unsigned long flags);

}  // namespace zav_desktop::recording

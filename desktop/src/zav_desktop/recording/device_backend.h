#pragma once
// The device backend the recording module reaches sound devices through:
// host APIs and devices as the backend reports them, settings checks, and
// input and output streams driven by a callback on the backend's own audio
// thread. PortAudio (portaudio_backend.h) is the real one; SyntheticBackend
// (synthetic_backend.h) never opens a physical device and serves tests and
// the self-verification modes.
//
//   auto stream = backend.input_stream({.device = 0, .samplerate = 48000, .channels = 2},
//       [&](const float* block, std::size_t frames, const std::string& status) {
//           ... copy frames x channels floats ...
//           return CallbackResult::proceed;
//       });
//   stream->start();  ...  stream->stop(); stream->close();
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zav_desktop::recording {

struct HostApiInfo {
    std::string name;
};

struct DeviceInfo {
    std::string name;
    int hostapi = 0;  // index into the host API list
    int max_input_channels = 0;
    int max_output_channels = 0;
    double default_samplerate = 0.0;
};

// A refusal or failure of the backend, with the library's own text.
class DeviceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How a callback ends its stream: stop plays out the current buffer, abort
// ends at once.
enum class CallbackResult { proceed, stop, abort };

// A callback deep inside other code may also end its stream by throwing one
// of these instead of returning; the backend treats them as returning stop
// or abort. Any other exception out of a callback aborts the stream.
struct CallbackStop {};
struct CallbackAbort {};

// Input: frames x channels interleaved float32 to read. Output: frames x 1
// zero-filled float32 to fill. `status` is empty, or the stream's status
// flags as text (overflow, underflow, ...).
using InputCallback = std::function<CallbackResult(const float* block, std::size_t frames, const std::string& status)>;
using OutputCallback = std::function<CallbackResult(float* block, std::size_t frames, const std::string& status)>;

// The device's own clock at an input block, in seconds: when its first
// frame was converted and the clock's reading as the block is handed over.
// Zero where the backend reports nothing.
struct BlockClock {
    double adc_time = 0.0;
    double current_time = 0.0;
};
using TimedInputCallback = std::function<CallbackResult(const float* block, std::size_t frames,
                                                        const std::string& status, const BlockClock& clock)>;

struct StreamOptions {
    int device = 0;
    double samplerate = 48000.0;
    int channels = 1;
    std::size_t blocksize = 1024;
};

class Stream {
public:
    virtual ~Stream() = default;
    // The rate the stream really runs at.
    virtual double samplerate() const = 0;
    // True from start until the device stops delivering.
    virtual bool active() const = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void abort() = 0;
    virtual void close() = 0;
};

class DeviceBackend {
public:
    virtual ~DeviceBackend() = default;
    // The backend's own name and version, for provenance.
    virtual std::string name() const = 0;
    virtual std::vector<HostApiInfo> query_hostapis() = 0;
    virtual std::vector<DeviceInfo> query_devices() = 0;
    // Throw DeviceError with the library's text on a refusal (32-bit float).
    virtual void check_input_settings(int device, int channels, double samplerate) = 0;
    virtual void check_output_settings(int device, int channels, double samplerate) = 0;
    virtual std::unique_ptr<Stream> input_stream(const StreamOptions& options, InputCallback callback) = 0;
    // An input stream whose callback also learns the device clock; a backend
    // without one reports zeros.
    virtual std::unique_ptr<Stream> timed_input_stream(const StreamOptions& options, TimedInputCallback callback) {
        return input_stream(options, [callback = std::move(callback)](const float* block, std::size_t frames,
                                                                      const std::string& status) {
            return callback(block, frames, status, BlockClock{});
        });
    }
    // The device the system records from when none is chosen, -1 when there
    // is none; by default the first device with an input.
    virtual int default_input_device() {
        const std::vector<DeviceInfo> all = query_devices();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].max_input_channels > 0) return static_cast<int>(i);
        }
        return -1;
    }
    // `finished` is called once when production ends (on the audio thread).
    virtual std::unique_ptr<Stream> output_stream(const StreamOptions& options, OutputCallback callback,
                                                  std::function<void()> finished) = 0;
};

}  // namespace zav_desktop::recording

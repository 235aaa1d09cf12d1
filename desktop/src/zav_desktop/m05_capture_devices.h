#pragma once
// The device sources of native lip capture, behind the same interfaces as
// the test sources of m05_capture.h:
//
//   OpenCvCamera      a camera through OpenCV's video capture (V4L2 on
//                     Linux, DirectShow on Windows), or a video file through
//                     the same capture class; frames converted to bgr0 and
//                     stamped with their host receive time
//   DeviceMicrophone  one channel of a sound device's input stream (the
//                     recording module's DeviceBackend: PortAudio, or the
//                     synthetic device in tests), 16-bit blocks with the
//                     device's ADC and current times
//
//   recording::PortAudioBackend sound;
//   OpenCvCamera camera(0, 1280, 720, 60.0);          // camera_open_failed
//   DeviceMicrophone microphone(sound, sound.default_input_device(), 48000);
//   CaptureOptions options;
//   options.max_seconds = 60;                          // devices never end
//   record_capture(folder, camera, microphone, stop, options);
//
// OpenCV's video library is opened on first use, not linked (it brings the
// media frameworks of every back end along), by the image module that holds
// the program's OpenCV work (zav_worker/image_module.h); when it is missing
// the camera refuses with CAPTURE_NO_DEVICE.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "zav_desktop/m05_capture.h"
#include "zav_desktop/recording/device_backend.h"
#include "zav_worker/image_module.h"

namespace zav_desktop::m05_capture {

class OpenCvCamera : public CameraSource {
public:
    // The camera `index` asked for width x height at `fps`. FileAccessError
    // CAMERA_OPEN_FAILED when it does not open or delivers no frame,
    // CAMERA_RESOLUTION_LIMIT when what it delivers is over
    // CAPTURE_MAX_PIXELS, CAPTURE_NO_DEVICE without OpenCV's video library.
    OpenCvCamera(int index, int width, int height, double fps);
    // A video file read through the same capture class (its FFmpeg back
    // end), as fast as it is taken.
    explicit OpenCvCamera(const std::filesystem::path& file);
    ~OpenCvCamera() override;
    OpenCvCamera(const OpenCvCamera&) = delete;
    OpenCvCamera& operator=(const OpenCvCamera&) = delete;

    int width() const override { return width_; }
    int height() const override { return height_; }
    // Nothing once the device or file delivers no more frames.
    std::optional<VideoFrame> next() override;
    // The OpenCV back end in use ("V4L2", "FFMPEG", ...).
    const std::string& backend() const { return backend_; }

private:
    void start();
    void opened(zav_worker::CaptureOpening opening);
    std::unique_ptr<zav_worker::CapturedVideo> capture_;
    int width_ = 0, height_ = 0;
    std::int64_t index_ = 0;
    std::string backend_;
    std::optional<VideoFrame> first_;  // read while opening, to learn the delivered size
};

class DeviceMicrophone : public MicrophoneSource {
public:
    // Opens one channel of `device` at `rate`, blocks of `block` frames, and
    // starts it. Up to `max_blocks` blocks wait for next(); a block that
    // finds them all waiting is lost and the next delivered block carries
    // the status "host queue overflow". FileAccessError
    // MICROPHONE_OPEN_FAILED when the device cannot be opened or started.
    DeviceMicrophone(recording::DeviceBackend& backend, int device, int rate, int block = 480,
                     std::size_t max_blocks = 256);
    ~DeviceMicrophone() override;
    DeviceMicrophone(const DeviceMicrophone&) = delete;
    DeviceMicrophone& operator=(const DeviceMicrophone&) = delete;

    int rate() const override { return rate_; }
    // The next block, waiting for the device; nothing once it has stopped
    // delivering (close(), or the device ended its stream).
    std::optional<AudioBlock> next() override;
    // Stops and closes the stream; next() then returns what is still
    // waiting and then nothing.
    void close();
    // The end of a capture closes the stream (a waiting next() returns
    // within its 0.1 s poll).
    void interrupt() override { close(); }

private:
    recording::CallbackResult deliver(const float* block, std::size_t frames, const std::string& status,
                                      const recording::BlockClock& clock);

    int rate_;
    std::size_t max_blocks_;
    std::unique_ptr<recording::Stream> stream_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<AudioBlock> blocks_;
    std::int64_t samples_ = 0;  // frames delivered by the device, lost ones included
    bool lost_ = false, closed_ = false;
};

}  // namespace zav_desktop::m05_capture

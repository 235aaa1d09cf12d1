#include "zav_desktop/m05_capture_devices.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "zav_desktop/file_access.h"

namespace zav_desktop::m05_capture {

// The capture itself is OpenCV's, in the image module.
OpenCvCamera::OpenCvCamera(int index, int width, int height, double fps) {
    opened(zav_worker::image_functions().open_camera(index, width, height, fps));
}

OpenCvCamera::OpenCvCamera(const std::filesystem::path& file) {
    opened(zav_worker::image_functions().open_video_file(file.string()));
}

OpenCvCamera::~OpenCvCamera() = default;

void OpenCvCamera::opened(zav_worker::CaptureOpening opening) {
    using Outcome = zav_worker::CaptureOpening::Outcome;
    if (opening.outcome == Outcome::no_library) throw FileAccessError(std::string(CAPTURE_NO_DEVICE));
    if (opening.outcome != Outcome::opened || opening.video == nullptr) {
        throw FileAccessError(std::string(CAMERA_OPEN_FAILED));
    }
    capture_ = std::move(opening.video);
    start();
}

// The size the camera really delivers is that of its first frame, which is
// kept and delivered first.
void OpenCvCamera::start() {
    backend_ = capture_->backend();
    first_ = next();
    if (!first_) throw FileAccessError(std::string(CAMERA_OPEN_FAILED));
}

std::optional<VideoFrame> OpenCvCamera::next() {
    if (first_) {
        std::optional<VideoFrame> frame = std::move(first_);
        first_.reset();
        return frame;
    }
    if (!capture_->grab()) return std::nullopt;
    const int cols = capture_->cols();
    const int rows = capture_->rows();
    VideoFrame frame;
    frame.host_s = host_seconds();
    if (width_ == 0) {
        if (cols < 1 || rows < 1 || static_cast<std::int64_t>(cols) * rows > CAPTURE_MAX_PIXELS) {
            throw FileAccessError(std::string(CAMERA_RESOLUTION_LIMIT));
        }
        width_ = cols;
        height_ = rows;
    } else if (cols != width_ || rows != height_) {
        throw std::runtime_error("camera_frame_size_changed");
    }
    frame.index = index_++;
    frame.bgr0.resize(static_cast<std::size_t>(width_) * height_ * 4);
    capture_->to_bgr0(frame.bgr0.data());
    return frame;
}

DeviceMicrophone::DeviceMicrophone(recording::DeviceBackend& backend, int device, int rate, int block,
                                   std::size_t max_blocks)
    : rate_(rate), max_blocks_(std::max<std::size_t>(1, max_blocks)) {
    try {
        recording::StreamOptions options;
        options.device = device;
        options.samplerate = rate;
        options.channels = 1;
        options.blocksize = static_cast<std::size_t>(block);
        backend.check_input_settings(device, 1, rate);
        stream_ = backend.timed_input_stream(
            options, [this](const float* samples, std::size_t frames, const std::string& status,
                            const recording::BlockClock& clock) { return deliver(samples, frames, status, clock); });
        stream_->start();
    } catch (const recording::DeviceError&) {
        stream_.reset();
        throw FileAccessError(std::string(MICROPHONE_OPEN_FAILED));
    }
}

DeviceMicrophone::~DeviceMicrophone() {
    try {
        close();
    } catch (...) {
        // The stream's destructor aborts what is left.
    }
}

recording::CallbackResult DeviceMicrophone::deliver(const float* samples, std::size_t frames,
                                                    const std::string& status, const recording::BlockClock& clock) {
    AudioBlock block;
    block.host_s = host_seconds();
    block.adc_s = clock.adc_time;
    block.current_s = clock.current_time;
    block.samples.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double scaled = std::nearbyint(static_cast<double>(samples[i]) * 32768.0);
        block.samples[i] = static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
    }
    {
        std::lock_guard lock(mutex_);
        if (closed_) return recording::CallbackResult::stop;
        block.first_sample = samples_;
        samples_ += static_cast<std::int64_t>(frames);
        if (blocks_.size() >= max_blocks_) {
            lost_ = true;
            return recording::CallbackResult::proceed;
        }
        block.status = status;
        if (lost_) block.status = block.status.empty() ? "host queue overflow" : block.status + ", host queue overflow";
        lost_ = false;
        blocks_.push_back(std::move(block));
    }
    ready_.notify_one();
    return recording::CallbackResult::proceed;
}

std::optional<AudioBlock> DeviceMicrophone::next() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!blocks_.empty()) {
            AudioBlock block = std::move(blocks_.front());
            blocks_.pop_front();
            return block;
        }
        if (closed_ || stream_ == nullptr) return std::nullopt;
        if (ready_.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout && blocks_.empty()) {
            bool active = false;
            try {
                active = stream_->active();
            } catch (const recording::DeviceError&) {
            }
            if (!active) return std::nullopt;
        }
    }
}

void DeviceMicrophone::close() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
    }
    ready_.notify_all();
    if (stream_ != nullptr) {
        stream_->stop();
        stream_->close();
    }
}

}  // namespace zav_desktop::m05_capture

#include "zav_desktop/m05_capture_devices.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <type_traits>

#include "zav_desktop/file_access.h"
#include "zav_worker/lazy_library.h"

namespace zav_desktop::m05_capture {

namespace {

// OpenCV's video library, opened on first use. Its capture class is used
// without its vtable or any symbol being linked: the library's own
// constructor builds the object in storage of ours, and each member is
// called through the library's exported function, found by its mangled
// name. The static_asserts hold each mangled name's signature against
// OpenCV's header.
constexpr const char* VIDEOIO_LIBRARY = "libopencv_videoio.so.406";

template <typename Function>
Function videoio(const char* name) {
    return reinterpret_cast<Function>(zav_worker::lazy_function(VIDEOIO_LIBRARY, name));
}

static_assert(std::is_same_v<decltype(&cv::VideoCapture::read), bool (cv::VideoCapture::*)(cv::OutputArray)>);
static_assert(std::is_same_v<decltype(&cv::VideoCapture::isOpened), bool (cv::VideoCapture::*)() const>);
static_assert(std::is_same_v<decltype(&cv::VideoCapture::set), bool (cv::VideoCapture::*)(int, double)>);
static_assert(std::is_same_v<decltype(&cv::VideoCapture::get), double (cv::VideoCapture::*)(int) const>);
static_assert(std::is_same_v<decltype(&cv::VideoCapture::getBackendName), cv::String (cv::VideoCapture::*)() const>);

using OpenIndex = void (*)(void*, int, int);
using OpenFile = void (*)(void*, const std::string&, int);
using Destroy = void (*)(void*);
using IsOpened = bool (*)(const void*);
using Read = bool (*)(void*, const cv::_OutputArray&);
using Set = bool (*)(void*, int, double);
using Get = double (*)(const void*, int);
using BackendName = std::string (*)(const void*);

std::int64_t frame_pixels(const cv::Mat& frame) { return static_cast<std::int64_t>(frame.cols) * frame.rows; }

}  // namespace

struct OpenCvCamera::Capture {
    alignas(cv::VideoCapture) unsigned char storage[sizeof(cv::VideoCapture)];
    bool built = false;

    void* self() { return storage; }
    const void* self() const { return storage; }

    ~Capture() {
        if (built) videoio<Destroy>("_ZN2cv12VideoCaptureD1Ev")(self());
    }
    bool opened() const { return videoio<IsOpened>("_ZNK2cv12VideoCapture8isOpenedEv")(self()); }
    bool read(cv::Mat& frame) {
        return videoio<Read>("_ZN2cv12VideoCapture4readERKNS_12_OutputArrayE")(self(), cv::_OutputArray(frame));
    }
    void set(int property, double value) { videoio<Set>("_ZN2cv12VideoCapture3setEid")(self(), property, value); }
    double get(int property) const { return videoio<Get>("_ZNK2cv12VideoCapture3getEi")(self(), property); }
    std::string backend() const { return videoio<BackendName>("_ZNK2cv12VideoCapture14getBackendNameB5cxx11Ev")(self()); }
};

OpenCvCamera::OpenCvCamera(int index, int width, int height, double fps) {
    try {
        const auto open = videoio<OpenIndex>("_ZN2cv12VideoCaptureC1Eii");
        capture_ = std::make_unique<Capture>();
#ifdef _WIN32
        open(capture_->self(), index, cv::CAP_DSHOW);
#else
        open(capture_->self(), index, cv::CAP_V4L2);
#endif
        capture_->built = true;
    } catch (const zav_worker::LibraryUnavailable&) {
        throw FileAccessError(std::string(CAPTURE_NO_DEVICE));
    }
    if (!capture_->opened()) throw FileAccessError(std::string(CAMERA_OPEN_FAILED));
    capture_->set(cv::CAP_PROP_FRAME_WIDTH, width);
    capture_->set(cv::CAP_PROP_FRAME_HEIGHT, height);
    capture_->set(cv::CAP_PROP_FPS, fps);
    start();
}

OpenCvCamera::OpenCvCamera(const std::filesystem::path& file) {
    try {
        const auto open = videoio<OpenFile>("_ZN2cv12VideoCaptureC1ERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi");
        capture_ = std::make_unique<Capture>();
        open(capture_->self(), file.string(), cv::CAP_FFMPEG);
        capture_->built = true;
    } catch (const zav_worker::LibraryUnavailable&) {
        throw FileAccessError(std::string(CAPTURE_NO_DEVICE));
    }
    if (!capture_->opened()) throw FileAccessError(std::string(CAMERA_OPEN_FAILED));
    start();
}

OpenCvCamera::~OpenCvCamera() = default;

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
    cv::Mat picture;
    if (!capture_->read(picture) || picture.empty()) return std::nullopt;
    VideoFrame frame;
    frame.host_s = host_seconds();
    if (width_ == 0) {
        if (picture.cols < 1 || picture.rows < 1 || frame_pixels(picture) > CAPTURE_MAX_PIXELS) {
            throw FileAccessError(std::string(CAMERA_RESOLUTION_LIMIT));
        }
        width_ = picture.cols;
        height_ = picture.rows;
    } else if (picture.cols != width_ || picture.rows != height_) {
        throw std::runtime_error("camera_frame_size_changed");
    }
    frame.index = index_++;
    frame.bgr0.resize(static_cast<std::size_t>(width_) * height_ * 4);
    cv::Mat out(height_, width_, CV_8UC4, frame.bgr0.data());
    switch (picture.type()) {
        case CV_8UC3: cv::cvtColor(picture, out, cv::COLOR_BGR2BGRA); break;
        case CV_8UC1: cv::cvtColor(picture, out, cv::COLOR_GRAY2BGRA); break;
        case CV_8UC4: picture.copyTo(out); break;
        default: throw std::runtime_error("camera_pixel_format_unsupported");
    }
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

#include "zav_worker/images/capture.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <type_traits>

#include "zav_worker/lazy_library.h"

namespace zav_worker::images {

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
    return reinterpret_cast<Function>(lazy_function(VIDEOIO_LIBRARY, name));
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
using BackendName = std::string (*)(const void*);

class Capture final : public CapturedVideo {
public:
    Capture() = default;
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture() override {
        if (built) videoio<Destroy>("_ZN2cv12VideoCaptureD1Ev")(self());
    }

    void* self() { return storage; }
    const void* self() const { return storage; }
    bool opened() const { return videoio<IsOpened>("_ZNK2cv12VideoCapture8isOpenedEv")(self()); }
    void set(int property, double value) { videoio<Set>("_ZN2cv12VideoCapture3setEid")(self(), property, value); }

    std::string backend() const override {
        return videoio<BackendName>("_ZNK2cv12VideoCapture14getBackendNameB5cxx11Ev")(self());
    }
    bool grab() override {
        return videoio<Read>("_ZN2cv12VideoCapture4readERKNS_12_OutputArrayE")(self(), cv::_OutputArray(picture)) &&
               !picture.empty();
    }
    int cols() const override { return picture.cols; }
    int rows() const override { return picture.rows; }
    int type() const override { return picture.type(); }
    void to_bgr0(std::uint8_t* out) const override {
        cv::Mat converted(picture.rows, picture.cols, CV_8UC4, out);
        switch (picture.type()) {
            case CV_8UC3: cv::cvtColor(picture, converted, cv::COLOR_BGR2BGRA); break;
            case CV_8UC1: cv::cvtColor(picture, converted, cv::COLOR_GRAY2BGRA); break;
            case CV_8UC4: picture.copyTo(converted); break;
            default: throw std::runtime_error("camera_pixel_format_unsupported");
        }
    }

    alignas(cv::VideoCapture) unsigned char storage[sizeof(cv::VideoCapture)];
    bool built = false;
    cv::Mat picture;
};

template <class Open>
CaptureOpening opening(Open open) {
    CaptureOpening out;
    try {
        auto capture = std::make_unique<Capture>();
        open(*capture);
        capture->built = true;
        if (!capture->opened()) {
            out.outcome = CaptureOpening::Outcome::not_opened;
            return out;
        }
        out.video = std::move(capture);
        out.outcome = CaptureOpening::Outcome::opened;
    } catch (const LibraryUnavailable&) {
        out.outcome = CaptureOpening::Outcome::no_library;
    }
    return out;
}

}  // namespace

CaptureOpening open_camera(int index, int width, int height, double fps) {
    CaptureOpening out = opening([index](Capture& capture) {
        const auto open = videoio<OpenIndex>("_ZN2cv12VideoCaptureC1Eii");
#ifdef _WIN32
        open(capture.self(), index, cv::CAP_DSHOW);
#else
        open(capture.self(), index, cv::CAP_V4L2);
#endif
    });
    if (out.video) {
        auto& capture = static_cast<Capture&>(*out.video);
        capture.set(cv::CAP_PROP_FRAME_WIDTH, width);
        capture.set(cv::CAP_PROP_FRAME_HEIGHT, height);
        capture.set(cv::CAP_PROP_FPS, fps);
    }
    return out;
}

CaptureOpening open_video_file(const std::string& path) {
    return opening([&path](Capture& capture) {
        const auto open = videoio<OpenFile>(
            "_ZN2cv12VideoCaptureC1ERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi");
        open(capture.self(), path, cv::CAP_FFMPEG);
    });
}

}  // namespace zav_worker::images

#pragma once
// The program's pixel work (OpenCV), in a module of its own beside the
// executable: zav_images.so.
//
// OpenCV's core and imaging libraries bring about a dozen more shared
// objects along and spend some 20 ms on their start-up tables; linked into
// the executable they would cost that at every start of every process,
// every short-lived computation child included, although only a few
// processes draw or decode a picture: the lip analysis (the test-face
// tracker and renderer, the mesh animation), the spectrogram-to-audio child,
// the feedback service's image admission and native lip capture's camera.
// Those reach OpenCV through the table of functions below, which the module
// hands out; the module is opened on the first call and stays open.
//
// The module needs no symbol of the executable: it holds OpenCV's calls and
// the little that surrounds them, and exchanges only standard types and the
// plain structures of this header. A program that links the module's
// objects itself (the tests) uses them in place.
//
//   const ImageFunctions& images = image_functions();   // ImageModuleUnavailable
//   auto face = images.track_test_face(rgb, width, height);
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "phonetic_core/lip/metrics.h"

namespace zav_worker {

inline constexpr const char* IMAGE_MODULE_NAME = "zav_images.so";
inline constexpr const char* IMAGE_ENTRY_SYMBOL = "zav_images_functions";
// Raised with the table's layout; a module of another layout is refused.
inline constexpr int IMAGE_MODULE_LAYOUT = 1;

// The module cannot be found or loaded, or is not of this program's build.
class ImageModuleUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One pose of the test face, in pixels. Heights and widths are full extents
// of the drawn ellipses (twice their semi-axes).
struct TestFacePose {
    int face_cx, face_cy, face_rx, face_ry;
    int mouth_cx, mouth_cy;
    int outer_w, outer_h;
    int inner_w, inner_h;  // 0: mouth closed
};

// Marks the landmarks the test face draws itself (the lip rings and the face
// oval); the stand-in tracker places every other one on a spiral, and its
// mesh links those others in order.
inline std::vector<char> test_face_drawn_points() {
    namespace lip = phonetic_core::lip;
    std::vector<char> drawn(lip::LANDMARK_COUNT, 0);
    for (int i : lip::OUTER_LIP_LANDMARKS) drawn[static_cast<std::size_t>(i)] = 1;
    for (int i : lip::INNER_LIP_LANDMARKS) drawn[static_cast<std::size_t>(i)] = 1;
    for (int i : lip::FACE_OVAL) drawn[static_cast<std::size_t>(i)] = 1;
    return drawn;
}

// A picture of packed rows, 3 bytes per pixel in blue, green, red order.
struct BgrCanvas {
    std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
};

struct PixelPoint {
    int x = 0, y = 0;
};

// A picture decoded to one grey byte per pixel, rows packed.
struct GreyPicture {
    enum class Outcome { decoded, over_budget, invalid };
    Outcome outcome = Outcome::invalid;
    int rows = 0, cols = 0;
    std::vector<std::uint8_t> data;
};

// What the feedback admission read from a PNG header: the bit depth and the
// tRNS colour (grey: one sample; RGB: R, G, B), used when the image has no
// alpha channel of its own.
struct TransparentColour {
    int bit_depth = 0;
    std::vector<std::uint32_t> samples;
};

struct EncodedPicture {
    std::string mime;   // "image/png" or "image/jpeg"
    std::string bytes;
};

// One camera or video file opened through OpenCV's video capture (its
// library opened on first use, in the module).
class CapturedVideo {
public:
    virtual ~CapturedVideo() = default;
    // The capture back end in use ("V4L2", "FFMPEG", ...).
    virtual std::string backend() const = 0;
    // Takes the next frame; false when none comes. Its size and OpenCV type
    // (CV_8UC3, CV_8UC1, CV_8UC4 or another) are then readable.
    virtual bool grab() = 0;
    virtual int cols() const = 0;
    virtual int rows() const = 0;
    virtual int type() const = 0;
    // The frame taken last as bgr0 (4 bytes a pixel) into `out`, which holds
    // cols * rows * 4 bytes; std::runtime_error
    // "camera_pixel_format_unsupported" for another type.
    virtual void to_bgr0(std::uint8_t* out) const = 0;
};

struct CaptureOpening {
    enum class Outcome { opened, no_library, not_opened };
    Outcome outcome = Outcome::not_opened;
    std::unique_ptr<CapturedVideo> video;
};

struct ImageFunctions {
    int layout = IMAGE_MODULE_LAYOUT;

    // Lip analysis: the test-face tracker (zav_worker/m05_face.h) and the
    // test face's drawing into an RGB picture, background included.
    std::optional<phonetic_core::lip::Landmarks> (*track_test_face)(std::span<const std::uint8_t> rgb, int width,
                                                                    int height);
    void (*draw_test_face)(std::span<std::uint8_t> rgb, int width, int height, const TestFacePose& pose);

    // The mesh animation: anti-aliased lines one pixel wide between the
    // point pairs, and closed anti-aliased outlines through each ring in
    // turn, in the colour (blue, green, red) and thickness given.
    void (*draw_lines)(BgrCanvas canvas, const std::vector<std::pair<PixelPoint, PixelPoint>>& lines,
                       const std::array<double, 3>& colour);
    void (*draw_outline)(BgrCanvas canvas, const std::vector<PixelPoint>& ring, const std::array<double, 3>& colour,
                         int thickness);

    // The spectrogram-to-audio child: a PNG, JPEG or other picture decoded in
    // colour and turned to grey, and a grey picture written as PNG (nothing
    // when the encoder fails).
    GreyPicture (*decode_grey)(std::span<const std::uint8_t> raw);
    std::optional<std::vector<std::uint8_t>> (*encode_grey_png)(const std::uint8_t* grey, int rows, int cols);

    // The feedback admission: the first frame decoded as it is stored and
    // encoded afresh (PNG with alpha when `transparent` is given or the
    // picture has an alpha channel, else JPEG of `jpeg_quality`); nothing
    // when the decoded picture is not `width` x `height` or cannot be
    // re-encoded.
    std::optional<EncodedPicture> (*reencode)(std::string_view bytes, std::uint32_t width, std::uint32_t height,
                                              const std::optional<TransparentColour>& transparent,
                                              int jpeg_quality);

    // Native lip capture: a camera asked for width x height at fps, or a
    // video file.
    CaptureOpening (*open_camera)(int index, int width, int height, double fps);
    CaptureOpening (*open_video_file)(const std::string& path);
};

// The module's table, opening the module on the first call (once per
// process): a table linked into the program itself first, else
// IMAGE_MODULE_NAME beside the executable, else in its _internal folder (a
// packaged program). ImageModuleUnavailable, naming the module and why,
// when none serves.
const ImageFunctions& image_functions();

}  // namespace zav_worker

#pragma once
// Admission of images sent into a feedback conversation. Nothing of the
// submitted file is kept: the header is read first (PNG, JPEG or WebP only,
// at most FEEDBACK_MAX_PIXELS, the file whole, with nothing after its end),
// then the first frame's pixels are decoded and encoded afresh, as PNG when
// the image has an alpha channel or a declared transparent colour, else as
// JPEG of quality FEEDBACK_JPEG_QUALITY. Both the submitted and the encoded
// bytes are bounded by FEEDBACK_MAX_IMAGE.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zav_api {

inline constexpr std::size_t FEEDBACK_MAX_IMAGE = 2'000'000;
inline constexpr std::uint64_t FEEDBACK_MAX_PIXELS = 12'000'000;
inline constexpr int FEEDBACK_JPEG_QUALITY = 88;

enum class ImageFormat { png, jpeg, webp };

// What the header of a file says, read without decoding any pixel.
struct ImageHeader {
    ImageFormat format;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // PNG only: a tRNS chunk (a transparent colour or palette alpha).
    bool transparent_colour = false;
};

// The header of a whole PNG, JPEG or WebP file, or nothing when the bytes
// are another format, truncated, or carry anything after the image's end.
std::optional<ImageHeader> read_image_header(std::string_view bytes);

struct EncodedImage {
    std::string mime;   // "image/png" or "image/jpeg"
    std::string bytes;  // the encoded image
};

// The re-encoded image, or nothing when the file is refused (see the header
// comment); never throws for bad input.
std::optional<EncodedImage> reencode_image(std::string_view bytes);

}  // namespace zav_api

#include "zav_api/feedback_image.h"

#include <array>
#include <cstring>
#include <vector>

#include "zav_worker/image_module.h"

namespace zav_api {

namespace {

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t be16(const unsigned char* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t le16(const unsigned char* p) { return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8); }
std::uint32_t le24(const unsigned char* p) { return le16(p) | (std::uint32_t{p[2]} << 16); }
std::uint32_t le32(const unsigned char* p) { return le24(p) | (std::uint32_t{p[3]} << 24); }

// The transparent colour of a grey or RGB PNG, as its tRNS chunk gives it.
struct PngDetails {
    int bit_depth = 0;
    int colour_type = 0;
    std::vector<std::uint32_t> transparent;  // grey: one sample; RGB: R, G, B
};

std::optional<ImageHeader> png_header(const unsigned char* p, std::size_t n, PngDetails* details) {
    static constexpr unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (n < 8 + 25 + 12 || std::memcmp(p, signature, 8) != 0) return std::nullopt;
    ImageHeader header{ImageFormat::png};
    PngDetails local;
    std::size_t at = 8;
    bool first = true;
    bool seen_data = false;
    while (at + 12 <= n) {
        const std::uint32_t length = be32(p + at);
        const unsigned char* type = p + at + 4;
        if (length > n - at - 12) return std::nullopt;  // runs past the end
        const unsigned char* data = p + at + 8;
        if (first) {
            if (std::memcmp(type, "IHDR", 4) != 0 || length != 13) return std::nullopt;
            header.width = be32(data);
            header.height = be32(data + 4);
            local.bit_depth = data[8];
            local.colour_type = data[9];
            first = false;
        } else if (std::memcmp(type, "tRNS", 4) == 0 && !seen_data) {
            header.transparent_colour = true;
            if (local.colour_type == 0 && length >= 2) local.transparent = {be16(data)};
            if (local.colour_type == 2 && length >= 6) local.transparent = {be16(data), be16(data + 2), be16(data + 4)};
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            seen_data = true;
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            // The image ends here, and so must the file.
            if (length != 0 || at + 12 != n || !seen_data) return std::nullopt;
            if (details) *details = local;
            return header;
        }
        at += 12 + length;
    }
    return std::nullopt;
}

std::optional<ImageHeader> jpeg_header(const unsigned char* p, std::size_t n) {
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return std::nullopt;
    // The end-of-image marker closes the file: a cut or extended file is refused.
    if (p[n - 2] != 0xFF || p[n - 1] != 0xD9) return std::nullopt;
    ImageHeader header{ImageFormat::jpeg};
    bool sized = false;
    std::size_t at = 2;
    while (at + 4 <= n) {
        if (p[at] != 0xFF) return std::nullopt;
        unsigned char marker = p[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        const std::uint32_t length = be16(p + at + 2);
        if (length < 2 || at + 2 + length > n) return std::nullopt;
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (length < 8) return std::nullopt;
            header.height = be16(p + at + 5);
            header.width = be16(p + at + 7);
            sized = true;
        }
        if (marker == 0xDA) return sized ? std::optional<ImageHeader>(header) : std::nullopt;
        at += 2 + length;
    }
    return std::nullopt;
}

std::optional<ImageHeader> webp_header(const unsigned char* p, std::size_t n) {
    if (n < 30 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WEBP", 4) != 0) return std::nullopt;
    if (std::size_t{le32(p + 4)} + 8 != n) return std::nullopt;
    ImageHeader header{ImageFormat::webp};
    const unsigned char* chunk = p + 12;
    const unsigned char* data = chunk + 8;
    if (std::memcmp(chunk, "VP8 ", 4) == 0) {
        if (data[3] != 0x9d || data[4] != 0x01 || data[5] != 0x2a) return std::nullopt;
        header.width = le16(data + 6) & 0x3fff;
        header.height = le16(data + 8) & 0x3fff;
    } else if (std::memcmp(chunk, "VP8L", 4) == 0) {
        if (data[0] != 0x2f) return std::nullopt;
        const std::uint32_t bits = le32(data + 1);
        header.width = (bits & 0x3fff) + 1;
        header.height = ((bits >> 14) & 0x3fff) + 1;
    } else if (std::memcmp(chunk, "VP8X", 4) == 0) {
        header.width = le24(data + 4) + 1;
        header.height = le24(data + 7) + 1;
    } else {
        return std::nullopt;
    }
    return header;
}

std::optional<ImageHeader> header_of(std::string_view bytes, PngDetails* details) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    if (n >= 8 && p[0] == 0x89) return png_header(p, n, details);
    if (n >= 2 && p[0] == 0xFF) return jpeg_header(p, n);
    if (n >= 4 && p[0] == 'R') return webp_header(p, n);
    return std::nullopt;
}

}  // namespace

std::optional<ImageHeader> read_image_header(std::string_view bytes) { return header_of(bytes, nullptr); }

std::optional<EncodedImage> reencode_image(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > FEEDBACK_MAX_IMAGE) return std::nullopt;
    PngDetails png;
    const auto header = header_of(bytes, &png);
    if (!header || header->width == 0 || header->height == 0) return std::nullopt;
    if (std::uint64_t{header->width} * header->height > FEEDBACK_MAX_PIXELS) return std::nullopt;
    // The pixels are decoded and encoded by OpenCV, in the image module.
    std::optional<zav_worker::TransparentColour> transparent;
    if (header->transparent_colour) transparent = zav_worker::TransparentColour{png.bit_depth, png.transparent};
    std::optional<zav_worker::EncodedPicture> encoded;
    try {
        encoded = zav_worker::image_functions().reencode(bytes, header->width, header->height, transparent,
                                                         FEEDBACK_JPEG_QUALITY);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    if (!encoded || encoded->bytes.empty() || encoded->bytes.size() > FEEDBACK_MAX_IMAGE) return std::nullopt;
    return EncodedImage{std::move(encoded->mime), std::move(encoded->bytes)};
}

}  // namespace zav_api

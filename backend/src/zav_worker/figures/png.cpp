#include "zav_worker/figures/png.h"

#include <cairo.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace zav_worker::figures {
namespace {

constexpr std::array<std::uint8_t, 8> SIGNATURE{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::size_t CHUNK_OVERHEAD = 12;  // length, type, CRC
constexpr std::uint8_t UNIT_METRE = 1;

std::uint32_t read_u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

struct Reader {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
};

cairo_status_t read_bytes(void* closure, unsigned char* data, unsigned int length) {
    auto* reader = static_cast<Reader*>(closure);
    if (reader->bytes.size() - reader->at < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, reader->bytes.data() + reader->at, length);
    reader->at += length;
    return CAIRO_STATUS_SUCCESS;
}

std::vector<std::uint8_t> phys_chunk(std::uint32_t ppm) {
    std::vector<std::uint8_t> chunk;
    put_u32(chunk, 9);
    for (char c : std::string_view("pHYs")) chunk.push_back(static_cast<std::uint8_t>(c));
    put_u32(chunk, ppm);
    put_u32(chunk, ppm);
    chunk.push_back(UNIT_METRE);
    put_u32(chunk, crc32(std::span(chunk).subspan(4)));
    return chunk;
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::uint32_t pixels_per_metre(double dpi) { return static_cast<std::uint32_t>(std::lround(dpi / METRES_PER_INCH)); }

std::vector<std::uint8_t> encode_png(cairo_surface_t* surface, double dpi) {
    std::vector<std::uint8_t> encoded;
    if (cairo_surface_write_to_png_stream(surface, &append_bytes, &encoded) != CAIRO_STATUS_SUCCESS ||
        encoded.size() < SIGNATURE.size() || !std::equal(SIGNATURE.begin(), SIGNATURE.end(), encoded.begin())) {
        throw std::runtime_error("Cannot encode the figure as PNG");
    }
    // Copy chunk by chunk: drop any pHYs, put ours after IHDR.
    std::vector<std::uint8_t> out(SIGNATURE.begin(), SIGNATURE.end());
    out.reserve(encoded.size() + 21);
    std::size_t at = SIGNATURE.size();
    while (at + CHUNK_OVERHEAD <= encoded.size()) {
        const std::size_t length = read_u32(&encoded[at]);
        if (length > encoded.size() - at - CHUNK_OVERHEAD) throw std::runtime_error("Malformed PNG chunk");
        const std::string_view type(reinterpret_cast<const char*>(&encoded[at + 4]), 4);
        const std::size_t end = at + CHUNK_OVERHEAD + length;
        if (type != "pHYs") out.insert(out.end(), encoded.begin() + static_cast<std::ptrdiff_t>(at),
                                       encoded.begin() + static_cast<std::ptrdiff_t>(end));
        if (type == "IHDR") {
            const auto phys = phys_chunk(pixels_per_metre(dpi));
            out.insert(out.end(), phys.begin(), phys.end());
        }
        at = end;
    }
    if (at != encoded.size()) throw std::runtime_error("Malformed PNG chunk");
    return out;
}

Pixels::Rgba Pixels::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) throw std::out_of_range("Pixel outside the image");
    const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

Pixels decode_png(std::span<const std::uint8_t> bytes) {
    Reader reader{bytes};
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
        cairo_image_surface_create_from_png_stream(&read_bytes, &reader), &cairo_surface_destroy);
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) throw std::runtime_error("Unreadable PNG");
    cairo_surface_flush(surface.get());
    Pixels out;
    out.width = cairo_image_surface_get_width(surface.get());
    out.height = cairo_image_surface_get_height(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    const bool opaque = cairo_image_surface_get_format(surface.get()) == CAIRO_FORMAT_RGB24;
    out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            // cairo's ARGB32 and RGB24: native-endian 32-bit words, alpha premultiplied.
            std::uint32_t word = 0;
            std::memcpy(&word, data + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4, 4);
            const std::uint32_t a = opaque ? 0xFF : word >> 24;
            const auto unpremultiply = [a](std::uint32_t c) {
                return static_cast<std::uint8_t>(a == 0 ? 0 : std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
            };
            std::uint8_t* p = &out.rgba[(static_cast<std::size_t>(y) * out.width + x) * 4];
            p[0] = unpremultiply((word >> 16) & 0xFF);
            p[1] = unpremultiply((word >> 8) & 0xFF);
            p[2] = unpremultiply(word & 0xFF);
            p[3] = static_cast<std::uint8_t>(a);
        }
    }
    return out;
}

}  // namespace zav_worker::figures

#include "zav_worker/figures/png.h"

#include <cairo.h>
#include <zlib.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace zav_worker::figures {
namespace {

constexpr std::array<std::uint8_t, 8> SIGNATURE{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::uint8_t UNIT_METRE = 1;
constexpr std::uint8_t PNG_FILTER_NONE = 0;
constexpr std::uint8_t PNG_FILTER_UP = 2;
constexpr std::uint8_t PNG_COLOUR_RGB = 2;
constexpr std::size_t RGB_BYTES = 3;
// Deflate effort: figures are drawn once and saved once; the fastest level
// keeps encoding a small part of drawing them.
constexpr int PNG_DEFLATE_LEVEL = Z_BEST_SPEED;
constexpr std::size_t DEFLATE_BLOCK_BYTES = 65'536;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Appends one chunk: length, type, data and the CRC of type and data.
void put_chunk(std::vector<std::uint8_t>& out, std::string_view type, std::span<const std::uint8_t> data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    put_u32(out, crc32(std::span(out).subspan(start)));
}

// One 8-bit RGB row of an opaque cairo image row (32-bit native words,
// 0x00RRGGBB).
void image_row(const std::uint8_t* row, int width, std::uint8_t* out) {
    for (int x = 0; x < width; ++x) {
        std::uint32_t word = 0;
        std::memcpy(&word, row + 4 * static_cast<std::size_t>(x), 4);
        *out++ = static_cast<std::uint8_t>(word >> 16);
        *out++ = static_cast<std::uint8_t>(word >> 8);
        *out++ = static_cast<std::uint8_t>(word);
    }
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
    cairo_surface_flush(surface);
    const cairo_format_t format = cairo_image_surface_get_format(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const std::uint8_t* data = cairo_image_surface_get_data(surface);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS || data == nullptr || width < 1 || height < 1 ||
        format != CAIRO_FORMAT_RGB24) {
        throw std::runtime_error("Cannot encode the figure as PNG");
    }
    const std::size_t row_bytes = 1 + RGB_BYTES * static_cast<std::size_t>(width);

    // The rows, each behind its filter byte, deflated as one zlib stream row
    // by row. Every row but the first takes the "Up" filter (the difference
    // from the row above): a figure's large flat areas and vertical lines
    // turn into runs of zeros that deflate compresses fast.
    z_stream z{};
    if (deflateInit(&z, PNG_DEFLATE_LEVEL) != Z_OK) throw std::runtime_error("Cannot encode the figure as PNG");
    std::unique_ptr<z_stream, int (*)(z_stream*)> closer(&z, &deflateEnd);
    std::vector<std::uint8_t> packed;
    std::array<std::uint8_t, DEFLATE_BLOCK_BYTES> block{};
    const auto pump = [&](std::uint8_t* in, std::size_t n, int flush) {
        z.next_in = in;
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = block.data();
            z.avail_out = static_cast<uInt>(block.size());
            const int status = deflate(&z, flush);
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
                throw std::runtime_error("Cannot encode the figure as PNG");
            }
            packed.insert(packed.end(), block.data(), block.data() + (block.size() - z.avail_out));
        } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
    };
    std::vector<std::uint8_t> line(row_bytes), above(row_bytes, 0), filtered(row_bytes);
    for (int y = 0; y < height; ++y) {
        image_row(data + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride), width, line.data() + 1);
        filtered[0] = y == 0 ? PNG_FILTER_NONE : PNG_FILTER_UP;
        for (std::size_t i = 1; i < row_bytes; ++i) filtered[i] = static_cast<std::uint8_t>(line[i] - above[i]);
        pump(filtered.data(), row_bytes, Z_NO_FLUSH);
        std::swap(line, above);
    }
    pump(nullptr, 0, Z_FINISH);

    std::vector<std::uint8_t> header;
    put_u32(header, static_cast<std::uint32_t>(width));
    put_u32(header, static_cast<std::uint32_t>(height));
    header.push_back(8);                           // bits per sample
    header.push_back(PNG_COLOUR_RGB);
    header.insert(header.end(), {0, 0, 0});        // deflate, adaptive filters, no interlace
    std::vector<std::uint8_t> out(SIGNATURE.begin(), SIGNATURE.end());
    out.reserve(packed.size() + 64);
    put_chunk(out, "IHDR", header);
    const std::vector<std::uint8_t> phys = phys_chunk(pixels_per_metre(dpi));
    out.insert(out.end(), phys.begin(), phys.end());
    put_chunk(out, "IDAT", packed);
    put_chunk(out, "IEND", {});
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

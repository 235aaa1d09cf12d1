/*
 * Turns a cairo image surface into the bytes of a PNG, and PNG bytes back into plain RGBA pixels.
 * Encoding flushes the surface, settles whether an alpha channel is needed, then filters one
 * scanline at a time and feeds it to a single zlib stream; the chunks are put together only once
 * that stream has ended. Decoding hands cairo a callback that reads from the caller's span, then
 * undoes the premultiplied alpha. Both directions report failure by throwing std::runtime_error,
 * and owning pointers release the zlib and cairo state on that path too.
 */
#include "zav_worker/figures/png.h"

#include <cairo.h>
#include <zlib.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace zav_worker::figures {
namespace {

constexpr std::array<std::uint8_t, 8> SIGNATURE{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::uint8_t UNIT_METRE = 1;
constexpr std::uint8_t FILTER_UP = 2;
constexpr std::uint8_t COLOUR_RGB = 2;
constexpr std::uint8_t COLOUR_RGBA = 6;
constexpr std::size_t IDAT_BYTES = 1'048'576;
constexpr std::size_t DEFLATE_BLOCK_BYTES = 65'536;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The cursor behind read_bytes. `at` never passes the end of `bytes`, so the subtraction in the
// length test there cannot wrap around.
struct Reader {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
};

cairo_status_t read_bytes(void* closure, unsigned char* data, unsigned int length) {
    auto* reader = static_cast<Reader*>(closure);
    // A read past the end fails as a whole: nothing is copied and the cursor stays put, so
    // truncated input surfaces as an error status on cairo's surface.
    if (reader->bytes.size() - reader->at < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, reader->bytes.data() + reader->at, length);
    reader->at += length;
    return CAIRO_STATUS_SUCCESS;
}

std::vector<std::uint8_t> phys_chunk(std::uint32_t ppm) {
    std::vector<std::uint8_t> chunk;
    // The length counts the body alone: two 4-byte densities and the unit byte. The CRC below
    // skips these first four bytes, since PNG checks only type and body.
    put_u32(chunk, 9);
    for (char c : std::string_view("pHYs")) chunk.push_back(static_cast<std::uint8_t>(c));
    put_u32(chunk, ppm);
    put_u32(chunk, ppm);
    chunk.push_back(UNIT_METRE);
    put_u32(chunk, crc32(std::span(chunk).subspan(4)));
    return chunk;
}

}  // namespace

// For example, 300 dpi gives 300 / 0.0254 = 11811.02, stored as 11811.
std::uint32_t pixels_per_metre(double dpi) { return static_cast<std::uint32_t>(std::lround(dpi / METRES_PER_INCH)); }

std::vector<std::uint8_t> encode_png(cairo_surface_t* surface, double dpi) {
    cairo_surface_flush(surface);
    const cairo_format_t format = cairo_image_surface_get_format(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    if ((format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) || data == nullptr || width <= 0 ||
        height <= 0) {
        throw std::runtime_error("Cannot encode the figure as PNG");
    }
    const auto word_at = [&](int x, int y) {
        std::uint32_t word = 0;
        std::memcpy(&word, data + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4, 4);
        return word;
    };
    // The top byte of an RGB24 word is undefined in cairo, so that format counts as opaque unseen.
    // An ARGB32 page is scanned until the first pixel whose alpha is not 255.
    bool opaque = format == CAIRO_FORMAT_RGB24;
    if (!opaque) {
        opaque = true;
        for (int y = 0; y < height && opaque; ++y) {
            for (int x = 0; x < width; ++x) {
                if ((word_at(x, y) >> 24) != 0xFF) {
                    opaque = false;
                    break;
                }
            }
        }
    }
    const std::size_t channels = opaque ? 3 : 4;
    const std::size_t row_bytes = static_cast<std::size_t>(width) * channels;

    // The scanlines, each under the "Up" filter (a mostly blank page turns
    // into runs of zeros), deflated row by row as run lengths.
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK) {
        throw std::runtime_error("Cannot encode the figure as PNG");
    }
    // Declared after `z`, so deflateEnd runs while `z` still exists, on a throw as well as on
    // return.
    std::unique_ptr<z_stream, decltype(&deflateEnd)> stream(&z, &deflateEnd);
    // The deflated stream grows block by block: a page compresses to a small
    // fraction of its pixels, so no buffer of the worst case is set aside.
    std::vector<std::uint8_t> compressed;
    std::array<std::uint8_t, DEFLATE_BLOCK_BYTES> block{};
    // Drains deflate until it leaves room in the block. If the output filled the block exactly,
    // one more call may find nothing to do and return Z_BUF_ERROR; that ends the loop and is no
    // failure.
    const auto pour = [&](int flush) {
        int status = Z_OK;
        do {
            z.next_out = block.data();
            z.avail_out = static_cast<uInt>(block.size());
            status = deflate(&z, flush);
            if (status == Z_STREAM_ERROR) throw std::runtime_error("Cannot encode the figure as PNG");
            compressed.insert(compressed.end(), block.data(), block.data() + (block.size() - z.avail_out));
        } while (z.avail_out == 0 && status != Z_STREAM_END);
        return status;
    };
    // `previous` starts as zeros because PNG defines the row above the first as zero. After the
    // swap, `current` holds stale pixels that the next row overwrites in full.
    std::vector<std::uint8_t> previous(row_bytes, 0), current(row_bytes), line(row_bytes + 1);
    int status = Z_OK;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* p = current.data();
        for (int x = 0; x < width; ++x, p += channels) {
            // cairo's words: native-endian ARGB, colour premultiplied by alpha.
            const std::uint32_t word = word_at(x, y);
            const std::uint32_t a = opaque ? 0xFF : word >> 24;
            // Division by alpha, rounded to nearest: c = 64 at a = 128 gives (16320 + 64) / 128 =
            // 128. The result fits a byte because a premultiplied colour does not exceed its
            // alpha.
            const auto straight = [a](std::uint32_t c) {
                return static_cast<std::uint8_t>(a == 0 ? 0 : a == 0xFF ? c : (c * 255 + a / 2) / a);
            };
            p[0] = straight((word >> 16) & 0xFF);
            p[1] = straight((word >> 8) & 0xFF);
            p[2] = straight(word & 0xFF);
            if (!opaque) p[3] = static_cast<std::uint8_t>(a);
        }
        line[0] = FILTER_UP;
        for (std::size_t i = 0; i < row_bytes; ++i) line[i + 1] = static_cast<std::uint8_t>(current[i] - previous[i]);
        previous.swap(current);
        z.next_in = line.data();
        z.avail_in = static_cast<uInt>(line.size());
        status = pour(y + 1 == height ? Z_FINISH : Z_NO_FLUSH);
        // `line` is reused for the next row, so deflate must have taken all of it by now.
        if (z.avail_in != 0) throw std::runtime_error("Cannot encode the figure as PNG");
    }
    if (status != Z_STREAM_END) throw std::runtime_error("Cannot encode the figure as PNG");

    std::vector<std::uint8_t> out(SIGNATURE.begin(), SIGNATURE.end());
    out.reserve(compressed.size() + 128);
    const auto chunk = [&out](std::string_view type, std::span<const std::uint8_t> body) {
        put_u32(out, static_cast<std::uint32_t>(body.size()));
        // An offset, not an iterator: the inserts that follow may move the buffer.
        const std::size_t typed = out.size();
        out.insert(out.end(), type.begin(), type.end());
        out.insert(out.end(), body.begin(), body.end());
        put_u32(out, crc32(std::span(out).subspan(typed)));
    };
    std::vector<std::uint8_t> header;
    put_u32(header, static_cast<std::uint32_t>(width));
    put_u32(header, static_cast<std::uint32_t>(height));
    header.insert(header.end(), {8, static_cast<std::uint8_t>(opaque ? COLOUR_RGB : COLOUR_RGBA), 0, 0, 0});
    chunk("IHDR", header);
    const auto phys = phys_chunk(pixels_per_metre(dpi));
    out.insert(out.end(), phys.begin(), phys.end());
    // Readers join consecutive IDAT bodies into one stream, so the cuts may fall anywhere:
    // 2,500,000 bytes become two chunks of 1,048,576 and one of 402,848.
    for (std::size_t at = 0; at < compressed.size(); at += IDAT_BYTES) {
        chunk("IDAT", std::span(compressed).subspan(at, std::min(IDAT_BYTES, compressed.size() - at)));
    }
    chunk("IEND", {});
    return out;
}

Pixels::Rgba Pixels::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) throw std::out_of_range("Pixel outside the image");
    // The offset is computed in std::size_t to keep large images from overflowing int. In an image
    // 10 wide, pixel (3, 2) starts at byte (2 * 10 + 3) * 4 = 92.
    const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

Pixels decode_png(std::span<const std::uint8_t> bytes) {
    Reader reader{bytes};
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
        cairo_image_surface_create_from_png_stream(&read_bytes, &reader), &cairo_surface_destroy);
    // On failure cairo returns a surface in an error state, not null, so the status has to be
    // tested before any pixel is read.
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
                // The clamp keeps a colour larger than its alpha at 255, where the cast would
                // otherwise wrap.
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

// The pictures of a prepared animation, kept as zlib-compressed (level 1)
// compact JSON and expanded when served.
#include <zlib.h>

#include <stdexcept>
#include <string>

#include "phonetic_core/vocal_tract/animation.h"

namespace phonetic_core::vocal_tract {

std::string compress_picture(const nlohmann::ordered_json& state) {
    // Non-ASCII characters are escaped, so the packed text is pure ASCII, and the strict handler
    // throws on invalid UTF-8 instead of replacing it.
    const std::string text = state.dump(-1, ' ', true, nlohmann::json::error_handler_t::strict);
    // compressBound gives the worst case for this input, so compress2 has room enough; it then
    // overwrites size with the bytes really written, to which the string is cut.
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                  static_cast<uLong>(text.size()), 1) != Z_OK)
        throw std::runtime_error("Picture compression failed");
    out.resize(size);
    return out;
}

nlohmann::ordered_json picture_state(const std::string& compressed) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) throw std::runtime_error("Picture decompression failed");
    std::string text;
    char buffer[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    z.avail_in = static_cast<uInt>(compressed.size());
    int status = Z_OK;
    // The unpacked length is not stored, so the text grows by up to 64 KiB per call. Empty or
    // truncated input ends the loop with Z_BUF_ERROR and is refused below.
    while (status == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        text.append(buffer, sizeof buffer - z.avail_out);
    }
    inflateEnd(&z);
    if (status != Z_STREAM_END) throw std::runtime_error("Picture decompression failed");
    return nlohmann::ordered_json::parse(text);
}

}  // namespace phonetic_core::vocal_tract

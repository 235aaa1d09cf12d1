#include "phonetic_core/transcription/phonology/package.h"

#include <zlib.h>

#include <cstdio>
#include <limits>
#include <stdexcept>

namespace phonetic_core::transcription::phonology {
namespace {

// 1980-01-01 00:00, the earliest DOS date: a fixed stamp keeps the bytes
// reproducible.
constexpr std::uint16_t DOS_TIME = 0;
constexpr std::uint16_t DOS_DATE = (0 << 9) | (1 << 5) | 1;
constexpr std::uint16_t UTF8_NAMES = 1 << 11;
constexpr std::uint16_t METHOD_DEFLATE = 8;
constexpr std::uint16_t VERSION_NEEDED = 20;

void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string deflate_raw(std::string_view data) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflate_unavailable");
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    const auto written = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate_failed");
    out.resize(written);
    return out;
}

}  // namespace

void PackageWriter::add(std::string_view name, std::string_view data) {
    if (data.size() > std::numeric_limits<std::uint32_t>::max() / 2) throw std::length_error("package_member_too_large");
    Entry e;
    e.name = std::string(name);
    e.crc = static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const std::string packed = deflate_raw(data);
    e.compressed = static_cast<std::uint32_t>(packed.size());
    e.size = static_cast<std::uint32_t>(data.size());
    e.offset = static_cast<std::uint32_t>(out_.size());
    put32(out_, 0x04034b50);
    put16(out_, VERSION_NEEDED);
    put16(out_, UTF8_NAMES);
    put16(out_, METHOD_DEFLATE);
    put16(out_, DOS_TIME);
    put16(out_, DOS_DATE);
    put32(out_, e.crc);
    put32(out_, e.compressed);
    put32(out_, e.size);
    put16(out_, static_cast<std::uint16_t>(e.name.size()));
    put16(out_, 0);
    out_ += e.name;
    out_ += packed;
    entries_.push_back(std::move(e));
}

std::string PackageWriter::finish() {
    const auto directory_offset = static_cast<std::uint32_t>(out_.size());
    for (const Entry& e : entries_) {
        put32(out_, 0x02014b50);
        put16(out_, VERSION_NEEDED);
        put16(out_, VERSION_NEEDED);
        put16(out_, UTF8_NAMES);
        put16(out_, METHOD_DEFLATE);
        put16(out_, DOS_TIME);
        put16(out_, DOS_DATE);
        put32(out_, e.crc);
        put32(out_, e.compressed);
        put32(out_, e.size);
        put16(out_, static_cast<std::uint16_t>(e.name.size()));
        put16(out_, 0);
        put16(out_, 0);
        put16(out_, 0);
        put16(out_, 0);
        put32(out_, 0);
        put32(out_, e.offset);
        out_ += e.name;
    }
    const auto directory_size = static_cast<std::uint32_t>(out_.size() - directory_offset);
    put32(out_, 0x06054b50);
    put16(out_, 0);
    put16(out_, 0);
    put16(out_, static_cast<std::uint16_t>(entries_.size()));
    put16(out_, static_cast<std::uint16_t>(entries_.size()));
    put32(out_, directory_size);
    put32(out_, directory_offset);
    put16(out_, 0);
    entries_.clear();
    return std::move(out_);
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default:
                if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "_x%04X_", c);
                    out += buf;
                } else {
                    out.push_back(ch);
                }
        }
    }
    return out;
}

}  // namespace phonetic_core::transcription::phonology

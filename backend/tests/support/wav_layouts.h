#pragma once
// WAV files of every container the EGG recording reader takes, written
// byte by byte: RIFF, RIFX (big-endian) and RF64 (with its "ds64" chunk),
// plain or extensible formats, "data" before "fmt ", an odd chunk first,
// and sizes that lie on request.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wav_layouts {

using ByteVec = std::vector<std::uint8_t>;

struct WavLayout {
    std::string kind = "RIFF";  // "RIFX", "RF64"
    std::uint16_t format = 1;   // 3 float, 65534 extensible
    std::uint16_t sub_format = 1;
    std::uint16_t channels = 2;
    std::uint32_t rate = 16000;
    std::uint16_t bits = 16;
    std::optional<std::uint16_t> block;  // default channels x bits / 8
    bool data_first = false;
    bool odd_chunk_first = false;
    bool ds64 = false;
    std::optional<std::uint64_t> ds64_size;     // default the data size
    std::optional<std::uint32_t> data_length;  // default the data size
};

inline void put(ByteVec& out, std::uint64_t v, int width, bool big) {
    for (int k = 0; k < width; ++k) {
        const int shift = 8 * (big ? width - 1 - k : k);
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}
inline void put(ByteVec& out, std::string_view tag) { out.insert(out.end(), tag.begin(), tag.end()); }

// Interleaved values as samples of the layout's format, in its byte order.
inline ByteVec samples(const WavLayout& s, const std::vector<double>& values) {
    const bool big = s.kind == "RIFX";
    ByteVec out;
    const std::uint16_t format = s.format == 65534 ? s.sub_format : s.format;
    for (const double v : values) {
        if (format == 3 && s.bits == 32) put(out, std::bit_cast<std::uint32_t>(static_cast<float>(v)), 4, big);
        else if (format == 3) put(out, std::bit_cast<std::uint64_t>(v), 8, big);
        else if (s.bits == 8) put(out, static_cast<std::uint64_t>(static_cast<int>(v) + 128), 1, big);
        else put(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)), s.bits / 8, big);
    }
    return out;
}

inline ByteVec wav(const WavLayout& s, const ByteVec& data) {
    const bool big = s.kind == "RIFX";
    ByteVec out;
    put(out, s.kind);
    put(out, 0, 4, big);
    put(out, "WAVE");
    if (s.ds64) {
        put(out, "ds64");
        put(out, 28, 4, false);
        put(out, 0, 8, false);
        put(out, s.ds64_size.value_or(data.size()), 8, false);
        put(out, 0, 8, false);
        put(out, 0, 4, false);
    }
    if (s.odd_chunk_first) {
        put(out, "LIST");
        put(out, 3, 4, big);
        put(out, "abc");
        out.push_back(0);
    }
    auto fmt = [&] {
        put(out, "fmt ");
        const bool ext = s.format == 65534;
        put(out, ext ? 40 : 16, 4, big);
        put(out, s.format, 2, big);
        put(out, s.channels, 2, big);
        put(out, s.rate, 4, big);
        const std::uint16_t block = s.block.value_or(static_cast<std::uint16_t>(s.channels * s.bits / 8));
        put(out, std::uint64_t{s.rate} * block, 4, big);
        put(out, block, 2, big);
        put(out, s.bits, 2, big);
        if (ext) {
            put(out, 22, 2, big);
            put(out, s.bits, 2, big);
            put(out, 3, 4, big);
            put(out, s.sub_format, 4, big);
            for (int k = 0; k < 12; ++k) out.push_back(0);
        }
    };
    auto chunk = [&] {
        put(out, "data");
        put(out, s.data_length.value_or(static_cast<std::uint32_t>(data.size())), 4, big);
        out.insert(out.end(), data.begin(), data.end());
        if (data.size() % 2 == 1) out.push_back(0);
    };
    if (s.data_first) {
        chunk();
        fmt();
    } else {
        fmt();
        chunk();
    }
    // The container's size: what follows its first 8 bytes (RF64 defers it
    // to ds64 and leaves all ones).
    ByteVec size;
    put(size, s.kind == "RF64" ? 0xFFFFFFFFu : out.size() - 8, 4, big);
    std::copy(size.begin(), size.end(), out.begin() + 4);
    return out;
}

}  // namespace wav_layouts

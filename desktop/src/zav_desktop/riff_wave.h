#pragma once
// RIFF WAVE files of interleaved little-endian frames, for the fixtures the
// checks and developer programs write.
//
//   std::string wav = riff_wav(frames, 1, 16, 8000, 1);   // 16-bit PCM
//   std::string f32 = float_wav(samples, 48000);          // IEEE float
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zav_desktop {

// `format` 1 for integer PCM, 3 for IEEE float; `bits` per sample.
inline std::string riff_wav(const std::string& frames, std::uint16_t format, std::uint16_t bits, std::uint32_t rate,
                            std::uint16_t channels) {
    std::string out;
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    const auto u16 = [&](std::uint16_t v) {
        out.push_back(static_cast<char>(v));
        out.push_back(static_cast<char>(v >> 8));
    };
    const auto data = static_cast<std::uint32_t>(frames.size());
    const auto block = static_cast<std::uint16_t>(bits / 8 * channels);
    out += "RIFF";
    u32(36 + data);
    out += "WAVEfmt ";
    u32(16);
    u16(format);
    u16(channels);
    u32(rate);
    u32(rate * block);
    u16(block);
    u16(bits);
    out += "data";
    u32(data);
    out += frames;
    return out;
}

// 32-bit float samples, interleaved.
inline std::string float_wav(const std::vector<float>& samples, std::uint32_t rate, std::uint16_t channels = 1) {
    std::string frames(samples.size() * 4, '\0');
    if (!samples.empty()) std::memcpy(frames.data(), samples.data(), frames.size());
    return riff_wav(frames, 3, 32, rate, channels);
}

}  // namespace zav_desktop

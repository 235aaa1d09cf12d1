#include "zav_worker/io/audio.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>

namespace zav_worker::io {
namespace {

using phonetic_core::models::AudioInput;
using phonetic_core::models::SampleArray;

// Bytes 26 to 39 of an extensible format body: the tail that the standard
// subtype identifiers share after their leading format tag.
constexpr std::array<std::uint8_t, 14> EXTENSIBLE_SUBTYPE_TAIL{0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                               0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr std::size_t RIFF_HEADER_BYTES = 12;
constexpr std::size_t CHUNK_HEADER_BYTES = 8;
// Samples converted per write into the output buffer.
constexpr std::size_t ENCODE_STAGING_BYTES = 65'536;

[[noreturn]] void malformed(const char* reason) { throw FormatError(reason); }

std::uint64_t le(Bytes b, std::size_t at, std::size_t width) { return wav_word(b, at, width); }
std::uint16_t le16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>(le(b, at, 2)); }
std::uint32_t le32(Bytes b, std::size_t at) { return static_cast<std::uint32_t>(le(b, at, 4)); }

bool tag_is(Bytes b, std::size_t at, std::string_view tag) {
    return std::equal(tag.begin(), tag.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char c, std::uint8_t x) { return static_cast<std::uint8_t>(c) == x; });
}

// What the header declares, after every check has passed.
struct WavLayout {
    std::uint16_t format = 0;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
    Bytes data;
};

bool supported_format(std::uint16_t format, std::uint16_t bits) { return wav_sample_format_supported(format, bits); }

}  // namespace

bool wav_sample_format_supported(std::uint16_t format, std::uint16_t bits) {
    if (format == WAVE_FORMAT_PCM) return bits == 8 || bits == 16 || bits == 24 || bits == 32;
    if (format == WAVE_FORMAT_IEEE_FLOAT) return bits == 32 || bits == 64;
    return false;
}

std::uint64_t wav_word(Bytes b, std::size_t at, std::size_t width, bool big_endian) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < width; ++k) {
        const std::size_t shift = 8 * (big_endian ? width - 1 - k : k);
        v |= static_cast<std::uint64_t>(b[at + k]) << shift;
    }
    return v;
}

namespace {

// One sample word of `width` bytes at `at` in the host's own order: the
// common little-endian layouts read without a byte loop.
template <typename Word>
Word native_word(const std::uint8_t* at) {
    Word w;
    std::memcpy(&w, at, sizeof(Word));
    return w;
}

// Decodes every sample with `convert`, which maps the raw word to a float;
// the format's branch is taken once, outside the loop.
template <typename Convert>
void decode_each(Bytes data, std::size_t width, bool big_endian, std::span<float> out, Convert convert) {
    if (!big_endian && std::endian::native == std::endian::little && (width == 2 || width == 4)) {
        const std::uint8_t* p = data.data();
        if (width == 2) {
            for (std::size_t i = 0; i < out.size(); ++i) out[i] = convert(native_word<std::uint16_t>(p + 2 * i));
        } else {
            for (std::size_t i = 0; i < out.size(); ++i) out[i] = convert(native_word<std::uint32_t>(p + 4 * i));
        }
        return;
    }
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = convert(wav_word(data, i * width, width, big_endian));
}

}  // namespace

void decode_wav_samples(Bytes data, std::uint16_t format, std::uint16_t bits, bool big_endian, std::span<float> out) {
    if (!wav_sample_format_supported(format, bits)) malformed("Unsupported WAV sample format");
    const std::size_t width = bits / 8U;
    if (out.size() != data.size() / width) throw std::invalid_argument("decode_wav_samples: output size");
    if (format == WAVE_FORMAT_IEEE_FLOAT && bits == 32) {
        decode_each(data, width, big_endian, out,
                    [](std::uint64_t v) { return std::bit_cast<float>(static_cast<std::uint32_t>(v)); });
    } else if (format == WAVE_FORMAT_IEEE_FLOAT) {
        decode_each(data, width, big_endian, out,
                    [](std::uint64_t v) { return static_cast<float>(std::bit_cast<double>(v)); });
    } else if (bits == 8) {
        decode_each(data, width, big_endian, out,
                    [](std::uint64_t v) { return static_cast<float>(static_cast<int>(v) - 128); });
    } else if (bits == 16) {
        decode_each(data, width, big_endian, out, [](std::uint64_t v) {
            return static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(v)));
        });
    } else if (bits == 24) {
        decode_each(data, width, big_endian, out, [](std::uint64_t v) {
            return static_cast<float>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v << 8)) >> 8);
        });
    } else {
        decode_each(data, width, big_endian, out, [](std::uint64_t v) {
            return static_cast<float>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
        });
    }
}

WavFormat check_wav_format(Bytes fmt, std::uint64_t data_bytes, const Limits& limits) {
    if (fmt.size() < WAV_FORMAT_CHUNK_MIN_BYTES) malformed("Invalid WAV format chunk");
    WavFormat out;
    out.format = le16(fmt, 0);
    out.channels = le16(fmt, 2);
    out.sample_rate_hz = le32(fmt, 4);
    const std::uint32_t byte_rate = le32(fmt, 8);
    out.block_align = le16(fmt, 12);
    out.bits = le16(fmt, 14);

    if (out.format == WAVE_FORMAT_EXTENSIBLE) {
        if (fmt.size() < WAV_EXTENSIBLE_MIN_BYTES ||
            !std::equal(EXTENSIBLE_SUBTYPE_TAIL.begin(), EXTENSIBLE_SUBTYPE_TAIL.end(), fmt.begin() + 26)) {
            malformed("Unsupported extensible WAV subtype");
        }
        const std::uint16_t extension = le16(fmt, 16);
        if (extension < WAV_EXTENSION_MIN_BYTES || extension + std::size_t{18} > fmt.size()) {
            malformed("Invalid extensible WAV size");
        }
        out.format = le16(fmt, 24);
        if (le16(fmt, 18) != out.bits) malformed("Unsupported valid-bit packing");
    }
    if (!supported_format(out.format, out.bits)) malformed("Unsupported WAV sample format");
    if (out.channels == 0) throw LimitError("channel_limit_exceeded");
    require_within(out.channels, limits.channels(), "channel_limit_exceeded");

    const std::uint64_t sample_bytes = out.bits / 8U;
    if (out.sample_rate_hz == 0 || out.block_align != out.channels * sample_bytes ||
        byte_rate != std::uint64_t{out.sample_rate_hz} * out.block_align || data_bytes % out.block_align != 0) {
        malformed("Invalid WAV sample layout");
    }
    require_within(data_bytes / sample_bytes, limits.samples(), "sample_limit_exceeded");
    out.frames = data_bytes / out.block_align;
    return out;
}

namespace {

// Walks the chunk headers and checks the declared layout against `limits`.
// Touches only chunk headers and the format body; allocates nothing.
WavLayout read_layout(Bytes payload, const Limits& limits) {
    require_within(payload.size(), limits.input_bytes(), "input_bytes_exceeded");
    if (payload.size() < RIFF_HEADER_BYTES || !tag_is(payload, 0, "RIFF") || !tag_is(payload, 8, "WAVE")) {
        malformed("Only little-endian RIFF WAVE is supported");
    }
    if (std::uint64_t{le32(payload, 4)} + 8 != payload.size()) malformed("RIFF length mismatch");

    std::optional<Bytes> format_body;
    std::optional<Bytes> data;
    const std::size_t end = payload.size();
    std::size_t pos = RIFF_HEADER_BYTES;
    for (std::size_t chunks = 0; pos < end; ++chunks) {
        if (chunks == MAX_WAV_CHUNKS) malformed(TOO_MANY_WAV_CHUNKS);
        if (end - pos < CHUNK_HEADER_BYTES) malformed("Truncated WAV chunk");
        const std::size_t size = le32(payload, pos + 4);
        const std::size_t body = pos + CHUNK_HEADER_BYTES;
        if (size > end - body) malformed("Truncated WAV payload");
        if (tag_is(payload, pos, "fmt ")) {
            if (format_body || size < WAV_FORMAT_CHUNK_MIN_BYTES || size > WAV_FORMAT_CHUNK_MAX_BYTES) {
                malformed("Invalid WAV format chunk");
            }
            format_body = payload.subspan(body, size);
        } else if (tag_is(payload, pos, "data")) {
            if (data) malformed("Multiple WAV data chunks");
            data = payload.subspan(body, size);
        }
        // An odd body is followed by a pad byte; a missing final one is
        // tolerated (many writers omit it).
        pos = std::min(body + size + (size & 1U), end);
    }
    if (!format_body || !data) malformed("Missing WAV chunks");

    const WavFormat format = check_wav_format(*format_body, data->size(), limits);
    WavLayout layout;
    layout.format = format.format;
    layout.channels = format.channels;
    layout.rate = format.sample_rate_hz;
    layout.bits = format.bits;
    layout.data = *data;
    return layout;
}

// Decodes `data` as little-endian samples of `width` bytes into T.
template <class T, class Convert>
std::vector<T> decode_samples(Bytes data, std::size_t width, Convert convert) {
    std::vector<T> out(data.size() / width);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = convert(le(data, i * width, width));
    return out;
}

template <class T>
SampleArray shaped(std::vector<T> samples, std::uint16_t channels) {
    if (channels == 1) return SampleArray::mono(std::move(samples));
    return SampleArray::interleaved(std::move(samples), channels);
}

SampleArray decode_layout(const WavLayout& w) {
    const std::size_t width = w.bits / 8U;
    if (w.format == WAVE_FORMAT_IEEE_FLOAT) {
        if (w.bits == 32) {
            return shaped(decode_samples<float>(w.data, width,
                                                [](std::uint64_t v) {
                                                    return std::bit_cast<float>(static_cast<std::uint32_t>(v));
                                                }),
                          w.channels);
        }
        return shaped(decode_samples<double>(w.data, width, [](std::uint64_t v) { return std::bit_cast<double>(v); }),
                      w.channels);
    }
    switch (w.bits) {
        case 8:
            return shaped(decode_samples<std::uint8_t>(w.data, width,
                                                       [](std::uint64_t v) { return static_cast<std::uint8_t>(v); }),
                          w.channels);
        case 16:
            return shaped(decode_samples<std::int16_t>(
                              w.data, width,
                              [](std::uint64_t v) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(v)); }),
                          w.channels);
        case 24:
            // The 24-bit sample in the upper three bytes, 0 in the lowest.
            return shaped(decode_samples<std::int32_t>(
                              w.data, width,
                              [](std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v << 8)); }),
                          w.channels);
        default:
            return shaped(decode_samples<std::int32_t>(
                              w.data, width,
                              [](std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }),
                          w.channels);
    }
}

// The WAV format tag of a decoded sample type, or 0 for a type WAV files do
// not carry.
template <class T>
constexpr std::uint16_t format_of() {
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) return WAVE_FORMAT_IEEE_FLOAT;
    if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int16_t> ||
                  std::is_same_v<T, std::int32_t>) {
        return WAVE_FORMAT_PCM;
    }
    return 0;
}

template <class T>
std::uint64_t bits_of(T v) {
    if constexpr (std::is_floating_point_v<T>) {
        return std::bit_cast<std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>(v);
    } else {
        return static_cast<std::make_unsigned_t<T>>(v);
    }
}

void put_le(LimitedBuffer& out, std::uint64_t v, std::size_t width) {
    std::array<std::uint8_t, 8> b{};
    for (std::size_t k = 0; k < width; ++k) b[k] = static_cast<std::uint8_t>(v >> (8 * k));
    out.write(std::span(b.data(), width));
}

// Writes frames [first, last) of `samples` as a canonical WAV file.
std::vector<std::uint8_t> encode_frames(const SampleArray& samples, std::size_t first, std::size_t last,
                                        std::int64_t rate, const Limits& limits) {
    const std::size_t channels = samples.channels();
    const std::size_t frames = last - first;
    require_within(std::uint64_t{frames} * channels, limits.samples(), "sample_limit_exceeded");
    require_within(channels, limits.channels(), "channel_limit_exceeded");
    return std::visit(
        [&](const auto& values) -> std::vector<std::uint8_t> {
            using T = typename std::decay_t<decltype(values)>::value_type;
            constexpr std::uint16_t format = format_of<T>();
            if constexpr (format == 0) {
                throw std::invalid_argument("unsupported decoded sample dtype");
            } else {
                constexpr bool is_float = format == WAVE_FORMAT_IEEE_FLOAT;
                const std::uint64_t data_bytes = std::uint64_t{frames} * channels * sizeof(T);
                require_within(data_bytes + WAV_INTEGER_HEADER_BYTES, limits.output_bytes(), "wav_output_limit");
                const std::uint64_t header = is_float ? WAV_FLOAT_HEADER_BYTES : WAV_INTEGER_HEADER_BYTES;
                // A RIFF size is 32 bits: no larger file can be written.
                require_within(header + data_bytes - 8, std::numeric_limits<std::uint32_t>::max(), "wav_output_limit");
                const std::uint64_t block_align = channels * sizeof(T);
                const std::uint64_t byte_rate = static_cast<std::uint64_t>(rate) * block_align;
                if (byte_rate > std::numeric_limits<std::uint32_t>::max()) malformed("Invalid WAV sample layout");

                LimitedBuffer out(limits.output_bytes());
                out.write("RIFF");
                put_le(out, header + data_bytes - 8, 4);
                out.write("WAVEfmt ");
                put_le(out, is_float ? 18 : 16, 4);
                put_le(out, format, 2);
                put_le(out, channels, 2);
                put_le(out, static_cast<std::uint64_t>(rate), 4);
                put_le(out, byte_rate, 4);
                put_le(out, block_align, 2);
                put_le(out, sizeof(T) * 8, 2);
                if constexpr (is_float) {
                    put_le(out, 0, 2);  // no further format extension
                    out.write("fact");
                    put_le(out, 4, 4);
                    put_le(out, frames, 4);
                }
                out.write("data");
                put_le(out, data_bytes, 4);

                std::vector<std::uint8_t> staging;
                staging.reserve(ENCODE_STAGING_BYTES);
                for (std::size_t i = first * channels; i < last * channels; ++i) {
                    const std::uint64_t v = bits_of(values[i]);
                    for (std::size_t k = 0; k < sizeof(T); ++k) staging.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
                    if (staging.size() + sizeof(T) > ENCODE_STAGING_BYTES) {
                        out.write(staging);
                        staging.clear();
                    }
                }
                out.write(staging);
                return out.release();
            }
        },
        samples.storage());
}

}  // namespace

AudioInput decode_wav(Bytes payload, const Limits& limits) {
    const WavLayout layout = read_layout(payload, limits);
    return AudioInput(decode_layout(layout), layout.rate);
}

std::vector<std::uint8_t> encode_wav(const AudioInput& audio, const Limits& limits) {
    return encode_frames(audio.samples(), 0, audio.frames(), audio.sample_rate_hz(), limits);
}

std::vector<std::uint8_t> slice_wav(const AudioInput& audio, double start_s, double end_s, const Limits& limits) {
    if (!std::isfinite(start_s) || !std::isfinite(end_s)) malformed("Finite segment times required");
    const auto rate = static_cast<double>(audio.sample_rate_hz());
    if (!(0.0 <= start_s && start_s < end_s && end_s <= static_cast<double>(audio.frames()) / rate)) {
        malformed("Invalid segment range");
    }
    const auto first = static_cast<std::size_t>(start_s * rate);
    // end <= frames / rate, so end x rate truncates to at most frames.
    const auto last = std::min(static_cast<std::size_t>(end_s * rate), audio.frames());
    if (first >= last) malformed("Empty segment");
    require_within(std::uint64_t{last - first} * audio.channels(), limits.samples(), "segment_sample_limit");
    return encode_frames(audio.samples(), first, last, audio.sample_rate_hz(), limits);
}

}  // namespace zav_worker::io
